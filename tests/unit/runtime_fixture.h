// A server built in-process for runtime tests: a real interpreter, runtime
// and event registry, the console captured and the tick driven with a chosen
// server time. Scripts report through note(...).
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <string>

extern "C" {
#include <lauxlib.h>
}

#include "core/server.h"
#include "scripting/mods.h"
#include "scripting/runtime.h"
#include "tests/support/server_process.h"
#include "tests/support/test_server.h"

inline const char* const StackWarning = "Lua stack was non-zero during main script update.";

// Lua text after which the interpreter's next allocation check runs a whole
// collection cycle, and in it a finaliser with the given body: script code
// at a point where native code is half-way through building something.
// collector_reset() puts the collector back to its usual pace.
inline std::string finaliser_on_next_allocation(const std::string& body)
{
    return "do local p = newproxy(true) getmetatable(p).__gc = function() " + body +
           " end collectgarbage('setpause', 0) collectgarbage('setstepmul', 100000) collectgarbage('collect') "
           "p = nil end ";
}
inline const char* const collector_reset = " collectgarbage('setpause', 200) collectgarbage('setstepmul', 200) ";

class RuntimeFixture : public testing::Test {
protected:
    TestServer server;
    lua_State* L = nullptr;
    ScriptRuntime* runtime = nullptr;
    std::string captured;

    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        L = server.lua();
        runtime = server.server()->runtime.get();
        // Scripts report through note(...), which appends to the global "log".
        ASSERT_EQ(server.run("log = {} function note(...) local t = {} for i = 1, arg.n do t[i] = tostring(arg[i]) end "
                             "table.insert(log, table.concat(t, ' ')) end"),
                  "");
        testing::internal::CaptureStdout();
    }

    void TearDown() override
    {
        captured += strip_colours(testing::internal::GetCapturedStdout());
        EXPECT_EQ(captured.find(StackWarning), std::string::npos);
        // Failure messages went to the captured output too.
        if (HasFailure()) std::cout << captured;
        EXPECT_EQ(lua_gettop(L), 0);
    }

    // Everything printed since the last call, without colours.
    std::string output()
    {
        std::string text = strip_colours(testing::internal::GetCapturedStdout());
        captured += text;
        testing::internal::CaptureStdout();
        return text;
    }

    ScriptCollection* collection(const char* name = "test") { return collection_create(runtime, name, nullptr); }

    // Starts scripts/<file> holding text; null with *error set on failure.
    Script* start(ScriptCollection* c, const std::string& file, const std::string& text, std::string* error = nullptr,
                  bool* destroyed = nullptr)
    {
        server.dir().write("scripts/" + file, text);
        ModFilePtr handle = mod_file_open(server.server(), nullptr, file.c_str(), "rb", nullptr);
        EXPECT_TRUE(handle) << mod_file_strerror();
        if (!handle) return nullptr;
        Script* script = script_start(c, false, false, handle.get(), file.c_str(), L, destroyed);
        if (!script) {
            if (error) *error = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(nil)";
            lua_pop(L, 1);
        }
        return script;
    }

    // One tick at the given server time.
    void tick_at(uint32_t elapsed_ms)
    {
        server.server()->elapsed_ms = elapsed_ms;
        server.tick();
    }
    void tick() { tick_at(server.server()->elapsed_ms); }

    // The notes so far, joined by "|"; clears them.
    std::string notes()
    {
        lua_getglobal(L, "log");
        std::string joined;
        int count = static_cast<int>(lua_objlen(L, -1));
        for (int i = 1; i <= count; i++) {
            lua_rawgeti(L, -1, i);
            if (i > 1) joined += "|";
            joined += lua_tostring(L, -1);
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        EXPECT_EQ(server.run("log = {}"), "");
        return joined;
    }

    std::string run(const std::string& text) { return server.run(text); }

    int scripts_in(ScriptCollection* c)
    {
        int count = 0;
        for (Script* s = c->scripts.get(); s; s = s->next.get()) count++;
        return count;
    }

    bool collection_alive(ScriptCollection* wanted)
    {
        for (ScriptCollection* c = runtime->collections.get(); c; c = c->next.get())
            if (c == wanted) return true;
        return false;
    }
};

