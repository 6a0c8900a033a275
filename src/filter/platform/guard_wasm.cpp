// The access-fault guard in WebAssembly: there is nothing to catch. A load
// cannot touch memory outside the module's own, and an access past the end
// of that memory traps, which ends the whole call into the module; the
// JavaScript side turns the trap into an error and starts a fresh instance.
#include "src/filter/platform/guard.h"

int32_t runGuarded(int32_t (*load)(LoadRequest *), LoadRequest *request)
{
    return load(request);
}
