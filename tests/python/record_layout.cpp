/* Prints the size and field offsets of the host kit's records, as JSON,
 * for the Python package's layout test (its ctypes mirror of them). */
#include <cutfilter/host.h>

#include <stddef.h>
#include <stdio.h>

// Prints one flat JSON object of sizes and offsets taken from sizeof and offsetof, so the numbers
// are those of the ABI this program is compiled for. Both macros end their line with a comma and
// therefore cannot write the last entry.
#define FIELD(type, field) printf("  \"%s.%s\": %zu,\n", #type, #field, offsetof(type, field))
#define SIZE(type, name) printf("  \"%s\": %zu,\n", name, sizeof(type))

int main(void)
{
    printf("{\n");
    // Sizes go under the short names given here, offsets under the full type name and field.
    SIZE(CutkitDescription, "Description");
    SIZE(CutkitPalette, "Palette");
    SIZE(CutkitDamage, "Damage");
    SIZE(CutkitIndexing, "Indexing");
    FIELD(CutkitIndexing, colours);
    FIELD(CutkitIndexing, count);
    FIELD(CutkitIndexing, refusal);
    FIELD(CutkitIndexing, reservedKeys);
    FIELD(CutkitIndexing, reservedIndices);
    FIELD(CutkitDamage, result);
    FIELD(CutkitDamage, row);
    FIELD(CutkitDamage, height);
    FIELD(CutkitDamage, cutShort);
    FIELD(CutkitDescription, width);
    FIELD(CutkitDescription, height);
    FIELD(CutkitDescription, recordsEnd);
    FIELD(CutkitDescription, fileSize);
    FIELD(CutkitDescription, recordsEndWithinFile);
    FIELD(CutkitDescription, trailingBytes);
    FIELD(CutkitPalette, colours);
    FIELD(CutkitPalette, source);
    FIELD(CutkitPalette, problem);
    FIELD(CutkitPalette, openError);
    FIELD(CutkitPalette, path);
    // Written out by hand because JSON allows no comma before the closing brace.
    printf("  \"CutkitPalette.caseMatches\": %zu\n}\n", offsetof(CutkitPalette, caseMatches));
    return 0;
}
