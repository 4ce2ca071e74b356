// Runs every file of the corpus folders given as arguments through the
// message dispatch once, so the sanitizers check the corpus in every test run.
#include "fuzz/fuzz_support.h"
#include "fuzz/net_fuzz_harness.h"

int main(int argc, char** argv)
{
    return fuzz_replay(argc, argv, net_fuzz_one);
}
