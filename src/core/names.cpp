#include "src/core/names.h"

#if !defined(_WIN32)
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace {

// A folder's entries by their names in ASCII lower case: the first in byte
// order of those that fold to it, and how many do. A picture's PAL file is
// looked up in its folder a few times a load, and a folder of many pictures
// once a picture: the folder is read once, and again when it changes.
struct Listing {
    dev_t device;
    ino_t inode;
    struct timespec modified, changed;
    std::unordered_map<std::string, std::pair<std::string, int>> byFolded;
};

// The folders read last, the latest first.
constexpr size_t LISTINGS_KEPT = 8;
std::mutex listingsLock;
std::list<std::pair<std::string, std::shared_ptr<const Listing>>> listings;

std::string folded(const char *name)
{
    std::string lower(name);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool sameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The folder's listing, as it is now; null when it cannot be read.
std::shared_ptr<const Listing> listingOf(const std::string &folder)
{
    struct stat status;
    if (stat(folder.c_str(), &status) != 0)
        return nullptr;
    {
        std::lock_guard<std::mutex> hold(listingsLock);
        for (auto kept = listings.begin(); kept != listings.end(); ++kept) {
            const Listing &listing = *kept->second;
            if (kept->first != folder || listing.device != status.st_dev ||
                listing.inode != status.st_ino || !sameTime(listing.modified, status.st_mtim) ||
                !sameTime(listing.changed, status.st_ctim))
                continue;
            listings.splice(listings.begin(), listings, kept);
            return listings.front().second;
        }
    }
    DIR *entries = opendir(folder.c_str());
    if (entries == nullptr)
        return nullptr;
    auto listing = std::make_shared<Listing>();
    listing->device = status.st_dev;
    listing->inode = status.st_ino;
    listing->modified = status.st_mtim;
    listing->changed = status.st_ctim;
    while (const dirent *entry = readdir(entries)) {
        auto &[first, count] = listing->byFolded[folded(entry->d_name)];
        if (count++ == 0 || first.compare(entry->d_name) > 0)
            first = entry->d_name;
    }
    closedir(entries);
    // A folder changed less than a second before it was read may change
    // again within its timestamp's granularity, unseen: such a listing is
    // used once and not kept.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const time_t latest = std::max(status.st_mtim.tv_sec, status.st_ctim.tv_sec);
    if (now.tv_sec - latest < 2)
        return listing;
    std::lock_guard<std::mutex> hold(listingsLock);
    for (auto kept = listings.begin(); kept != listings.end(); ++kept)
        if (kept->first == folder) {
            listings.erase(kept);
            break;
        }
    listings.emplace_front(folder, listing);
    if (listings.size() > LISTINGS_KEPT)
        listings.pop_back();
    return listing;
}

} // namespace
#endif

bool findIgnoringCase(const std::string &path, std::string *found, int *matches)
{
    *matches = 0;
#if defined(_WIN32)
    (void)path;
    (void)found;
    return false;
#else
    struct stat status;
    if (path.empty() || lstat(path.c_str(), &status) == 0 || errno != ENOENT)
        return false;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::shared_ptr<const Listing> listing = listingOf(folder);
    if (listing == nullptr)
        return false;
    const auto match = listing->byFolded.find(folded(name.c_str()));
    if (match == listing->byFolded.end())
        return false;
    *matches = match->second.second;
    *found = (slash == std::string::npos ? "" : folder) + match->second.first;
    return true;
#endif
}

bool entryExists(const char *path)
{
#if defined(_WIN32)
    (void)path;
    return false;
#else
    struct stat status;
    return lstat(path, &status) == 0;
#endif
}
