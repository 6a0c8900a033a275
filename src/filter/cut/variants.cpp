// The choice of the codec's code path, made once from what the processor
// supports (see variants.h).
#include "src/filter/cut/variants.h"

#include <atomic>

namespace {

// Lies outside CodecVariant, whose values start at 0, so it cannot be mistaken for a choice.
constexpr int UNCHOSEN = -1;
std::atomic<int> chosen{UNCHOSEN};

} // namespace

bool codecVariantSupported(CodecVariant variant)
{
    if (variant == CodecVariant::Baseline)
        return true;
#if CUTFILTER_HAVE_AVX2
    __builtin_cpu_init();
    // AVX2 does not imply the other three extensions, so each is tested by itself.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
#else
    return false;
#endif
}

CodecVariant activeCodecVariant()
{
    int variant = chosen.load(std::memory_order_relaxed);
    // Threads may get here together; each works out the same answer, so a repeated store is
    // harmless. Relaxed order suffices because no other data is published through it.
    if (variant == UNCHOSEN) {
        variant =
            static_cast<int>(codecVariantSupported(CodecVariant::Avx2) ? CodecVariant::Avx2
                                                                       : CodecVariant::Baseline);
        chosen.store(variant, std::memory_order_relaxed);
    }
    return static_cast<CodecVariant>(variant);
}

void useCodecVariant(CodecVariant variant)
{
    // Support is not checked here: activeCodecVariant then returns this value without detection.
    chosen.store(static_cast<int>(variant), std::memory_order_relaxed);
}

const char *codecVariantName(CodecVariant variant)
{
    return variant == CodecVariant::Avx2 ? "AVX2" : "baseline";
}
