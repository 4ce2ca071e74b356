// Runs every file of the corpus folders given as arguments through the fuzz
// target once, so the sanitizers check the corpus in every test run.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/pack_fuzz_harness.h"

int main(int argc, char** argv)
{
    if (!freopen("/dev/null", "w", stdout)) return 1;
    int count = 0;
    for (int i = 1; i < argc; i++) {
        for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
            if (!entry.is_regular_file()) continue;
            std::ifstream file(entry.path(), std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            pack_fuzz_one(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            count++;
        }
    }
    fprintf(stderr, "%d corpus inputs replayed\n", count);
    return count > 0 ? 0 : 1;
}
