// The filter's entry points: each calls its driver. Nothing is kept between
// calls.
#include "src/filter/cut/cut.h"
#include "src/filter/platform/guard.h"

#if defined(_WIN32)
#include <windows.h>
#endif

extern "C" {

int32_t FLT_CALL fltInfo(InfoRequest *request)
{
    return describeCut(request);
}

int32_t FLT_CALL fltLoad(LoadRequest *request)
{
    return runGuarded(loadCut, request);
}

int32_t FLT_CALL fltSave(SaveRequest *request)
{
    return saveCut(request);
}

#if defined(_WIN32)
// The library has no per-process or per-thread set-up of its own.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}
#endif
}
