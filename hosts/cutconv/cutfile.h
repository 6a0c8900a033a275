// What cutconv learns of a CUT file and its palette, through the host kit.
#ifndef CUTCONV_CUTFILE_H
#define CUTCONV_CUTFILE_H

#include <cutfilter/host.h>

#include <stdint.h>
#include <string>

// strerror(error).
std::string systemError(int error);
// The PAL path the filter pairs with imagePath, or "" when it would be too long.
std::string palettePathOf(const std::string &imagePath);
// Describes a CUT file, one whose line records end early too (*held says
// where); one that cannot be opened gets its reason in *openError.
int32_t describe(const std::string &path, CutkitDescription *description, CutkitDamage *held,
                 std::string *openError);
// Where and why a file's rows ended, in the kit's words ("" when whole).
std::string damageText(const CutkitDamage &damage);

// Where the colours of a load came from: the status names of --json
// ("used", "none", "unusable", "nameTooLong"), the reason of an unusable PAL
// file, and the kit's words ("palette X.PAL", or the problem and "(grey
// ramp)").
const char *paletteStatusName(const CutkitPalette &palette);
std::string paletteReason(const CutkitPalette &palette);
bool paletteFromFile(const CutkitPalette &palette);
std::string describePalette(const CutkitPalette &palette);

#endif
