// info and check: what a CUT file holds and whether every row of it loads,
// as a line of text or a JSON object per file. JSON field names are stable
// (the manual page lists them, doc/check-report.schema.json defines them):
// fields are added, never renamed.
#include "hosts/cutconv/cutconv.h"
#include "hosts/cutconv/cutfile.h"
#include "hosts/cutconv/outputs.h"
#include "hosts/cutconv/sha256.h"

#if CUTCONV_JSON
#include <nlohmann/json.hpp>
#endif

#include <stdio.h>

namespace {

#if CUTCONV_JSON
using Json = nlohmann::ordered_json;

// A path as JSON: the path itself where it is valid UTF-8; otherwise its
// invalid bytes shown as U+FFFD and, in "pathBytes", every byte in hex.
void putPath(Json *object, const std::string &path)
{
    const std::string shown = Json(path).dump(-1, ' ', false, Json::error_handler_t::replace);
    (*object)["path"] = Json::parse(shown);
    if ((*object)["path"].get<std::string>() != path) {
        static const char HEX[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char byte : path) {
            hex += HEX[byte >> 4];
            hex += HEX[byte & 15];
        }
        (*object)["pathBytes"] = hex;
    }
}

Json paletteJson(const CutkitPalette &status)
{
    Json palette;
    const bool named = status.source != CUTKIT_PALETTE_NAME_TOO_LONG && status.path[0] != '\0';
    if (named)
        putPath(&palette, status.path); // "path", and "pathBytes" when not UTF-8
    else
        palette["path"] = nullptr;
    palette["status"] = paletteStatusName(status);
    palette["reason"] =
        status.source == CUTKIT_PALETTE_UNUSABLE ? Json(paletteReason(status)) : Json(nullptr);
    return palette;
}

// The format and its identifiers: the MIME type this project gives it and
// the national archives' registry (PRONOM) number.
Json formatJson(const char *name, const char *mimeType, const char *pronom)
{
    Json format;
    format["name"] = name;
    format["mimeType"] = mimeType;
    format["pronom"] = pronom;
    return format;
}

Json cutFormat()
{
    return formatJson("Dr. Halo CUT image", "image/x-dr-halo-cut", "x-fmt/316");
}

Json sha256Json(const std::string &path)
{
    const std::string digest = fileSha256(path);
    return digest.empty() ? Json(nullptr) : Json(digest);
}

std::string baseName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where the PAL file of imagePath is, beside it, by the name the load found.
std::string palettePathBeside(const std::string &imagePath, const CutkitPalette &status)
{
    const size_t slash = imagePath.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : imagePath.substr(0, slash + 1);
    return folder + baseName(status.path);
}

// For check: how the PAL file was paired with the picture (by the name the
// path rule composes, or by one that matches it ignoring case), or why none
// was; its digest and format when it gave the colours.
void addPairing(Json *palette, const std::string &imagePath, const CutkitPalette &status)
{
    const bool found =
        status.source == CUTKIT_PALETTE_FILE || status.source == CUTKIT_PALETTE_UNUSABLE;
    Json pairing;
    pairing["found"] = found;
    if (found) {
        const bool exact = baseName(status.path) == baseName(palettePathOf(imagePath));
        pairing["how"] = exact ? "exact" : "caseFolded";
        pairing["why"] = nullptr;
    } else {
        pairing["how"] = nullptr;
        pairing["why"] = describePalette(status); // the kit's words: no file, or a name too long
    }
    (*palette)["pairing"] = pairing;
    (*palette)["sha256"] = found ? sha256Json(palettePathBeside(imagePath, status)) : Json(nullptr);
    (*palette)["format"] =
        status.source == CUTKIT_PALETTE_FILE
            ? formatJson("Dr. Halo palette", "application/x-dr-halo-palette", "fmt/1186")
            : Json(nullptr);
}

// The file's standing in the words of preservation tools: well-formed (its
// header, and line records that follow each other to the last row within
// the file) and valid (every row decodes to exactly its width), or where it
// breaks. A file that cannot be read is not checked.
Json statusJson(bool opened, bool wellFormed, bool valid, const std::string &why, Json where)
{
    Json status;
    status["wellFormed"] = opened ? Json(wellFormed) : Json(nullptr);
    status["valid"] = opened ? Json(wellFormed && valid) : Json(nullptr);
    status["words"] = !opened       ? "not checked"
                      : !wellFormed ? "not well-formed"
                      : valid       ? "well-formed and valid"
                                    : "well-formed, not valid";
    status["why"] = opened && wellFormed && valid ? Json(nullptr) : Json(why);
    status["where"] = where;
    return status;
}

#endif

// What is known of one file: its description, where its colours come from,
// and, for check, how far its rows load.
struct Findings {
    int32_t described = RESULT_OPEN_FAILED;
    std::string openError;
    CutkitDescription info = {};
    CutkitPalette palette = {};
    CutkitDamage held = {};   // where the records end, by their counts
    CutkitDamage damage = {}; // where the rows end, for check
    int32_t loaded = RESULT_SUCCESS;
    uint32_t rowsDecoded = 0;
};

int countRow(void *context, uint32_t rowIndex, const uint8_t *, uint32_t)
{
    *static_cast<uint32_t *>(context) = rowIndex + 1;
    return 1;
}

int stopAtFirstRow(void *, uint32_t, const uint8_t *, uint32_t)
{
    return 0;
}

Findings examine(const std::string &path, bool everyRow)
{
    Findings found;
    found.palette.source = CUTKIT_PALETTE_NOT_READ;
    found.described = describe(path, &found.info, &found.held, &found.openError);
    if (found.described != RESULT_SUCCESS)
        return found;
    found.loaded = cutkitLoadRescued(path.c_str(), found.info.width, found.info.height,
                                     everyRow ? countRow : stopAtFirstRow, &found.rowsDecoded,
                                     &found.palette, &found.damage, 0);
    return found;
}

std::string failureReason(const Findings &found)
{
    return found.described == RESULT_OPEN_FAILED ? found.openError
                                                 : describeLoadResult(found.described);
}

#if CUTCONV_JSON
Json baseJson(const std::string &path, const Findings &found)
{
    Json object;
    putPath(&object, path);
    const bool described = found.described == RESULT_SUCCESS;
    object["width"] = described ? Json(found.info.width) : Json(nullptr);
    object["height"] = described ? Json(found.info.height) : Json(nullptr);
    object["bitsPerPixel"] = described ? Json(8) : Json(nullptr); // every CUT file's
    object["palette"] = described ? paletteJson(found.palette) : Json(nullptr);
    return object;
}

Json resultJson(int32_t code, const std::string &message)
{
    Json result;
    result["code"] = code;
    result["message"] = message;
    return result;
}

#endif

std::string trailingNote(const Findings &found)
{
    if (found.info.trailingBytes == 0)
        return "";
    return "; note: " + std::to_string(found.info.trailingBytes) +
           " bytes after the last line record, which the filter ignores";
}

} // namespace

int infoCommand(const std::string &path, const Options &options)
{
    const Findings found = examine(path, false);
    const bool described = found.described == RESULT_SUCCESS;
    // A file whose records end early is described, and said to be damaged.
    const bool whole = described && found.held.result == RESULT_SUCCESS;
#if CUTCONV_JSON
    if (options.json) {
        Json object = baseJson(path, found);
        object["result"] = whole       ? resultJson(RESULT_SUCCESS, "ok")
                           : described ? resultJson(found.held.result, damageText(found.held))
                                       : resultJson(found.described, failureReason(found));
        object["trailingBytes"] = described ? Json(found.info.trailingBytes) : Json(nullptr);
        object["format"] = described ? cutFormat() : Json(nullptr);
        report(object.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
#endif
    if (!described)
        return options.json ? EXIT_FILE_FAILED : fail(path, failureReason(found));
    if (!options.json)
        report(path + ": " + std::to_string(found.info.width) + " x " +
               std::to_string(found.info.height) + ", 8 bits per pixel, " +
               describePalette(found.palette) + (whole ? "" : "; " + damageText(found.held)));
    return whole ? EXIT_OK : EXIT_FILE_FAILED;
}

int checkCommand(const std::string &path, const Options &options)
{
    const Findings found = examine(path, true);
    const bool described = found.described == RESULT_SUCCESS;
    const bool whole = described && found.loaded == RESULT_SUCCESS;
    const bool damaged = described && found.damage.result != RESULT_SUCCESS;
    const std::string message = whole       ? "ok"
                                : damaged   ? damageText(found.damage)
                                : described ? describeLoadResult(found.loaded)
                                            : failureReason(found);
#if CUTCONV_JSON
    if (options.json) {
        Json object = baseJson(path, found);
        object["result"] = resultJson(described ? found.loaded : found.described, message);
        object["rowsDecoded"] = described ? Json(found.rowsDecoded) : Json(nullptr);
        object["damagedRow"] = damaged ? Json(found.damage.row) : Json(nullptr);
        object["trailingBytes"] = described ? Json(found.info.trailingBytes) : Json(nullptr);
        object["format"] = described ? cutFormat() : Json(nullptr);
        object["sha256"] = sha256Json(path);
        if (described)
            addPairing(&object["palette"], path, found.palette);
        // Well-formed: described, with every record within the file.
        const bool opened = found.described != RESULT_OPEN_FAILED;
        const bool wellFormed = described && found.held.result == RESULT_SUCCESS;
        Json where = nullptr;
        std::string why = message;
        if (opened && !described) {
            where = Json::object({{"row", nullptr}, {"offset", 0}});
        } else if (described && !wellFormed) {
            why = damageText(found.held);
            where = Json::object({{"row", found.held.row}, {"offset", found.info.recordsEnd}});
        }
        object["status"] = statusJson(opened, wellFormed, whole, why, where);
        report(object.dump(-1, ' ', false, Json::error_handler_t::replace));
        return whole ? EXIT_OK : EXIT_FILE_FAILED;
    }
#else
    (void)options;
#endif
    if (damaged) {
        report(path + ": " + message);
        return EXIT_FILE_FAILED;
    }
    if (!whole)
        return fail(path, message);
    report(path + ": ok, " + std::to_string(found.info.width) + " x " +
           std::to_string(found.info.height) + ", " + describePalette(found.palette) +
           trailingNote(found));
    return EXIT_OK;
}
