// The libFuzzer entry of one target, named at build time.

#include <cstdio>
#include <cstdlib>

#include "tools/fuzz/fuzztargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const lumora::fuzz::FuzzTarget target = [] {
        const lumora::fuzz::FuzzTarget found = lumora::fuzz::findFuzzTarget(LUMORA_FUZZ_TARGET);
        if (!found) {
            std::fprintf(stderr, "no fuzz target %s\n", LUMORA_FUZZ_TARGET);
            std::abort();
        }
        return found;
    }();
    return target(data, size);
}
