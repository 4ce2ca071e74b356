/*
 * Runs a server as a child process and measures it from outside. The id from spawn_in feeds the
 * readers of /proc, which return 0 once the process has no entry there, so figures must be taken
 * before stop_process reaps the child. What the server printed is read back as text and searched
 * for its warnings.
 */
#include "bench/bench_support.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/support/temp_dir.h"

pid_t spawn_in(const std::string& folder, const std::vector<std::string>& command, const std::string& output_name)
{
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The kernel kills the child when the thread that forked it ends, so that thread must outlive
    // the run. The getppid check catches a parent that died before prctl took effect, when no
    // signal would come.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    // Comes before open, so that a relative output_name lands in folder.
    if (chdir(folder.c_str()) != 0) _exit(127);
    int out = open(output_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

void stop_process(pid_t pid)
{
    // A failed fork gives -1, and kill(-1) would signal every process the user may signal.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

long process_cpu_ticks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 1; i <= 15 && stat >> field; i++) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

double process_cpu_seconds(pid_t pid)
{
    return double(process_cpu_ticks(pid)) / double(sysconf(_SC_CLK_TCK));
}

// Run time of the threads of pid, the main thread's only when asked for.
static double threads_run_seconds(pid_t pid, bool with_main)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(tasks.c_str()), closedir);
    if (!folder) return 0;
    double total = 0;
    std::string main_thread = std::to_string(pid);
    while (dirent* entry = readdir(folder.get())) {
        // The main thread's id equals the process id, so comparing names is enough to leave it
        // out.
        if (entry->d_name[0] == '.' || (!with_main && main_thread == entry->d_name)) continue;
        std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long ns = 0;
        // The first number is the time spent running, in nanoseconds. A thread that has ended adds
        // nothing, so the total can fall between two calls.
        if (schedstat >> ns) total += double(ns) / 1e9;
    }
    return total;
}

double process_run_seconds(pid_t pid) { return threads_run_seconds(pid, true); }

double side_threads_run_seconds(pid_t pid) { return threads_run_seconds(pid, false); }

long status_kib(pid_t pid, const char* field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The field must start the line, colon included; stol skips the blanks and stops at the unit:
    // "VmRSS:   2048 kB" gives 2048.
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(strlen(field)));
    return 0;
}

bool wait_for_port(int port)
{
    for (int i = 0; i < 400; i++) {
        int fd = connect_loopback(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

long missed_ticks_in(const std::string& output)
{
    long missed = 0;
    // The 7 is the length of "missed ": "missed 3" and "missed 12" add up to 15.
    for (size_t at = output.find("missed "); at != std::string::npos; at = output.find("missed ", at + 1))
        missed += std::atol(output.c_str() + at + 7);
    return missed;
}

const char kTickEveryPlayerScript[] = R"(
RegisterLocalEventHandler("PlayerConnected", function(p)
	CreateThread(function()
		while IsPlayerValid(p) do
			SendNetworkEvent(p, "tick")
			Wait(0)
		end
	end)
end)
)";

int take_rounds_option(int* argc, char*** argv, int fallback)
{
    char** args = *argv;
    if (*argc < 2 || strncmp(args[1], "--rounds=", 9) != 0) return fallback;
    int rounds = std::max(1, atoi(args[1] + 9));
    // The program's name moves over the option before argv steps forward: {bench, --rounds=3, --x}
    // becomes {bench, --x}.
    args[1] = args[0];
    --*argc;
    ++*argv;
    return rounds;
}
