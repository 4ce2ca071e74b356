#include "scripting/runtime.h"

std::unique_ptr<ScriptRuntime> runtime_create(Server*)
{
    return std::make_unique<ScriptRuntime>();
}

void runtime_run_category(ScriptRuntime*, lua_State*, int) {}

void runtime_run_gamemain(ScriptRuntime*, lua_State*) {}

void script_register_metatable(lua_State*) {}
