/*
 * Gives fuzz harnesses a live server and a way to replay stored inputs. FuzzServer writes a
 * configuration and one script into a temporary folder, builds the server there and publishes it
 * as current_server; its destructor withdraws the pointer, destroys the server and then deletes
 * the folder. Both work inside a WorkingFolder, since the server's file names are relative. A
 * failed fuzz_check ends the process.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <vector>

#include "tests/support/temp_dir.h"

void fuzz_check(bool condition, const char* harness, const char* what)
{
    if (condition) return;
    fprintf(stderr, "%s fuzz invariant broken: %s\n", harness, what);
    // The abort signal is what makes libFuzzer report the current input as a crash.
    abort();
}

namespace {

void write_file(const char* harness, const std::string& path, const std::string& text)
{
    FILE* file = fopen(path.c_str(), "wb");
    fuzz_check(file != nullptr, harness, "cannot write the fuzz server's files");
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
}

}  // namespace

// The old folder is opened before chdir and kept as a descriptor, so returning does not depend on
// its path.
WorkingFolder::WorkingFolder(const char* harness, const std::string& folder)
    : harness_(harness), previous_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    fuzz_check(previous_ >= 0, harness, "cannot open the working folder");
    fuzz_check(chdir(folder.c_str()) == 0, harness, "chdir");
}

WorkingFolder::~WorkingFolder()
{
    fuzz_check(fchdir(previous_) == 0, harness_, "cannot return to the working folder");
    close(previous_);
}

FuzzServer::FuzzServer(const char* harness_name, const std::string& extra_config, const char* main_script)
    : harness(harness_name)
{
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string("zun-") + harness + "-fuzz-XXXXXX")).string();
    // mkdtemp replaces the X characters in place, so pattern then holds the real name. folder must
    // be set from it before enter() is called.
    fuzz_check(mkdtemp(pattern.data()) != nullptr, harness, "mkdtemp");
    folder = pattern;
    WorkingFolder inside = enter();
    std::filesystem::create_directories("scripts/fuzz");
    write_file(harness, "zunconfig.ini",
               "config_version 5\nserver_players: 2\nserver_ip: 127.0.0.1\nserver_port: " + std::to_string(free_port()) +
                   "\nconsole_no_input: true\nauto_start: true\nconsole_logging: false\n" +
                   extra_config);
    write_file(harness, "scripts/fuzz/config.ini", "main_script: main.lua\n");
    write_file(harness, "scripts/fuzz/main.lua", main_script);
    // The files above have to exist by now, because building the server reads them.
    server = server_create();
    fuzz_check(server != nullptr, harness, "the fuzz server did not start");
    current_server = server.get();
}

FuzzServer::~FuzzServer()
{
    {
        WorkingFolder inside = enter();
        // Cleared first, so server_now() reads 0 during the teardown instead of following a dying
        // server.
        current_server = nullptr;
        server_destroy(std::move(server));
    }
    // This block's end has already restored the working folder. The error_code overload reports
    // failure without throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

int fuzz_replay(int argc, char** argv, void (*one_input)(const uint8_t* data, size_t size))
{
    if (!freopen("/dev/null", "w", stdout)) return 1;
    std::vector<std::filesystem::path> files;
    // Absolute paths stay valid even if one_input changes the working folder.
    for (int i = 1; i < argc; i++)
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::absolute(argv[i])))
            if (entry.is_regular_file()) files.push_back(entry.path());
    for (const auto& path : files) {
        std::ifstream file(path, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        one_input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    fprintf(stderr, "%zu corpus inputs replayed\n", files.size());
    // An empty corpus fails, so a run that tested nothing cannot pass.
    return files.empty() ? 1 : 0;
}
