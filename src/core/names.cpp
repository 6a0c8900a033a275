#include "src/core/names.h"

#if !defined(_WIN32)
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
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
    DIR *entries = opendir(folder.c_str());
    if (entries == nullptr)
        return false;
    std::string first;
    while (const dirent *entry = readdir(entries)) {
        if (!sameIgnoringAsciiCase(entry->d_name, name))
            continue;
        ++*matches;
        if (first.empty() || first.compare(entry->d_name) > 0)
            first = entry->d_name;
    }
    closedir(entries);
    if (*matches == 0)
        return false;
    *found = (slash == std::string::npos ? "" : folder) + first;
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
