// The server binary started with an owner's configuration mistakes: each one
// either stops the start with a line that names it, or is warned about while
// the server runs on. None may give a working server that does something else
// than what the file says without a word.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"

namespace {

struct MistakeCase {
    const char* name;
    std::string config;  // lines ahead of the test configuration's own
    bool starts;
    std::string message;
};

void PrintTo(const MistakeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConfigMistakes : public testing::TestWithParam<MistakeCase> {
protected:
    TempDir dir;
    int port = free_port();

    void SetUp() override
    {
        ASSERT_TRUE(make_test_certificate(dir.path()).has_value());
        dir.write("garbage.pem", "this is no certificate\n");
        dir.write("icon.png", std::string(102473, 'i'));
        std::filesystem::create_directory(dir.file("icons"));
        ASSERT_EQ(mkfifo(dir.file("icon.fifo").c_str(), 0600), 0);
    }
};

TEST_P(ConfigMistakes, AreNamedOnTheConsole)
{
    const MistakeCase& c = GetParam();
    dir.write("zunconfig.ini", test_config(port, c.config));
    ServerProcess server(dir.path());
    ASSERT_TRUE(server.wait_for(c.message)) << server.plain_output();
    if (!c.starts) {
        EXPECT_EQ(server.wait_exit(), 1) << server.plain_output();
        EXPECT_NE(server.plain_output().find("failed to setup networking"), std::string::npos)
            << server.plain_output();
        return;
    }
    // Running, and listening for players where the file says.
    server.send_line("echo still running");
    EXPECT_TRUE(server.wait_for("still running")) << server.plain_output();
    int player = connect_loopback(port);
    EXPECT_GE(player, 0);
    if (player >= 0) close(player);
    server.send_line("quit");
    EXPECT_EQ(server.wait_exit(), 0) << server.plain_output();
}

INSTANTIATE_TEST_SUITE_P(Startup, ConfigMistakes, testing::Values(
    MistakeCase {"PortAboveTheRange", "server_port: 99999\n", false,
                 "server_port must be a number from 1 to 65535 (99999)"},
    MistakeCase {"PortZero", "server_port: 0\n", false, "server_port must be a number from 1 to 65535 (0)"},
    MistakeCase {"PortByName", "server_port: http\n", false, "server_port must be a number from 1 to 65535 (http)"},
    // The sign-up page stays off, as for its other configuration problems.
    MistakeCase {"SignupPortAboveTheRange", "ssl_cert: cert.pem\nssl_key: key.pem\nsignup_port: 99998\n", true,
                 "(web_server) signup_port must be a number from 1 to 65535 (99998)"},
    MistakeCase {"IconIsAFolder", "server_icon: icons\n", false, "failed to load icon (Is a directory: icons)"},
    MistakeCase {"IconIsAFifo", "server_icon: icon.fifo\n", false,
                 "failed to load icon (not a regular file: icon.fifo)"},
    MistakeCase {"IconTooLarge", "server_icon: icon.png\n", false, "icon is too large (102473 / 102400 bytes)"},
    MistakeCase {"KeyWithoutCertificate", "ssl_key: key.pem\n", true,
                 "ssl_key is set without ssl_chain or ssl_cert, meaning SSL stays disabled"},
    MistakeCase {"CertificateMissing", "ssl_cert: missing.pem\nssl_key: key.pem\n", false,
                 "failed to load SSL certificate: missing.pem (No such file or directory)"},
    MistakeCase {"ChainMissing", "ssl_chain: missing.pem\nssl_key: key.pem\n", false,
                 "failed to load SSL certificate: missing.pem (No such file or directory)"},
    MistakeCase {"CertificateNotPem", "ssl_cert: garbage.pem\nssl_key: key.pem\n", false,
                 "failed to load SSL certificate: garbage.pem (ASN no PEM Header Error)"},
    MistakeCase {"KeyIsAFolder", "ssl_cert: cert.pem\nssl_key: icons\n", false,
                 "failed to load private SSL key: icons (Is a directory)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
