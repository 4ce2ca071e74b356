#include "scriptlib/scriptlib.h"

void cmd_register_api(lua_State*) {}

void print_register_api(lua_State*) {}

void event_register_api(lua_State*) {}
