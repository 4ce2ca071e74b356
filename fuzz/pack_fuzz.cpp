// libFuzzer entry: every input goes through every reader of packed bytes.
#include <cstdio>

#include "fuzz/pack_fuzz_harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The savedata loader reports on standard output; libFuzzer talks on stderr.
    if (!freopen("/dev/null", "w", stdout)) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    pack_fuzz_one(data, size);
    return 0;
}
