#include "scriptlib/scriptlib.h"

void script_register_api(lua_State*) {}
