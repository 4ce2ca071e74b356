// Runs every file of the corpus folders given as arguments through the
// client sync messages once, so the sanitizers check the corpus in every test run.
#include "fuzz/fuzz_support.h"
#include "fuzz/sync_fuzz_harness.h"

int main(int argc, char** argv)
{
    return fuzz_replay(argc, argv, sync_fuzz_one);
}
