#include "sync/sync.h"

void sync_register_api(lua_State*) {}
