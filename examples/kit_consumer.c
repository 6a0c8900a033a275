/* A host of the installed filter through the host kit: it describes a CUT
 * file, loads it at that size, and says where its colours came from. */
#include <cutfilter/host.h>

#include <stdio.h>

static int sumRow(void *context, uint32_t rowIndex, const uint8_t *row, uint32_t width)
{
    unsigned long *sums = (unsigned long *)context;
    uint32_t x;
    (void)rowIndex;
    for (x = 0; x < width; ++x)
        sums[0] += row[x];
    ++sums[1];
    return 1; /* 0 would stop the load */
}

int main(int argc, char **argv)
{
    CutkitDescription description;
    CutkitPalette palette;
    unsigned long sums[2] = {0, 0};
    char words[512];
    int32_t result;
    if (argc != 2)
        return 2;
    result = cutkitDescribe(argv[1], &description, NULL);
    if (result == RESULT_SUCCESS)
        result = cutkitLoad(argv[1], description.width, description.height, sumRow, sums, &palette);
    if (result != RESULT_SUCCESS) {
        cutkitResultText(result, 0, words, sizeof words);
        fprintf(stderr, "%s: %s\n", argv[1], words);
        return 1;
    }
    cutkitPaletteText(&palette, words, sizeof words);
    printf("%u x %u, %lu rows, pixel sum %lu, %s\n", (unsigned)description.width,
           (unsigned)description.height, sums[1], sums[0], words);
    return 0;
}
