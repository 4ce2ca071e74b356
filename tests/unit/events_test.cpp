// Script events, native hooks, script commands and printing, in-process.
#include "core/commands.h"
#include "scripting/events.h"
#include "tests/unit/runtime_fixture.h"

namespace {

using Events = RuntimeFixture;

TEST_F(Events, HandlersRunInOrderAndAVetoLetsEveryHandlerRun)
{
    ScriptCollection* c = collection();
    ASSERT_TRUE(start(c, "first.lua", R"(
        RegisterLocalEventHandler("Ping", function(x) note("first a", x) return true end)
        RegisterLocalEventHandler("Ping", function(x) note("first b", x) error("handler broke") end)
    )"));
    ASSERT_TRUE(start(c, "second.lua", "RegisterLocalEventHandler('Ping', function(x) note('second', x) end)"));
    EXPECT_EQ(run("note('result', RunLocalEvent('Ping', 5))"), "");
    EXPECT_EQ(notes(), "second 5|first a 5|first b 5|result false");
    EXPECT_NE(output().find("[test] first.lua:3: handler broke"), std::string::npos);
    // An event without handlers counts as not vetoed. Names are case-sensitive, so "ping" does not
    // reach the handlers of "Ping".
    EXPECT_EQ(run("note(RunLocalEvent('Nobody'), RunLocalEvent('ping'))"), "");
    EXPECT_EQ(notes(), "true true");
}

TEST_F(Events, ErrorThatIsNoTextAndHandlerWithoutScript)
{
    // Code given to run() has no current script, so GetCurrentScript raises an error in the second
    // handler, and pcall turns that error into something to note. The first handler's error does
    // not keep the second from running.
    ASSERT_EQ(run("RegisterLocalEventHandler('E', function() error({}) end) "
                  "RegisterLocalEventHandler('E', function() note(pcall(GetCurrentScript)) end) RunLocalEvent('E')"),
              "");
    std::string printed = output();
    EXPECT_NE(printed.find("an unknown error occurred\n"), std::string::npos) << printed;
    // With no script there is no collection name to put in front of the message.
    EXPECT_EQ(printed.find("] an unknown"), std::string::npos) << printed;
    EXPECT_EQ(notes(), "false no ZUN script running");
}

TEST_F(Events, HandlerThatRemovesItselfRunsNoMore)
{
    // The handler looks up the global h when it runs, after the registration has returned and
    // filled it. Removing the same handler twice raises no error, and the handle then describes
    // itself as invalid.
    ASSERT_EQ(run(R"(
        h = RegisterLocalEventHandler("Once", function() note("once") RemoveEventHandler(h) RemoveEventHandler(h) end)
        RunLocalEvent("Once") RunLocalEvent("Once")
        note(tostring(h))
    )"),
              "");
    EXPECT_EQ(notes(), "once|invalid event_handler");
    // A stale handle is accepted, but a value of another type is an error.
    EXPECT_NE(run("RemoveEventHandler({})").find("event_handler expected"), std::string::npos);
}

// A script that already has an entry for the running event appends to it, and the run still
// reaches the new handler. A script without one gets a fresh entry, which has to wait for the next
// run.
TEST_F(Events, HandlerAddedDuringARunJoinsOnlyAnExistingEntry)
{
    ScriptCollection* c = collection();
    // The flag keeps each run from adding one more handler.
    ASSERT_TRUE(start(c, "grow.lua", R"(
        RegisterLocalEventHandler("Grow", function()
            note("grow")
            if not added then
                added = true
                RegisterLocalEventHandler("Grow", function() note("appended") end)
            end
        end)
    )"));
    // The registration sits in a command so that it happens with late.lua as the current script,
    // although the call comes from outside.
    ASSERT_TRUE(start(c, "late.lua", R"(
        SetCommand("addlate", function() RegisterLocalEventHandler("Grow", function() note("late") end) end)
    )"));
    ASSERT_EQ(run("RegisterLocalEventHandler('Grow', function() note('outsider') "
                  "if not added_new then added_new = true RunCommand('addlate') end end) RunLocalEvent('Grow')"),
              "");
    // The late script's new entry stands at the head, which this run has passed.
    EXPECT_EQ(notes(), "outsider|grow|appended");
    EXPECT_EQ(run("RunLocalEvent('Grow')"), "");
    EXPECT_EQ(notes(), "late|outsider|grow|appended");
}

TEST_F(Events, NestedRunAndArgumentsStayOnTheStack)
{
    ASSERT_EQ(run(R"(
        RegisterLocalEventHandler("Outer", function(a, b) note("outer", a, b) RunLocalEvent("Inner", a + b) note("outer end") end)
        RegisterLocalEventHandler("Inner", function(sum) note("inner", sum) end)
        RunLocalEvent("Outer", 1, 2)
    )"),
              "");
    // The inner event finishes completely before the outer handler goes on, and 1 + 2 arrives as
    // 3.
    EXPECT_EQ(notes(), "outer 1 2|inner 3|outer end");

    lua_pushnumber(L, 1);
    lua_pushstring(L, "two");
    // Outer fails when it adds 1 and "two", yet the run returns true, since an error is no veto.
    // The caller's two arguments must still be on the stack afterwards, which makes the caller the
    // one to remove them.
    EXPECT_TRUE(event_run(server.server()->events.get(), L, EVENT_LOCAL, "Outer", 2));
    EXPECT_EQ(lua_gettop(L), 2);
    lua_settop(L, 0);
    // Drops what the failing Outer handler noted before its error.
    notes();
}

TEST_F(Events, LocalAndNetworkHandlersStayApart)
{
    ASSERT_EQ(run("RegisterLocalEventHandler('Chat', function() note('local') end) "
                  "RegisterNetworkEventHandler('Chat', function(p) note('network', p) end)"),
              "");
    // The kind is part of the lookup, so one name can have local and network handlers that never
    // see each other's runs.
    EventRegistry* events = server.server()->events.get();
    lua_pushstring(L, "player");
    event_run(events, L, EVENT_NETWORK, "Chat", 1);
    lua_pop(L, 1);
    EXPECT_EQ(notes(), "network player");
    EXPECT_EQ(run("RunLocalEvent('Chat')"), "");
    EXPECT_EQ(notes(), "local");
}

// When a script ends, its handlers are gone before ScriptDestroyed is raised, so it cannot observe
// its own end. Other listeners get a handle that is already invalid.
TEST_F(Events, DestroyedScriptsHandlersGoAndItsScriptDestroyedSkipsThem)
{
    ScriptCollection* c = collection();
    // Storing the handle in _G lets code outside the script examine it after the script has ended.
    Script* script = start(c, "gone.lua", R"(
        _G.handler = RegisterLocalEventHandler("Tick", function() note("gone ran") end)
        RegisterLocalEventHandler("ScriptDestroyed", function() note("own destroyed handler") end)
    )");
    ASSERT_TRUE(script);
    ASSERT_EQ(run("RegisterLocalEventHandler('ScriptDestroyed', function(s) note('other saw', s) end)"), "");
    script_terminate(script, L, false);
    EXPECT_EQ(run("RunLocalEvent('Tick') note(tostring(handler))"), "");
    EXPECT_EQ(notes(), "other saw invalid script|invalid event_handler");
}

// Ending the current script marks it as not running at once, but the handler in progress finishes
// first. The script's later handlers are skipped, and the script has left its collection by the
// time the run is over.
TEST_F(Events, ScriptEndingItselfInItsHandlerGoesAfterTheHandler)
{
    ScriptCollection* c = collection();
    ASSERT_TRUE(start(c, "quit.lua", R"(
        RegisterLocalEventHandler("Quit", function() TerminateCurrentScript() note("handler goes on", IsScriptRunning(GetCurrentScript())) end)
        RegisterLocalEventHandler("Quit", function() note("never") end)
    )"));
    ASSERT_EQ(run("RunLocalEvent('Quit')"), "");
    EXPECT_EQ(notes(), "handler goes on false");
    EXPECT_EQ(scripts_in(c), 0);
}

TEST_F(Events, HooksRunInOrderAndReportVetoes)
{
    EventRegistry* events = server.server()->events.get();
    // The hooks are plain function pointers, so their lambdas cannot capture, and a static string
    // is what they can share. It outlives the test, hence the clear before use.
    static std::string order;
    order.clear();
    auto first = [](lua_State*, void*, uintptr_t argument) { order += "a" + std::to_string(argument); return 0; };
    auto second = [](lua_State*, void*, uintptr_t argument) { order += "b" + std::to_string(argument); return 1; };
    ASSERT_TRUE(event_add_hook(events, HOOK_LIST_1, first, nullptr));
    ASSERT_TRUE(event_add_hook(events, HOOK_LIST_1, second, nullptr));
    // Any hook that returns 1 makes the result false. Here the first returns 0 and the second 1,
    // and both receive the argument 7.
    EXPECT_FALSE(event_run_hooks(events, L, HOOK_LIST_1, 7));
    EXPECT_EQ(order, "a7b7");
}

// A finaliser can run while a handler or command is being set up and change
// the very records that the setup is filling.
struct FinaliserCase {
    // Runs before the finaliser is armed and creates what the finaliser will remove. It is empty
    // when nothing has to exist beforehand.
    const char* prepare;
    // Runs in the middle of the setup and changes records of the same kind.
    const char* finaliser;
    const char* setup;  // sets up f
    // Shows that the handler or command really was set up.
    const char* use;
};

// In the first case the finaliser removes another handler while a new one is being registered. In
// the second it clears the very command name that is being set.
TEST_F(Events, SetupSurvivesAFinaliserThatChangesTheRecords)
{
    const FinaliserCase cases[] = {
        {"other = RegisterLocalEventHandler('Other', function() end)", "RemoveEventHandler(other)",
         "RegisterLocalEventHandler('Fresh', f)", "RunLocalEvent('Fresh')"},
        {"", "ClearCommand('mine')", "SetCommand('mine', f, false, 5)", "RunCommand('mine')"},
    };
    for (const FinaliserCase& c : cases) {
        SCOPED_TRACE(c.setup);
        // All pieces form one chunk because f is a local. It is created before arming, so that its
        // own allocation does not set off the finaliser, and the collector is reset before the
        // use.
        EXPECT_EQ(run(std::string(c.prepare) + " local f = function() note('ran') end " +
                      finaliser_on_next_allocation(c.finaliser) + c.setup + collector_reset + c.use),
                  "");
        EXPECT_EQ(notes(), "ran");
    }
}

// The owner ends after the command was found but before its function is called. That call must
// still complete with the owner as the current script, and only the next one finds no command.
TEST_F(Events, CommandClearedByAFinaliserWhileItsArgumentsArePushedStillRunsOnce)
{
    ScriptCollection* c = collection();
    ASSERT_TRUE(start(c, "owner.lua", R"(
        SetCommand("mine", function(word) note("ran", word, GetScriptName()) end)
        _G.owner = GetCurrentScript()
    )"));
    EXPECT_EQ(run(finaliser_on_next_allocation("TerminateScript(owner)") +
                  "note(RunCommand('mine word'))" + collector_reset + "note(RunCommand('mine word'))"),
              "");
    // RunCommand returns whether the command was found and then whether it succeeded. An unknown
    // command gives a single false.
    EXPECT_EQ(notes(), "ran word owner.lua|true true|false");
    EXPECT_EQ(scripts_in(c), 0);
}

// Commands ---------------------------------------------------------------------------------

TEST_F(Events, ScriptCommandsRunInTheirScriptAndReportFailure)
{
    ScriptCollection* c = collection("cmds");
    // Leading slashes are dropped from the name, so "//greet" is run as "greet". A true third
    // argument hands over the rest of the line as one text instead of separate words.
    ASSERT_TRUE(start(c, "cmd.lua", R"(
        note(SetCommand("//greet", function(who) note("greet", who, GetScriptName()) end, false, "Usage: greet"))
        SetCommand("fail", function() return false end)
        SetCommand("boom", function() error("command broke") end)
        SetCommand("raw", function(line) note("raw", line) end, true)
    )"));
    ASSERT_EQ(run(R"(
        note(RunCommand("greet world"))
        note(RunCommand("/fail"))
        note(RunCommand("boom"))
        note(RunCommand("raw  a  b "))
        note(RunCommand(""))
        note(RunCommand("nothing"))
        note(DoesCommandExist("GREET"), DoesCommandExist("/greet"), DoesCommandExist("QUIT"))
    )"),
              "");
    // Both a returned false and an error give "true false": found, but failed. The raw line loses
    // only the spaces after the name and keeps "a  b " as it is. DoesCommandExist ignores case
    // but, unlike RunCommand, does not drop a slash.
    EXPECT_EQ(notes(), "true|greet world cmd.lua|true true|true false|true false|raw a  b |true true|false|false|true false false");
    EXPECT_NE(output().find("[cmds] cmd.lua:4: command broke"), std::string::npos);
    EXPECT_NE(run("RunCommand('a', 'b')").find("only one argument allowed"), std::string::npos);
    EXPECT_NE(run("SetCommand('', print)").find("command name is empty"), std::string::npos);
}

// The inner command's failure must not leak into the outer one, which returns nothing and
// therefore succeeds.
TEST_F(Events, NestedRunCommandKeepsTheOuterResult)
{
    ScriptCollection* c = collection();
    ASSERT_TRUE(start(c, "nest.lua", R"(
        SetCommand("inner", function() return false end)
        SetCommand("outer", function() note("inner", RunCommand("inner")) end)
    )"));
    EXPECT_EQ(run("note('outer', RunCommand('outer'))"), "");
    EXPECT_EQ(notes(), "inner true false|outer true true");
}

// The first script to set a name holds it. Another script can neither replace nor clear it, and
// each refused attempt returns false and prints who holds the name.
TEST_F(Events, CommandNamesBelongToOneScriptUntilItEnds)
{
    ScriptCollection* c = collection("holder");
    Script* first = start(c, "first.lua", "SetCommand('shared', function() note('first') end)");
    ASSERT_TRUE(first);
    ASSERT_TRUE(start(c, "second.lua", R"(
        note(SetCommand("shared", function() note("second") end))
        note(SetCommand("echo", function() end))
        ClearCommand("shared")
        _G.second_set = function() return SetCommand("shared", function() note("second") end) end
    )"));
    // Set with no current script, so the holder is reported as a native script.
    ASSERT_EQ(run("SetCommand('native', function() end)"), "");
    ASSERT_TRUE(start(c, "third.lua", "note(SetCommand('native', function() end))"));
    std::string printed = output();
    EXPECT_NE(printed.find("[holder] \"second.lua\" cannot set \"/shared\" because \"first.lua\" already did"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("[holder] \"second.lua\" cannot set \"/echo\" because it is reserved by ZUN"),
              std::string::npos);
    EXPECT_NE(printed.find("[holder] \"third.lua\" cannot set \"/native\" because a native script already did"),
              std::string::npos);
    EXPECT_EQ(notes(), "false|false|false");
    // Still answered by first.lua, so the ClearCommand call in second.lua had no effect.
    EXPECT_EQ(run("RunCommand('shared')"), "");
    EXPECT_EQ(notes(), "first");

    // Ending the holder removes its command and frees the name.
    script_terminate(first, L, false);
    EXPECT_FALSE(cmd_exists(server.server()->commands.get(), "shared"));
    // second_set runs with no script current: the ownerless set takes it.
    EXPECT_EQ(run("note(second_set())"), "");
    EXPECT_EQ(notes(), "true");
}

// The same script may set its own command again, and "TWICE" replaces "twice" because case is
// ignored. A name made only of slashes sets the catch-all, which gets the whole unknown line,
// while known commands keep their own function.
TEST_F(Events, CatchAllTakesUnknownLinesAndSettingAgainReplaces)
{
    ScriptCollection* c = collection();
    ASSERT_TRUE(start(c, "all.lua", R"(
        note(SetCommand("twice", function() note("old") end))
        note(SetCommand("TWICE", function() note("new") end, true, "Usage: twice"))
        note(RunCommand("unknown words"))
        note(SetCommand("///", function(line) note("caught", line) return false end, true))
        note(RunCommand("unknown words"))
        RunCommand("twice")
    )"));
    EXPECT_EQ(notes(), "true|true|false|true|caught unknown words|true false|new");
}

// Printing -----------------------------------------------------------------------------------

TEST_F(Events, PrintJoinsWithTabsAndPrefixesTheCollection)
{
    ScriptCollection* c = collection("printer");
    // PrintError alone adds the name of the running function to the prefix. PrintWarning uses
    // __tostring, and the nil between two values keeps its place.
    ASSERT_TRUE(start(c, "p.lua", R"(
        function main()
            print(1, nil, 2)
            print()
            print("")
            PrintError("bad")
            PrintOutput("plain")
            PrintWarning(setmetatable({}, {__tostring = function() return "meta" end}))
            PrintSpecial({})
        end
    )"));
    // Discards the text from starting the script, so that only what main prints during the tick is
    // examined.
    output();
    tick();
    std::string printed = output();
    EXPECT_NE(printed.find("[printer] 1\tnil\t2\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[printer, main] bad\n"), std::string::npos);
    EXPECT_NE(printed.find("[printer] plain\n"), std::string::npos);
    EXPECT_NE(printed.find("[printer] meta\n"), std::string::npos);
    EXPECT_NE(printed.find("[printer] table: "), std::string::npos);
    EXPECT_EQ(run("print('from console')"), "");
    printed = output();
    EXPECT_NE(printed.find("from console\n"), std::string::npos) << printed;
    // Outside a script the text has no collection prefix.
    EXPECT_EQ(printed.find("] from console"), std::string::npos) << printed;
}

// The listener runs while the message is being printed, and its collection has a much longer name.
// A prefix overwritten or taken from the wrong collection would show in the note.
TEST_F(Events, ConsolePrintedHandlerThatPrintsDoesNotCorruptTheMessage)
{
    ScriptCollection* c = collection("a");
    ScriptCollection* other = collection("a much longer collection name");
    ASSERT_TRUE(start(other, "o.lua", "RegisterLocalEventHandler('ConsolePrinted', function(m, level) note(level, m) end)"));
    ASSERT_TRUE(start(c, "p.lua", "function main() PrintError('message') end"));
    // Clears notes that printing during the start may have caused.
    notes();
    tick();
    EXPECT_EQ(notes(), "error [a, main] message");
}

}  // namespace
