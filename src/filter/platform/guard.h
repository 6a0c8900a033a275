// The access-fault guard of a load: a memory-access fault anywhere beneath
// the guarded call (in the filter, a core operation or a host routine) ends
// that call with RESULT_BAD_FORMAT. What the load held is not released.
#ifndef CUTFILTER_GUARD_H
#define CUTFILTER_GUARD_H

#include <cutfilter/records.h>

int32_t runGuarded(int32_t (*load)(LoadRequest *), LoadRequest *request);

#endif
