// "savedata.bin": the persistent data table of the scripts, a 32-bit length
// and the table in the pack format. Read once at start-up, written only when
// a script asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/util.h"

struct Server;

constexpr const char* SAVEDATA_FILE = "savedata.bin";

// Reads "savedata.bin" into the persistent data table; failures are printed
// and leave the server without a table. A missing file is no failure.
void savedata_load(Server* server);

// Loads a file image ([u32 N][N bytes], anything after ignored) into the
// persistent data table. False after printing why.
bool savedata_load_image(Server* server, const uint8_t* image, size_t size);

// Removes every entry of the table on the stack top whose value is an empty table.
void savedata_prune_empty(lua_State* L);

// Cleans and packs the persistent data table (in L, else the server's own
// state) into a file image and writes it as "savedata.bin" when a script has
// fetched the table this run. Empty when there is no table or it failed.
std::vector<uint8_t> savedata_pack(Server* server, lua_State* L);

// What "SavePersistentDataTables" runs.
void savedata_save(Server* server, lua_State* L);
