// Stopping the real binary by signal: Ctrl-C, a closed terminal and SIGTERM
// all end the server the orderly way, with the mods' shutdown event first.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

const char Script[] = R"(
RegisterLocalEventHandler("ServerShutdown", function()
	print("saving on shutdown")
end)
)";

// Sets a signal's disposition in this process, which the server inherits,
// and puts the old one back.
class ScopedDisposition {
public:
    ScopedDisposition(int number, void (*handler)(int)) : number_(number)
    {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        sigaction(number, &action, &previous_);
    }
    ~ScopedDisposition() { sigaction(number_, &previous_, nullptr); }

private:
    int number_;
    struct sigaction previous_ {};
};

struct SignalCase {
    const char* name;
    int number;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class StopSignal : public testing::TestWithParam<SignalCase> {
protected:
    TempDir dir;
    int port = free_port();

    std::unique_ptr<ServerProcess> start()
    {
        dir.write("zunconfig.ini", test_config(port));
        dir.write("scripts/game/config.ini", "main_script: main.lua\n");
        dir.write("scripts/game/main.lua", Script);
        auto server = std::make_unique<ServerProcess>(dir.path());
        EXPECT_TRUE(server->wait_for("quolt's script server: version 12")) << server->output();
        EXPECT_TRUE(server->wait_for("\n\n")) << server->output();  // the empty line ends start-up
        return server;
    }
};

TEST_P(StopSignal, RunsTheShutdownEventAndEndsWithExitCodeZero)
{
    // A test runner started in the background may pass interrupts on as ignored.
    ScopedDisposition inherited(GetParam().number, SIG_DFL);
    auto server = start();
    server->signal(GetParam().number);
    EXPECT_EQ(server->wait_exit(), 0);
    std::string output = server->plain_output();
    size_t saved = output.find("[game] saving on shutdown\n");
    EXPECT_NE(saved, std::string::npos) << output;
    EXPECT_NE(output.find("server shutdown\n", saved), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         testing::Values(SignalCase {"Interrupt", SIGINT}, SignalCase {"HangUp", SIGHUP},
                                         SignalCase {"Terminate", SIGTERM}),
                         [](const auto& info) { return info.param.name; });

class IgnoredSignal : public StopSignal {};

// Started under nohup or as a background job: the ignored signal stays ignored.
TEST_P(IgnoredSignal, KeepsTheServerRunning)
{
    ScopedDisposition inherited(GetParam().number, SIG_IGN);
    auto server = start();
    server->signal(GetParam().number);
    EXPECT_EQ(server->run_command("echo still here"), "still here\n");
    server->send_line("quit");
    EXPECT_EQ(server->wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredSignal,
                         testing::Values(SignalCase {"Interrupt", SIGINT}, SignalCase {"HangUp", SIGHUP}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
