// The game client's view of the wire: little-endian fields, frames, an
// incremental frame decoder, the message numbers of both directions and the
// builders of every client message. Written apart from the server's own
// framing so that a fault in one is not hidden by the same fault in the other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

// Server to client.
enum ServerMsg : uint8_t {
    Kick = 0, Greeting = 1, ListingReply = 2, FileBegin = 3, FileData = 4, FileEnd = 5,
    ModFilesDone = 6, StartInfo = 7, NetworkEvent = 8, NetworkEventTable = 9, Heartbeat = 10,
    Joined = 11, AccountName = 12, FileCount = 13, EntityIdsPed = 14, EntityIdsVehicle = 15,
    EntityIdsOther = 16, EntityDeleted = 17, ViewReset = 18, OwnPed = 19, OwnershipGained = 20,
    OwnershipLost = 21, SyncUpdate = 22, PedSeat = 23, VehicleSeats = 24,
    PedOwnershipGained = 25, SeatRefused = 26, SeatReply = 27, EntitiesInDimension = 28,
    EntitiesLeftDimension = 29, SyncTime = 30,
};

// Client to server.
enum ClientMsg : uint8_t {
    ListingRequest = 0, JoinRequest = 1, FileAck = 2, Ready = 3, ClientNetworkEvent = 4,
    ClientHeartbeat = 5, ClientNetworkEventTable = 6, ScriptFailure = 7, DeleteAck = 8,
    ClientSyncUpdate = 9, SeatRequest = 10, SeatAck = 11,
};

// Greeting flags.
enum NetFlags : uint8_t { TlsFollows = 0x1, AccountOnly = 0x2, NoDefaultName = 0x4, EncryptGame = 0x8 };

constexpr uint32_t kProtocolVersion = 12;
constexpr std::string_view kProtocolTag = "zuv12_r1";  // 8 bytes; a NUL follows in the hello
constexpr uint32_t kMaxFrame = 1048576;
constexpr size_t kHeaderSize = 5;  // u32 length and the type byte

// One received or sent message: its type byte and the payload bytes.
struct Message {
    uint8_t type = 0;
    std::string payload;
    bool operator==(const Message&) const = default;
};

// Appending little-endian fields.
void put_u8(std::string& out, uint8_t value);
void put_u16(std::string& out, uint16_t value);
void put_u32(std::string& out, uint32_t value);
void put_f32(std::string& out, float value);
// Reading them; the caller makes sure offset + width <= bytes.size().
uint16_t get_u16(std::string_view bytes, size_t offset);
uint32_t get_u32(std::string_view bytes, size_t offset);
float get_f32(std::string_view bytes, size_t offset);

// A well-formed frame: length 5 + payload size, the type byte, the payload.
std::string encode_frame(uint8_t type, std::string_view payload = {});
std::string encode_frame(const Message& message);
// A frame with any length field, for tests of broken framing.
std::string encode_raw_frame(uint32_t length_field, uint8_t type, std::string_view payload = {});

// Cuts a byte stream into messages, whatever pieces it arrives in.
class FrameDecoder {
public:
    // max_frame 0 is the raw mode: any length field of 5 or more is waited
    // for; otherwise a longer length field is an error.
    explicit FrameDecoder(uint32_t max_frame = kMaxFrame) : max_frame_(max_frame) {}

    void feed(std::string_view bytes);
    // The next complete message, or none while bytes are missing or after an
    // error.
    std::optional<Message> next();
    // Set once a length field below 5 or above the limit was seen; the
    // decoder then yields nothing more.
    const std::string& error() const { return error_; }
    // Bytes received that do not make a complete frame yet.
    size_t pending() const { return buffer_.size() - head_; }

private:
    uint32_t max_frame_;
    std::string buffer_;
    size_t head_ = 0;  // consumed bytes at the front, dropped when feeding
    std::string error_;
};

// The hello of a listing request or a join. Every field can be set wrong on
// purpose; the password follows the name's NUL only when present.
struct Hello {
    std::string name;
    std::optional<std::string> password;
    uint8_t launcher = 0;
    uint32_t version = kProtocolVersion;
    std::string tag = std::string(kProtocolTag);  // written with one NUL after it
    bool name_nul = true;  // false: the name runs to the end of the frame
};
std::string build_hello(const Hello& hello);

// One 24-byte record of the Ready message: the hash and up to 20 name bytes
// (padded with NULs; 20 bytes leave no NUL).
struct ScriptRecord {
    uint32_t hash = 0;
    std::string name;
};
// The six data records every client sends first, with made-up hashes.
std::vector<ScriptRecord> default_script_records();
std::string build_ready(const std::vector<ScriptRecord>& records);

// "name" NUL, then the packed bytes when there are any.
std::string build_event(std::string_view name, std::string_view packed = {});
std::string build_script_failure(uint32_t code);

// Sync messages from the client.
std::string build_delete_ack(uint16_t id);
std::string build_seat_ack(uint16_t id);
std::string build_seat_request(uint16_t ped);  // leaves the vehicle
std::string build_seat_request(uint16_t ped, uint16_t vehicle, int8_t seat);
// One entity record of a ClientSyncUpdate; the mask is made from the fields
// that are set, in the order the server reads them.
struct ClientSyncRecord {
    uint16_t id = 0;
    std::optional<uint32_t> ack_model, ack_area, ack_position;
    std::optional<std::string> ack_keys;  // packed table of key to count
    std::optional<uint16_t> model;
    std::optional<uint8_t> area;
    std::optional<std::array<float, 6>> position;  // x, y, z, rot_x, rot_y, heading
    std::optional<std::string> data;  // packed table of key to value
};
std::string build_sync_record(const ClientSyncRecord& record);

// Server messages taken apart; none when the payload is malformed.
struct GreetingInfo {
    uint8_t flags = 0;
    uint32_t version = 0;
    std::string tag;
};
std::optional<GreetingInfo> parse_greeting(const Message& message);

struct ListingInfo {
    std::string name, info, news, icon;
    uint16_t players = 0, max_players = 0;
};
std::optional<ListingInfo> parse_listing(const Message& message);

// NetworkEvent and NetworkEventTable: the name and the packed bytes after it.
struct EventInfo {
    std::string name;
    std::string packed;  // empty when the event has no arguments
};
std::optional<EventInfo> parse_event(const Message& message);

// StartInfo: the batch byte and the mod names.
struct StartInfoList {
    uint8_t batch = 0;
    std::vector<std::string> mods;
};
std::optional<StartInfoList> parse_start_info(const Message& message);

}  // namespace wire
