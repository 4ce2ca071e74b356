// libFuzzer entry: every input goes through a player slot's message dispatch.
#include <cstdio>

#include "fuzz/net_fuzz_harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The server reports on standard output; libFuzzer talks on stderr.
    if (!freopen("/dev/null", "w", stdout)) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    net_fuzz_one(data, size);
    return 0;
}
