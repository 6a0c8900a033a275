// Many files per command: the list of inputs (from the command line, a list
// file or standard input), where each output goes, outputs that would
// collide, and running the files N at a time.
#ifndef CUTCONV_BATCH_H
#define CUTCONV_BATCH_H

#include "hosts/cutconv/cutconv.h"

#include <functional>
#include <string>
#include <vector>

// Reads a list of paths from a file ("-" for standard input), one a line or,
// with nulSeparated, each ended by a NUL byte. False, with *error, on failure.
bool readPathList(const std::string &listFile, bool nulSeparated, std::vector<std::string> *paths,
                  std::string *error);

// The output an input converts to: beside it, or in folder when one is
// given, with the extension replaced.
std::string outputFor(const std::string &input, const std::string &folder, const char *extension);

// The key under which two output names are the same file: the folder's
// canonical path (symbolic links resolved) and the name, case-folded in a
// folder whose file system ignores case.
std::string collisionKey(const std::string &path);

struct BatchResult {
    size_t files = 0;
    size_t failed = 0;
};

// Runs work(i) for i in [0, count), `jobs` at a time, and shows a progress
// line of files on a terminal (unless quiet). Interrupting signals reach only
// the calling thread.
BatchResult runBatch(size_t count, unsigned jobs, bool quiet,
                     const std::function<int(size_t)> &work);

#endif
