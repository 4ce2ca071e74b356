// The script runtime: collections, scripts, threads, the current context and
// the scheduler.
#pragma once

#include <memory>

#include "core/util.h"

struct Server;

enum ThreadCategory { THREAD_PRE_GAME = 0, THREAD_GAME = 1, THREAD_POST_GAME = 2 };

struct ScriptRuntime {};

std::unique_ptr<ScriptRuntime> runtime_create(Server* server);
// Resumes every thread of the category whose wait has elapsed.
void runtime_run_category(ScriptRuntime* runtime, lua_State* L, int category);
// Starts every running script's "gamemain" once, at the end of start-up.
void runtime_run_gamemain(ScriptRuntime* runtime, lua_State* L);
void script_register_metatable(lua_State* L);
