// Runs every file of the corpus folders given as arguments through the
// message dispatch once, so the sanitizers check the corpus in every test run.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/net_fuzz_harness.h"

int main(int argc, char** argv)
{
    if (!freopen("/dev/null", "w", stdout)) return 1;
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; i++)
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::absolute(argv[i])))
            if (entry.is_regular_file()) files.push_back(entry.path());
    for (const auto& path : files) {
        std::ifstream file(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        net_fuzz_one(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    fprintf(stderr, "%zu corpus inputs replayed\n", files.size());
    return files.empty() ? 1 : 0;
}
