// Compiled with -m32: records.h asserts every field offset of the 32-bit
// layout; these make sure the asserts are active and the sizes sane.
#include <cutfilter/core.h>
#include <cutfilter/records.h>

static_assert(sizeof(void *) == 4, "built for 32 bits");
static_assert(sizeof(PaletteColor) == 4);
static_assert(sizeof(FileInfo) == 0x48);
static_assert(offsetof(SaveRequest, rowFetch) + sizeof(RowFetch) == 0x6AA);
