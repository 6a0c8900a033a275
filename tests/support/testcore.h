// The test host core: the core operations over in-memory files, with a
// ledger of every block allocated and every handle opened or closed, and
// failure injection for the k-th call of any operation. Not thread-safe
// except where a test says so.
#ifndef CUTFILTER_TESTCORE_H
#define CUTFILTER_TESTCORE_H

#include <cutfilter/core.h>

#include <map>
#include <string>
#include <vector>

namespace testcore {

enum class Op {
    Open,
    Close,
    Read,
    Write,
    Seek,
    Alloc,
    Free,
    GetColors,
    ChangeLayout,
    PaletteFallback
};

using Bytes = std::vector<uint8_t>;

// Forgets every file, handle, block, failure and ledger entry.
void reset();

// The in-memory file system, by path.
std::map<std::string, Bytes> &files();
bool exists(const std::string &path);

// The k-th call (from 1, counted since reset) of op fails: a null handle
// (or -1, see openFailsWithMinusOne), a read or write of 0 bytes, a seek of
// -1, no memory.
void failCall(Op op, int k);
void openFailsWithMinusOne(bool yes);
int calls(Op op);

// Ordered events: "open PATH", "close PATH", "alloc SIZE", "free SIZE",
// "changeLayout", "fallback", "getColors", and whatever the test adds.
const std::vector<std::string> &ledger();
void record(const std::string &event);
// Only the "free" and "close" events, in order.
std::vector<std::string> releases();

// Blocks allocated and not yet freed, and handles not yet closed.
int liveBlocks();
int openHandles();
// Frees of unknown blocks, closes of unknown or closed handles, and use of
// a closed handle: each is a fault of the caller.
int misuses();

} // namespace testcore

#endif
