// The line codec's code paths. The baseline is what every processor of the
// target runs: SSE2 on x86 (part of x86-64, and the 32-bit DLL's stated
// minimum), plain C elsewhere. Where the compiler can build it, an AVX2 path
// is compiled beside it, for its functions alone, and taken only when the
// processor (and its operating system) supports AVX2: the choice is made at
// run time, never by compiling everything for the build machine.
#ifndef CUTFILTER_VARIANTS_H
#define CUTFILTER_VARIANTS_H

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define CUTFILTER_HAVE_AVX2 1
#else
#define CUTFILTER_HAVE_AVX2 0
#endif

enum class CodecVariant { Baseline, Avx2 };
constexpr CodecVariant CODEC_VARIANTS[] = {CodecVariant::Baseline, CodecVariant::Avx2};

// Whether this build holds the variant and this processor can run it.
bool codecVariantSupported(CodecVariant variant);
// The variant in use: the widest one supported, unless a test chose one.
CodecVariant activeCodecVariant();
// For tests: use this supported variant from now on.
void useCodecVariant(CodecVariant variant);
const char *codecVariantName(CodecVariant variant);

#endif
