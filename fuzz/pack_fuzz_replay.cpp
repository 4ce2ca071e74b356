// Runs every file of the corpus folders given as arguments through the fuzz
// target once, so the sanitizers check the corpus in every test run.
#include "fuzz/fuzz_support.h"
#include "fuzz/pack_fuzz_harness.h"

int main(int argc, char** argv)
{
    return fuzz_replay(argc, argv, pack_fuzz_one);
}
