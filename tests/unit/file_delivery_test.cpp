// Client file delivery in-process: mods started by the mod manager, a fake
// connected player, and the frames its delivery queues.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/server.h"
#include "net/network.h"
#include "scripting/mods.h"
#include "tests/support/sent_frames.h"
#include "tests/support/server_process.h"
#include "tests/support/test_server.h"

namespace {

// Drives the server's client file delivery inside the test process and compares the frames left in
// a fake player's send buffer. A test writes mod folders, calls start_server and then start_mod,
// and starts the delivery by hand; sent empties the queue and turns each frame into a short line.
// Acknowledgements are made by calling the server's handler directly, so a test decides when each
// one arrives. The network and mod manager behind the helpers exist only after start_server, and
// some tests set their fields to control the clock, the time share and the buffer fill.
class Delivery : public testing::Test {
protected:
    // Automatic starting is off, so a mod runs only once a test has written its files and called
    // start_mod.
    TestServer server{"auto_start: false\n"};
    Player* player = nullptr;

    void SetUp() override
    {
        // The capture opened here must be closed in TearDown, because gtest allows one stdout
        // capture at a time; the server's output is shown only when the test failed.
        testing::internal::CaptureStdout();
    }
    void TearDown() override
    {
        std::string output = testing::internal::GetCapturedStdout();
        if (HasFailure()) std::cout << output;
    }

    void write(const std::string& path, const std::string& text) { server.dir().write(path, text); }

    // A failed ASSERT leaves only this helper, not the test that called it. The player takes slot
    // 0, the number that tests pass to mod_player_needs_files.
    void start_server()
    {
        ASSERT_TRUE(server.start());
        player = fake_player(network(), 0, PLAYER_CONNECTED, "alice");
    }

    Network* network() { return server.server()->network.get(); }
    ModManager* mods() { return server.server()->mods.get(); }
    Mod* mod(const char* name) { return mod_find_by_name(mods(), name); }

    void start_mod(const char* name)
    {
        // The rescan makes the manager find folders written after the server started.
        mod_rescan(mods());
        Mod* m = mod(name);
        ASSERT_TRUE(m) << name;
        ASSERT_TRUE(mod_start(mods(), m, false)) << name;
        ASSERT_TRUE(m->collection) << name;
    }

    // The frames queued since the last call, one short line each.
    std::vector<std::string> sent()
    {
        std::vector<std::string> lines;
        for (const SentFrame& frame : take_sent_frames(player)) lines.push_back(describe(frame));
        return lines;
    }

    static std::string describe(const SentFrame& frame)
    {
        const std::string& p = frame.payload;
        switch (frame.type) {
        case MSG_FILE_BEGIN: return "begin " + p;
        case MSG_FILE_DATA: return "data " + std::to_string(p.size());
        case MSG_FILE_END: return "end" + (p.empty() ? std::string() : " with payload");
        case MSG_MOD_FILES_DONE: return "done " + p;
        case MSG_START_INFO: {
            std::string names;
            // Byte 0 is the batch number and NUL-ended names follow. For "\0x\0yy\0" the loop
            // reads "x" at 1 and "yy" at 3, then stops at 6, the size. It relies on the last name
            // having its NUL: without one, npos + 1 wraps to 0 and the walk starts over. A payload
            // of one byte gives an empty list, hence the trailing space in "start 1 ".
            for (size_t at = 1; at < p.size(); at = p.find('\0', at) + 1) names += (names.empty() ? "" : ",") + std::string(p.c_str() + at);
            return "start " + std::to_string(int(p[0])) + " " + names;
        }
        case MSG_KICK: return "kick " + p;
        default: return "type " + std::to_string(frame.type);
        }
    }

    // Acknowledges every file message so far, one at a time.
    void ack(int count)
    {
        // The handler returns 0 when it accepts or ignores an acknowledgement and 1 when the
        // player is to be dropped, so a surplus one shows up here with its index.
        for (int i = 0; i < count; i++) ASSERT_EQ(net_player_file_ack(server.server(), player), 0) << i;
    }

    static int file_messages(const std::vector<std::string>& lines)
    {
        int count = 0;
        for (const std::string& line : lines)
            if (line.rfind("begin", 0) == 0 || line.rfind("data", 0) == 0 || line.rfind("end", 0) == 0) count++;
        return count;
    }
};

using Lines = std::vector<std::string>;

TEST_F(Delivery, SendsScriptsThenFilesThenTheConfigurationAsConfigTxt)
{
    write("scripts/m/config.ini", "client_script: one.lua\nclient_script: two.lua\nclient_file: data/map.dat\n");
    write("scripts/m/one.lua", "print(1)\n");
    write("scripts/m/two.lua", std::string(9000, 'b'));
    write("scripts/m/data/map.dat", "map");
    start_server();
    start_mod("m");
    // Two scripts, one file and the configuration itself make four.
    EXPECT_EQ(net_count_client_files(server.server(), player), 4u);

    net_player_start_files(server.server(), player);
    size_t config_size = server.dir().read("scripts/m/config.ini").size();
    // The whole delivery fits below the pause threshold, so one call queues it without an
    // acknowledgement. The 9000-byte script is cut at 8192, leaving 808. "start 1" goes out with
    // an empty list even though no mod is marked pre_connection, and config.ini reaches the client
    // under the name config.txt.
    EXPECT_EQ(sent(), (Lines{"start 1 ", "begin m/one.lua", "data 9", "end", "begin m/two.lua", "data 8192",
                             "data 808", "end", "begin m/data/map.dat", "data 3", "end", "begin m/config.txt",
                             "data " + std::to_string(config_size), "end", "done m", "start 0 m"}));
    EXPECT_EQ(player->transfer, nullptr);
    // Only the slot that received the files is marked as served; slot 1 still needs them.
    EXPECT_FALSE(mod_player_needs_files(mod("m"), 0));
    EXPECT_TRUE(mod_player_needs_files(mod("m"), 1));
    EXPECT_TRUE(player->flags & PLAYER_PRECONNECTION_INFO_SENT);
    // Acknowledgements after the delivery ended are ignored.
    ack(14);
}

TEST_F(Delivery, EmptyFilesAndChunkBoundaries)
{
    write("scripts/m/config.txt", "client_file: empty.txt\nclient_file: exact.dat\nclient_file: over.dat\n");
    write("scripts/m/empty.txt", "");
    write("scripts/m/exact.dat", std::string(8192, 'e'));
    write("scripts/m/over.dat", std::string(8193, 'o'));
    start_server();
    start_mod("m");
    net_player_start_files(server.server(), player);
    Lines lines = sent();
    Lines files(lines.begin() + 1, lines.begin() + 10);
    // An empty file has no data frame at all, and a file of exactly 8192 bytes isn't followed by
    // an empty one. One byte more needs a second frame of size 1.
    EXPECT_EQ(files, (Lines{"begin m/empty.txt", "end", "begin m/exact.dat", "data 8192", "end", "begin m/over.dat",
                            "data 8192", "data 1", "end"}));
    EXPECT_EQ(lines[10], "begin m/config.txt");
}

TEST_F(Delivery, PreConnectionModsComeFirstWithTheirOwnList)
{
    write("scripts/x/config.ini", "client_file: x.txt\npre_connection: true\n");
    write("scripts/x/x.txt", "x");
    for (const char* name : {"y", "z"}) {
        write(std::string("scripts/") + name + "/config.ini", "client_file: f.txt\n");
        write(std::string("scripts/") + name + "/f.txt", name);
    }
    // A mod without client files gets no "done" and is missing from the lists, even though it
    // runs.
    write("scripts/w/config.ini", "mod_help: no client files\n");
    start_server();
    // Started in reverse order on purpose: the expected y before z can't come from the order of
    // starting.
    for (const char* name : {"z", "y", "x", "w"}) start_mod(name);
    net_player_start_files(server.server(), player);
    Lines order;
    for (const std::string& line : sent())
        if (line.rfind("done", 0) == 0 || line.rfind("start", 0) == 0) order.push_back(line);
    // The first list names only the pre-connection mod and follows its files. The final list names
    // all three mods with client files, x included.
    EXPECT_EQ(order, (Lines{"done x", "start 1 x", "done y", "done z", "start 0 x,y,z"}));
}

TEST_F(Delivery, PausesAboveHalfTheBufferAndResumesAtTheLastAcknowledgement)
{
    std::string big;
    // The letters repeat every 26 bytes and 8192 leaves a remainder of 2 when divided by 26, so
    // neighbouring chunks differ and a swap of two would be noticed.
    for (int i = 0; i < 3 * 1048576; i++) big += char('a' + i % 26);
    write("scripts/m/config.ini", "client_file: big.dat\n");
    write("scripts/m/big.dat", big);
    start_server();
    start_mod("m");
    net_player_start_files(server.server(), player);

    std::string received;
    bool in_big = false;
    int pauses = 0;
    for (;;) {
        // Read before the frames are taken, since taking them empties the buffer.
        int32_t queued = player->send_len;
        std::vector<SentFrame> frames = take_sent_frames(player);
        int outstanding = 0;
        bool finished = false;
        for (const SentFrame& frame : frames) {
            // Leaves the flag false for config.txt, whose bytes must not be added to the big
            // file's.
            if (frame.type == MSG_FILE_BEGIN) in_big = frame.payload == "m/big.dat";
            if (frame.type == MSG_FILE_DATA && in_big) received += frame.payload;
            if (frame.type >= MSG_FILE_BEGIN && frame.type <= MSG_FILE_END) outstanding++;
            // Batch 0 is the final list; the batch 1 list sent at the start must not end the loop.
            if (frame.type == MSG_START_INFO && frame.payload[0] == 0) finished = true;
        }
        if (finished) break;
        // Paused right after the message that crossed the threshold.
        ASSERT_GT(queued, 524287);
        // Each frame takes its payload plus 5 bytes of header. Without the last frame the queue
        // must still have been at or below the limit, which shows that the delivery stops at the
        // first frame to cross it.
        ASSERT_LE(queued - int32_t(frames.back().payload.size()) - 5, 524287);
        pauses++;
        // Holding one acknowledgement back checks that the delivery waits for the last one and
        // doesn't resume as soon as there is room.
        ack(outstanding - 1);
        EXPECT_EQ(player->send_len, 0) << "resumed before the last acknowledgement";
        ack(1);
        ASSERT_GT(player->send_len, 0);
    }
    EXPECT_EQ(received.size(), big.size());
    EXPECT_TRUE(received == big);
    // The file is 384 chunks of 8192 bytes, each 8197 with its header. 63 of them take 516411
    // bytes and 64 take 524608, which is over 524287, so every 64th chunk pauses: 384 / 64 = 6.
    // The few bytes of "start 1" and "begin" don't move the first pause.
    EXPECT_EQ(pauses, 6);
    EXPECT_EQ(player->transfer, nullptr);
}

TEST_F(Delivery, CacheFileThatCannotBeOpenedIsRetried)
{
    write("scripts/m/config.ini", "client_file: a.txt\nclient_file: b.txt\n");
    write("scripts/m/a.txt", "a");
    write("scripts/m/b.txt", "b");
    start_server();
    start_mod("m");
    // Starting the mod filled the cache, and the delivery reads from there, so moving the cached
    // copy is enough to make the open fail.
    std::filesystem::rename(server.dir().path() + "/cache/client/m/b.txt", server.dir().path() + "/b.moved");

    net_player_start_files(server.server(), player);
    // No "begin" is queued for b.txt: the file is opened before it is announced, so the client
    // never sees a file that can't follow.
    EXPECT_EQ(sent(), (Lines{"start 1 ", "begin m/a.txt", "data 1", "end"}));
    EXPECT_TRUE(player->flags & PLAYER_RETRY_FILES);
    // Cleared by hand so that the next check proves the flag was set again.
    player->flags &= ~PLAYER_RETRY_FILES;
    // The last acknowledgement tries the same file again.
    ack(3);
    EXPECT_EQ(sent(), Lines{});
    EXPECT_TRUE(player->flags & PLAYER_RETRY_FILES);
    // Nothing is outstanding now: an acknowledgement drops the player.
    EXPECT_EQ(net_player_file_ack(server.server(), player), 1);

    std::filesystem::rename(server.dir().path() + "/b.moved", server.dir().path() + "/cache/client/m/b.txt");
    // The transfer survived the failures, so this call goes on with b.txt and repeats neither
    // a.txt nor "start 1".
    net_player_send_files(server.server(), player);
    Lines lines = sent();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "begin m/b.txt");
    EXPECT_EQ(lines.back(), "start 0 m");
}

TEST_F(Delivery, AcknowledgementWithoutADeliveryIsIgnored)
{
    start_server();
    // Without a transfer a stray acknowledgement returns 0; with a transfer but nothing
    // outstanding it returns 1, as the retry test shows.
    EXPECT_EQ(net_player_file_ack(server.server(), player), 0);
}

TEST_F(Delivery, SecondDeliverySendsOnlyTheNewModAndTheFullList)
{
    write("scripts/a/config.ini", "client_file: a.txt\npre_connection: true\n");
    write("scripts/a/a.txt", "a");
    write("scripts/b/config.ini", "client_file: b.txt\n");
    write("scripts/b/b.txt", "b");
    start_server();
    start_mod("a");
    net_player_start_files(server.server(), player);
    // Throws away the first delivery's frames, so that the next call returns only the second's.
    // That delivery is over without any acknowledgement.
    sent();
    start_mod("b");
    net_player_start_files(server.server(), player);
    // The pre-connection list isn't sent twice, and a's files aren't repeated, but the final list
    // still names both mods. The 19 bytes are b's one configuration line with its newline.
    EXPECT_EQ(sent(), (Lines{"begin b/b.txt", "data 1", "end", "begin b/config.txt", "data 19", "end", "done b",
                             "start 0 a,b"}));
}

TEST_F(Delivery, PauseWithNothingOutstandingResumesAtTheNextRetry)
{
    write("scripts/m/config.ini", "client_file: a.txt\nclient_file: b.txt\n");
    write("scripts/m/a.txt", "a");
    write("scripts/m/b.txt", "b");
    write("scripts/n/config.ini", "client_file: n.txt\n");
    write("scripts/n/n.txt", "n");
    start_server();
    start_mod("m");
    start_mod("n");
    // The buffer is nearly at the threshold: every message pauses.
    player->send_len = 524280;
    // "start 1" takes 6 bytes and brings the length to 524286, still within 524287. "begin
    // m/a.txt" adds 12 and crosses it. The buffer isn't emptied afterwards, so each later message
    // pauses again.
    net_player_start_files(server.server(), player);  // "start 1" and "begin m/a.txt"
    ack(1);                                           // data
    ack(1);                                           // end, a.txt closed
    // A stopping mod is passed over, so b.txt and the configuration are never sent and leave no
    // acknowledgement to wait for.
    mod("m")->flags |= MOD_STOPPING;
    ack(1);  // skips the rest of m: "done m" pauses with nothing outstanding
    // Makes room in the buffer. The frames are dropped unread because the length was set by hand,
    // so the front of the queue holds nothing from this delivery.
    take_sent_frames(player);
    // With no acknowledgement due, only the retry flag can bring the delivery back to life.
    EXPECT_TRUE(player->flags & PLAYER_RETRY_FILES);
    EXPECT_NE(player->transfer, nullptr);
    mod("m")->flags &= ~MOD_STOPPING;

    net_player_send_files(server.server(), player);
    Lines lines = sent();
    ASSERT_FALSE(lines.empty());
    // m was finished with "done m" before the pause, so its skipped files aren't made up for.
    EXPECT_EQ(lines.front(), "begin n/n.txt");
    EXPECT_EQ(lines.back(), "start 0 m,n");
}

TEST_F(Delivery, FileCountCountsEveryQualifyingMod)
{
    write("scripts/a/config.ini", "client_script: s.lua\nclient_file: f.txt\n");
    write("scripts/a/s.lua", "");
    write("scripts/a/f.txt", "");
    write("scripts/b/config.ini", "client_file: f.txt\n");
    write("scripts/b/f.txt", "");
    write("scripts/c/config.ini", "mod_help: nothing for clients\n");
    start_server();
    EXPECT_EQ(net_count_client_files(server.server(), player), 0u);
    for (const char* name : {"a", "b", "c"}) start_mod(name);
    // Mod a has two files and its configuration, b has one and its configuration, and c has
    // nothing for clients: 3 + 2 + 0. Empty files count too.
    EXPECT_EQ(net_count_client_files(server.server(), player), 5u);
    mod("b")->flags |= MOD_STOPPING;
    // A stopping mod's two files drop out of the count.
    EXPECT_EQ(net_count_client_files(server.server(), player), 3u);
    mod("b")->flags &= ~MOD_STOPPING;
}

}  // namespace

namespace {

TEST_F(Delivery, ReadErrorEndsTheDelivery)
{
    write("scripts/m/config.ini", "client_file: a.txt\n");
    write("scripts/m/a.txt", "a");
    start_server();
    start_mod("m");
    std::string cached = server.dir().path() + "/cache/client/m/a.txt";
    std::filesystem::remove(cached);
    std::filesystem::create_directory(cached);  // opens, but every read fails
    net_player_start_files(server.server(), player);
    // "begin" is already queued when the read fails, so this case can't wait and retry like a
    // failed open; the player is kicked instead.
    EXPECT_EQ(sent(), (Lines{"start 1 ", "begin m/a.txt", "kick The server failed to send you a file."}));
    EXPECT_EQ(player->transfer, nullptr);
    EXPECT_TRUE(player->flags & PLAYER_KICKED);
    // The mod stays undelivered for this slot, because its files never arrived completely.
    EXPECT_TRUE(mod_player_needs_files(mod("m"), 0));
}

}  // namespace

namespace {

TEST_F(Delivery, AllDeliveriesShareABudgetThatRefillsWithTime)
{
    write("scripts/m/config.ini", "client_file: big.dat\n");
    write("scripts/m/big.dat", std::string(20 * 1048576, 'b'));
    start_server();
    start_mod("m");
    // Fixes the server's clock, so that the budget grows only when the test moves it.
    server.server()->elapsed_ms = 1000;
    // Acknowledges every file message until none comes; the data bytes sent.
    auto ack_until_quiet = [&] {
        size_t data = 0;
        for (;;) {
            int outstanding = 0;
            for (const SentFrame& frame : take_sent_frames(player)) {
                if (frame.type == MSG_FILE_DATA) data += frame.payload.size();
                if (frame.type >= MSG_FILE_BEGIN && frame.type <= MSG_FILE_END) outstanding++;
            }
            // No file message came after the last round of acknowledgements, so the delivery has
            // finished or is waiting for something else.
            if (outstanding == 0) return data;
            ack(outstanding);
        }
    };
    net_player_start_files(server.server(), player);
    size_t data = ack_until_quiet();
    // The clock stood still: 16 MiB went out, then the delivery waits for
    // a later receive step.
    EXPECT_EQ(data, size_t(16 * 1048576));
    EXPECT_TRUE(player->flags & PLAYER_RETRY_FILES);
    player->flags &= ~PLAYER_RETRY_FILES;
    // 2 ms buy 1 MiB, or 512 KiB per millisecond. With 17 of the 20 MiB sent, the delivery has to
    // wait again.
    server.server()->elapsed_ms += 2;  // 1 MiB more
    net_player_send_files(server.server(), player);
    size_t more = ack_until_quiet();
    EXPECT_EQ(more, size_t(1048576));
    EXPECT_TRUE(player->flags & PLAYER_RETRY_FILES);
}

}  // namespace

namespace {

// A pass that overran its share leaves the debt to the next passes; the
// delivery waits for the retry of a pass that has time again.
TEST_F(Delivery, DeliveriesWaitForAReceivePassWithTimeLeft)
{
    write("scripts/m/config.ini", "client_file: a.dat\n");
    write("scripts/m/a.dat", std::string(100, 'a'));
    start_server();
    start_mod("m");
    network()->file_time_us = -1000000;  // far over
    net_player_start_files(server.server(), player);
    // Even the "start 1" list is held back while the time share is in debt.
    EXPECT_EQ(sent(), Lines{});
    int passes = 0;
    for (; passes < 1000 && (player->flags & PLAYER_RETRY_FILES); passes++) {
        // Each round imitates a receive pass: refill the share, clear the flag, then try again.
        // The flag comes back while the debt lasts, and the cap of 1000 keeps a debt that never
        // shrinks from hanging the test.
        net_refill_file_time(network());
        player->flags &= ~PLAYER_RETRY_FILES;
        net_player_send_files(server.server(), player);
    }
    EXPECT_GT(passes, 1);  // the debt outlasted the first refill
    EXPECT_LT(passes, 1000);
    Lines lines = sent();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3), (Lines{"start 1 ", "begin m/a.dat", "data 100"}));
}

// The slot after the one whose delivery used up a pass's time starts the
// next pass; the slots before it wait for a pass that ends with time to
// spare.
TEST_F(Delivery, APassThatRanOutStartsTheNextWhereItStopped)
{
    write("scripts/m/config.ini", "client_file: a.dat\n");
    write("scripts/m/a.dat", std::string(100000, 'a'));
    start_server();
    start_mod("m");
    Player* bob = fake_player(network(), 1, PLAYER_CONNECTED, "bob");
    network()->file_time_us = 1;  // used up by bob's batch
    net_player_start_files(server.server(), bob);
    // bob is in slot 1, so the next pass starts at slot 2.
    EXPECT_EQ(network()->file_turn, 2u);
    // The share just used up, whatever the batch took on this machine: a
    // slow batch would leave a debt that outlasts the refills below.
    network()->file_time_us = 0;

    net_refill_file_time(network());
    net_player_start_files(server.server(), player);
    // There is time again after the refill, but slot 0 lies before the turn and must wait.
    EXPECT_EQ(sent(), Lines{});
    ASSERT_TRUE(player->flags & PLAYER_RETRY_FILES);

    net_refill_file_time(network());  // the pass before had time left
    // The turn goes back to 0 because the last pass left time unused, and now alice may send.
    EXPECT_EQ(network()->file_turn, 0u);
    player->flags &= ~PLAYER_RETRY_FILES;
    net_player_send_files(server.server(), player);
    Lines lines = sent();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "begin m/a.dat");
    EXPECT_EQ(lines[2], "data 8192");
}

TEST_F(Delivery, FinalListThatDoesNotFitKicks)
{
    start_server();
    // Running mods whose names take more than 16384 bytes together; this
    // player needs none of their files.
    ScriptCollection* running = reinterpret_cast<ScriptCollection*>(uintptr_t(1));
    size_t before = mods()->mods.size();
    // Each name has 110 + 4 characters and a NUL, so 150 of them take 17250 bytes. Counting from
    // 1000 keeps the numbers four digits long and the names distinct.
    for (int i = 0; i < 150; i++) {
        auto fake = std::make_unique<Mod>();
        fake->name = std::string(110, 'm') + std::to_string(1000 + i);
        // Stands for "running" by being non-null; it points at nothing and must not be followed.
        fake->collection = running;
        fake->flags |= MOD_CLIENT_FILES;
        mods()->mods.push_back(std::move(fake));
    }
    net_player_start_files(server.server(), player);
    Lines lines = sent();
    // The fakes go before the first ASSERT, which could leave the test early and hand their
    // invalid collections to the server's shutdown.
    mods()->mods.resize(before);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "kick The server failed to send you starting information.");
    EXPECT_EQ(player->transfer, nullptr);
    EXPECT_TRUE(player->flags & PLAYER_KICKED);
}

TEST_F(Delivery, StartRequestDuringADeliveryWaitsForTheNextOne)
{
    write("scripts/m/config.ini", "client_file: a.txt\n");
    write("scripts/m/a.txt", "a");
    start_server();
    start_mod("m");
    player->send_len = 524280;  // the first message pauses the delivery
    net_player_start_files(server.server(), player);
    ASSERT_NE(player->transfer, nullptr);  // waiting for acknowledgements
    player->flags |= PLAYER_START_FILES;
    net_player_start_files(server.server(), player);
    // The flag must outlive the call: it is the only record that another delivery was asked for
    // while this one was under way.
    EXPECT_TRUE(player->flags & PLAYER_START_FILES);
}

}  // namespace
