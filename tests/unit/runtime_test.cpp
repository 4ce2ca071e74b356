// The script runtime in-process: a real interpreter, runtime and event
// registry, the console captured and the tick driven with a chosen server time.
#include "tests/unit/runtime_fixture.h"

namespace {

using Runtime = RuntimeFixture;

// Life cycle ---------------------------------------------------------------------------

TEST_F(Runtime, MissionSetupHandsOverToMainAndCleanupRunsAfterTermination)
{
    ScriptCollection* c = collection();
    Script* script = start(c, "life.lua", R"(
        note("chunk")
        RegisterLocalEventHandler("ScriptShutdown", function(s) note("shutdown", s) end)
        function MissionSetup() note("setup", GetThreadName()) end
        function main() note("main", GetThreadName()) Wait(0) note("main again") end
        function MissionCleanup() note("cleanup") Wait(100) note("cleanup done") end
    )");
    ASSERT_TRUE(script);
    // Each notes() call hands back what was noted since the last one and empties the list, so
    // every expectation below covers just the step before it.
    EXPECT_EQ(notes(), "chunk");
    // The main chunk already ran inside start, while MissionSetup and main wait for a tick. Both
    // fit into this one because main begins as soon as the setup thread has ended. Its Wait(0)
    // then gives up the rest of the turn, so "main again" needs another tick.
    tick_at(10);
    EXPECT_EQ(notes(), "setup MissionSetup|main main");
    tick_at(11);
    EXPECT_EQ(notes(), "main again");

    // Registered from outside life.lua, because a handler of the script itself would not be there
    // any more when the script is destroyed.
    ASSERT_EQ(run("RegisterLocalEventHandler('ScriptDestroyed', function(s) note('destroyed', s) end)"), "");
    // The result 0 means that the script is still there. The ScriptShutdown handler runs inside
    // this call, but MissionCleanup is only queued as a thread and starts with the next tick.
    EXPECT_EQ(script_terminate(script, L, true), 0);  // its MissionCleanup thread keeps it
    EXPECT_EQ(notes(), "shutdown script: life.lua");
    tick_at(20);
    EXPECT_EQ(notes(), "cleanup");
    // The cleanup began its Wait(100) at time 20, so it is due at 120, and at 119 it must still
    // sleep.
    tick_at(119);
    EXPECT_EQ(notes(), "");
    tick_at(120);
    // ScriptDestroyed comes only after the last cleanup thread has ended. By then the script
    // object no longer names its script, which is why the handler sees "invalid script" where the
    // shutdown handler saw "script: life.lua".
    EXPECT_EQ(notes(), "cleanup done|destroyed invalid script");
    EXPECT_EQ(scripts_in(c), 0);
}

TEST_F(Runtime, FailedMissionSetupEndsItsScriptWithCleanup)
{
    ScriptCollection* c = collection();
    ASSERT_TRUE(start(c, "fail.lua", R"(
        function MissionSetup() error("setup broke") end
        function main() note("main") end
        function MissionCleanup() note("cleanup") end
    )"));
    tick();
    EXPECT_NE(output().find("[test, MissionSetup] fail.lua:2: setup broke"), std::string::npos);
    // No "main" here: a setup that fails never hands over. The cleanup starts and finishes within
    // the same tick, so the script is gone straight afterwards.
    EXPECT_EQ(notes(), "cleanup");
    EXPECT_EQ(scripts_in(c), 0);
}

TEST_F(Runtime, MainChunkErrorLeavesNoScriptAndRunsTheEndEvents)
{
    // The failing script cannot watch its own end, so both handlers are set up outside it
    // beforehand.
    ASSERT_EQ(run("RegisterLocalEventHandler('ScriptShutdown', function(s) note('shutdown', s) end) "
                  "RegisterLocalEventHandler('ScriptDestroyed', function(s) note('destroyed', s) end)"),
              "");
    ScriptCollection* c = collection();
    std::string error;
    EXPECT_FALSE(start(c, "bad.lua", "function MissionCleanup() note('cleanup') end error('boom')", &error));
    EXPECT_EQ(error, "bad.lua:1: boom");
    // Both events fire before start returns, with no tick between them. The shutdown handler still
    // gets a valid object and the destroyed handler an invalid one.
    EXPECT_EQ(notes(), "shutdown script: bad.lua|destroyed invalid script");
    EXPECT_EQ(scripts_in(c), 0);
    // MissionCleanup was defined before the error was raised, so this tick would show its note if
    // a failed main chunk still got a cleanup.
    tick();
    EXPECT_EQ(notes(), "");
}

TEST_F(Runtime, MainChunkThatEndsItsOwnScriptReportsDestroyedWhileRunning)
{
    ScriptCollection* c = collection();
    std::string error;
    bool destroyed = false;
    // The script has no thread that could keep it, so ending itself destroys it before its chunk
    // returns. The flag lets the caller tell this from an ordinary script error.
    EXPECT_FALSE(start(c, "self.lua", "TerminateCurrentScript()", &error, &destroyed));
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(error, "script was destroyed while running");

    // With a main function the script lives on beside its (absent) cleanup.
    Script* kept = start(c, "kept.lua", "function main() note('main ran') end TerminateCurrentScript()");
    ASSERT_TRUE(kept);
    // The main thread gets its one turn although the script was already told to end. When that
    // thread is done nothing holds the script, and it goes within the same tick.
    tick();
    EXPECT_EQ(notes(), "main ran");
    EXPECT_EQ(scripts_in(c), 0);
}

TEST_F(Runtime, SyntaxErrorNamesTheFileAndLoneCarriageReturnWarnsOnce)
{
    ScriptCollection* c = collection();
    std::string error;
    EXPECT_FALSE(start(c, "syntax.lua", "x = = 1", &error));
    // rfind with a start position of 0 can only match at the beginning, so this checks a prefix
    // and not just that the text occurs somewhere.
    EXPECT_EQ(error.rfind("syntax.lua:1:", 0), 0u) << error;

    ASSERT_TRUE(start(c, "crlf.lua", "x = 1\r\ny = 2\r\n"));
    // Three carriage returns without a line feed, to show that the warning comes once for the file
    // and not once for each of them. The pairs in crlf.lua must give none.
    ASSERT_TRUE(start(c, "mac.lua", "x = 1\ry = 2\rz = 3\r"));
    std::string printed = output();
    const std::string warning = "[test] detected macintosh style linebreaks in \"mac.lua\" which will break line number detection";
    EXPECT_NE(printed.find(warning), std::string::npos) << printed;
    // The first and the last place found are the same, so the warning was printed exactly once.
    EXPECT_EQ(printed.find(warning), printed.rfind(warning));
    EXPECT_EQ(printed.find("crlf.lua"), std::string::npos);
}

TEST_F(Runtime, CarriageReturnLineFeedSplitAcrossReadPiecesGivesNoWarning)
{
    // The first line takes 6 bytes and the dashes 8185, which puts the carriage return at index
    // 8191 and its line feed at 8192. A reader that takes 8192 bytes at a time sees the pair
    // split, and must not judge the carriage return before it has the next piece. To Lua the
    // dashes are one long comment.
    std::string text = "x = 1\n" + std::string(8192 - 7, '-') + "\r\ny = 2\r\n";
    text.replace(6, 2, "--");
    ASSERT_EQ(text[8191], '\r');
    ASSERT_TRUE(start(collection(), "split.lua", text));
    EXPECT_EQ(output().find("macintosh"), std::string::npos);
}

TEST_F(Runtime, PrecompiledChunksAreRefusedWithoutSystemAccess)
{
    ScriptCollection* c = collection();
    std::string error;
    // The text begins with the signature that Lua puts in front of compiled code. What follows is
    // no real chunk, so the message must come from a check of the beginning and not from a failed
    // load.
    EXPECT_FALSE(start(c, "binary.lur", std::string("\x1bLua\x51") + "rest", &error));
    EXPECT_NE(error.find("precompiled chunks are not allowed"), std::string::npos) << error;
}

// Scheduler --------------------------------------------------------------------------------

TEST_F(Runtime, PhasesRunInOrderAndOtherCategoriesNever)
{
    ScriptCollection* c = collection();
    // The threads are made in a jumbled order, so the order of the notes can only come from the
    // phases. Each one loops with Wait(0) and would note its kind again in every tick in which its
    // phase runs.
    ASSERT_TRUE(start(c, "phases.lua", R"(
        for _, kind in ipairs({"POST_GAME", "SYSTEM", "GAME", "DRAWING", "PRE_GAME", "POST_WORLD", "PRE_FADE", "game2"}) do
            CreateAdvancedThread(kind, function() while true do note(kind) Wait(0) end end)
        end
        _G.system = CreateAdvancedThread("SYSTEM", function() note("never") end)
    )"));
    tick();
    EXPECT_EQ(notes(), "PRE_GAME|GAME|POST_GAME|game2");
    tick();
    // The second tick gives the same four notes, so SYSTEM, DRAWING, POST_WORLD and PRE_FADE were
    // not merely late.
    EXPECT_EQ(notes(), "PRE_GAME|GAME|POST_GAME|game2");
    // A thread whose category is never scheduled still counts as running, although its function
    // has not begun. The script stored it through _G so that code outside the script can reach it.
    EXPECT_EQ(run("assert(IsThreadRunning(system))"), "");
}

TEST_F(Runtime, ThreadMadeBehindTheRunningOneRunsInTheSamePass)
{
    ScriptCollection* c = collection();
    // CreateThread puts its thread behind main in the phase that is being run, so the pass still
    // gets to it. The PRE_GAME phase is already over when main runs, and that thread has to wait
    // for the next tick.
    ASSERT_TRUE(start(c, "spawn.lua", R"(
        function main()
            CreateThread(function() note("same pass") end)
            CreateAdvancedThread("PRE_GAME", function() note("next tick") end)
            note("spawner")
        end
    )"));
    tick();
    EXPECT_EQ(notes(), "spawner|same pass");
    tick();
    EXPECT_EQ(notes(), "next tick");
}

TEST_F(Runtime, WaitsSpanTheWrapOfTheServerTime)
{
    ScriptCollection* c = collection();
    // The wait ends at 0xFFFFFF00 + 500, which wraps to 244. Comparing the current time with that
    // end directly would wake the thread at 0xFFFFFFFF, after only 255 ms. The elapsed time, taken
    // as an unsigned difference, stays right across the wrap.
    ASSERT_TRUE(start(c, "wrap.lua", "function main() note('start') Wait(500) note('woke', GetThreadWait()) end"));
    tick_at(0xFFFFFF00u);  // 256 ms before the wrap
    EXPECT_EQ(notes(), "start");
    tick_at(0xFFFFFFFFu);
    tick_at(100);  // 356 ms after the wait began
    // 256 ms before the wrap and 243 after it make 499, one short of the wait.
    tick_at(243);
    EXPECT_EQ(notes(), "");
    tick_at(244);  // exactly 500 ms
    EXPECT_EQ(notes(), "woke 500");
}

TEST_F(Runtime, WaitConvertsItsArgument)
{
    ScriptCollection* c = collection();
    // A fraction is cut off, so 1.9 waits 1 ms. Text that is no number counts as 0, and text that
    // is one is converted. GetThreadWait reports the value after this conversion.
    ASSERT_TRUE(start(c, "waits.lua", R"(
        function main()
            for _, v in ipairs({1.9, "x", "250"}) do Wait(v) note(GetThreadWait()) end
        end
    )"));
    tick();
    tick_at(1);
    tick_at(2);
    // The same time again: the thread began its wait of 250 at time 2, so nothing has elapsed. It
    // is due at 252, and 251 is still too early.
    tick_at(2);
    EXPECT_EQ(notes(), "1|0");
    tick_at(251);
    EXPECT_EQ(notes(), "");
    tick_at(252);
    EXPECT_EQ(notes(), "250");
}

TEST_F(Runtime, ThreadArgumentsAndNamesAndErrorsWithPrefix)
{
    // The console prefix keeps 29 bytes of a collection's name, so the messages below end in
    // "longer tha".
    ScriptCollection* c = collection("a mod name that is longer than twenty-nine bytes");
    // The unpack call passes five values with a nil among them, and arg.n must still be 5, so
    // arguments are handed over by count and not up to the first nil. The unnamed function adds no
    // thread name to its note.
    ASSERT_TRUE(start(c, "args.lua", R"(
        function worker(a, b) note("args", a, b, GetThreadName()) error("thread broke") end
        function main()
            CreateThread("worker", 1, 2)
            CreateThread(function(...) note("count", arg.n, GetThreadName()) end, unpack({1, 2, 3, nil, 5}, 1, 5))
            CreateThread("nothing_here")
            print(pcall(CreateThread, print))
            print(pcall(CreateThread, "print"))
        end
    )"));
    tick();
    EXPECT_EQ(notes(), "args 1 2 worker|count 5");
    std::string printed = output();
    EXPECT_NE(printed.find("[a mod name that is longer tha, worker] args.lua:2: thread broke"), std::string::npos)
        << printed;
    // An unknown function name is reported on the console but not raised. Main goes on after it,
    // or the two pcall lines that follow would print nothing.
    EXPECT_NE(printed.find("[a mod name that is longer tha, main] args.lua tried to create a thread using "
                           "\"nothing_here\", which is not a function."),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("lua function expected"), std::string::npos) << printed;
}

TEST_F(Runtime, ThreadOfScriptlessCollectionOutsideAnyScript)
{
    // A thread made outside any script belongs to the collection named "scriptless", whose script
    // has an empty name.
    ASSERT_EQ(run("t = CreateAdvancedThread('GAME', function() note(GetScriptCollection(), GetScriptName() == '') "
                  "error('oops') end)"),
              "");
    EXPECT_NE(run("CreateAdvancedThread('GAME', 'note')").find("function expected"), std::string::npos);
    EXPECT_NE(run("CreateAdvancedThread('LATER', function() end)").find("unknown thread type"), std::string::npos);
    tick();
    EXPECT_EQ(notes(), "scriptless true");
    // The prefix has no thread name here, because the thread was made from an unnamed function.
    EXPECT_NE(output().find("[scriptless] test:1: oops"), std::string::npos);
}

TEST_F(Runtime, TerminatingScriptlessScriptMakesANewOneOnDemand)
{
    ASSERT_EQ(run("CreateAdvancedThread('GAME', function() TerminateCurrentScript() note('after') Wait(0) "
                  "note('never') end)"),
              "");
    Script* first = runtime_get_scriptless(runtime);
    // In the first tick the thread ends its script and still reaches its Wait(0). The second tick
    // shows that it is not resumed after that.
    tick();
    tick();
    EXPECT_EQ(notes(), "after");
    EXPECT_EQ(runtime->scriptless, nullptr);
    // With the pointer cleared, the next thread made outside any script has to create a new
    // scriptless script first.
    ASSERT_EQ(run("CreateAdvancedThread('GAME', function() note('again') end)"), "");
    EXPECT_NE(runtime->scriptless, nullptr);
    (void)first;
    tick();
    EXPECT_EQ(notes(), "again");
}

TEST_F(Runtime, ScriptlessScriptEndedByAFinaliserWhileItGetsAThreadKeepsTheThread)
{
    // This thread runs inside the scriptless script, which is the way to get hold of its object
    // for the finaliser below.
    ASSERT_EQ(run("CreateAdvancedThread('GAME', function() scriptless = GetCurrentScript() end)"), "");
    tick();
    // The function is made before the finaliser is armed. Making it inside the call would allocate
    // too, and could set the finaliser off before CreateAdvancedThread has chosen its script.
    ASSERT_EQ(run("local f = function() note('thread ran') end " +
                  finaliser_on_next_allocation("TerminateScript(scriptless)") + "CreateAdvancedThread('GAME', f)" +
                  collector_reset),
              "");
    tick();
    // The finaliser ended the script while the thread was being added to it. The thread must still
    // get its turn, and only then may the script go.
    EXPECT_EQ(notes(), "thread ran");
    EXPECT_EQ(runtime->scriptless, nullptr);
}

TEST_F(Runtime, ThreadThatEndsItselfRunsOnUntilItYields)
{
    ScriptCollection* c = collection();
    // Ending the current thread only marks it, since a coroutine cannot be taken away while its
    // own code runs. The body goes on to its next yield, here Wait(0), and is not resumed.
    ASSERT_TRUE(start(c, "self.lua", R"(
        function main()
            TerminateCurrentThread()
            note("still running")
            Wait(0)
            note("resumed")
        end
    )"));
    tick();
    tick();
    EXPECT_EQ(notes(), "still running");
}

TEST_F(Runtime, CoroutineResumeOfAThreadsCoroutineIsSafe)
{
    ScriptCollection* c = collection();
    // Scripts can resume a thread's coroutine by hand, behind the scheduler's back. The first one
    // is finished that way, so its second resume finds it dead. The pending one yields halfway and
    // is left for the scheduler to complete, and the broken one dies of its error.
    ASSERT_TRUE(start(c, "drive.lua", R"(
        function main()
            local co = CreateThread(function() note("inner") end)
            note(coroutine.resume(co))
            note(coroutine.resume(co))
            local pending = CreateThread(function() coroutine.yield() note("second half") end)
            coroutine.resume(pending)
            local broken = CreateThread(function() error("inner error") end)
            note(coroutine.resume(broken))
            note(IsThreadRunning(co))
        end
    )"));
    tick();
    tick();
    std::string notes_text = notes();
    EXPECT_NE(notes_text.find("inner|true|false cannot resume dead coroutine"), std::string::npos) << notes_text;
    EXPECT_NE(notes_text.find("second half"), std::string::npos) << notes_text;
    tick();
    // Coroutines that finished or failed under a manual resume must lose their thread records as
    // well, or the count would stay above 0.
    EXPECT_EQ(c->scripts->thread_count, 0u);
}

TEST_F(Runtime, CreateThreadWithManyArguments)
{
    ScriptCollection* c = collection();
    // With 2030 arguments the call has to fail with an error that pcall can catch, leaving main
    // able to go on. 300 must work, although a new Lua stack only guarantees 20 free slots, so
    // room has to be made before the arguments are moved over.
    ASSERT_TRUE(start(c, "many.lua", R"(
        function main()
            local t = {}
            for i = 1, 2030 do t[i] = i end
            local ok, message = pcall(CreateThread, function(...) note("got", arg.n) end, unpack(t))
            note(ok, message)
            local few = {}
            for i = 1, 300 do few[i] = i end
            CreateThread(function(...) note("few", arg.n, arg[300]) end, unpack(few))
        end
    )"));
    tick();
    std::string text = notes();
    EXPECT_NE(text.find("failed to create thread"), std::string::npos) << text;
    EXPECT_NE(text.find("few 300 300"), std::string::npos) << text;
}

TEST_F(Runtime, GameMainStartsOnceAndContinuesInTheGamePhase)
{
    ScriptCollection* c = collection();
    ASSERT_TRUE(start(c, "gm.lua", "function gamemain() note('gm', GetThreadName()) Wait(0) note('gm tick') end"));
    // The function gets its first turn inside this call, without a tick. After its Wait(0) it is
    // an ordinary thread that the next tick resumes.
    runtime_run_gamemain(runtime, L);
    EXPECT_EQ(notes(), "gm gamemain");
    tick();
    EXPECT_EQ(notes(), "gm tick");
}

// Pins and destruction ---------------------------------------------------------------------

TEST_F(Runtime, ModStoppingItselfFromAThreadGoesAtTheEndOfItsTurn)
{
    ScriptCollection* c = collection();
    ASSERT_TRUE(start(c, "one.lua", "function main() note('one') collection_stop_me() note('one after') end"));
    ASSERT_TRUE(start(c, "two.lua", "function main() note('two') end"));
    // A lambda without captures is needed for a C function, so the collection travels as an
    // upvalue. The scripts are already started, which is fine because main looks the name up only
    // when it runs.
    lua_pushlightuserdata(L, c);
    lua_pushcclosure(
        L,
        [](lua_State* L) {
            auto* c = static_cast<ScriptCollection*>(lua_touserdata(L, lua_upvalueindex(1)));
            collection_stop(c, L, true);
            return 0;
        },
        1);
    lua_setglobal(L, "collection_stop_me");
    tick();
    // The collection cannot go while one of its threads is running, so one.lua finishes its turn.
    // The second script gets no turn at all.
    EXPECT_EQ(notes(), "one|one after");
    EXPECT_FALSE(collection_alive(c));
}

TEST_F(Runtime, StopTerminatesNewestFirstAndSurvivesHandlersThatEndSiblings)
{
    ScriptCollection* c = collection();
    // This handler sees the shutdown of every script, so its notes record the order in which b, c
    // and a go down.
    ASSERT_TRUE(start(c, "a.lua", "RegisterLocalEventHandler('ScriptShutdown', function(s) note('down', s) end)"));
    ASSERT_TRUE(start(c, "b.lua", "_G.victim = GetCurrentScript()"));
    // The comparison limits the handler to its own shutdown. Ending b raises the same event again
    // from inside the handler, and that nested event must pass through here without effect.
    ASSERT_TRUE(start(c, "c.lua", R"(
        RegisterLocalEventHandler("ScriptShutdown", function(s)
            if s == GetCurrentScript() then TerminateScript(victim) note("killed b") end
        end)
    )"));
    // A result of 1 says that the collection is gone on return, as no script had a cleanup to wait
    // for.
    EXPECT_EQ(collection_stop(c, L, true), 1);
    std::string text = notes();
    // c's handler (the newest entry) runs first and ends b from inside c's
    // shutdown; the stop then passes b over.
    EXPECT_EQ(text, "down script: b.lua|killed b|down script: c.lua|down script: a.lua");
    EXPECT_FALSE(collection_alive(c));
}

TEST_F(Runtime, ScriptDestroyedHandlersThatEndOtherScriptsDuringDestroy)
{
    ScriptCollection* first = collection("first");
    ScriptCollection* second = collection("second");
    // The Wait(0) spreads the cleanup over two ticks, so the script is destroyed by the scheduler
    // and not inside collection_stop.
    ASSERT_TRUE(start(first, "only.lua", "function MissionCleanup() Wait(0) end"));
    ASSERT_TRUE(start(second, "watcher.lua", R"(
        RegisterLocalEventHandler("ScriptDestroyed", function(s) note("destroyed", s) end)
    )"));
    // Its handler ends its own script while the event for only.lua is still being delivered. That
    // destroys a second script inside the first one's event, hence two notes from the watcher.
    ASSERT_TRUE(start(second, "doomed.lua", R"(
        doomed = GetCurrentScript()
        RegisterLocalEventHandler("ScriptDestroyed", function(s) TerminateScript(doomed) end)
    )"));
    EXPECT_EQ(collection_stop(first, L, true), 0);
    EXPECT_TRUE(collection_alive(first));
    tick();
    tick();
    EXPECT_FALSE(collection_alive(first));
    EXPECT_EQ(notes(), "destroyed invalid script|destroyed invalid script");
    EXPECT_EQ(scripts_in(second), 1);
}

TEST_F(Runtime, SchedulerSurvivesAThreadThatEndsTheNextScriptAndCollection)
{
    ScriptCollection* c = collection("first");
    ScriptCollection* later = collection("second");
    // Both targets come after this thread in the pass: the next script of the same collection and
    // the whole next collection. A scheduler that had noted its next entry before running this one
    // would follow a pointer to something already gone.
    ASSERT_TRUE(start(c, "killer.lua", R"(
        function main()
            TerminateScript(next_script)
            stop_second()
            note("killer")
        end
    )"));
    ASSERT_TRUE(start(c, "next.lua", "_G.next_script = GetCurrentScript() function main() note('next ran') end"));
    ASSERT_TRUE(start(later, "other.lua", "function main() note('other ran') end"));
    lua_pushlightuserdata(L, later);
    lua_pushcclosure(
        L,
        [](lua_State* L) {
            collection_stop(static_cast<ScriptCollection*>(lua_touserdata(L, lua_upvalueindex(1))), L, true);
            return 0;
        },
        1);
    lua_setglobal(L, "stop_second");
    tick();
    EXPECT_EQ(notes(), "killer");
    // The script that is left is killer.lua. A script stays when its main ends, unless it has been
    // terminated.
    EXPECT_EQ(scripts_in(c), 1);
    EXPECT_FALSE(collection_alive(later));
}

TEST_F(Runtime, LaunchScriptDuringShutdownIsRefused)
{
    ScriptCollection* c = collection();
    // The file exists, so the refusal can only come from the shutdown and not from a failed
    // look-up.
    server.dir().write("scripts/late.lua", "note('late ran')");
    ASSERT_TRUE(start(c, "stopper.lua", R"(
        RegisterLocalEventHandler("ScriptShutdown", function(s)
            note(pcall(LaunchScript, "late.lua"))
        end)
    )"));
    collection_stop(c, L, true);
    EXPECT_EQ(notes(), "false mod is shutting down");
}

TEST_F(Runtime, StartSurvivesAFinaliserThatStopsTheCollectionWhileTheEnvironmentIsMade)
{
    ScriptCollection* c = collection();
    lua_pushlightuserdata(L, c);
    lua_pushcclosure(
        L,
        [](lua_State* L) {
            collection_stop(static_cast<ScriptCollection*>(lua_touserdata(L, lua_upvalueindex(1))), L, true);
            return 0;
        },
        1);
    lua_setglobal(L, "stop_collection");
    server.dir().write("scripts/child.lua", "note('child ran')");
    // The starter goes with its collection, so its own start reports failure.
    EXPECT_FALSE(start(c, "starter.lua",
                       finaliser_on_next_allocation("stop_collection()") + "note(pcall(LaunchScript, 'child.lua'))" +
                           collector_reset));
    // The child still runs although its collection was stopped while its environment was being
    // made. The lone "true" shows that LaunchScript raised no error and returned no script object.
    EXPECT_EQ(notes(), "child ran|true");
    EXPECT_FALSE(collection_alive(c));
}

TEST_F(Runtime, FinaliserThatRaisesIsPrintedNotFatal)
{
    ScriptCollection* c = collection();
    // In Lua 5.1 only userdata have finalisers, so newproxy supplies one. Once p is nil it can be
    // collected, and its error comes up while no script code is there to catch it.
    ASSERT_TRUE(start(c, "gc.lua", R"(
        local p = newproxy(true)
        getmetatable(p).__gc = function() error("finaliser broke") end
        p = nil
    )"));
    Script* script = c->scripts.get();
    EXPECT_EQ(script_terminate(script, L, false), 1);
    EXPECT_NE(output().find("finaliser broke"), std::string::npos);
}

TEST_F(Runtime, ScriptObjectsAreOneValueAndInvalidAfterTheEnd)
{
    ScriptCollection* c = collection();
    ASSERT_TRUE(start(c, "obj.lua", "_G.me = GetCurrentScript() _G.again = GetCurrentScript()"));
    // The object is the same each time, so scripts can compare it or use it as a table key.
    EXPECT_EQ(run("assert(me == again) assert(tostring(me) == 'script: obj.lua') assert(IsScriptRunning(me))"), "");
    EXPECT_EQ(run("TerminateScript(me)"), "");
    // Asking for the text or the running state of an ended script gives an answer, while
    // GetScriptName below raises an error for it. Without an argument the functions mean the
    // current script or thread, and here there is none.
    EXPECT_EQ(run("assert(tostring(me) == 'invalid script') assert(not IsScriptRunning(me))"), "");
    EXPECT_NE(run("GetScriptName(me)").find("invalid script"), std::string::npos);
    EXPECT_NE(run("GetScriptName()").find("no ZUN script running"), std::string::npos);
    EXPECT_NE(run("Wait(1)").find("no ZUN thread running"), std::string::npos);
}

TEST_F(Runtime, NamesSurviveAFinaliserThatEndsTheirRecordWhileTheyArePushed)
{
    struct Case {
        const char* expression;
        const char* expected;
    };
    // Pushing a name allocates a Lua string, which can start the collector and with it a finaliser
    // that frees the record holding the name. The name must come out whole all the same.
    const Case cases[] = {
        {"GetScriptName(victim)", "victim.lua"},
        {"GetScriptCollection(victim)", "doomed"},
        {"GetThreadName(victim_thread)", "idle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        ScriptCollection* doomed = collection("doomed");
        // The thread is of category SYSTEM, which the scheduler does not run, so it keeps its name
        // until the collection is stopped.
        ASSERT_TRUE(start(doomed, "victim.lua", R"(
            function idle() end
            _G.victim = GetCurrentScript()
            _G.victim_thread = CreateAdvancedThread("SYSTEM", "idle")
        )"));
        lua_pushlightuserdata(L, doomed);
        lua_pushcclosure(
            L,
            [](lua_State* L) {
                collection_stop(static_cast<ScriptCollection*>(lua_touserdata(L, lua_upvalueindex(1))), L, true);
                return 0;
            },
            1);
        lua_setglobal(L, "stop_doomed");
        EXPECT_EQ(run(finaliser_on_next_allocation("stop_doomed()") + "note(" + c.expression + ")" + collector_reset),
                  "");
        EXPECT_EQ(notes(), c.expected);
        // Shows that the finaliser really did stop the collection during the look-up. This is also
        // why each round makes a new one.
        EXPECT_FALSE(collection_alive(doomed));
    }
}

TEST_F(Runtime, ThreadFunctionsTreatPlainCoroutinesAsNoThread)
{
    struct Case {
        const char* expression;
        const char* expected;
    };
    // The script notes either the value or the error text, so one column covers both. The code
    // runs in the main chunk, which is no thread, so calls without a thread argument fail there.
    const Case cases[] = {
        {"TerminateThread(plain)", "nil"},
        {"IsThreadRunning(plain)", "false"},
        {"GetThreadName(plain)", "invalid thread"},
        {"GetThreadWait(plain)", "invalid thread"},
        {"TerminateThread(5)", "thread expected, got number"},
        {"GetThreadName()", "no ZUN thread running"},
        {"Wait(1)", "no ZUN thread running"},
        {"IsScriptZipped()", "false"},
    };
    ScriptCollection* c = collection();
    for (const Case& one : cases) {
        SCOPED_TRACE(one.expression);
        ASSERT_TRUE(start(c, "handles.lua",
                          std::string("plain = coroutine.create(function() end) "
                                      "local ok, v = pcall(function() return ") +
                              one.expression + " end) note(tostring(v))"));
        std::string noted = notes();
        EXPECT_NE(noted.find(one.expected), std::string::npos) << noted;
    }
}

// Exports and files --------------------------------------------------------------------------

TEST_F(Runtime, ExportsAreReachedThroughZunIgnoringCase)
{
    ScriptCollection* a = collection("Alpha");
    collection("Beta");
    // The value is set in the table that the collection shares with others. Assigning a new table
    // to "exports" afterwards only changes the script's own variable, so zun.alpha.value stays 42.
    ASSERT_TRUE(start(a, "a.lua", "exports.value = 42 exports = {value = 1} GetScriptSharedTable().n = 5"));
    ASSERT_TRUE(start(a, "b.lua", "note(GetScriptSharedTable().n, GetScriptCollection())"));
    EXPECT_EQ(notes(), "5 Alpha");
    EXPECT_EQ(run("assert(zun.alpha.value == 42) assert(zun.ALPHA == zun.Alpha) assert(zun.beta ~= nil) "
                  "assert(zun[1] == nil) assert(zun.gamma == nil) assert(zun.scriptless ~= nil)"),
              "");
    EXPECT_NE(run("zun.x = 1").find("attempt to set value in `zun'"), std::string::npos);
    collection_stop(a, L, true);
    EXPECT_EQ(run("assert(zun.alpha == nil)"), "");
}

TEST_F(Runtime, ZunLookUpSurvivesAFinaliserThatStopsTheCollection)
{
    // Without scripts it has no exports table yet, so the look-up makes one.
    ScriptCollection* c = collection("Alpha");
    lua_pushlightuserdata(L, c);
    lua_pushcclosure(
        L,
        [](lua_State* L) {
            collection_stop(static_cast<ScriptCollection*>(lua_touserdata(L, lua_upvalueindex(1))), L, true);
            return 0;
        },
        1);
    lua_setglobal(L, "stop_alpha");
    EXPECT_EQ(run(finaliser_on_next_allocation("stop_alpha()") + "note(type(zun.alpha))" + collector_reset), "");
    EXPECT_EQ(notes(), "table");
    EXPECT_FALSE(collection_alive(c));
}

TEST_F(Runtime, ImportLoadAndStartScripts)
{
    ScriptCollection* c = collection();
    // The parent asks for lib.lua and only lib.lur exists, so the import has to fall back to the
    // other ending.
    server.dir().write("scripts/lib.lur", "shared_value = 7");
    server.dir().write("scripts/child.lua", "note('child', GetScriptName(), x) function main() note('child main') end");
    server.dir().write("scripts/" + std::string(32, 'n'), "note('long')");
    // The ways of starting differ in their environment. ImportScript runs in the caller's, so
    // shared_value is visible afterwards. LaunchScript gives a new one, where x is nil, and
    // StartScript uses the table passed to it, where x is "given". The 32 byte name is too long
    // for ImportScript but not for LoadScript.
    ASSERT_TRUE(start(c, "parent.lua", R"(
        ImportScript("lib.lua")
        note("imported", shared_value)
        child = LaunchScript("child.lua")
        note(tostring(child))
        StartScript("child.lua", {note = note, GetScriptName = GetScriptName, x = "given"})
        note(pcall(StartScript, "child.lua", nil))
        note(pcall(ImportScript, string.rep("n", 32)))
        LoadScript(string.rep("n", 32))
        note(pcall(LoadScript, "missing.lua"))
        virtual = StartVirtualScript(function() note("virtual", GetScriptName()) end)
        note(pcall(StartVirtualScript, "name"))
    )"));
    std::string text = notes();
    EXPECT_NE(text.find("imported 7|child child.lua nil|script: child.lua|child child.lua given"), std::string::npos)
        << text;
    EXPECT_NE(text.find("false bad argument #2 to `?' (table expected, got nil)"), std::string::npos) << text;
    EXPECT_NE(text.find("script name is too long"), std::string::npos) << text;
    EXPECT_NE(text.find("|long|"), std::string::npos) << text;
    EXPECT_NE(text.find("No such file or directory: missing.lua"), std::string::npos) << text;
    EXPECT_NE(text.find("virtual virtual"), std::string::npos) << text;
    // A string as first argument is taken as the script's name, so the function is then missing as
    // the second.
    EXPECT_NE(text.find("false bad argument #2 to `?' (function expected, got no value)"), std::string::npos) << text;
    tick();
    // Two notes, one for each copy of child.lua that was started. The refused StartScript call
    // left none behind.
    EXPECT_EQ(notes(), "child main|child main");
}

TEST_F(Runtime, RequirementsPrintAndRaiseNil)
{
    ScriptCollection* c = collection();
    // The version is cut to a whole number, so 12.9 asks for 12 and passes. With true as second
    // argument an older version is refused too. A refusal prints its reason and raises nil, which
    // pcall shows as "false nil".
    ASSERT_TRUE(start(c, "req.lua", R"(
        note(pcall(RequireLoaderVersion, 12.9))
        note(pcall(RequireLoaderVersion, 11, true))
        note(pcall(RequireLoaderVersion, 13))
        note(pcall(RequireSystemAccess))
        note(pcall(DontAutoStartScript))
    )"));
    EXPECT_EQ(notes(), "true|false nil|false nil|false nil|true");
    std::string printed = output();
    EXPECT_NE(printed.find("[test] req.lua requires ZUN 11 (running ZUN 12, script not backwards compatible)"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("[test] req.lua requires ZUN 13 (running ZUN 12)"), std::string::npos);
    EXPECT_NE(printed.find("[test] req.lua requires system access (check ZUN config)"), std::string::npos);
}

}  // namespace
