#include "scriptlib/scriptlib.h"

void script_register_globals(lua_State*) {}
