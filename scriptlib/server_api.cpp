#include "scriptlib/scriptlib.h"

void server_register_api(lua_State*) {}
