#include "scriptlib/scriptlib.h"

void matrix_register_api(lua_State*) {}
