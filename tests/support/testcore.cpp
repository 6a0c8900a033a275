/*
 * Core operations for a filter under test, served from memory: path-keyed byte vectors act as
 * files, and heap blocks are tracked by address. Each operation passes through injectFailure,
 * which counts the call and says whether a test scheduled it to fail. Opens, closes, allocations
 * and frees that take effect are appended to the ledger, while unknown handles and pointers raise
 * the misuse count instead. A test calls reset first, then seeds files and failures, runs the
 * filter, and reads the counters and the ledger last, because everything lives in one shared State
 * that reset replaces.
 */
#include "tests/support/testcore.h"

#include "src/core/grey_ramp.h"

#include <deque>
#include <mutex>
#include <set>
#include <string.h>

namespace testcore {
namespace {

// Closing sets a flag and keeps the entry, so a handle used after its close is still recognised as
// wrong. The path is looked up again at each transfer: two handles on one path share the bytes but
// not the position.
struct OpenFile {
    std::string path;
    size_t position = 0;
    bool writable = false;
    bool closed = false;
};

struct State {
    std::map<std::string, Bytes> files;
    std::deque<OpenFile> handles; // stable addresses: a handle is &handles[i]
    std::map<void *, uint32_t> blocks;
    std::map<Op, int> calls;
    std::set<std::pair<Op, int>> failures;
    std::vector<std::string> ledger;
    bool openFailsWithMinusOne = false;
    int misuses = 0;
};

State &state()
{
    static State instance;
    return instance;
}

// Counts the call and tells whether it is one that must fail.
bool injectFailure(Op op)
{
    State &s = state();
    // The count rises for failing calls too, so k numbers attempts: with {Read, 3} scheduled, the
    // third coreRead fails and the fourth goes through.
    const int k = ++s.calls[op];
    return s.failures.count({op, k}) != 0;
}

OpenFile *fileOf(FileHandle handle)
{
    State &s = state();
    // The handle is compared with known addresses and not dereferenced, so null, -1 or a closed
    // handle ends as one misuse and a null result.
    for (OpenFile &file : s.handles)
        if (&file == handle && !file.closed)
            return &file;
    ++s.misuses;
    return nullptr;
}

} // namespace

void reset()
{
    // Blocks allocated earlier are unknown from here on: coreFree on one counts a misuse and does
    // not release it.
    state() = State{};
}

std::map<std::string, Bytes> &files()
{
    return state().files;
}

bool exists(const std::string &path)
{
    return state().files.count(path) != 0;
}

void failCall(Op op, int k)
{
    state().failures.insert({op, k});
}

void openFailsWithMinusOne(bool yes)
{
    state().openFailsWithMinusOne = yes;
}

int calls(Op op)
{
    auto found = state().calls.find(op);
    return found == state().calls.end() ? 0 : found->second;
}

const std::vector<std::string> &ledger()
{
    return state().ledger;
}

void record(const std::string &event)
{
    state().ledger.push_back(event);
}

std::vector<std::string> releases()
{
    std::vector<std::string> found;
    // rfind with position 0 matches at the start of the event and nowhere else, so it acts as a
    // prefix test.
    for (const std::string &event : state().ledger)
        if (event.rfind("free ", 0) == 0 || event.rfind("close ", 0) == 0)
            found.push_back(event);
    return found;
}

int liveBlocks()
{
    return static_cast<int>(state().blocks.size());
}

int openHandles()
{
    int open = 0;
    for (const OpenFile &file : state().handles)
        open += file.closed ? 0 : 1;
    return open;
}

int misuses()
{
    return state().misuses;
}

} // namespace testcore

using namespace testcore;

extern "C" {

FileHandle FLT_CALL coreOpen(const char *path, uint32_t flags, uint32_t)
{
    State &s = state();
    const FileHandle failed =
        s.openFailsWithMinusOne ? reinterpret_cast<FileHandle>(intptr_t(-1)) : nullptr;
    if (injectFailure(Op::Open))
        return failed;
    const bool writable = (flags & CORE_OPEN_READWRITE) != 0;
    auto found = s.files.find(path);
    if (found == s.files.end()) {
        if (!(flags & CORE_OPEN_CREATE))
            return failed;
        s.files[path];
    } else if (flags & CORE_OPEN_TRUNCATE) {
        found->second.clear();
    }
    s.handles.push_back(OpenFile{path, 0, writable, false});
    s.ledger.push_back("open " + std::string(path));
    return &s.handles.back();
}

// An injected failure still releases the handle, as a close whose final
// flush failed does.
int32_t FLT_CALL coreClose(FileHandle handle)
{
    const bool fails = injectFailure(Op::Close);
    OpenFile *file = fileOf(handle);
    if (file == nullptr)
        return -1;
    file->closed = true;
    state().ledger.push_back("close " + file->path);
    return fails ? -1 : 1;
}

uint32_t FLT_CALL coreRead(FileHandle handle, void *buffer, uint32_t count)
{
    if (injectFailure(Op::Read))
        return 0;
    OpenFile *file = fileOf(handle);
    if (file == nullptr)
        return 0;
    const Bytes &bytes = state().files[file->path];
    // A seek may have put the position past the end; without this check the subtraction below
    // would wrap around.
    if (file->position >= bytes.size())
        return 0;
    const size_t available = bytes.size() - file->position;
    const size_t moved = count < available ? count : available;
    memcpy(buffer, bytes.data() + file->position, moved);
    file->position += moved;
    return static_cast<uint32_t>(moved);
}

uint32_t FLT_CALL coreWrite(FileHandle handle, const void *buffer, uint32_t count)
{
    if (injectFailure(Op::Write))
        return 0;
    OpenFile *file = fileOf(handle);
    if (file == nullptr || !file->writable)
        return 0;
    Bytes &bytes = state().files[file->path];
    // A write past the end fills the gap with zeros: 2 bytes on file, position 5 and count 3 give
    // 8 bytes, of which 2 to 4 are 0.
    if (bytes.size() < file->position + count)
        bytes.resize(file->position + count);
    memcpy(bytes.data() + file->position, buffer, count);
    file->position += count;
    return count;
}

int32_t FLT_CALL coreSeek(FileHandle handle, int32_t offset, int32_t origin)
{
    if (injectFailure(Op::Seek))
        return -1;
    OpenFile *file = fileOf(handle);
    if (file == nullptr)
        return -1;
    const int64_t base = origin == CORE_SEEK_CURRENT ? static_cast<int64_t>(file->position) : 0;
    const int64_t target = base + offset;
    // The new position is also the return value, so it must fit in int32_t; a refused seek leaves
    // the old position.
    if (target < 0 || target > INT32_MAX)
        return -1;
    file->position = static_cast<size_t>(target);
    return static_cast<int32_t>(target);
}

void *FLT_CALL coreAlloc(uint32_t size)
{
    if (injectFailure(Op::Alloc))
        return nullptr;
    if (size > 0xFFFF)
        ++state().misuses; // the host contract allows no larger request
    // malloc(0) may return null, which callers read as no memory, so an empty request gets one
    // byte.
    void *block = malloc(size != 0 ? size : 1);
    // Fresh blocks hold garbage, as a real allocator's may.
    memset(block, 0xCD, size);
    state().blocks[block] = size;
    state().ledger.push_back("alloc " + std::to_string(size));
    return block;
}

void FLT_CALL coreFree(void *block)
{
    // The call is counted, but a scheduled failure has no effect because a free has no result to
    // report it with.
    injectFailure(Op::Free);
    State &s = state();
    auto found = s.blocks.find(block);
    if (found == s.blocks.end()) {
        ++s.misuses;
        return;
    }
    s.ledger.push_back("free " + std::to_string(found->second));
    s.blocks.erase(found);
    free(block);
}

int32_t FLT_CALL coreGetColors(Bitmap *bitmap, uint32_t first, uint32_t count, PaletteColor *colors)
{
    const bool fails = injectFailure(Op::GetColors);
    state().ledger.push_back("getColors");
    if (fails)
        return -1; // the colours are left as they were
    for (uint32_t i = 0; i < count; ++i)
        colors[i] =
            bitmap->palette != nullptr ? bitmap->palette[first + i] : greyRampColor(first + i);
    return 1;
}

int32_t FLT_CALL coreChangeLayout(Bitmap *, Bitmap *bitmap, uint32_t, uint32_t layout)
{
    injectFailure(Op::ChangeLayout);
    state().ledger.push_back("changeLayout");
    bitmap->layout = layout;
    return 1;
}

int32_t FLT_CALL corePaletteFallback(Bitmap *)
{
    injectFailure(Op::PaletteFallback);
    state().ledger.push_back("fallback");
    return 1;
}
}
