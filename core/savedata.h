// "savedata.bin": the persistent data table of the scripts.
#pragma once

struct Server;

// Reads "savedata.bin" into the persistent data table; failures are printed.
void savedata_load(Server* server);
