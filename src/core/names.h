// File names as Windows finds them: its file systems ignore case, so a
// program made for it opens cat.PAL as CAT.PAL or cat.pal. On a file system
// that tells case apart, a read-only open does the same: when the exact name
// is not there, it takes the entry of that folder whose name matches it
// ignoring ASCII case, the first in byte order when several do. Used by the
// stand-in core's read-only open and by the host kit, which reports the name
// so found. A host core of its own kind (one over files held in memory)
// supplies both functions for its own files.
#ifndef CUTFILTER_HOST_NAMES_H
#define CUTFILTER_HOST_NAMES_H

#include <string>

// Whether two names are the same but for the case of ASCII letters.
inline bool sameIgnoringAsciiCase(const char *a, const std::string &b)
{
    size_t i = 0;
    for (; a[i] != '\0' && i < b.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return a[i] == '\0' && i == b.size();
}

// The entry that path names ignoring case, when the exact name does not
// exist: true with *found set to it (folder part as given) and *matches to
// the number of entries that match. False when the exact name exists, or
// when nothing matches (*matches 0), or on Windows, whose own opens ignore
// case.
bool findIgnoringCase(const std::string &path, std::string *found, int *matches);

// Whether the folder holds an entry of exactly that name, even one that
// cannot be opened (a symbolic link to nothing). Always false on Windows.
bool entryExists(const char *path);

#endif
