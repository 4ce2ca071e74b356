/*
 * Runs the server as a child process joined by two pipes and collects what it prints in one
 * growing buffer. No thread reads in the background: the pipe is drained only while a wait or an
 * output call runs. position_ marks how far wait_for has matched, so waits have to follow the
 * order in which the texts are printed. exit_code_ stays at -2 until wait_exit has reaped the
 * child, which tells the destructor whether it still has to kill it.
 */
#include "tests/support/server_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

ServerProcess::ServerProcess(const std::string& folder, bool stdin_closed, uint64_t file_size_limit)
{
    int to_child[2];
    int from_child[2];
    // Close-on-exec drops the original descriptors in the server while the dup2 copies survive; a
    // leftover write end of its own input would hide end of file from it.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // A server that died leaves its input pipe without a reader: writing to
    // it then fails the test instead of killing the whole test program.
    std::signal(SIGPIPE, SIG_IGN);
    // Taken before the fork: a parent that dies before prctl takes effect triggers no signal, but
    // the child then sees a different getppid.
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A test runner killed at its time-out takes its server along.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
        if (chdir(folder.c_str()) != 0) _exit(127);
        rlimit size_limit{file_size_limit, file_size_limit};
        if (file_size_limit > 0 && setrlimit(RLIMIT_FSIZE, &size_limit) != 0) _exit(127);
        // An ignored signal stays ignored across exec, so the server would otherwise inherit the
        // setting made above.
        std::signal(SIGPIPE, SIG_DFL);
        if (stdin_closed) close(STDIN_FILENO);
        else dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        dup2(from_child[1], STDERR_FILENO);
        execl(ZUN_SERVER_BINARY, "zunserver", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    input_ = to_child[1];
    output_fd_ = from_child[0];
    // Lets read_available loop until the pipe is empty without blocking.
    fcntl(output_fd_, F_SETFL, O_NONBLOCK);
}

ServerProcess::~ServerProcess()
{
    if (exit_code_ == -2 && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) close(input_);
    if (output_fd_ >= 0) close(output_fd_);
}

void ServerProcess::send_raw(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(input_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("server input closed");
        done += static_cast<size_t>(n);
    }
}

void ServerProcess::send_line(const std::string& line)
{
    send_raw(line + "\n");
}

void ServerProcess::read_available(int wait_ms)
{
    pollfd readable {output_fd_, POLLIN, 0};
    if (poll(&readable, 1, wait_ms) <= 0) return;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(output_fd_, chunk, sizeof chunk);
        if (n <= 0) return;
        output_.append(chunk, static_cast<size_t>(n));
    }
}

bool ServerProcess::wait_for(const std::string& text, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // For "is ready now", waiting for "ready" finds index 3 and moves the position to 8.
        size_t found = output_.find(text, position_);
        if (found != std::string::npos) {
            position_ = found + text.size();
            return true;
        }
        if (Clock::now() >= deadline) return false;
        read_available(20);
    }
}

int ServerProcess::wait_exit(std::chrono::milliseconds timeout)
{
    if (exit_code_ != -2) return exit_code_;
    auto deadline = Clock::now() + timeout;
    int status = 0;
    for (;;) {
        // Draining here keeps a server that is blocked on a full pipe from hanging before its
        // exit.
        read_available(10);
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            exit_code_ = -1;
            return exit_code_;
        }
    }
    // Picks up what was written between the last read and the exit.
    read_available(0);
    // Death by SIGKILL (9) gives 137.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
}

void ServerProcess::signal(int number)
{
    kill(pid_, number);
}

const std::string& ServerProcess::output()
{
    read_available(0);
    return output_;
}

std::string ServerProcess::plain_output()
{
    return strip_colours(output());
}

std::string ServerProcess::run_command(const std::string& line)
{
    static int counter = 0;
    std::string marker = "--marker " + std::to_string(++counter) + "--";
    // Measured on the stripped text because the cut below indexes that text, not the raw output.
    size_t before = plain_output().size();
    send_line(line);
    send_line("echo " + marker);
    EXPECT_TRUE(wait_for(marker)) << output();
    std::string plain = plain_output();
    return plain.substr(before, plain.find(marker, before) - before);
}

std::string strip_colours(const std::string& text)
{
    std::string plain;
    for (size_t i = 0; i < text.size(); i++) {
        // "\x1b[31mred" skips from index 0 to 4 and leaves "red"; a sequence with no m after it is
        // kept.
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t end = text.find('m', i);
            if (end != std::string::npos) {
                i = end;
                continue;
            }
        }
        plain += text[i];
    }
    return plain;
}
