// Script runtime through the real binary: small mods under "scripts/" show the
// life cycle of scripts and threads, phases, error prefixes, events, commands
// and printing, and the destruction paths that run script code.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

// Starts the server on small Lua mods and judges it by its console transcript. A test writes its
// mods, calls start(), types console lines and waits for a line that shows the work is done, then
// calls finish() for the whole text. The mods have to be written before start(), since the server
// loads them by itself. Order is checked on the plain text; colours are checked on the raw output,
// which still has the escape codes.
const std::string Banner = "quolt's script server: version 12";
const std::string StackWarning = "Lua stack was non-zero during main script update.";

class RuntimeEndToEnd : public testing::Test {
protected:
    TempDir dir;

    // A folder mod whose one main script is main.lua.
    void write_mod(const std::string& name, const std::string& main_text)
    {
        dir.write("scripts/" + name + "/config.ini", "main_script: main.lua\n");
        dir.write("scripts/" + name + "/main.lua", main_text);
    }

    // Can be called again in the same test: the config is rewritten with a new port and the mods
    // in dir stay. A missing banner is recorded as a failure, yet the server is still returned.
    std::unique_ptr<ServerProcess> start()
    {
        dir.write("zunconfig.ini", test_config(free_port()));
        auto server = std::make_unique<ServerProcess>(dir.path());
        EXPECT_TRUE(server->wait_for(Banner)) << server->output();
        return server;
    }

    // Quits, waits for the end and gives the whole plain output, checking
    // what every run must hold.
    std::string finish(ServerProcess& server)
    {
        server.send_line("quit");
        EXPECT_EQ(server.wait_exit(), 0) << server.output();
        std::string plain = server.plain_output();
        EXPECT_EQ(plain.find(StackWarning), std::string::npos) << plain;
        // This and the next check look for the words with which the address and undefined
        // behaviour sanitizers report, so a test mod must not print them itself.
        EXPECT_EQ(plain.find("AddressSanitizer"), std::string::npos) << plain;
        EXPECT_EQ(plain.find("runtime error"), std::string::npos) << plain;
        return plain;
    }

    // Each search starts where the last match ended, and other text may lie between. So "[life]
    // main" followed by "[life] main waited" needs two separate lines: the second cannot be met by
    // the line that matched the first. A failed ASSERT leaves only this function, and the calling
    // test goes on.
    static void expect_in_order(const std::string& text, std::initializer_list<std::string> lines)
    {
        size_t at = 0;
        for (const std::string& line : lines) {
            size_t found = text.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << text;
            at = found + line.size();
        }
    }
};

// The functions are defined in another order than they must run in: gamemain comes before
// MissionSetup, and main last. On "stop", ScriptShutdown still gets a valid handle, the cleanup
// may Wait and is let finish, and only then is the script destroyed. A second mod has to watch for
// that, as it outlives the first.
TEST_F(RuntimeEndToEnd, ScriptLifeCycle)
{
    write_mod("life", R"(
        print("chunk")
        function MissionSetup() print("setup") end
        function main() print("main") Wait(50) print("main waited") end
        function gamemain() print("gamemain") end
        function MissionCleanup() print("cleanup") Wait(100) print("cleanup waited") end
        RegisterLocalEventHandler("ScriptShutdown", function(s) print("shutdown", s) end)
    )");
    write_mod("watch", R"(
        RegisterLocalEventHandler("ScriptDestroyed", function(s) print("watch saw destroyed", s) end)
        RegisterLocalEventHandler("ServerShutdown", function() print("server shutdown event") end)
    )");
    auto server = start();
    EXPECT_TRUE(server->wait_for("[life] main waited")) << server->output();
    server->send_line("stop life");
    EXPECT_TRUE(server->wait_for("[watch] watch saw destroyed\tinvalid script")) << server->output();
    std::string plain = finish(*server);
    expect_in_order(plain, {"[life] chunk", "[life] gamemain", "[life] setup", "[life] main", "[life] main waited",
                            "[life] shutdown\tscript: main.lua", "[life] cleanup", "[life] cleanup waited",
                            "[watch] watch saw destroyed\tinvalid script", "[watch] server shutdown event",
                            "server shutdown"});
}

// The threads are created in reverse, so creation order cannot pass for phase order. They share
// count: two rounds of PRE_GAME, GAME and POST_GAME bring it to 6 and end the loops.
TEST_F(RuntimeEndToEnd, PhasesRunInOrderAndErrorsCarryThePrefix)
{
    write_mod("phases", R"(
        local count = 0
        for _, kind in ipairs({"POST_GAME", "GAME", "PRE_GAME", "SYSTEM"}) do
            CreateAdvancedThread(kind, function()
                while count < 6 do count = count + 1 print(kind) Wait(0) end
            end)
        end
        CreateThread(function() Wait(0) error("thread broke") end)
        function named_worker() error("named broke") end
        CreateThread("named_worker")
    )");
    auto server = start();
    EXPECT_TRUE(server->wait_for("named broke")) << server->output();
    std::string plain = finish(*server);
    expect_in_order(plain, {"[phases] PRE_GAME", "[phases] GAME", "[phases] POST_GAME", "[phases] PRE_GAME",
                            "[phases] GAME", "[phases] POST_GAME"});
    // A turn for the SYSTEM thread while count was below 6 would have printed its name.
    EXPECT_EQ(plain.find("SYSTEM"), std::string::npos);
    EXPECT_NE(plain.find("[phases] main.lua:8: thread broke"), std::string::npos) << plain;
    EXPECT_NE(plain.find("[phases, named_worker] main.lua:9: named broke"), std::string::npos) << plain;
    EXPECT_NE(server->output().find("\x1b[31m[phases, named_worker]"), std::string::npos);
}

// beta fires the event and its own handler is expected first. The true from "alpha 1" makes
// RunLocalEvent give false but does not keep "alpha 2" from running. "Once" removes its handler
// while that handler runs, and "Inner" must end before "Outer" goes on.
TEST_F(RuntimeEndToEnd, EventsRunInOrderWithVetoesRemovalAndNesting)
{
    write_mod("alpha", R"(
        RegisterLocalEventHandler("Check", function() print("alpha 1") return true end)
        RegisterLocalEventHandler("Check", function() print("alpha 2") end)
        local once
        once = RegisterLocalEventHandler("Once", function() print("once") RemoveEventHandler(once) end)
        RegisterLocalEventHandler("Outer", function() print("outer") RunLocalEvent("Inner") print("outer end") end)
    )");
    write_mod("beta", R"(
        RegisterLocalEventHandler("Check", function() print("beta") end)
        RegisterLocalEventHandler("Inner", function() print("inner") end)
        SetCommand("fire", function()
            print("veto result", RunLocalEvent("Check"))
            RunLocalEvent("Once") RunLocalEvent("Once")
            RunLocalEvent("Outer")
            print("fired")
        end)
    )");
    auto server = start();
    server->send_line("fire");
    EXPECT_TRUE(server->wait_for("fired")) << server->output();
    std::string plain = finish(*server);
    expect_in_order(plain, {"[beta] beta", "[alpha] alpha 1", "[alpha] alpha 2", "[beta] veto result\tfalse",
                            "[alpha] once", "[alpha] outer", "[beta] inner", "[alpha] outer end", "[beta] fired"});
    // Starts one character past the first "once", so a hit here would mean that the removed
    // handler ran again.
    EXPECT_EQ(plain.find("[alpha] once", plain.find("[alpha] once") + 1), std::string::npos);
}

TEST_F(RuntimeEndToEnd, CommandsAndPrintLevels)
{
    write_mod("talk", R"(
        SetCommand("say", function(a, b) PrintOutput("said", a, b) end)
        SetCommand("rawsay", function(line) PrintSpecial("raw", line) end, true, "Usage: rawsay text")
        SetCommand("fails", function() error("command broke") end)
        SetCommand("outer", function() print("nested", RunCommand("fails")) print("outer ok") end)
        PrintWarning("warned")
        PrintError("errored")
    )");
    auto server = start();
    server->send_line("say one two");
    server->send_line("/rawsay  a b ");
    server->send_line("help rawsay");
    server->send_line("outer");
    EXPECT_TRUE(server->wait_for("outer ok")) << server->output();
    std::string plain = finish(*server);
    // The raw command gets the rest of the line unsplit: the two spaces before "a" are gone, the
    // one after "b" is kept. The error in "fails" is printed, and "outer" still runs to its end.
    expect_in_order(plain, {"[talk] said\tone\ttwo", "[talk] raw\ta b ", "Usage: rawsay text",
                            "[talk] main.lua:4: command broke", "[talk] nested\ttrue\tfalse", "[talk] outer ok"});
    EXPECT_NE(plain.find("main.lua:4: command broke"), std::string::npos);
    const std::string& raw = server->output();
    EXPECT_NE(raw.find("\x1b[33m[talk] warned"), std::string::npos);
    EXPECT_NE(raw.find("\x1b[31m[talk] errored"), std::string::npos);
    EXPECT_NE(raw.find("\x1b[36m[talk] raw"), std::string::npos);
}

TEST_F(RuntimeEndToEnd, ConsolePrintedSeesEveryLine)
{
    // The test on text also keeps the handler from answering its own print, whose text is not
    // "ping".
    write_mod("log", R"(
        RegisterLocalEventHandler("ConsolePrinted", function(text, level)
            if text == "ping" then print("seen", level) end
        end)
    )");
    auto server = start();
    server->send_line("echo ping");
    EXPECT_TRUE(server->wait_for("[log] seen\toutput")) << server->output();
    finish(*server);
}

// Destruction paths that run script code, under the sanitizers of the build.
TEST_F(RuntimeEndToEnd, HazardsOfScriptCodeInsideDestruction)
{
    dir.write("scripts/hazard/config.ini", "main_script: one.lua\nmain_script: two.lua\nmain_script: three.lua\n");
    // Resuming co twice by hand runs its body once and then meets a finished coroutine. The 2040
    // extra arguments must make CreateThread raise an error that pcall catches. The proxy's
    // finaliser raises an error whenever it is collected, and that has to end as a printed
    // message.
    dir.write("scripts/hazard/one.lua", R"(
        RegisterLocalEventHandler("ScriptShutdown", function(s)
            print("launch during shutdown", pcall(LaunchScript, "late.lua"))
        end)
        function main()
            local co = CreateThread(function() print("driven") end)
            coroutine.resume(co)
            coroutine.resume(co)
            local t = {}
            for i = 1, 2040 do t[i] = i end
            print("many arguments", pcall(CreateThread, function() end, unpack(t)))
            local p = newproxy(true)
            getmetatable(p).__gc = function() error("finaliser broke") end
            p = nil
        end
    )");
    dir.write("scripts/hazard/two.lua", "_G.two = GetCurrentScript() function MissionCleanup() Wait(20) print('two cleanup done') end");
    // Terminates a sibling script while the mod is already being stopped. The handle reaches this
    // script through _G, which the mod's scripts share, and the comparison limits the call to this
    // script's own shutdown.
    dir.write("scripts/hazard/three.lua", R"(
        RegisterLocalEventHandler("ScriptShutdown", function(s)
            if s == GetCurrentScript() then TerminateScript(_G.two) end
        end)
    )");
    dir.write("scripts/hazard/late.lua", "print('late ran')");
    // Stops its own mod from inside the event that reports another mod's script destroyed; its
    // cleanup must still run.
    write_mod("other", R"(
        RegisterLocalEventHandler("ScriptDestroyed", function(s) print("other saw", s) StopCurrentScriptCollection() end)
        function MissionCleanup() print("other cleanup") end
    )");
    auto server = start();
    // main has no Wait, so everything before this line, "driven" included, has been printed by the
    // time the mod is stopped.
    EXPECT_TRUE(server->wait_for("many arguments")) << server->output();
    server->send_line("stop hazard");
    EXPECT_TRUE(server->wait_for("other cleanup")) << server->output();
    EXPECT_TRUE(server->wait_for("two cleanup done")) << server->output();
    server->send_line("list");
    std::string plain = finish(*server);
    EXPECT_NE(plain.find("[hazard] driven"), std::string::npos) << plain;
    EXPECT_NE(plain.find("[hazard] many arguments\tfalse\t"), std::string::npos) << plain;
    EXPECT_NE(plain.find("[hazard] launch during shutdown\tfalse\tmod is shutting down"), std::string::npos) << plain;
    EXPECT_NE(plain.find("finaliser broke"), std::string::npos) << plain;
    // The failed pcall alone would not show that the late script's code never ran.
    EXPECT_EQ(plain.find("late ran"), std::string::npos) << plain;
    EXPECT_NE(plain.find("[INACTIVE] hazard"), std::string::npos) << plain;
}

// The interpreter's hash is keyed afresh by every server process, so the
// order in which pairs() walks string and number keys is not the same twice.
TEST_F(RuntimeEndToEnd, TableOrderDiffersFromRunToRun)
{
    // Keys such as 1.5 are used because whole numbers may sit in a Lua table's array part, which
    // pairs() walks in order whatever the hash is. With 80 keys, two equal orders by chance are
    // out of the question.
    write_mod("order", R"(
local t = {}
for i = 1, 40 do t["key" .. i] = true t[i + 0.5] = true end
local keys = {}
for k in pairs(t) do table.insert(keys, tostring(k)) end
print("order: " .. table.concat(keys, " "))
)");
    std::string orders[2];
    for (std::string& order : orders) {
        auto server = start();
        ASSERT_TRUE(server->wait_for("order: "));
        std::string plain = finish(*server);
        size_t at = plain.find("order: ");
        // Keeps the one printed line without its line break, so the rest of the transcript cannot
        // make the two runs differ.
        order = plain.substr(at, plain.find('\n', at) - at);
    }
    EXPECT_NE(orders[0], orders[1]);
}

}  // namespace
