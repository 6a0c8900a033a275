// The CUT image format inside the filter: header check, line codec and the
// load and save drivers. The file layout is described in doc/format.md.
#ifndef CUTFILTER_CUT_H
#define CUTFILTER_CUT_H

#include "src/filter/core_calls.h"

#include <stdint.h>

// The 6-byte header at the start of every CUT file.
struct CutHeader {
    uint16_t width;    // pixels per row, not 0
    uint16_t height;   // rows, not 0
    uint16_t reserved; // 0
};

// The largest count a line record can hold, and so the largest encoded row.
constexpr uint32_t CUT_RECORD_MAX = 0xFFFF;
// The host core promises no allocation above this size.
constexpr uint32_t CORE_ALLOC_MAX = 0xFFFF;

// Reads and checks the header from the start of the file. With walkLines,
// also walks the count of every line record without reading its bytes; the
// file is then left after the last record. Without it the file is left at the
// first line record.
bool checkCutHeader(FileHandle file, CutHeader *header, bool walkLines);

// Decodes the n encoded bytes of one line record (n >= 1, terminator
// included) into row, which holds width pixels. Pixels the record does not
// reach keep their value. Returns false for a record that is not acceptable;
// it never reads past record[n - 1] nor writes past row[width - 1].
bool decodeCutLine(const uint8_t *record, uint16_t n, uint8_t *row, uint16_t width);

// The longest record encodeCutLine writes for a row of width pixels.
constexpr uint32_t cutRecordBound(uint32_t width)
{
    return width < 2 ? 3 : width + 2 + (width - 2) / 126;
}

// Encodes width pixels (width >= 1) as one line record, terminator included,
// into out, which holds capacity bytes; *length receives the record's size.
// Returns false, leaving *length alone, when the record would not fit.
bool encodeCutLine(const uint8_t *pixels, uint16_t width, uint8_t *out, uint32_t capacity,
                   uint32_t *length);

// The drivers behind fltInfo, fltLoad and fltSave.
int32_t describeCut(InfoRequest *request);
int32_t loadCut(LoadRequest *request);
int32_t saveCut(SaveRequest *request);

// Every failure exit of a driver closes the file it opened, if any, last.
inline int32_t closeAndReturn(FileHandle file, int32_t code)
{
    if (!coreOpenFailed(file))
        coreClose(file);
    return code;
}

#endif
