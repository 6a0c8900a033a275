// The lookup of a name ignoring case over folders of arbitrary names: the
// input is a list of names (split at '/', the first one looked up), made
// as empty files in a fresh folder. The result must be a plain search's:
// nothing when the exact name exists or none folds alike, else the first
// in byte order of those that do, and their count.
#include "src/core/names.h"

#include <dirent.h>
#include <set>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string folded(const std::string &name)
{
    std::string lower = name;
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

void emptyFolder(const std::string &folder)
{
    DIR *entries = opendir(folder.c_str());
    while (const dirent *entry = entries != nullptr ? readdir(entries) : nullptr)
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            unlink((folder + "/" + entry->d_name).c_str());
    if (entries != nullptr)
        closedir(entries);
}

// A folder of the process's own, removed when it exits (its name outlives
// every object, for the exit handler).
char scratchName[] = "/tmp/fuzz-names-XXXXXX";

std::string scratch()
{
    static const bool made = [] {
        if (mkdtemp(scratchName) == nullptr)
            abort();
        atexit([] {
            emptyFolder(scratchName);
            rmdir(scratchName);
        });
        return true;
    }();
    (void)made;
    return scratchName;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> names;
    std::string name;
    for (size_t i = 0; i <= size && names.size() < 64; ++i) {
        if (i == size || data[i] == '/') {
            names.push_back(name);
            name.clear();
        } else if (data[i] != 0 && name.size() < 40) {
            name += static_cast<char>(data[i]);
        }
    }
    if (names.empty() || names[0].empty() || names[0] == "." || names[0] == "..")
        return 0;
    const std::string folder = scratch();
    emptyFolder(folder);
    std::set<std::string> made;
    for (size_t i = 1; i < names.size(); ++i) {
        if (names[i].empty() || names[i] == "." || names[i] == "..")
            continue;
        FILE *file = fopen((folder + "/" + names[i]).c_str(), "w");
        if (file != nullptr) {
            fclose(file);
            made.insert(names[i]);
        }
    }
    std::string found;
    int matches = -1;
    const bool any = findIgnoringCase(folder + "/" + names[0], &found, &matches);
    // The plain search.
    int expectedMatches = 0;
    std::string first;
    for (const std::string &entry : made)
        if (folded(entry) == folded(names[0])) {
            ++expectedMatches;
            if (first.empty())
                first = entry; // the set is in byte order
        }
    if (made.count(names[0]) != 0) {
        if (any)
            abort(); // the exact name is there: nothing to find
        return 0;
    }
    if (any != (expectedMatches > 0) ||
        (any && (found != folder + "/" + first || matches != expectedMatches)))
        abort();
    return 0;
}
