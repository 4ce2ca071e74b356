#include "scriptlib/scriptlib.h"

void config_register_api(lua_State*) {}
