// Helpers the benchmarks share: a program run in a folder of its own with its
// output in a file there, the processor time and memory of a process, and
// waiting for a port. Temporary folders, free ports, loopback connections,
// wire frames and the TLS client come from tests/support.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Runs command (its first word is the program's path) in folder, with its
// standard output and error going to folder/output_name and its input from
// /dev/null. The child's id, or -1.
pid_t spawn_in(const std::string& folder, const std::vector<std::string>& command,
               const std::string& output_name = "output.txt");
// Asks the process to end, kills it after five seconds and waits for it.
void stop_process(pid_t pid);

// utime + stime of a process, in clock ticks and in seconds.
long process_cpu_ticks(pid_t pid);
double process_cpu_seconds(pid_t pid);
// Time on a processor of every thread of a process, in seconds: the
// scheduler's own count in nanoseconds, finer than the clock ticks above.
double process_run_seconds(pid_t pid);
// The same for every thread but the main one (the server's web thread).
double side_threads_run_seconds(pid_t pid);
// A field of /proc/<pid>/status given in KiB, such as "VmRSS:" or "VmHWM:";
// 0 when it is missing.
long status_kib(pid_t pid, const char* field);

// Tries to connect for up to ten seconds; true once the port accepts.
bool wait_for_port(int port);
void set_nonblocking(int fd);

// A mod that sends every player the network event "tick" at every tick, so
// that a client can tell the rate the server keeps.
extern const char kTickEveryPlayerScript[];

// Takes a leading --rounds=N (at least 1) off the command line, which the
// benchmark library would refuse; fallback when there is none.
int take_rounds_option(int* argc, char*** argv, int fallback);

// The whole file, or "" when it cannot be read.
std::string read_file(const std::string& path);
// The sum of the numbers after every "missed " in a server's output: the
// ticks its tick warnings report as missed.
long missed_ticks_in(const std::string& output);
