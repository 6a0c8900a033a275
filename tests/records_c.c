/* The public headers compile as C; when pointers are 32 bits wide the
 * records' offsets are pinned by the asserts inside records.h. */
#include <cutfilter/core.h>
#include <cutfilter/records.h>

int cutfilterRecordsCompileAsC(void)
{
    SaveRequest request;
    request.rowStart = 0;
    return (int)sizeof(request) + RESULT_SUCCESS + (int)FORMAT_CODE_CUT;
}
