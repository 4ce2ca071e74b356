// Client file delivery: every connected player gets the client scripts, client
// files and configuration of the running mods that it still lacks, streamed
// from "cache/client/" in acknowledged batches, with the lists of mods that
// the client is to start.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "core/config.h"
#include "core/console.h"
#include "core/server.h"
#include "net/network.h"
#include "net/wire.h"
#include "scripting/mods.h"

namespace {

constexpr size_t FILE_CHUNK = 8192;
// Half the send buffer, less one byte: the rest stays free for the player's
// other messages.
constexpr int32_t PAUSE_THRESHOLD = 524287;

// All deliveries together queue at most this many file bytes at once and
// about this many per millisecond (some 16 MiB per tick at 30 Hz), and start
// batches only while they have taken less than this much time in the receive
// pass (two a tick); a batch, at most half a send buffer, runs whole. Reading
// files and queueing them is about half their cost, the send step writing the
// same bytes out the other half. So a crowd of players joining at once cannot
// stretch a tick.
constexpr int64_t BUDGET_BURST = 16 * 1048576;
constexpr int64_t BUDGET_PER_MS = 512 * 1024;
constexpr int64_t TIME_PER_PASS_US = 3000;

using Clock = std::chrono::steady_clock;

enum Stage : uint32_t { STAGE_SCRIPTS = 0, STAGE_FILES = 1, STAGE_CONFIG = 2, STAGE_DONE = 3 };
const char* const stage_keys[] = {"client_script", "client_file"};

}  // namespace

bool net_mod_sends_client_files(const Mod* mod)
{
    return mod->collection && (mod->flags & MOD_CLIENT_FILES) && !(mod->flags & MOD_STOPPING);
}

// One player's delivery while it runs; owned by the slot's transfer field.
struct FileTransfer {
    uint32_t phase = 1;  // 1 = the pre-connection mods, 0 = the others
    Mod* mod = nullptr;  // mods are never freed while the server runs
    uint32_t index = 0;  // values of the current stage already opened
    FilePtr file;
    uint32_t stage = STAGE_SCRIPTS;
    uint32_t unacked = 0;  // FileBegin, FileData and FileEnd not yet acknowledged
};

namespace {

bool paused(const Player* player) { return net_send_queued(player) > PAUSE_THRESHOLD; }

void queue_file_message(Player* player, FileTransfer* transfer, uint8_t type, const void* payload, size_t length)
{
    net_queue_message(player, type, payload, length);
    transfer->unacked++;
}

// The name the current stage's next file has in the mod's configuration, or
// false when the stage has no more files.
bool next_file_name(FileTransfer* transfer, std::string* name)
{
    Mod* mod = transfer->mod;
    if (!net_mod_sends_client_files(mod)) return false;
    Config* config = mod->running_config.get();
    if (transfer->stage == STAGE_CONFIG) {
        if (!config || !mod->running_config_name || transfer->index != 0) return false;
        *name = mod->running_config_name;
        return true;
    }
    const char* value = config ? config_get_string(config, stage_keys[transfer->stage], transfer->index) : nullptr;
    if (!value) return false;
    *name = value;
    return true;
}

enum class Step { GO_ON, STOP };

// Opens the next file of the current mod and queues its FileBegin; moves to
// the next stage when the current one is used up. STOP when the delivery must
// wait (a file that cannot be opened yet, or the pause).
Step open_next_file(Player* player, FileTransfer* transfer)
{
    std::string name;
    while (transfer->stage <= STAGE_CONFIG && !next_file_name(transfer, &name)) {
        transfer->stage++;
        transfer->index = 0;
    }
    if (transfer->stage > STAGE_CONFIG) return Step::GO_ON;
    Mod* mod = transfer->mod;
    std::string path = "cache/client/" + mod->name + "/" + name;
    transfer->file.reset(fopen(path.c_str(), "rb"));
    if (!transfer->file) {
        // The cache may still be being written; the same file is tried again.
        player->flags |= PLAYER_RETRY_FILES;
        return Step::STOP;
    }
    transfer->index++;
    std::string announced = mod->name + "/" + (transfer->stage == STAGE_CONFIG ? "config.txt" : name);
    queue_file_message(player, transfer, MSG_FILE_BEGIN, announced.data(), announced.size());
    return paused(player) ? Step::STOP : Step::GO_ON;
}

// Refills the shared budget by the server time passed; true while some is left.
bool budget_left(Server* server)
{
    Network* network = server->network.get();
    uint32_t now = server->elapsed_ms;
    if (network->file_budget < 0) {
        network->file_budget = BUDGET_BURST;
    } else {
        uint64_t refill = uint64_t(uint32_t(now - network->file_budget_stamp)) * BUDGET_PER_MS;
        network->file_budget = int64_t(std::min<uint64_t>(uint64_t(network->file_budget) + refill, BUDGET_BURST));
    }
    network->file_budget_stamp = now;
    return network->file_budget > 0;
}

int64_t microseconds_since(Clock::time_point started)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
}

void spend_budget(Server* server, size_t bytes)
{
    Network* network = server->network.get();
    network->file_budget = std::max<int64_t>(network->file_budget - int64_t(bytes), 0);
}

enum class Chunk { SENT, FILE_DONE, PAUSED, WAIT, FAILED };

// Queues the next piece of the open file, or its FileEnd once the file is at
// its end: a file of exactly one chunk gives one FileData, then FileEnd.
Chunk send_next_chunk(Server* server, Player* player, FileTransfer* transfer)
{
    FILE* file = transfer->file.get();
    if (!feof(file)) {
        if (!budget_left(server)) {
            // Taken up again by the retry at a later receive step.
            player->flags |= PLAYER_RETRY_FILES;
            return Chunk::WAIT;
        }
        uint8_t chunk[FILE_CHUNK];
        size_t length = fread(chunk, 1, sizeof chunk, file);
        if (ferror(file)) return Chunk::FAILED;
        if (length) {
            spend_budget(server, length);
            queue_file_message(player, transfer, MSG_FILE_DATA, chunk, length);
            if (paused(player)) return Chunk::PAUSED;
        }
        if (!feof(file)) return Chunk::SENT;
    }
    queue_file_message(player, transfer, MSG_FILE_END, nullptr, 0);
    transfer->file.reset();
    return paused(player) ? Chunk::PAUSED : Chunk::FILE_DONE;
}

void finish_mod(Player* player, FileTransfer* transfer)
{
    Mod* mod = transfer->mod;
    net_queue_message(player, MSG_MOD_FILES_DONE, mod->name.data(), mod->name.size());
    mod_set_player_needs_files(mod, static_cast<int>(player->id), false);
    transfer->mod = nullptr;
}

// The next mod this player still needs in the current phase, or null.
Mod* pick_next_mod(ModManager* mods, const Player* player, uint32_t phase)
{
    if (!mods) return nullptr;
    for (const std::unique_ptr<Mod>& mod : mods->mods) {
        bool pre_connection = mod->flags & MOD_PRE_CONNECTION;
        if (net_mod_sends_client_files(mod.get()) && mod_player_needs_files(mod.get(), static_cast<int>(player->id)) &&
            pre_connection == (phase == 1))
            return mod.get();
    }
    return nullptr;
}

// Sends the files of the current mod until the pause, a wait, or the mod is
// done. False when the delivery must stop for now (or was ended).
bool send_mod_files(Server* server, Player* player, FileTransfer* transfer)
{
    while (transfer->stage <= STAGE_CONFIG) {
        if (!transfer->file) {
            if (open_next_file(player, transfer) == Step::STOP) return false;
            continue;
        }
        Chunk result = send_next_chunk(server, player, transfer);
        if (result == Chunk::FAILED) {
            net_file_transfer_free(player);
            net_player_kick(server, player, "The server failed to send you a file.", server->lua);
            return false;
        }
        if (result == Chunk::PAUSED || result == Chunk::WAIT) return false;
    }
    finish_mod(player, transfer);
    if (!paused(player)) return true;
    // A pause with nothing outstanding has no acknowledgement to wake it:
    // the next receive step resumes it through the retry path.
    if (transfer->unacked == 0) player->flags |= PLAYER_RETRY_FILES;
    return false;
}

// No mod left in this phase: the pre-connection list ends phase 1, the final
// list ends the delivery.
bool finish_phase(Server* server, Player* player, FileTransfer* transfer)
{
    ModManager* mods = server->mods.get();
    if (transfer->phase == 1) {
        if (!(player->flags & PLAYER_PRECONNECTION_INFO_SENT)) {
            player->flags |= PLAYER_PRECONNECTION_INFO_SENT;
            net_queue_start_info(mods, player, true);
        }
        transfer->phase = 0;
        return true;
    }
    net_file_transfer_free(player);
    if (net_queue_start_info(mods, player, false) != 0)
        net_player_kick(server, player, "The server failed to send you starting information.", server->lua);
    return false;
}

void continue_delivery(Server* server, Player* player, FileTransfer* transfer)
{
    for (;;) {
        if (transfer->mod) {
            if (!send_mod_files(server, player, transfer)) return;
            continue;
        }
        Mod* next = pick_next_mod(server->mods.get(), player, transfer->phase);
        if (next) {
            transfer->mod = next;
            transfer->index = 0;
            transfer->stage = STAGE_SCRIPTS;
            continue;
        }
        if (!finish_phase(server, player, transfer)) return;
    }
}

}  // namespace

void net_refill_file_time(Network* network)
{
    // A pass that ended with time left served every slot from its turn on:
    // the next one starts again at the first. A pass over its share leaves
    // the debt to the next ones.
    if (network->file_time_us > 0) network->file_turn = 0;
    network->file_time_us = std::min<int64_t>(network->file_time_us, 0) + TIME_PER_PASS_US;
}

void net_player_send_files(Server* server, Player* player)
{
    FileTransfer* transfer = player->transfer;
    // Only ever continued with nothing outstanding: the acknowledgement that
    // brings the count to 0 resumes it otherwise.
    if (!transfer || transfer->unacked != 0) return;
    Network* network = server->network.get();
    // Without time left, and for the slots before the turn, the next passes'
    // retry takes it up.
    if (network->file_time_us <= 0 || player->id < network->file_turn) {
        player->flags |= PLAYER_RETRY_FILES;
        return;
    }
    Clock::time_point started = Clock::now();
    continue_delivery(server, player, transfer);
    network->file_time_us -= microseconds_since(started);
    if (network->file_time_us <= 0) network->file_turn = player->id + 1;
}

void net_player_start_files(Server* server, Player* player)
{
    // A request during a delivery stays for the next one.
    if (player->transfer) return;
    player->flags &= ~PLAYER_START_FILES;
    try {
        player->transfer = std::make_unique<FileTransfer>().release();
    } catch (const std::bad_alloc&) {
        console_printf(server->console.get(), CONSOLE_ERROR, "failed to allocate memory for %s", "file update");
        net_player_kick(server, player, "The server failed to send you files.", server->lua);
        return;
    }
    net_player_send_files(server, player);
}

uint32_t net_count_client_files(Server* server, Player*)
{
    uint32_t count = 0;
    if (!server->mods) return 0;
    for (const std::unique_ptr<Mod>& mod : server->mods->mods) {
        Config* config = mod->running_config.get();
        if (!net_mod_sends_client_files(mod.get()) || !config) continue;
        for (const char* key : stage_keys)
            for (unsigned index = 0; config_get(config, key, index); index++) count++;
        count++;  // the configuration file itself
    }
    return count;
}

int net_player_file_ack(Server* server, Player* player)
{
    FileTransfer* transfer = player->transfer;
    if (!transfer) return 0;  // a late acknowledgement of a finished delivery
    if (transfer->unacked == 0) return 1;
    if (--transfer->unacked == 0) net_player_send_files(server, player);
    return 0;
}

void net_file_transfer_free(Player* player)
{
    std::unique_ptr<FileTransfer> owned(player->transfer);
    player->transfer = nullptr;
}
