#include "scriptlib/scriptlib.h"

void file_register_api(lua_State*) {}
