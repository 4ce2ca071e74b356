/*
 * Checks which area number a point in space belongs to, how a box is replaced, and how scripts
 * reach both operations. A lookup returns the first box in table order that holds the point, so
 * overlapping boxes are settled by place, not by size. The table is shared by the whole process
 * and survives server restarts, so a change made in one test would leak into the next without the
 * reset in TearDown. Most tests call the functions directly; the last one goes through Lua on a
 * running server.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sync/sync.h"
#include "tests/support/script_eval.h"
#include "tests/support/test_server.h"

namespace {

// The table outlives every server run: each test puts it back.
class Areas : public testing::Test {
protected:
    void TearDown() override { area_reset_table(); }

    // Returns -1 when no box holds the point. The start value -100 shows up in a failure if
    // area_find reports success without writing a number.
    static int find(float x, float y, float z)
    {
        int32_t id = -100;
        return area_find(x, y, z, &id) ? id : -1;
    }
};

TEST_F(Areas, FindsTheFirstBoxHoldingThePoint)
{
    EXPECT_EQ(find(632.0f, -90.0f, 8.7f), 0);
    // Area 31 lies inside area 0, which comes first.
    EXPECT_EQ(find(0.0f, 0.0f, 10.0f), 0);
    // Area 42 overlaps area 0 only where x < -136.321.
    EXPECT_EQ(find(-200.0f, 500.0f, 5.0f), 0);
    // Area 0 still holds x = -200 but not x = -300, so here the later area 42 gets its turn.
    EXPECT_EQ(find(-300.0f, 500.0f, 5.0f), 42);
    EXPECT_EQ(find(-720.0f, 380.0f, 300.0f), 27);
    EXPECT_EQ(find(2000.0f, 2000.0f, 0.0f), -1);
    // The number is optional: with a null pointer the call only tells whether some area holds the
    // point.
    EXPECT_TRUE(area_find(632.0f, -90.0f, 8.7f, nullptr));
}

TEST_F(Areas, BoxEdges)
{
    // Area 2: x -678.484 to -579.746, y -343.153 to -261.27, z from -1.3834, height 15.2174.
    const float z_top = -1.3834f + 15.2174f;
    // On each axis a box holds its minimum but not its maximum. For z the maximum is -1.3834 +
    // 15.2174 = 13.834. The nextafter cases step one float to either side of an edge, and NaN
    // fails every comparison, so it lies in no box.
    const struct {
        float x, y, z;
        int expected;
    } cases[] = {
        {-678.484f, -300.0f, 0.0f, 2},                      // on x_min
        {-579.746f, -300.0f, 0.0f, -1},                     // on x_max
        {std::nextafter(-579.746f, 0.0f), -300.0f, 0.0f, -1},
        {std::nextafter(-579.746f, -1000.0f), -300.0f, 0.0f, 2},
        {-600.0f, -343.153f, 0.0f, 2},                      // on y_min
        {-600.0f, -261.27f, 0.0f, -1},                      // on y_max
        {-600.0f, -300.0f, -1.3834f, 2},                    // on z_min
        {-600.0f, -300.0f, std::nextafter(-1.3834f, -10.0f), -1},
        {-600.0f, -300.0f, z_top, -1},                      // z_min + height is outside
        {-600.0f, -300.0f, std::nextafter(z_top, 0.0f), 2},
        {NAN, -300.0f, 0.0f, -1},
        {-600.0f, NAN, 0.0f, -1},
        {-600.0f, -300.0f, NAN, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(find(c.x, c.y, c.z), c.expected) << c.x << ", " << c.y << ", " << c.z;
}

TEST_F(Areas, ReplacingABoxKeepsItsPlace)
{
    // Moving area 0 away uncovers area 31.
    EXPECT_TRUE(area_set({0, 5000, 5001, 5000, 5001, 0, 1}));
    EXPECT_EQ(find(0.0f, 0.0f, 10.0f), 31);
    EXPECT_EQ(find(5000.5f, 5000.5f, 0.5f), 0);
    area_reset_table();
    // A new box for 42 over area 0's ground still loses to area 0.
    EXPECT_TRUE(area_set({42, 0, 100, 0, 100, 0, 10}));
    EXPECT_EQ(find(50.0f, 50.0f, 5.0f), 0);
    // The old box of 42 was replaced, not kept beside the new one, so its former ground is now
    // empty.
    EXPECT_EQ(find(-300.0f, 500.0f, 5.0f), -1);
    area_reset_table();
    EXPECT_EQ(find(-300.0f, 500.0f, 5.0f), 42);
}

TEST_F(Areas, TheTableHoldsFortyFourIds)
{
    int known = 0;
    // Tries 65 numbers and counts those accepted. Each success overwrites a real box, hence the
    // reset afterwards.
    for (int id = -1; id <= 63; id++) {
        if (area_set({id, 9000, 9001, 9000, 9001, 0, 1})) known++;
    }
    EXPECT_EQ(known, 44);
    area_reset_table();
    // These numbers have no entry, and area_set does not add one. Had any of these huge boxes been
    // stored, the lookup below would find it.
    for (int id : {-1, 1, 3, 63}) EXPECT_FALSE(area_set({id, -10000, 10000, -10000, 10000, -10000, 20000})) << id;
    EXPECT_EQ(find(2000.0f, 2000.0f, 0.0f), -1);
}

TEST_F(Areas, ScriptFunctions)
{
    TestServer server;
    ASSERT_TRUE(server.start());
    lua_State* L = server.lua();
    EXPECT_EQ(script_eval(L, "GetAreaFromPosition(632, -90, 8.7)"), "0");
    // Outside all areas the function returns no value at all, not nil.
    EXPECT_EQ(script_eval(L, "select('#', GetAreaFromPosition(2000, 2000, 0))"), "0");
    EXPECT_EQ(script_eval(L, "OverrideAreaBox(1, 0, 1, 0, 1, 0, 1)"), "");
    // A successful override returns its last argument, here the height 10; an unknown number
    // returns nothing.
    EXPECT_EQ(script_eval(L, "OverrideAreaBox(31, 3000, 3010, 3000, 3010, 0, 10)"), "10");
    EXPECT_EQ(script_eval(L, "GetAreaFromPosition(3005, 3005, 5)"), "31");
    // The fraction of the number is cut off, so 2.9 changes area 2.
    EXPECT_EQ(script_eval(L, "OverrideAreaBox(2.9, 3100, 3110, 3100, 3110, 0, 10, 'last')"), "last");
    EXPECT_EQ(script_eval(L, "GetAreaFromPosition(3105, 3105, 5)"), "2");
    EXPECT_EQ(script_eval(L, "GetAreaFromPosition(1, 2)"),
              "error: eval:1: bad argument #3 to `GetAreaFromPosition' (number expected, got no value)");
    EXPECT_EQ(script_eval(L, "OverrideAreaBox(1, 0, 1, 0, 1, 0)"),
              "error: eval:1: bad argument #7 to `OverrideAreaBox' (number expected, got no value)");
    // The table belongs to the process: a new server run sees the change.
    server.stop();
    TestServer next;
    ASSERT_TRUE(next.start());
    EXPECT_EQ(script_eval(next.lua(), "GetAreaFromPosition(3005, 3005, 5)"), "31");
}

}  // namespace
