#include "core/savedata.h"

void savedata_load(Server*) {}
