#include "scriptlib/scriptlib.h"

void utf8_open(lua_State*) {}
