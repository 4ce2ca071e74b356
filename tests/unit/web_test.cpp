// The sign-up web server in-process: header and form parsing, the path test,
// reading files below "html/", the response cache, the log queue, the sign-up
// refusals, and the thread itself over TLS on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "accounts/web_thread.h"
#include "core/config.h"
#include "core/console.h"
#include "tests/support/test_server.h"
#include "tests/support/test_tls.h"
#include "tests/support/tls_client.h"

namespace fs = std::filesystem;

namespace {

// ---- Headers

struct HeaderCase {
    const char* request;
    const char* name;
    size_t room;
    bool found;
    const char* value;
};

TEST(WebHeaderValue, MatchesNamesAtLineStartsIgnoringCase)
{
    const HeaderCase cases[] = {
        {"POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n", "Content-Length", 12, true, "12"},
        {"POST / HTTP/1.1\r\ncontent-LENGTH: 7\r\n\r\n", "Content-Length", 12, true, "7"},
        // Inside another header's name or value, or in the request line: no match.
        {"POST / HTTP/1.1\r\nX-Content-Length: 5\r\n\r\n", "Content-Length", 12, false, ""},
        {"POST /Content-Length: 5 HTTP/1.1\r\n\r\n", "Content-Length", 12, false, ""},
        {"POST / HTTP/1.1\r\nA: Content-Length: 5\r\n\r\n", "Content-Length", 12, false, ""},
        {"POST / HTTP/1.1\r\nContent-Length:5\r\n\r\n", "Content-Length", 12, false, ""},
        {"POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", "Content-Length", 12, true, ""},
        {"POST / HTTP/1.1\r\nContent-Length: 12345678901\r\n\r\n", "Content-Length", 12, true, "12345678901"},
        {"POST / HTTP/1.1\r\nContent-Length: 123456789012\r\n\r\n", "Content-Length", 12, false, ""},
        {"POST / HTTP/1.1\r\nX-Real-IP: 10.0.0.1\r\nX-Real-IP: 10.0.0.2\r\n\r\n", "X-Real-IP", 16, true, "10.0.0.1"},
    };
    for (const HeaderCase& c : cases) {
        char buffer[64] = "untouched";
        bool found = web_header_value(c.request, strlen(c.request), c.name, buffer, c.room);
        EXPECT_EQ(found, c.found) << c.request;
        if (c.found) EXPECT_STREQ(buffer, c.value) << c.request;
    }
}

TEST(WebHeaderValue, NeverReadsPastTheCount)
{
    std::string request = "GET / HTTP/1.1\r\nContent-Length: 99";
    char buffer[12];
    // Only the bytes up to the name are counted.
    EXPECT_FALSE(web_header_value(request.data(), request.find("Length"), "Content-Length", buffer, sizeof buffer));
    ASSERT_TRUE(web_header_value(request.data(), request.size() - 1, "Content-Length", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "9");
}

// ---- Form fields

struct FormCase {
    const char* body;
    const char* name;
    size_t room;
    WebFormResult result;
    const char* value;
};

TEST(WebFormValue, DecodesFieldsAsTheFormSendsThem)
{
    const FormCase cases[] = {
        {"username=bob&password=a+b&confirm=a%20b", "password", 61, WEB_FORM_FOUND, "a b"},
        {"username=bob&password=a+b&confirm=a%20b", "confirm", 61, WEB_FORM_FOUND, "a b"},
        {"confirm=x&username=bob", "username", 24, WEB_FORM_FOUND, "bob"},
        {"xusername=eve&username=bob", "username", 24, WEB_FORM_FOUND, "bob"},
        {"username=&password=p", "username", 24, WEB_FORM_FOUND, ""},
        {"password=p&username=", "username", 24, WEB_FORM_MISSING, ""},  // '=' is the last byte
        {"password=p", "username", 24, WEB_FORM_MISSING, ""},
        {"", "username", 24, WEB_FORM_MISSING, ""},
        {"username=a%4", "username", 24, WEB_FORM_MISSING, ""},           // '%' cut short
        {"username=%41%62", "username", 24, WEB_FORM_FOUND, "Ab"},
        {"username=%4G", "username", 24, WEB_FORM_FOUND, "\x04"},          // reading stops at G
        {"username=a%00b", "username", 24, WEB_FORM_ZERO_BYTE, "a"},
        {"username=%G1", "username", 24, WEB_FORM_ZERO_BYTE, ""},
        {"username=12345678901234567890123", "username", 24, WEB_FORM_FOUND, "12345678901234567890123"},
        {"username=123456789012345678901234", "username", 24, WEB_FORM_MISSING, ""},
    };
    for (const FormCase& c : cases) {
        char buffer[64] = {};
        WebFormResult result = web_form_value(c.body, strlen(c.body), c.name, buffer, c.room);
        EXPECT_EQ(result, c.result) << c.body;
        if (result != WEB_FORM_MISSING) EXPECT_STREQ(buffer, c.value) << c.body;
    }
}

TEST(WebFormValue, AFieldOfSixtyOneCharactersDoesNotFit)
{
    std::string body = "password=" + std::string(61, 'p');
    char buffer[61];
    EXPECT_EQ(web_form_value(body.data(), body.size(), "password", buffer, sizeof buffer), WEB_FORM_MISSING);
    body.pop_back();
    EXPECT_EQ(web_form_value(body.data(), body.size(), "password", buffer, sizeof buffer), WEB_FORM_FOUND);
}

// ---- Paths and files

TEST(WebPathAllowed, RefusesEverythingThatCouldLeaveTheFolder)
{
    const std::pair<const char*, bool> cases[] = {
        {"/", true}, {"/index.html", true}, {"/sub/page_2.css", true}, {"/a/./b", true},
        {"", false}, {"index.html", false}, {"/..", false}, {"/../zunconfig.ini", false},
        {"/a/../../b", false}, {"/%2e%2e/zunconfig.ini", false}, {"/..%2fzunconfig.ini", false},
        {"/a b", false}, {"/a\\b", false}, {"/a?x=1", false}, {"/a-b", false},
    };
    for (const auto& [path, allowed] : cases) EXPECT_EQ(web_path_allowed(path), allowed) << path;
    EXPECT_FALSE(web_path_allowed(std::string_view("/index.html\0/../x", 17)));
}

class WebFiles : public testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<ScopedChdir> chdir;
    std::unique_ptr<WebServer> web = std::make_unique<WebServer>();

    void SetUp() override
    {
        dir.write("html/index.html", "<p>index</p>");
        dir.write("html/style.css", "p{}");
        dir.write("secret.txt", "secret");
        chdir = std::make_unique<ScopedChdir>(dir.path());
    }
    void TearDown() override { chdir.reset(); }

    int get(const char* path, WebClient* client = nullptr)
    {
        return web_cache_get(web.get(), client, path, true);
    }

    std::string body_of(const WebClient& client) const
    {
        std::string response(client.response, client.count);
        return response.substr(response.find("\r\n\r\n") + 4);
    }
};

TEST_F(WebFiles, LinksFifosAndFoldersAreNotServed)
{
    ASSERT_EQ(symlink("../secret.txt", "html/link.txt"), 0);
    ASSERT_EQ(symlink("..", "html/up"), 0);
    ASSERT_EQ(mkfifo("html/fifo", 0600), 0);
    fs::create_directories("html/folder");
    for (const char* path : {"/link.txt", "/up/secret.txt", "/fifo", "/folder", "/folder/", "//", "/missing"})
        EXPECT_EQ(get(path), WEB_PAGE_NOT_FOUND) << path;
    EXPECT_EQ(get("/index.html"), WEB_RESPONSE_SET);
}

TEST_F(WebFiles, TheHtmlFolderItselfMayBeALink)
{
    fs::rename("html", "www");
    ASSERT_EQ(symlink("www", "html"), 0);
    EXPECT_EQ(get("/style.css"), WEB_RESPONSE_SET);
}

TEST_F(WebFiles, CachedResponsesCarryTheirHeaderAndAreFoundIgnoringCase)
{
    WebClient client;
    ASSERT_EQ(web_cache_get(web.get(), &client, "/style.css", true), WEB_RESPONSE_SET);
    std::string expected = "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Type: text/css\r\nContent-Length: 3\r\n"
                           "Connection: close\r\n\r\np{}";
    EXPECT_EQ(std::string(client.response, client.count), expected);
    // Another spelling finds the same entry.
    WebClient head;
    ASSERT_EQ(web_cache_get(web.get(), &head, "/STYLE.CSS", false), WEB_RESPONSE_SET);
    EXPECT_EQ(std::string(head.response, head.count), expected.substr(0, expected.size() - 3));
    EXPECT_EQ(head.cache_entry, client.cache_entry);
    EXPECT_EQ(web->cache[client.cache_entry].users, 2u);
    EXPECT_EQ(web->cache_bytes, expected.size());
    // A changed file is read again; the clients still sending the old
    // content keep it whole.
    dir.write("html/style.css", "changed");
    WebClient later;
    ASSERT_EQ(web_cache_get(web.get(), &later, "/style.css", true), WEB_RESPONSE_SET);
    EXPECT_NE(later.cache_entry, client.cache_entry);
    EXPECT_EQ(body_of(later), "changed");
    EXPECT_EQ(std::string(client.response, client.count), expected);
}

// A name is resolved on disk at every request: the file of exactly that
// name, else the first in byte order that matches it ignoring case, so that
// no answer depends on what was asked before.
TEST_F(WebFiles, NamesResolveToOneFileWhateverWasAskedBefore)
{
    dir.write("html/a.txt", "lower");
    dir.write("html/A.txt", "UPPER");
    dir.write("html/Sub/b.txt", "in Sub");
    dir.write("html/sub/b.txt", "in sub");
    dir.write("html/Only/C.txt", "only");
    const std::pair<const char*, const char*> cases[] = {
        {"/a.txt", "lower"}, {"/A.txt", "UPPER"}, {"/a.TXT", "UPPER"}, {"/A.TXT", "UPPER"},
        {"/sub/b.txt", "in sub"}, {"/SUB/b.txt", "in Sub"}, {"/only/c.TXT", "only"}, {"/INDEX.HTML", "<p>index</p>"},
    };
    for (bool backwards : {false, true}) {
        for (size_t i = 0; i < std::size(cases); i++) {
            const auto& [path, text] = cases[backwards ? std::size(cases) - 1 - i : i];
            WebClient client;
            ASSERT_EQ(get(path, &client), WEB_RESPONSE_SET) << path;
            EXPECT_EQ(body_of(client), text) << path << (backwards ? " backwards" : "");
            web_close_client(web.get(), &client);
        }
    }
    // Two spellings of one file share its entry; two files never do.
    WebClient first, second, other;
    ASSERT_EQ(get("/only/C.txt", &first), WEB_RESPONSE_SET);
    ASSERT_EQ(get("/ONLY/c.txt", &second), WEB_RESPONSE_SET);
    ASSERT_EQ(get("/a.txt", &other), WEB_RESPONSE_SET);
    EXPECT_EQ(first.cache_entry, second.cache_entry);
    EXPECT_NE(first.cache_entry, other.cache_entry);
}

// Puts the modification time of a folder seconds back, as on a server
// whose pages were copied some time ago: its names are then kept.
void set_modified_ago(const std::string& path, int seconds)
{
    timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A folder's names are kept while it is unchanged; a name added, renamed or
// removed later is found, or missed, as it is on disk, whether the folder
// changed long ago or a moment ago.
TEST_F(WebFiles, NamesInOtherCaseFollowTheFolder)
{
    dir.write("html/many/Page.txt", "page");
    for (int i = 0; i < 300; i++) dir.write("html/many/f" + std::to_string(i) + ".txt", "x");
    struct Step {
        std::function<void()> change;
        int back;  // seconds the folder's time is put back, or 0
        const char* path;
        const char* body;  // null: 404
    };
    const Step steps[] = {
        {[] {}, 3600, "/MANY/page.TXT", "page"},
        {[] {}, 0, "/many/missing.txt", nullptr},
        {[&] { dir.write("html/many/Late.txt", "late"); }, 3500, "/many/LATE.TXT", "late"},
        {[] { fs::rename("html/many/Late.txt", "html/many/Renamed.txt"); }, 3400, "/many/renamed.TXT", "late"},
        {[] {}, 0, "/many/late.txt", nullptr},
        {[&] { fs::remove("html/many/Page.txt"), dir.write("html/many/page.txt", "lower"); }, 3300, "/MANY/PAGE.TXT", "lower"},
        {[&] { dir.write("html/many/Fresh.txt", "fresh"); }, 0, "/many/FRESH.txt", "fresh"},
        {[] { fs::remove("html/many/Fresh.txt"); }, 0, "/many/FRESH.txt", nullptr},
        {[] { ASSERT_EQ(symlink("../../secret.txt", "html/many/Link.txt"), 0); }, 3200, "/many/LINK.TXT", nullptr},
    };
    for (const Step& step : steps) {
        step.change();
        if (step.back) set_modified_ago("html/many", step.back);
        WebClient client;
        int result = get(step.path, &client);
        if (!step.body) {
            EXPECT_EQ(result, WEB_PAGE_NOT_FOUND) << step.path;
            continue;
        }
        ASSERT_EQ(result, WEB_RESPONSE_SET) << step.path;
        EXPECT_EQ(body_of(client), step.body) << step.path;
        web_close_client(web.get(), &client);
    }
}

// The names of only so many folders are kept; every folder is still
// searched.
TEST_F(WebFiles, NamesOfEveryFolderAreFoundWhileFewAreKept)
{
    const int folders = int(WEB_NAME_FOLDERS) + 8;
    for (int i = 0; i < folders; i++) {
        std::string folder = "html/d" + std::to_string(i);
        dir.write(folder + "/Name.txt", std::to_string(i));
        set_modified_ago(folder, 3600);
    }
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < folders; i++) {
            WebClient client;
            std::string path = "/d" + std::to_string(i) + "/NAME.TXT";
            ASSERT_EQ(get(path.c_str(), &client), WEB_RESPONSE_SET) << path;
            EXPECT_EQ(body_of(client), std::to_string(i)) << path;
            web_close_client(web.get(), &client);
            EXPECT_EQ(get(("/d" + std::to_string(i) + "/none.txt").c_str()), WEB_PAGE_NOT_FOUND);
        }
    }
    EXPECT_LE(web->name_index.folders.size(), WEB_NAME_FOLDERS);
}

// An entry stands for one content of one file: a file made where a cached
// one was removed, or one rewritten in place, is read anew.
TEST_F(WebFiles, ANewOrRewrittenFileIsReadAnew)
{
    dir.write("html/old.txt", "old bytes");
    ASSERT_EQ(get("/old.txt"), WEB_RESPONSE_SET);
    fs::remove("html/old.txt");
    struct Step {
        const char* file;
        const char* text;
    };
    const Step steps[] = {
        {"new_0.txt", "new file 0"}, {"new_1.txt", "new 1"}, {"old.txt", "old bytes, again"},
        {"new_0.txt", "rewritten in place"}, {"new_0.txt", "same size in plac"},
    };
    for (const Step& step : steps) {
        dir.write(std::string("html/") + step.file, step.text);
        WebClient client;
        ASSERT_EQ(get((std::string("/") + step.file).c_str(), &client), WEB_RESPONSE_SET) << step.file;
        EXPECT_EQ(body_of(client), step.text) << step.file;
        web_close_client(web.get(), &client);
    }
}

TEST_F(WebFiles, EverySpellingOfAFileIsOneEntry)
{
    dir.write("html/a.txt", std::string(1000, 'a'));
    dir.write("html/sub/b.txt", std::string(1000, 'b'));
    ASSERT_EQ(link("html/a.txt", "html/hard.txt"), 0);
    WebClient first;
    ASSERT_EQ(get("/a.txt", &first), WEB_RESPONSE_SET);
    for (const char* spelling : {"/./a.txt", "//a.txt", "/A.TXT", "/././/a.txt", "/hard.txt"}) {
        WebClient client;
        ASSERT_EQ(get(spelling, &client), WEB_RESPONSE_SET) << spelling;
        EXPECT_EQ(client.cache_entry, first.cache_entry) << spelling;
    }
    for (const char* spelling : {"/sub/b.txt", "/sub//./b.txt", "/./sub/b.txt"}) EXPECT_EQ(get(spelling), WEB_RESPONSE_SET) << spelling;
    EXPECT_LT(web->cache_bytes, 2 * 1000u + 512);
    // "/" and "/index.html" are one file; a path that ends in a folder is none.
    WebClient root, index;
    ASSERT_EQ(get("/", &root), WEB_RESPONSE_SET);
    ASSERT_EQ(get("/index.html", &index), WEB_RESPONSE_SET);
    EXPECT_EQ(root.cache_entry, index.cache_entry);
    for (const char* folder : {"/a.txt/", "/a.txt/.", "/sub/", "/sub/.", "/."}) EXPECT_EQ(get(folder), WEB_PAGE_NOT_FOUND) << folder;
}

TEST_F(WebFiles, ContentTypesFollowTheExtension)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/", "text/html"}, {"/a.HTML", "text/html"}, {"/b", "text/html"}, {"/c.js", "text/javascript"},
        {"/d.txt", "text/plain"}, {"/e.Css", "text/css"},
    };
    for (const auto& [path, type] : cases) {
        if (strcmp(path, "/") != 0) dir.write(std::string("html") + path, "x");
        WebClient client;
        ASSERT_EQ(web_cache_get(web.get(), &client, path, true), WEB_RESPONSE_SET) << path;
        std::string response(client.response, client.count);
        EXPECT_NE(response.find(std::string("Content-Type: ") + type + "\r\n"), std::string::npos) << path;
    }
}

TEST_F(WebFiles, AFullCacheAnswers503UntilAnEntryHasNoUsers)
{
    std::vector<WebClient> clients(WEB_CACHE_SLOTS);
    for (int i = 0; i < WEB_CACHE_SLOTS; i++) {
        std::string name = "/f" + std::to_string(i) + ".txt";
        dir.write("html" + name, "x");
        ASSERT_EQ(get(name.c_str(), &clients[i]), WEB_RESPONSE_SET);
    }
    dir.write("html/extra.txt", "x");
    EXPECT_EQ(get("/extra.txt"), WEB_PAGE_UNAVAILABLE);
    web->cache[clients[3].cache_entry].users = 0;
    EXPECT_EQ(get("/extra.txt"), WEB_RESPONSE_SET);
}

// Room for a file is made before it is read: entries that no client sends
// give way to it; one that is being sent does not, and the file waits (503).
TEST_F(WebFiles, EntriesThatNoClientSendsMakeRoomForAFileThatFits)
{
    const size_t size = WEB_CACHE_BUDGET / 2 + 4096;  // two never fit together
    dir.write("html/a.jpg", std::string(size, 'a'));
    dir.write("html/b.jpg", std::string(size, 'b'));
    WebClient sending;
    ASSERT_EQ(get("/a.jpg", &sending), WEB_RESPONSE_SET);
    EXPECT_EQ(get("/b.jpg"), WEB_PAGE_UNAVAILABLE);
    web_close_client(web.get(), &sending);
    for (int round = 0; round < 3; round++) {
        for (const char* path : {"/b.jpg", "/a.jpg"}) {
            WebClient client;
            ASSERT_EQ(get(path, &client), WEB_RESPONSE_SET) << path << " in round " << round;
            EXPECT_EQ(body_of(client), std::string(size, path[1])) << path;
            web_close_client(web.get(), &client);
        }
    }
    EXPECT_LE(web->cache_bytes, WEB_CACHE_BUDGET);
}

TEST_F(WebFiles, AFileBeyondTheBudgetIsAServerErrorReportedOnce)
{
    dir.write("html/empty.txt", "");
    EXPECT_EQ(get("/empty.txt"), WEB_PAGE_SERVER_ERROR);
    // Served without a client, so it keeps its user.
    dir.write("html/big.txt", std::string(WEB_CACHE_BUDGET - 200, 'b'));
    EXPECT_EQ(get("/big.txt"), WEB_RESPONSE_SET);
    dir.write("html/more.txt", std::string(200, 'm'));
    EXPECT_EQ(get("/more.txt"), WEB_PAGE_UNAVAILABLE);
    dir.write("html/huge.txt", std::string(WEB_CACHE_BUDGET, 'h'));
    for (const char* path : {"/huge.txt", "/huge.txt", "/HUGE.TXT"}) EXPECT_EQ(get(path), WEB_PAGE_SERVER_ERROR) << path;
    std::vector<WebLogMessage> lines = web_take_log(web.get());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_STREQ(lines[0].text, "html/huge.txt is too large to serve (8388608 bytes, the file cache holds 8388608)");
    EXPECT_EQ(lines[0].level, CONSOLE_WARNING);
}

// ---- Log queue

TEST(WebLog, HoldsEightLinesOfAtMost127CharactersInOrder)
{
    WebServer web;
    for (int i = 0; i < 10; i++) web_log(&web, i % 3, "line %d", i);
    web_log(&web, 0, "%s", "");
    std::vector<WebLogMessage> lines = web_take_log(&web);
    ASSERT_EQ(lines.size(), 9u);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(std::string(lines[i].text), "line " + std::to_string(i));
        EXPECT_EQ(lines[i].level, i % 3);
    }
    // The lines that found the queue full are counted, never lost silently.
    EXPECT_EQ(std::string(lines[8].text), "2 log lines were dropped");
    EXPECT_EQ(lines[8].level, CONSOLE_WARNING);
    for (int i = 0; i < 9; i++) web_log(&web, 0, "again %d", i);
    lines = web_take_log(&web);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(std::string(lines[8].text), "1 log line was dropped");
    web_log(&web, 0, "%s", std::string(300, 'x').c_str());
    lines = web_take_log(&web);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(strlen(lines[0].text), 127u);
    EXPECT_TRUE(web_take_log(&web).empty());
}

// ---- Sign-up refusals, without the thread

class WebSignup : public testing::Test {
protected:
    std::unique_ptr<WebServer> web = std::make_unique<WebServer>();
    WebClient client;

    void SetUp() override
    {
        web->max_account_per_reset = 100;
        web->max_account_per_ip = 100;
        strcpy(client.address, "127.0.0.1");
    }

    int post(const std::string& headers, const std::string& body, const char* path = "/signup")
    {
        std::string request = std::string("POST ") + path + " HTTP/1.1\r\n" + headers + "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
        EXPECT_LE(request.size(), WEB_REQUEST_BYTES);
        memcpy(client.request, request.data(), request.size());
        client.count = static_cast<uint32_t>(request.size());
        client.body = static_cast<uint32_t>(request.find("\r\n\r\n") + 4);
        client.request_total = client.count;
        return web_signup(web.get(), &client, path);
    }

    int form(const std::string& body)
    {
        return post("Content-Type: application/x-www-form-urlencoded\r\n", body);
    }
};

TEST_F(WebSignup, RefusalsChooseTheirPages)
{
    const std::string good = "username=bob&password=pw&confirm=pw";
    const std::string type = "Content-Type: application/x-www-form-urlencoded\r\n";
    EXPECT_EQ(post(type, good, "/Signup"), WEB_PAGE_NOT_FOUND);
    EXPECT_EQ(post("", good), WEB_PAGE_BAD_REQUEST);
    EXPECT_EQ(post("Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n", good), WEB_PAGE_BAD_REQUEST);
    EXPECT_EQ(post("Content-Type: text/plain\r\n", good), WEB_PAGE_BAD_REQUEST);
    EXPECT_EQ(form(""), WEB_PAGE_SERVER_ERROR);
    EXPECT_EQ(form("username=bob&password=pw"), WEB_PAGE_SERVER_ERROR);
    EXPECT_EQ(form("username=bob&password=" + std::string(61, 'p') + "&confirm=pw"), WEB_PAGE_SERVER_ERROR);
    EXPECT_EQ(form("username=bob&password=pw&confirm=px"), WEB_PAGE_FORBIDDEN);
    EXPECT_EQ(form("username=bo-b&password=pw&confirm=pw"), WEB_PAGE_FORBIDDEN);
    // A zero byte would have cut the password to "p" on both sides.
    EXPECT_EQ(form("username=bob&password=p%00x&confirm=p%00y"), WEB_PAGE_FORBIDDEN);
    EXPECT_EQ(form("username=bob%00x&password=pw&confirm=pw"), WEB_PAGE_FORBIDDEN);
    // None of these counted.
    EXPECT_TRUE(web->ip_counts.empty());
}

TEST_F(WebSignup, RealIpHeaderIsRequiredAndCountedWhenTurnedOn)
{
    web->use_real_ip = 1;
    const std::string type = "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string good = "username=bob&password=pw&confirm=pw";
    EXPECT_EQ(post(type, good), WEB_PAGE_BAD_REQUEST);
    EXPECT_EQ(post(type + "X-Real-IP: 1234567890123456\r\n", good), WEB_PAGE_BAD_REQUEST);
    post(type + "X-Real-IP: 10.1.2.3\r\n", good);
    ASSERT_EQ(web->ip_counts.size(), 1u);
    EXPECT_STREQ(web->ip_counts[0].address, "10.1.2.3");
}

TEST_F(WebSignup, LimitsCountEveryAttemptThatReachesTheStore)
{
    web->max_account_per_ip = 2;
    web->max_account_per_reset = 3;
    const std::string good = "username=bob&password=pw&confirm=pw";
    EXPECT_NE(form(good), WEB_PAGE_FORBIDDEN);
    EXPECT_NE(form(good), WEB_PAGE_FORBIDDEN);
    EXPECT_EQ(form(good), WEB_PAGE_FORBIDDEN);  // third from one address
    strcpy(client.address, "127.0.0.2");
    EXPECT_NE(form(good), WEB_PAGE_FORBIDDEN);
    strcpy(client.address, "127.0.0.3");
    EXPECT_EQ(form(good), WEB_PAGE_FORBIDDEN);  // total reached
}

TEST_F(WebSignup, ZeroLimits)
{
    const std::string good = "username=bob&password=pw&confirm=pw";
    web->max_account_per_reset = 0;
    EXPECT_EQ(form(good), WEB_PAGE_FORBIDDEN);
    web->max_account_per_reset = 10;
    web->max_account_per_ip = 0;
    // Every address still gets its first sign-up; a negative limit stops no one.
    EXPECT_NE(form(good), WEB_PAGE_FORBIDDEN);
    EXPECT_EQ(form(good), WEB_PAGE_FORBIDDEN);
    strcpy(client.address, "127.0.0.2");
    EXPECT_NE(form(good), WEB_PAGE_FORBIDDEN);
    web->max_account_per_ip = static_cast<uint32_t>(-1);
    EXPECT_NE(form(good), WEB_PAGE_FORBIDDEN);
}

// ---- Places

// Slots filled by hand: connections from the given addresses, accepted at
// 1000 ms, 1001 ms, ..., each waiting for its request unless its response is
// set. Unless a case says otherwise a newcomer comes at JUST_AFTER, while
// every connection is still within its grace.
constexpr uint32_t JUST_AFTER = 1000 + WEB_CLIENT_SLOTS;
constexpr uint32_t PAST_GRACE = 1000 + WEB_CLIENT_SLOTS + WEB_PLACE_GRACE_MS;

class WebPlaces : public testing::Test {
protected:
    std::unique_ptr<WebServer> web = std::make_unique<WebServer>();
    const char* page = "HTTP/1.1 200 OK\r\n\r\n";

    void fill(const std::vector<std::string>& addresses)
    {
        for (size_t i = 0; i < addresses.size(); i++) {
            WebClient& client = web->clients[i];
            client.socket = open("/dev/null", O_RDONLY | O_CLOEXEC);
            client.accept_time = uint32_t(1000 + i);
            snprintf(client.address, sizeof client.address, "%s", addresses[i].c_str());
        }
    }
    // An answer on its way whose last move was at moved.
    void sending(int slot, uint32_t moved = JUST_AFTER)
    {
        web->clients[slot].response = page;
        web->clients[slot].count = 4;
        web->clients[slot].moved_time = moved;
    }
    void sent(int slot, uint32_t when)
    {
        web->clients[slot].response = page;
        web->clients[slot].progress_time = when;
    }
    // The slot the newcomer took, or -1 when it was turned away.
    int take(const char* address, uint32_t now = JUST_AFTER)
    {
        WebClient* place = web_place_for_newcomer(web.get(), address, now);
        return place ? int(place - web->clients) : -1;
    }
    int occupied() const
    {
        int count = 0;
        for (const WebClient& client : web->clients) count += client.socket >= 0;
        return count;
    }
    void TearDown() override
    {
        for (WebClient& client : web->clients)
            if (client.socket >= 0) web_close_client(web.get(), &client);
    }
};

std::vector<std::string> addresses(int count, int each)
{
    std::vector<std::string> list;
    for (int i = 0; i < count * each; i++) list.push_back("10.0.0." + std::to_string(1 + i % count));
    return list;
}

TEST_F(WebPlaces, ANewcomerTakesTheOldestWaitingPlaceOfTheAddressHoldingMost)
{
    // Five addresses, four places each, in turns: 10.0.0.1 holds slots 0, 5, 10, 15.
    fill(addresses(5, 4));
    EXPECT_EQ(take("10.0.0.9"), 0);
    EXPECT_EQ(occupied(), WEB_CLIENT_SLOTS - 1);
}

// An answer that keeps moving is never cut; one that has not moved for
// WEB_STALL_MS loses its place as a connection waiting for its request does.
TEST_F(WebPlaces, OnlyAnAnswerThatStoppedMovingCanBeCut)
{
    fill(addresses(5, 4));
    for (int slot : {0, 1, 2}) sending(slot);
    EXPECT_EQ(take("10.0.0.9"), 3);
    TearDown();
    fill(addresses(5, 4));
    for (int slot = 0; slot < WEB_CLIENT_SLOTS; slot++) sending(slot, PAST_GRACE);
    EXPECT_EQ(take("10.0.0.9", PAST_GRACE + WEB_STALL_MS - 1), -1);
    EXPECT_EQ(occupied(), WEB_CLIENT_SLOTS);
    sending(6, PAST_GRACE - 1);  // 10.0.0.2's second place
    EXPECT_EQ(take("10.0.0.9", PAST_GRACE + WEB_STALL_MS - 1), 6);
    TearDown();
    // Stuck answers of twenty addresses: the oldest goes.
    fill(addresses(20, 1));
    for (int slot = 0; slot < WEB_CLIENT_SLOTS; slot++) sending(slot, 500);
    EXPECT_EQ(take("10.0.0.99", 500 + WEB_STALL_MS), 0);
}

TEST_F(WebPlaces, AnAddressLosesAPlaceToOneHoldingTwoFewerOrToAnyoneOnceItIsPastTheGrace)
{
    struct Case {
        std::vector<std::string> held;
        const char* newcomer;
        uint32_t now;
        int taken;
    };
    std::vector<std::string> mixed = addresses(10, 2);  // 10.0.0.1 ... 10.0.0.10, twice each
    mixed[19] = "10.0.0.1";                              // 10.0.0.1 holds three, 10.0.0.10 one
    std::vector<std::string> young_first = addresses(20, 1);
    const Case cases[] = {
        {addresses(20, 1), "10.0.0.99", JUST_AFTER, -1},  // one each, all within the grace
        {addresses(20, 1), "10.0.0.99", PAST_GRACE, 0},   // one each: the oldest past the grace
        {addresses(20, 1), "10.0.0.5", PAST_GRACE, 0},    // whatever the newcomer's address
        {addresses(20, 1), "10.0.0.99", 1000 + WEB_PLACE_GRACE_MS, 0},  // only the first is past it
        {addresses(10, 2), "10.0.0.99", JUST_AFTER, 0},   // two each: the oldest
        {addresses(10, 2), "10.0.0.10", JUST_AFTER, -1},  // from an address that holds as many
        {mixed, "10.0.0.10", JUST_AFTER, 0},              // three against two: the oldest of the three
        {mixed, "10.0.0.2", JUST_AFTER, -1},              // two against three
        {mixed, "10.0.0.2", PAST_GRACE, 0},               // ... until the grace has passed
        {addresses(5, 4), "10.0.0.1", PAST_GRACE, -1},    // an address's share is four
    };
    for (const Case& c : cases) {
        TearDown();
        fill(c.held);
        EXPECT_EQ(take(c.newcomer, c.now), c.taken) << c.newcomer << " at " << c.now;
    }
}

TEST_F(WebPlaces, AFinishedPlaceGoesFirstAndAProxyIsNotHeldByAddress)
{
    fill(addresses(5, 4));
    sent(7, 50);
    sent(9, 40);
    EXPECT_EQ(take("10.0.0.9"), 9);
    TearDown();
    web->use_real_ip = 1;
    fill(std::vector<std::string>(WEB_CLIENT_SLOTS, "10.0.0.1"));
    EXPECT_EQ(take("10.0.0.1"), -1);
    sent(4, 1);
    EXPECT_EQ(take("10.0.0.1"), 4);
    // Behind a proxy too, a connection past the grace gives its place up.
    TearDown();
    fill(std::vector<std::string>(WEB_CLIENT_SLOTS, "10.0.0.1"));
    EXPECT_EQ(take("10.0.0.1", PAST_GRACE), 0);
}

// While no newcomer could have a place, the thread waits for the moment one
// might open rather than taking newcomers in to turn them away.
TEST_F(WebPlaces, TheWaitForAPlaceEndsWhenTheOldestPassesItsGraceOrAnAnswerStalls)
{
    fill(addresses(20, 1));
    EXPECT_EQ(web_wait_for_place(web.get(), JUST_AFTER, 1000), 1000 + WEB_PLACE_GRACE_MS - JUST_AFTER);
    EXPECT_EQ(web_wait_for_place(web.get(), PAST_GRACE, 1000), 0u);
    EXPECT_EQ(web_wait_for_place(web.get(), JUST_AFTER, 100), 100u);
    sending(0, JUST_AFTER);
    EXPECT_EQ(web_wait_for_place(web.get(), JUST_AFTER, 5000), 1001 + WEB_PLACE_GRACE_MS - JUST_AFTER);
    TearDown();
    fill(addresses(19, 1));
    EXPECT_EQ(web_wait_for_place(web.get(), JUST_AFTER, 1000), 0u);
}

// ---- The thread itself, on loopback

class WebThread : public testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<ScopedChdir> chdir;
    std::unique_ptr<WebServer> web = std::make_unique<WebServer>();
    WOLFSSL_CTX* context = nullptr;
    int port = free_port();

    void SetUp() override
    {
        fs::copy(std::string(ZUN_SOURCE_DIR) + "/example/html", dir.file("html"), fs::copy_options::recursive);
        ASSERT_TRUE(make_test_certificate(dir.path()).has_value());
        context = make_server_context(dir.path());
        ASSERT_NE(context, nullptr);
        chdir = std::make_unique<ScopedChdir>(dir.path());
        int code = 0;
        web->config = config_parse_text("", &code);
        snprintf(web->port, sizeof web->port, "%d", port);
        strcpy(web->bind_address, "127.0.0.1");
        web->tls_context = context;
    }

    void TearDown() override
    {
        web_stop(web.get());
        web.reset();
        if (context) wolfSSL_CTX_free(context);
        chdir.reset();
    }

    void start()
    {
        ASSERT_TRUE(web_start(web.get()));
        for (int i = 0; i < 200; i++) {
            int fd = connect_loopback(port);
            if (fd >= 0) {
                close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        FAIL() << "the web port never opened";
    }
};

// A client that reads a large answer slowly but steadily keeps its place only
// until the whole exchange's deadline.
TEST_F(WebThread, ASlowReaderIsCutOffAtTheConnectionDeadline)
{
    const size_t size = 7 << 20;
    dir.write("html/big.txt", std::string(size, 'b'));
    web->connection_ms = 1500;
    start();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval limit {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    TlsClientContext client_context;
    WOLFSSL* ssl = wolfSSL_new(client_context.get());
    wolfSSL_set_fd(ssl, fd);
    // The server resets the connection it cuts; an alert written after it
    // must not end the test.
    wolfSSL_SetIOWriteFlags(ssl, MSG_NOSIGNAL);
    std::string request = "GET /big.txt HTTP/1.1\r\n\r\n";
    ASSERT_EQ(wolfSSL_write(ssl, request.data(), int(request.size())), int(request.size()));
    // Slowly, well past the deadline, then as fast as it comes: what the
    // server had not sent by the deadline never arrives.
    size_t received = 0;
    std::string start;  // the header and the first of the file
    auto slow_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    char buffer[16384];
    for (int n; (n = wolfSSL_read(ssl, buffer, 4096)) > 0;) {
        received += size_t(n);
        if (start.size() < 65536) start.append(buffer, size_t(n));
        if (std::chrono::steady_clock::now() < slow_until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        else if ((n = wolfSSL_read(ssl, buffer, sizeof buffer)) > 0) received += size_t(n);
        else break;
    }
    wolfSSL_free(ssl);
    close(fd);
    ASSERT_EQ(start.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << start.substr(0, 200);
    EXPECT_NE(start.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
    size_t body = start.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_GE(start.size() - (body + 4), 16384u);
    EXPECT_EQ(start.find_first_not_of('b', body + 4), std::string::npos);
    EXPECT_LT(received, size);
}

// Returning visitors resume their sessions, more of them than the library's
// own cache could hold.
TEST_F(WebThread, SessionsOfManyVisitorsAreResumed)
{
    ASSERT_TRUE(web_sessions_attach(context));
    start();
    TlsClientContext client_context;
    constexpr int visitors = 60;
    std::vector<WOLFSSL_SESSION*> sessions;
    for (int i = 0; i < visitors; i++) {
        TlsClient client(client_context, port);
        ASSERT_TRUE(client.send("GET /style.css HTTP/1.1\r\n\r\n")) << i;
        EXPECT_EQ(client.read_all().compare(0, 15, "HTTP/1.1 200 OK"), 0) << i;
        EXPECT_FALSE(client.resumed());
        sessions.push_back(client.take_session());
    }
    int resumed = 0;
    for (WOLFSSL_SESSION* session : sessions) {
        TlsClient client(client_context, port, session);
        if (client.send("GET /style.css HTTP/1.1\r\n\r\n") && client.resumed()) resumed++;
        client.read_all();
        wolfSSL_SESSION_free(session);
    }
    EXPECT_EQ(resumed, visitors);
    web_stop(web.get());
    web_sessions_detach(context);
}

}  // namespace
