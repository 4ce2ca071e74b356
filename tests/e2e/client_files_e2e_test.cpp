// Client file delivery as a game client sees it from the real binary: the
// order of the messages, chunk sizes, the pause and the acknowledgements,
// retries, pre-connection mods and deliveries after a mod starts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/game_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// A test writes its mods first and then calls start_server, which picks the port and writes the
// configuration. Most checks compare delivery(), the client's message log reduced to short lines,
// with the exact list expected.
class ClientFiles : public testing::Test {
protected:
    TempDir dir;
    int port = 0;
    std::unique_ptr<ServerProcess> server;

    void write(const std::string& path, const std::string& text) { dir.write(path, text); }

    // The extra text is added to the configuration, one "key: value" line each. Returns after the
    // server has answered an echo, so it is reading console lines by then.
    void start_server(const std::string& extra = "")
    {
        port = free_port();
        write("zunconfig.ini", test_config(port, "console_no_input: false\n" + extra));
        server = std::make_unique<ServerProcess>(dir.path());
        console("echo started", "started");
    }

    void TearDown() override
    {
        if (!server) return;
        server->send_line("quit");
        EXPECT_EQ(server->wait_exit(), 0);
        // Checked after the exit status, so that a bad exit also prints the output.
        if (HasFailure()) std::cout << server->plain_output();
    }

    // Runs a console line and waits for text in the output (by default an
    // echo that follows it).
    void console(const std::string& line, const std::string& text = "")
    {
        server->send_line(line);
        std::string wanted = text;
        if (wanted.empty()) {
            // The number makes each marker new, so an echo from an earlier call is not the text
            // waited for. The echo is sent after the line, and its output therefore shows that the
            // line was handled.
            wanted = "after " + std::to_string(++echoes);
            server->send_line("echo " + wanted);
        }
        ASSERT_TRUE(server->wait_for(wanted)) << line << "\n" << server->plain_output();
    }
    int echoes = 0;

    // Connects without joining, which leaves the test room to change how the client acknowledges
    // and waits before join().
    std::unique_ptr<GameClient> connect()
    {
        auto client = std::make_unique<GameClient>();
        EXPECT_TRUE(client->connect(port, 5000ms));
        return client;
    }

    // The delivery as short lines, from the client's log: file messages,
    // mod ends and mod lists.
    static Lines delivery(const GameClient& client)
    {
        Lines lines;
        for (const Message& m : client.log()) {
            switch (m.type) {
            case wire::FileBegin: lines.push_back("begin " + m.payload); break;
            // Only the size is kept, which makes the chunking visible; tests that care about the
            // contents compare files() instead.
            case wire::FileData: lines.push_back("data " + std::to_string(m.payload.size())); break;
            // The end of a file carries no payload. One that did would give a line no expected
            // list contains, and the comparison would fail.
            case wire::FileEnd: lines.push_back(m.payload.empty() ? "end" : "end with payload"); break;
            case wire::ModFilesDone: lines.push_back("done " + m.payload); break;
            case wire::StartInfo: {
                auto list = wire::parse_start_info(m);
                std::string names;
                for (const std::string& name : list->mods) names += (names.empty() ? "" : ",") + name;
                // The batch number comes first, then the names joined by commas. "start 1 x" is
                // the pre-connection list holding x, "start 0 x,y,z" the final one, and an empty
                // list leaves the trailing space seen in "start 1 ".
                lines.push_back("start " + std::to_string(list->batch) + " " + names);
                break;
            }
            // Other message types are left out, so expected lists hold only the delivery.
            default: break;
            }
        }
        return lines;
    }

    // Counts the messages that each need one acknowledgement: begin, data and end of a file. Mod
    // ends and mod lists are not among them.
    static int file_messages(const GameClient& client)
    {
        return int(client.count(wire::FileBegin) + client.count(wire::FileData) + client.count(wire::FileEnd));
    }
};

TEST_F(ClientFiles, WorkedExampleInOrderWithTheConfigurationAsConfigTxt)
{
    write("scripts/m/config.ini", "client_script: one.lua\nclient_script: two.lua\nclient_file: map.dat\n");
    write("scripts/m/one.lua", "print(1)\n");
    write("scripts/m/two.lua", std::string(20000, 't'));
    write("scripts/m/map.dat", "");
    start_server();
    auto client = connect();
    ASSERT_TRUE(client->join("alice")) << client->kick_reason().value_or("");
    // The three files the configuration names, plus the configuration itself.
    EXPECT_EQ(client->file_count(), 4u);
    std::string config = dir.read("scripts/m/config.ini");
    // Scripts come before other files and the configuration last, sent as config.txt although it
    // is config.ini on disk. The 20000 bytes of two.lua split into 8192 + 8192 + 3616, and the
    // empty map.dat has a begin and an end with no data between. The first list is empty because
    // no mod here is a pre-connection one.
    EXPECT_EQ(delivery(*client),
              (Lines{"start 1 ", "begin m/one.lua", "data 9", "end", "begin m/two.lua", "data 8192", "data 8192",
                     "data 3616", "end", "begin m/map.dat", "end", "begin m/config.txt",
                     "data " + std::to_string(config.size()), "end", "done m", "start 0 m"}));
    ASSERT_EQ(client->files().size(), 4u);
    EXPECT_EQ(client->files()[1].data, std::string(20000, 't'));
    EXPECT_EQ(client->files()[3].data, config);
    ASSERT_TRUE(server->wait_for("{alice} connected to the server"));
}

TEST_F(ClientFiles, FileOfExactlyOneChunkGivesOneFileData)
{
    write("scripts/m/config.txt", "client_file: exact.dat\nclient_file: empty.txt\n");
    // Exactly one chunk long: the end must follow directly, with no empty data message after it.
    write("scripts/m/exact.dat", std::string(8192, 'x'));
    write("scripts/m/empty.txt", "");
    start_server();
    auto client = connect();
    ASSERT_TRUE(client->join("alice"));
    Lines lines = delivery(*client);
    // Guards the iterator range below, which reaches up to the sixth line.
    ASSERT_GE(lines.size(), 6u);
    // Skips the first mod list and stops ahead of the configuration file, which this test is not
    // about.
    EXPECT_EQ(Lines(lines.begin() + 1, lines.begin() + 6),
              (Lines{"begin m/exact.dat", "data 8192", "end", "begin m/empty.txt", "end"}));
}

TEST_F(ClientFiles, PreConnectionModsFirstThenTheOthers)
{
    write("scripts/x/config.ini", "client_file: x.txt\npre_connection: true\n");
    write("scripts/x/x.txt", "x");
    for (const char* name : {"y", "z"}) {
        write(std::string("scripts/") + name + "/config.ini", "client_file: f.txt\n");
        write(std::string("scripts/") + name + "/f.txt", name);
    }
    start_server();
    auto client = connect();
    ASSERT_TRUE(client->join("alice"));
    Lines order;
    for (const std::string& line : delivery(*client))
        if (line.rfind("begin", 0) == 0 || line.rfind("start", 0) == 0) order.push_back(line);
    // The list of batch 1 arrives after the files of x and before those of y and z. The final list
    // names x again, so it is the full list and not only what was added.
    EXPECT_EQ(order, (Lines{"begin x/x.txt", "begin x/config.txt", "start 1 x", "begin y/f.txt",
                            "begin y/config.txt", "begin z/f.txt", "begin z/config.txt", "start 0 x,y,z"}));
}

TEST_F(ClientFiles, PausesUntilEveryMessageIsAcknowledged)
{
    std::string big;
    // 3145728 bytes in a pattern that repeats every 26. As 8192 is 2 more than a multiple of 26,
    // each full chunk starts 2 places further along, so swapped neighbours change the contents.
    for (int i = 0; i < 3 * 1048576; i++) big += char('a' + (i * 7) % 26);
    write("scripts/m/config.ini", "client_file: big.dat\n");
    write("scripts/m/big.dat", big);
    write("scripts/n/config.ini", "client_file: n.txt\n");
    write("scripts/n/n.txt", "n");
    // Only m is started by hand, which leaves n stopped for the refusal checked in the first
    // round.
    start_server("auto_start: false\n");
    console("start m");
    auto client = connect();
    client->set_auto_file_ack(false);
    // The join must return while the delivery is paused, since the files can only finish through
    // acknowledgements sent further down.
    client->set_wait_for_files(false);
    ASSERT_TRUE(client->join("alice"));

    auto received = [&] {
        size_t data = 0;
        for (const GameClient::File& file : client->files()) data += file.data.size();
        return data;
    };
    // Runs on across the rounds, because file_messages() also counts from the start of the
    // connection.
    int acked = 0;
    // Three rounds stay below 3 * 532480 = 1597440 bytes, about half of the file, so the delivery
    // cannot finish inside the loop.
    for (int round = 0; round < 3; round++) {
        // About half a buffer per round: more than 524287 bytes queued, and
        // nothing more until the client catches up.
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (received() <= size_t(round + 1) * 524287 && std::chrono::steady_clock::now() < deadline)
            client->pump(20ms);
        int sent = file_messages(*client);
        size_t data = received();
        EXPECT_GT(data, size_t(round + 1) * 524287) << round;
        // The server may go over the limit only by the chunk that crosses it. In the first round
        // 64 chunks make 524288 bytes, which passes; a 65th would make 532480, which does not.
        EXPECT_LT(data, size_t(round + 1) * (524288 + 8192)) << round;
        // Holds back exactly one acknowledgement. The pump that follows gives the server time to
        // resume too early, which the unchanged message count rules out.
        for (; acked < sent - 1; acked++) client->send_file_ack();
        client->pump(200ms);
        EXPECT_EQ(file_messages(*client), sent) << "resumed before the last acknowledgement";
        if (round == 0) {
            // A delivery is running: no mod starts meanwhile.
            console("start n", "[n] cannot start because a player is downloading files (try again later)");
        }
        client->send_file_ack();
        acked++;
    }
    client->set_auto_file_ack(true);
    // The count decides how many are still owed, as one acknowledgement too many would get the
    // client dropped (see AcknowledgementWithNothingOutstandingDrops).
    for (; acked < file_messages(*client); acked++) client->send_file_ack();
    ASSERT_TRUE(client->wait_for(wire::StartInfo));  // the pre-connection list
    auto final_list = client->wait_for(wire::StartInfo);
    ASSERT_TRUE(final_list);
    // A zero byte for the batch, then the name with its terminating zero. The length is given
    // because the string would otherwise end at its first byte.
    EXPECT_EQ(final_list->payload, std::string("\0m\0", 3));
    ASSERT_GE(client->files().size(), 1u);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(client->files()[0].data == big);
    EXPECT_TRUE(client->files()[0].complete);
}

TEST_F(ClientFiles, MissingCacheFileIsRetriedUntilItOpens)
{
    write("scripts/m/config.ini", "client_file: late.txt\n");
    write("scripts/m/late.txt", "late");
    start_server();
    std::string cached = dir.path() + "/cache/client/m/late.txt";
    // Files are sent from the cache made at start-up, so it is the cached copy that has to vanish,
    // after the start and before the client joins.
    std::filesystem::rename(cached, dir.path() + "/late.moved");
    auto client = connect();
    client->set_wait_for_files(false);
    ASSERT_TRUE(client->join("alice"));
    client->pump(500ms);
    // Not even the begin of the file is sent while it cannot be opened, and the client stays
    // connected.
    EXPECT_EQ(delivery(*client), Lines{"start 1 "});
    std::filesystem::rename(dir.path() + "/late.moved", cached);
    ASSERT_TRUE(client->wait_for(wire::StartInfo));  // the pre-connection list, read above
    ASSERT_TRUE(client->wait_for(wire::StartInfo));
    EXPECT_EQ(delivery(*client).back(), "start 0 m");
    ASSERT_GE(client->files().size(), 1u);
    EXPECT_EQ(client->files()[0].data, "late");
}

TEST_F(ClientFiles, AcknowledgementWithNothingOutstandingDrops)
{
    write("scripts/m/config.ini", "client_file: late.txt\n");
    write("scripts/m/late.txt", "late");
    start_server();
    // With its only listed file gone for good, the delivery cannot begin, so the client has
    // received nothing it could acknowledge.
    std::filesystem::remove(dir.path() + "/cache/client/m/late.txt");
    auto client = connect();
    client->set_wait_for_files(false);
    ASSERT_TRUE(client->join("alice"));
    client->pump(200ms);
    client->send_file_ack();
    EXPECT_TRUE(client->wait_closed());
    EXPECT_TRUE(server->wait_for("{alice} disconnected from the server"));
}

TEST_F(ClientFiles, ModStartedLaterIsSentToEveryoneConnected)
{
    write("scripts/a/config.ini", "client_file: a.txt\n");
    write("scripts/a/a.txt", "a");
    write("scripts/b/config.ini", "client_file: b.txt\npre_connection: true\n");
    write("scripts/b/b.txt", "b");
    start_server("auto_start: false\n");
    console("start a");
    auto first = connect();
    auto second = connect();
    ASSERT_TRUE(first->join("alice"));
    ASSERT_TRUE(second->join("bob"));
    // Both clients joined with the same mods running and received the same messages, so the count
    // taken from one serves for both.
    size_t before = delivery(*first).size();
    std::string config_data = "data " + std::to_string(dir.read("scripts/b/config.ini").size());
    console("start b");
    for (auto* client : {first.get(), second.get()}) {
        ASSERT_TRUE(client->wait_for(wire::StartInfo));
        Lines lines = delivery(*client);
        // Players already in game get only the new mod's files, then the full list as batch 0.
        // Although b is a pre-connection mod, no list of batch 1 is sent to them.
        EXPECT_EQ(Lines(lines.begin() + long(before), lines.end()),
                  (Lines{"begin b/b.txt", "data 1", "end", "begin b/config.txt", config_data, "end", "done b",
                         "start 0 a,b"}));
    }
}

}  // namespace
