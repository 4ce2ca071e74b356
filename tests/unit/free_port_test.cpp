// The harness's free ports: tests that run side by side never get the same one.
#include <gtest/gtest.h>

#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace {

// A second process takes its ports and keeps them while this one takes as
// many; with ports that are only free for a moment, some would meet.
TEST(FreePort, TwoProcessesAtOnceNeverShareAPort)
{
    constexpr int count = 500;
    int ports[2], go_on[2];
    ASSERT_EQ(pipe(ports), 0);
    ASSERT_EQ(pipe(go_on), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < count; i++) {
            int port = free_port();
            if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
        }
        char byte;
        _exit(read(go_on[0], &byte, 1) == 1 ? 0 : 1);
    }
    std::set<int> theirs, ours;
    for (int i = 0; i < count; i++) {
        int port = 0;
        ASSERT_EQ(read(ports[0], &port, sizeof port), ssize_t(sizeof port));
        theirs.insert(port);
    }
    for (int i = 0; i < count; i++) ours.insert(free_port());
    ASSERT_EQ(write(go_on[1], "x", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(theirs.size(), size_t(count));
    EXPECT_EQ(ours.size(), size_t(count));
    for (int port : ours) EXPECT_EQ(theirs.count(port), 0u) << port;
    for (int fd : {ports[0], ports[1], go_on[0], go_on[1]}) close(fd);
}

}  // namespace
