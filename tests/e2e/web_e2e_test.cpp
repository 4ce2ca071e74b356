// The sign-up web server of the real binary: pages over HTTPS with curl and a
// raw TLS client, traversal attempts, methods and versions, sizes, sign-ups
// with every refusal and the limits, time-outs, the connection limit, and a
// game client signing in with an account made on the web.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "tests/support/game_client.h"
#include "tests/support/address_flood.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_tls.h"
#include "tests/support/tls_client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One GET over TLS from a chosen loopback address; the connection stays open
// after the answer until the client goes, as a client that never hangs up.
class SourcedClient {
public:
    SourcedClient(const std::string& source, int port) : fd_(connect_from(source, port))
    {
        static TlsClientContext context;
        if (fd_ >= 0 && (ssl_ = wolfSSL_new(context.get()))) wolfSSL_set_fd(ssl_, fd_);
    }
    ~SourcedClient()
    {
        if (ssl_) wolfSSL_free(ssl_);
        if (fd_ >= 0) close(fd_);
    }
    SourcedClient(const SourcedClient&) = delete;
    SourcedClient& operator=(const SourcedClient&) = delete;

    std::string get(const std::string& path)
    {
        std::string request = "GET " + path + " HTTP/1.1\r\n\r\n", answer;
        if (!ssl_ || wolfSSL_write(ssl_, request.data(), int(request.size())) != int(request.size())) return answer;
        timeval limit {10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[4096];
        for (int n; (n = wolfSSL_read(ssl_, buffer, sizeof buffer)) > 0;) answer.append(buffer, size_t(n));
        return answer;
    }

private:
    int fd_;
    WOLFSSL* ssl_ = nullptr;
};

// A GET over TLS from a chosen loopback address whose answer is never read:
// the connection stays open, its receive buffer full, until it goes.
class UnreadAnswer {
public:
    UnreadAnswer(const std::string& source, int port, const std::string& path)
        : fd_(connect_from(source, port))
    {
        static TlsClientContext context;
        if (fd_ < 0 || !(ssl_ = wolfSSL_new(context.get()))) return;
        timeval limit {30, 0};
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        wolfSSL_set_fd(ssl_, fd_);
        std::string request = "GET " + path + " HTTP/1.1\r\n\r\n";
        asked_ = wolfSSL_write(ssl_, request.data(), int(request.size())) == int(request.size());
    }
    ~UnreadAnswer()
    {
        if (ssl_) wolfSSL_free(ssl_);
        if (fd_ >= 0) close(fd_);
    }
    UnreadAnswer(const UnreadAnswer&) = delete;
    UnreadAnswer& operator=(const UnreadAnswer&) = delete;
    bool asked() const { return asked_; }

private:
    int fd_;
    WOLFSSL* ssl_ = nullptr;
    bool asked_ = false;
};

// Bytes that the system holds unsent or unacknowledged in the sockets whose
// local port is port, from /proc/net/tcp: the server's side of the page's
// connections, those it has closed included.
size_t bytes_queued_on_port(int port)
{
    FILE* table = fopen("/proc/net/tcp", "r");
    if (!table) return 0;
    size_t queued = 0;
    char line[512];
    fgets(line, sizeof line, table);  // the column names
    while (fgets(line, sizeof line, table)) {
        unsigned local_port = 0, state = 0;
        unsigned long tx_queue = 0;
        const unsigned listening = 0x0A;
        if (sscanf(line, " %*d: %*8x:%x %*8x:%*x %x %lx:%*x", &local_port, &state, &tx_queue) == 3 &&
            int(local_port) == port && state != listening)
            queued += tx_queue;
    }
    fclose(table);
    return queued;
}

const std::string Banner = "quolt's script server: version 12";

std::string status_line(const std::string& response)
{
    return response.substr(0, response.find("\r\n"));
}

std::string body_of(const std::string& response)
{
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

// Runs curl over HTTP/1.1 without checking the certificate; its output with
// the response headers.
std::string curl(const std::string& arguments)
{
    std::string command = "curl -sk --http1.1 -i --max-time 20 " + arguments + " 2>/dev/null";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    pclose(pipe);
    return output;
}

class WebE2E : public testing::Test {
protected:
    TempDir dir;
    int game_port = free_port();
    int web_port = free_port();
    std::unique_ptr<ServerProcess> server;

    void SetUp() override
    {
        fs::copy(std::string(ZUN_SOURCE_DIR) + "/example/html", dir.file("html"), fs::copy_options::recursive);
        ASSERT_TRUE(make_test_certificate(dir.path()).has_value());
    }

    std::string url(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(web_port) + path;
    }

    std::string config(const std::string& extra) const
    {
        return test_config(game_port, extra + "ssl_cert: cert.pem\nssl_key: key.pem\nsignup_port: " +
                                          std::to_string(web_port) + "\n");
    }

    // Starts the server and waits until the web port answers.
    void start(const std::string& extra = "max_account_per_ip: 5\nmax_account_per_reset: 20\n")
    {
        dir.write("zunconfig.ini", config(extra));
        server = std::make_unique<ServerProcess>(dir.path());
        ASSERT_TRUE(server->wait_for(Banner)) << server->output();
        for (int i = 0; i < 200; i++) {
            int fd = connect_loopback(web_port);
            if (fd >= 0) {
                close(fd);
                return;
            }
            std::this_thread::sleep_for(25ms);
        }
        FAIL() << "the web port never opened\n" << server->output();
    }

    std::string raw(const std::string& request) { return https_exchange(web_port, request); }

    std::string signup(const std::string& form)
    {
        return curl("--data-raw '" + form + "' " + url("/signup"));
    }
};

TEST_F(WebE2E, ServesTheExamplePagesWithTheirHeaders)
{
    start();
    std::string index = curl(url("/"));
    EXPECT_EQ(status_line(index), "HTTP/1.1 200 OK");
    EXPECT_NE(index.find("Cache-Control: no-store\r\n"), std::string::npos);
    EXPECT_NE(index.find("Content-Type: text/html\r\n"), std::string::npos);
    EXPECT_EQ(body_of(index), dir.read("html/index.html"));

    std::string css = dir.read("html/style.css");
    std::string head = curl("-I " + url("/STYLE.CSS"));
    EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
    EXPECT_NE(head.find("Content-Type: text/css\r\nContent-Length: " + std::to_string(css.size()) + "\r\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(body_of(head), "");
}

TEST_F(WebE2E, RequestLinesPathsAndSizes)
{
    dir.write("secret.txt", "do not serve");
    start();
    struct Case {
        std::string request;
        std::string status;
    };
    const std::string end = " HTTP/1.1\r\nHost: x\r\n\r\n";
    const Case cases[] = {
        {"GET /" + end, "HTTP/1.1 200 OK"},
        {"GET   /index.html   http/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
        {"get /" + end, "HTTP/1.1 501 Not Implemented"},
        {"PUT /" + end, "HTTP/1.1 501 Not Implemented"},
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1 extra\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /../secret.txt" + end, "HTTP/1.1 404 Not Found"},
        {"GET /%2e%2e/secret.txt" + end, "HTTP/1.1 404 Not Found"},
        {"GET /..%2Fsecret.txt" + end, "HTTP/1.1 404 Not Found"},
        {"GET /responses/../../secret.txt" + end, "HTTP/1.1 404 Not Found"},
        {"GET //secret.txt" + end, "HTTP/1.1 404 Not Found"},
        {"GET /" + dir.file("secret.txt") + end, "HTTP/1.1 404 Not Found"},
        {std::string("GET /index.html\0/../../secret.txt", 34) + end, "HTTP/1.1 404 Not Found"},
        {"GET /responses/404.html" + end, "HTTP/1.1 200 OK"},
        {"GET /" + std::string(238, 'a') + end, "HTTP/1.1 404 Not Found"},
        {"GET /" + std::string(239, 'a') + end, "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nX: " + std::string(2100, 'x') + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"POST /signup HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"POST /other HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 404 Not Found"},
    };
    for (const Case& c : cases) {
        std::string response = raw(c.request);
        EXPECT_EQ(status_line(response), c.status) << c.request.substr(0, 80);
        EXPECT_EQ(response.find("do not serve"), std::string::npos);
    }
    EXPECT_EQ(status_line(curl("--path-as-is " + url("/../secret.txt"))), "HTTP/1.1 404 Not Found");
}

// Two files that fit the cache's budget together stay served however the
// first one's path is spelled.
TEST_F(WebE2E, PathSpellingsShareOneCacheEntry)
{
    dir.write("html/a.txt", std::string(3 << 20, 'a'));
    dir.write("html/b.txt", std::string(3 << 20, 'b'));
    start();
    for (const char* path : {"/a.txt", "/./a.txt", "/b.txt"}) {
        std::string response = raw(std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK") << path;
        EXPECT_EQ(body_of(response).size(), size_t(3 << 20)) << path;
    }
}

// Two files that do not fit the cache together: each is answered whole when
// the other is no longer being sent, however often they take turns. The
// later turns ask for the header alone, which needs the file in the cache
// all the same, so that a loaded machine moves 9 MB rather than 27 within
// the server's deadlines.
TEST_F(WebE2E, TwoLargeFilesAreAnsweredInTurn)
{
    const size_t size = 4500000;
    dir.write("html/a.jpg", std::string(size, 'a'));
    dir.write("html/b.jpg", std::string(size, 'b'));
    start();
    TlsClientContext context;
    for (int round = 0; round < 3; round++) {
        for (const char* path : {"/a.jpg", "/b.jpg"}) {
            bool whole = round == 0;
            TlsClient client(context, web_port);
            ASSERT_TRUE(client.send(std::string(whole ? "GET " : "HEAD ") + path + " HTTP/1.1\r\n\r\n"));
            std::string response = client.read_all(60s);
            EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK") << path << " in round " << round;
            EXPECT_NE(response.find("\r\nContent-Length: 4500000\r\n"), std::string::npos) << path << " in round " << round;
            if (whole) EXPECT_TRUE(body_of(response) == std::string(size, path[1])) << path;
        }
    }
    EXPECT_EQ(server->plain_output().find("too large"), std::string::npos);
}

// A file larger than the whole cache is refused, and the console names it
// once however often it is asked for.
TEST_F(WebE2E, AFileLargerThanTheCacheIsNamedOnce)
{
    dir.write("html/huge.jpg", std::string(9000000, 'h'));
    dir.write("html/later.jpg", std::string(8400000, 'l'));
    start();
    for (const char* path : {"/huge.jpg", "/HUGE.jpg", "/huge.jpg", "/later.jpg"})
        EXPECT_EQ(status_line(raw(std::string("GET ") + path + " HTTP/1.1\r\n\r\n")), "HTTP/1.1 500 Internal Server Error")
            << path;
    // Lines are printed in the order they were queued.
    ASSERT_TRUE(server->wait_for("(web_server) html/later.jpg is too large to serve (8400000 bytes, the file cache holds 8388608)"))
        << server->output();
    std::string output = server->plain_output();
    const std::string line = "(web_server) html/huge.jpg is too large to serve (9000000 bytes, the file cache holds 8388608)";
    size_t first = output.find(line);
    ASSERT_NE(first, std::string::npos) << output;
    EXPECT_EQ(output.find(line, first + 1), std::string::npos) << output;
}

// Names asked in other letter case in a large folder: found as they are on
// disk after files were added, renamed or removed, missing ones 404, and
// nothing outside html/ reached in any spelling.
TEST_F(WebE2E, OtherCaseNamesInALargeFolderFollowItsFiles)
{
    dir.write("secret.txt", "do not serve");
    for (int i = 0; i < 2000; i++) dir.write("html/many/file_" + std::to_string(i) + ".txt", std::to_string(i));
    ASSERT_EQ(symlink("../../secret.txt", dir.file("html/many/Link.txt").c_str()), 0);
    auto set_modified_ago = [&](int seconds) {
        timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, dir.file("html/many").c_str(), times, 0), 0);
    };
    set_modified_ago(3600);
    start();
    auto get = [&](const std::string& path) { return raw("GET " + path + " HTTP/1.1\r\n\r\n"); };
    struct Step {
        std::function<void()> change;
        std::string path;
        std::string body;  // empty: 404
    };
    const Step steps[] = {
        {[] {}, "/MANY/FILE_1234.TXT", "1234"},
        {[] {}, "/many/missing.txt", ""},
        {[] {}, "/MANY/MISSING.TXT", ""},
        {[&] { dir.write("html/many/Late.txt", "late"); }, "/many/LATE.txt", "late"},
        {[&] { set_modified_ago(3500); }, "/Many/late.TXT", "late"},
        {[&] { fs::rename(dir.file("html/many/Late.txt"), dir.file("html/many/Renamed.txt")), set_modified_ago(3400); },
         "/many/RENAMED.txt", "late"},
        {[] {}, "/many/LATE.txt", ""},
        {[&] { fs::remove(dir.file("html/many/file_7.txt")), set_modified_ago(3300); }, "/many/FILE_7.TXT", ""},
        {[] {}, "/many/LINK.TXT", ""},
        {[] {}, "/MANY/../secret.txt", ""},
        {[] {}, "/MANY/../../SECRET.TXT", ""},
        {[] {}, "/many/%2e%2e/%2e%2e/secret.txt", ""},
    };
    for (const Step& step : steps) {
        step.change();
        std::string response = get(step.path);
        EXPECT_EQ(status_line(response), step.body.empty() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") << step.path;
        if (!step.body.empty()) EXPECT_EQ(body_of(response), step.body) << step.path;
        EXPECT_EQ(response.find("do not serve"), std::string::npos) << step.path;
    }
}

TEST_F(WebE2E, SignUpThenSignInFromTheGame)
{
    start();
    std::string page = signup("username=Alice_1&password=pass+word&confirm=pass%20word");
    EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(page), dir.read("html/responses/registered.html"));
    EXPECT_TRUE(server->wait_for("(web_server) created account: \"Alice_1\"")) << server->output();
    EXPECT_TRUE(dir.exists("accounts/accounts.bin"));

    // The join signs in with the name in another letter case; the server
    // then calls the player by the account's own spelling.
    GameClient client;
    ASSERT_TRUE(client.connect(game_port, 5s));
    ASSERT_TRUE(client.join("alice_1", std::string("pass word"))) << client.kick_reason().value_or("");
    EXPECT_EQ(client.account_name(), "Alice_1");
    EXPECT_FALSE(client.tls_active());
    EXPECT_TRUE(server->wait_for("{Alice_1} connected to the server")) << server->output();

    GameClient wrong;
    ASSERT_TRUE(wrong.connect(game_port, 5s));
    EXPECT_FALSE(wrong.join("alice_1", std::string("pass+word")));
    EXPECT_EQ(wrong.kick_reason(), "Failed to sign in. Make sure your account details are correct.");
}

TEST_F(WebE2E, EveryRefusalHasItsPage)
{
    start("max_account_per_ip: 100\nmax_account_per_reset: 100\n");
    ASSERT_EQ(status_line(signup("username=bob&password=pw&confirm=pw")), "HTTP/1.1 200 OK");
    struct Case {
        std::string arguments;
        std::string status;
        std::string page;  // file below html/, or "" for no body
    };
    const Case cases[] = {
        {"--data-raw 'username=BOB&password=pw&confirm=pw'", "HTTP/1.1 403 Unavailable", "responses/usertaken.html"},
        {"--data-raw 'username=carl&password=pw&confirm=px'", "HTTP/1.1 403 Forbidden", "responses/forbidden.html"},
        {"--data-raw 'username=c-rl&password=pw&confirm=pw'", "HTTP/1.1 403 Forbidden", "responses/forbidden.html"},
        {"--data-raw 'username=carl&password=p%00a&confirm=p%00b'", "HTTP/1.1 403 Forbidden",
         "responses/forbidden.html"},
        {"--data-raw 'username=&password=pw&confirm=pw'", "HTTP/1.1 500 Internal Server Error", ""},
        {"--data-raw 'username=carl&password=pw'", "HTTP/1.1 500 Internal Server Error", ""},
        {"--data-raw 'username=carl&password=" + std::string(61, 'p') + "&confirm=pw'",
         "HTTP/1.1 500 Internal Server Error", ""},
        {"-H 'Content-Type: text/plain' --data-raw 'username=carl&password=pw&confirm=pw'",
         "HTTP/1.1 400 Bad Request", ""},
        {"-H 'Content-Type: application/x-www-form-urlencoded; charset=utf-8' "
         "--data-raw 'username=carl&password=pw&confirm=pw'",
         "HTTP/1.1 400 Bad Request", ""},
    };
    for (const Case& c : cases) {
        std::string response = curl(c.arguments + " " + url("/signup"));
        EXPECT_EQ(status_line(response), c.status) << c.arguments;
        EXPECT_EQ(body_of(response), c.page.empty() ? "" : dir.read("html/" + c.page)) << c.arguments;
    }
    server->send_line("account list");
    server->send_line("echo --end--");
    ASSERT_TRUE(server->wait_for("--end--"));
    std::string out = server->plain_output();
    EXPECT_NE(out.find("bob"), std::string::npos);
    EXPECT_EQ(out.find("carl"), std::string::npos);
}

TEST_F(WebE2E, AddressAndTotalLimits)
{
    start("max_account_per_ip: 2\nmax_account_per_reset: 3\nuse_real_ip: true\n");
    auto from = [&](const std::string& ip, const std::string& name) {
        return status_line(curl("-H 'X-Real-IP: " + ip + "' --data-raw 'username=" + name +
                                "&password=pw&confirm=pw' " + url("/signup")));
    };
    EXPECT_EQ(status_line(signup("username=nohdr&password=pw&confirm=pw")), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(from("10.0.0.1", "a1"), "HTTP/1.1 200 OK");
    EXPECT_EQ(from("10.0.0.1", "a1"), "HTTP/1.1 403 Unavailable");  // taken, and counted
    EXPECT_EQ(from("10.0.0.1", "a2"), "HTTP/1.1 403 Forbidden");    // address limit
    EXPECT_EQ(from("10.0.0.2", "b1"), "HTTP/1.1 200 OK");
    EXPECT_EQ(from("10.0.0.3", "c1"), "HTTP/1.1 403 Forbidden");    // total limit
}

// While a leftover accounts.tmp blocks every save, a sign-up is refused
// whole: its name stays free and nothing lives in memory only.
TEST_F(WebE2E, ASignUpThatCannotBeSavedIsRefusedWhole)
{
    start();
    dir.write("accounts/accounts.tmp", "left over");
    EXPECT_EQ(status_line(signup("username=dave&password=pw&confirm=pw")), "HTTP/1.1 500 Internal Server Error");
    EXPECT_TRUE(server->wait_for("(web_server) refused account: \"dave\", as accounts/accounts.tmp exists, which "
                                 "means manual recovery is required"))
        << server->output();
    EXPECT_EQ(server->run_command("account list"), "no accounts registered\n");

    ASSERT_EQ(remove(dir.file("accounts/accounts.tmp").c_str()), 0);

    // A save that fails names the cause; root ignores rights, so a file
    // stands where the accounts folder belongs.
    ASSERT_EQ(rename(dir.file("accounts").c_str(), dir.file("accounts.away").c_str()), 0);
    dir.write("accounts", "a file where the folder belongs");
    EXPECT_EQ(status_line(signup("username=dave&password=pw&confirm=pw")), "HTTP/1.1 500 Internal Server Error");
    EXPECT_TRUE(server->wait_for("(web_server) refused account: \"dave\", as accounts/accounts.bin failed to save: "
                                 "Not a directory\n"))
        << server->output();
    ASSERT_EQ(remove(dir.file("accounts").c_str()), 0);
    ASSERT_EQ(rename(dir.file("accounts.away").c_str(), dir.file("accounts").c_str()), 0);

    EXPECT_EQ(status_line(signup("username=dave&password=pw&confirm=pw")), "HTTP/1.1 200 OK");
    ASSERT_TRUE(server->wait_for("(web_server) created account: \"dave\"\n")) << server->output();
    EXPECT_EQ(server->run_command("account list"), "dave\n");
}

TEST_F(WebE2E, HeaderAndBodyInOneRecordOrMany)
{
    start();
    const std::string body = "username=erin&password=pw&confirm=pw";
    const std::string header = "POST /signup HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    EXPECT_EQ(status_line(raw(header + body)), "HTTP/1.1 200 OK");

    TlsClientContext context;
    TlsClient pieces(context, web_port);
    // Each send is a record of its own, which the server reads one at a time.
    ASSERT_TRUE(pieces.send(header));
    ASSERT_TRUE(pieces.send(body.substr(0, 10)));
    ASSERT_TRUE(pieces.send(body.substr(10)));
    EXPECT_EQ(status_line(pieces.read_all()), "HTTP/1.1 403 Unavailable");
}

TEST_F(WebE2E, ATricklingClientIsCutOffWhileOthersAreServed)
{
    start();
    TlsClientContext context;
    TlsClient slow(context, web_port);
    ASSERT_TRUE(slow.handshake());
    // A byte every half second: the whole request would take half a minute.
    std::string request = "GET / HTTP/1.1\r\nX: " + std::string(40, 'x') + "\r\n\r\n";
    size_t sent = 0;
    bool closed = false;
    while (sent < request.size()) {
        if (!slow.send(request.substr(sent++, 1))) break;
        if (sent == 1) EXPECT_EQ(status_line(raw("GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
        if (slow.closed_within(500ms)) {
            closed = true;
            break;
        }
    }
    // Still there after the other client's answer, gone before its request
    // was whole.
    EXPECT_TRUE(closed);
    EXPECT_GT(sent, 1u);
    EXPECT_LT(sent, request.size());
}

// Twenty addresses that hold one place each with connections that send
// nothing keep a newcomer from another address out no longer than a
// second: it takes the place of the oldest of them and is served.
TEST_F(WebE2E, TheTwentyFirstConnectionTakesThePlaceOfTheOldestIdleOne)
{
    start();
    std::vector<int> held;
    for (int i = 0; i < 20; i++) {
        int fd = connect_from("127.0.0." + std::to_string(10 + i), web_port);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    SourcedClient newcomer("127.0.0.40", web_port);
    EXPECT_EQ(status_line(newcomer.get("/")), "HTTP/1.1 200 OK");
    pollfd oldest {held[0], POLLIN, 0};
    EXPECT_EQ(poll(&oldest, 1, 30000), 1);
    char byte;
    EXPECT_LE(recv(held[0], &byte, 1, 0), 0);
    for (int fd : held) close(fd);
}

// One address that keeps opening plain connections and sends nothing holds
// its share of the places and no more; another address is served throughout.
TEST_F(WebE2E, AFloodFromOneAddressLeavesTheOthersServed)
{
    start();
    AddressFlood flood("127.0.0.2", web_port, 40, 60s);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (flood.opened() < 40 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_GE(flood.opened(), 40);
    int served = 0;
    for (int i = 0; i < 20; i++) {
        std::this_thread::sleep_for(100ms);
        if (status_line(raw("GET / HTTP/1.1\r\n\r\n")) == "HTTP/1.1 200 OK") served++;
    }
    EXPECT_EQ(served, 20);
    EXPECT_GT(flood.opened(), 40);  // the flood really was closed and came back
}

// A connection that never begins its handshake is closed well before the
// time-out that a request in progress gets: before one that began earlier.
TEST_F(WebE2E, AConnectionWithoutAHandshakeIsClosedEarly)
{
    start();
    TlsClientContext context;
    TlsClient in_progress(context, web_port);
    ASSERT_TRUE(in_progress.send("GET / HTTP/1.1\r\n"));
    int fd = connect_from("127.0.0.3", web_port);
    ASSERT_GE(fd, 0);
    pollfd closed {fd, POLLIN, 0};
    EXPECT_EQ(poll(&closed, 1, 30000), 1);
    char byte;
    EXPECT_LE(recv(fd, &byte, 1, 0), 0);
    EXPECT_FALSE(in_progress.closed_within(0ms)) << "the request in progress was closed first";
    close(fd);
}

// Twenty clients at once, four from each of five addresses, each sending one
// request after another: a place whose answer has gone out is free for the
// next connection, so none of them is ever turned away.
TEST_F(WebE2E, TwentyParallelClientsAreAllServed)
{
    start();
    std::atomic<int> failed {0}, done {0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 20; t++) {
        clients.emplace_back([&, t] {
            std::string source = "127.0.0." + std::to_string(10 + t / 4);
            for (int i = 0; i < 30; i++, done++) {
                SourcedClient client(source, web_port);
                if (status_line(client.get("/style.css")) != "HTTP/1.1 200 OK") failed++;
            }
            tls_release_thread_cache();
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(failed, 0) << "of " << done;
    EXPECT_EQ(done, 600);
}

// Every response says that the connection ends with it, so that a client
// with two requests opens a second connection instead of retrying one.
TEST_F(WebE2E, EveryResponseSaysConnectionClose)
{
    start();
    std::string command = "curl -sk --http1.1 -v --max-time 20 " + url("/") + " " + url("/style.css") + " 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer;
        for (size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) output.append(buffer.data(), n);
        pclose(pipe);
    }
    size_t first = output.find("< HTTP/1.1 200 OK");
    ASSERT_NE(first, std::string::npos) << output;
    EXPECT_NE(output.find("< HTTP/1.1 200 OK", first + 1), std::string::npos) << output;
    EXPECT_EQ(output.find("Re-using"), std::string::npos) << output;
    EXPECT_EQ(output.find("etry"), std::string::npos) << output;  // "retry", "Retry"
    for (const char* request : {"GET /missing.html HTTP/1.1\r\n\r\n", "GET / HTTP/1.0\r\n\r\n", "DELETE / HTTP/1.1\r\n\r\n"}) {
        std::string response = raw(request);
        std::string header = response.substr(0, response.find("\r\n\r\n") + 4);
        EXPECT_NE(header.find("\r\nConnection: close\r\n"), std::string::npos) << request << response;
    }
}

TEST_F(WebE2E, AStatusPageThatCannotBeHadIsNamed)
{
    struct Case {
        std::function<void()> setup;
        std::string message;
    };
    const Case cases[] = {
        {[&] {
             fs::rename(dir.file("html/responses/404.html"), dir.file("html/not_found.html"));
             fs::create_symlink("../not_found.html", dir.file("html/responses/404.html"));
         },
         "(web_server) failed to setup response pages (html/responses/404.html is a link, and links below html/ are "
         "not followed)"},
        {[&] { fs::remove_all(dir.file("html")); },
         "(web_server) failed to setup response pages (are you missing your html folder?)"},
        {[&] { fs::remove(dir.file("html/style.css")); }, "(web_server) failed to load \"/style.css\" (4)"},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir.file("html"));
        fs::copy(std::string(ZUN_SOURCE_DIR) + "/example/html", dir.file("html"), fs::copy_options::recursive);
        c.setup();
        dir.write("zunconfig.ini", config("max_account_per_ip: 5\nmax_account_per_reset: 20\n"));
        ServerProcess process(dir.path());
        EXPECT_TRUE(process.wait_for(c.message)) << process.output();
        process.send_line("echo still running");
        EXPECT_TRUE(process.wait_for("still running"));
    }
}

TEST_F(WebE2E, MissingStatusPageEndsOnlyTheWebThread)
{
    fs::remove(dir.file("html/responses/404.html"));
    dir.write("zunconfig.ini", config(""));
    ServerProcess process(dir.path());
    EXPECT_TRUE(process.wait_for("(web_server) max_account_per_reset / max_account_per_ip are not set"));
    EXPECT_TRUE(process.wait_for("(web_server) failed to setup response pages (html/responses/404.html is missing)"))
        << process.output();
    process.send_line("echo still running");
    EXPECT_TRUE(process.wait_for("still running"));
}

TEST_F(WebE2E, CreationProblemsLeaveTheServerRunning)
{
    struct Case {
        std::string config;
        std::string message;
    };
    // Another listener holds the sign-up port.
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(web_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    const Case cases[] = {
        {test_config(game_port, "signup_port: 443\n"), "(web_server) signup_port requires SSL to be enabled"},
        {test_config(game_port, "ssl_cert: cert.pem\nssl_key: key.pem\nsignup_port: 123456\n"),
         "(web_server) signup_port is too long"},
        {config("max_account_per_ip: 5\nmax_account_per_reset: 20\n"), "(web_server) failed to setup listening socket"},
    };
    for (const Case& c : cases) {
        dir.write("zunconfig.ini", c.config);
        ServerProcess process(dir.path());
        EXPECT_TRUE(process.wait_for(c.message)) << process.output();
        process.send_line("echo still running");
        EXPECT_TRUE(process.wait_for("still running")) << process.output();
        process.send_line("quit");
        EXPECT_EQ(process.wait_exit(), 0);
    }
    close(taken);
}

// Names are blind to case but resolved on disk the same way at every
// request: the file of exactly that name, else the first in byte order that
// matches ignoring case. What was asked before never changes an answer.
TEST_F(WebE2E, EachNameIsAnsweredByOneFileWhateverWasAskedBefore)
{
    dir.write("html/a.txt", "lower");
    dir.write("html/A.txt", "UPPER");
    start();
    const std::string index = dir.read("html/index.html");
    const std::pair<std::string, std::string> cases[] = {
        {"/INDEX.HTML", index}, {"/a.txt", "lower"}, {"/A.txt", "UPPER"},
        {"/a.TXT", "UPPER"},    {"/index.html", index},
    };
    for (bool backwards : {false, true}) {
        for (size_t i = 0; i < std::size(cases); i++) {
            const auto& [path, body] = cases[backwards ? std::size(cases) - 1 - i : i];
            std::string response = raw("GET " + path + " HTTP/1.1\r\n\r\n");
            EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK") << path;
            EXPECT_EQ(body_of(response), body) << path << (backwards ? ", asked backwards" : "");
        }
    }
}

// A file made while the server runs, after a cached one was removed (it may
// get the removed file's inode number), and a file rewritten in place are
// each answered with their own bytes.
TEST_F(WebE2E, ANewFileIsNeverAnsweredWithARemovedFilesBytes)
{
    dir.write("html/old.txt", "old bytes");
    start();
    ASSERT_EQ(body_of(raw("GET /old.txt HTTP/1.1\r\n\r\n")), "old bytes");
    fs::remove(dir.file("html/old.txt"));
    const std::pair<std::string, std::string> files[] = {
        {"new_0.txt", "first new file"}, {"new_1.txt", "second"}, {"old.txt", "old name, new bytes"},
        {"new_0.txt", "rewritten in place"},
    };
    for (const auto& [file, text] : files) {
        dir.write("html/" + file, text);
        EXPECT_EQ(body_of(raw("GET /" + file + " HTTP/1.1\r\n\r\n")), text) << file;
    }
}

// Five addresses hold all twenty places, four each, with connections that
// never begin TLS (closed after 3 s) or that send their request a byte every
// 0.5 s (closed after 8 s), each opened again at once. A visitor from a
// sixth address takes the place of one of their waiting connections and is
// served.
TEST_F(WebE2E, AVisitorIsServedWhileFiveAddressesHoldEveryPlace)
{
    start();
    auto served_of_ten = [&] {
        int served = 0;
        for (int i = 0; i < 10; i++)
            if (status_line(raw("GET / HTTP/1.1\r\n\r\n")) == "HTTP/1.1 200 OK") served++;
        return served;
    };
    // Waits, bounded, until every flood holds (or has held) its four places.
    auto wait_until = [](const std::function<bool()>& ready) {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        return ready();
    };
    {
        std::vector<std::unique_ptr<AddressFlood>> floods;
        for (int a = 0; a < 5; a++)
            floods.push_back(std::make_unique<AddressFlood>("127.0.0." + std::to_string(10 + a), web_port, 4, 120s));
        // A connection closed for want of a handshake was accepted first.
        ASSERT_TRUE(wait_until([&] {
            return std::all_of(floods.begin(), floods.end(), [](const auto& flood) { return flood->opened() > 4; });
        }));
        EXPECT_GE(served_of_ten(), 9) << "while plain connections hold the places";
    }
    {
        std::vector<std::unique_ptr<DribbleFlood>> floods;
        for (int a = 0; a < 5; a++)
            floods.push_back(
                std::make_unique<DribbleFlood>("127.0.0." + std::to_string(20 + a), web_port, 4, 500ms, 120s));
        ASSERT_TRUE(wait_until([&] {
            return std::all_of(floods.begin(), floods.end(), [](const auto& flood) { return flood->handshakes() >= 4; });
        }));
        EXPECT_GE(served_of_ten(), 9) << "while dribbled requests hold the places";
    }
}

// Many addresses that hold one place each, coming back at once whenever a
// place is lost: with connections that never begin TLS, or that send their
// request a byte every 0.5 s, twenty of them or forty for the twenty
// places. A visitor from another address waits at most for the oldest of
// them to pass its grace, and is served.
TEST_F(WebE2E, AVisitorIsServedWhileManyAddressesHoldOnePlaceEach)
{
    start();
    struct Case {
        const char* name;
        bool dribble;
        int addresses;
    };
    const Case cases[] = {
        {"20 x 1 plain connections", false, 20},
        {"20 x 1 dribbled requests", true, 20},
        {"40 x 1 dribbled requests", true, 40},
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<AddressFlood>> plain;
        std::vector<std::unique_ptr<DribbleFlood>> dribbling;
        for (int a = 0; a < c.addresses; a++) {
            std::string source = "127.0.1." + std::to_string(1 + a);
            if (c.dribble)
                dribbling.push_back(std::make_unique<DribbleFlood>(source, web_port, 1, 500ms, 180s));
            else
                plain.push_back(std::make_unique<AddressFlood>(source, web_port, 1, 180s));
        }
        // Every place is held (a dribbling connection holds one from its
        // handshake on; twenty of the plain ones were accepted) before the
        // visitor comes.
        auto held = [&] {
            int count = 0;
            for (const auto& flood : plain) count += flood->opened() > 0;
            for (const auto& flood : dribbling) count += flood->handshakes() > 0;
            return count >= 20;
        };
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!held() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(held()) << c.name;
        int served = 0;
        for (int i = 0; i < 10; i++) {
            SourcedClient visitor("127.0.0.50", web_port);
            if (status_line(visitor.get("/")) == "HTTP/1.1 200 OK") served++;
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_GE(served, 8) << c.name;
    }
}

// Five addresses hold every place with requests for a file larger than the
// system buffers of a connection, whose answer they never read, asking again
// as soon as a connection is cut. An answer that has stopped moving gives
// its place up as a connection still waiting for its request does, and a
// visitor is served.
TEST_F(WebE2E, AVisitorIsServedWhileSlowReadersHoldEveryPlace)
{
    dir.write("html/big.txt", std::string(6 << 20, 'b'));
    start();
    std::vector<std::unique_ptr<SlowReaderFlood>> floods;
    for (int a = 0; a < 5; a++)
        floods.push_back(std::make_unique<SlowReaderFlood>("127.0.1." + std::to_string(1 + a), web_port, 4,
                                                           "/big.txt", 4096, 10s, 180s));
    auto deadline = std::chrono::steady_clock::now() + 60s;
    auto asked = [&] {
        return std::all_of(floods.begin(), floods.end(), [](const auto& flood) { return flood->requests() >= 4; });
    };
    while (!asked() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(asked());
    int served = 0;
    for (int i = 0; i < 10; i++) {
        SourcedClient visitor("127.0.0.50", web_port);
        if (status_line(visitor.get("/")) == "HTTP/1.1 200 OK") served++;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_GE(served, 8);
}

// A visitor on a slow link that keeps reading its answer, a little at a
// time, keeps its place while twenty addresses press for places, and gets
// the whole file.
TEST_F(WebE2E, AReaderThatKeepsReadingGetsItsWholeAnswerWhilePlacesAreSought)
{
    const std::string file(512 << 10, 'b');
    dir.write("html/big.txt", file);
    start();
    std::vector<std::unique_ptr<DribbleFlood>> floods;
    for (int a = 0; a < 20; a++)
        floods.push_back(std::make_unique<DribbleFlood>("127.0.1." + std::to_string(1 + a), web_port, 1, 500ms, 180s));
    auto deadline = std::chrono::steady_clock::now() + 60s;
    auto held = [&] {
        return std::all_of(floods.begin(), floods.end(), [](const auto& flood) { return flood->handshakes() > 0; });
    };
    while (!held() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(held());

    int fd = connect_from("127.0.0.70", web_port, 8192);
    ASSERT_GE(fd, 0);
    timeval limit {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    TlsClientContext context;
    WOLFSSL* ssl = wolfSSL_new(context.get());
    ASSERT_NE(ssl, nullptr);
    wolfSSL_set_fd(ssl, fd);
    wolfSSL_SetIOWriteFlags(ssl, MSG_NOSIGNAL);
    const std::string request = "GET /big.txt HTTP/1.1\r\n\r\n";
    std::string answer;
    if (wolfSSL_write(ssl, request.data(), int(request.size())) == int(request.size())) {
        char buffer[8192];
        for (int n; (n = wolfSSL_read(ssl, buffer, sizeof buffer)) > 0;) {
            answer.append(buffer, size_t(n));
            std::this_thread::sleep_for(100ms);
        }
    }
    wolfSSL_free(ssl);
    close(fd);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(answer).size(), file.size());
}

// Answers cut unfinished, at their deadline, are dropped by the system at
// once: nothing stays queued on the page's port for readers that never
// read, though they keep their connections open.
TEST_F(WebE2E, ACutAnswerLeavesNothingQueuedInTheSystem)
{
    dir.write("html/big.txt", std::string(5 << 20, 'b'));
    start();
    std::vector<std::unique_ptr<UnreadAnswer>> readers;
    for (int i = 0; i < 4; i++) {
        readers.push_back(std::make_unique<UnreadAnswer>("127.0.0." + std::to_string(60 + i), web_port, "/big.txt"));
        ASSERT_TRUE(readers.back()->asked()) << i;
    }
    auto wait_until = [](const std::function<bool()>& done, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
        return done();
    };
    ASSERT_TRUE(wait_until([&] { return bytes_queued_on_port(web_port) > 0; }, 30s));
    // The server cuts them 8 s after their answers stopped moving.
    EXPECT_TRUE(wait_until([&] { return bytes_queued_on_port(web_port) == 0; }, 60s))
        << bytes_queued_on_port(web_port) << " bytes still queued";
}

// While the main thread is held up, sign-ups go on and their lines fill the
// web thread's queue: the lines that did not fit are counted at the next
// flush, so every sign-up shows on the console, as its own line or in that
// count.
TEST_F(WebE2E, EverySignUpLineIsPrintedOrCounted)
{
    dir.write("scripts/hold/config.ini", "main_script: main.lua\n");
    dir.write("scripts/hold/main.lua", R"(
SetCommand("hold", function()
    print("holding the main thread")
    local start = GetSystemTimer()
    while GetSystemTimer() - start < 60000 do
        local found, file = pcall(OpenFile, "release", "r")
        if found then
            CloseFile(file)
            return
        end
    end
end)
)");
    start("max_account_per_ip: 100\nmax_account_per_reset: 100\n");
    server->send_line("hold");
    ASSERT_TRUE(server->wait_for("holding the main thread")) << server->output();
    constexpr int signups = 12;
    for (int i = 0; i < signups; i++) {
        std::string body = "username=held" + std::to_string(i) + "&password=pw&confirm=pw";
        std::string request = "POST /signup HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        EXPECT_EQ(status_line(raw(request)), "HTTP/1.1 200 OK") << i;
    }
    dir.write("scripts/hold/release", "");
    ASSERT_TRUE(server->wait_for(" log lines were dropped")) << server->output();
    std::string out = server->plain_output();
    int created = 0;
    for (size_t at = 0; (at = out.find("(web_server) created account: \"held", at)) != std::string::npos; at++) created++;
    size_t note = out.rfind("(web_server) ", out.find(" log lines were dropped"));
    int dropped = std::atoi(out.c_str() + note + strlen("(web_server) "));
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(created + dropped, signups) << out;
}

}  // namespace
