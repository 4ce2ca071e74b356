/*
 * Builds and takes apart the game protocol's bytes for the test client. Integers are
 * little-endian, and a frame is a u32 length, a type byte and the payload. The build functions
 * return bare payloads, which encode_frame wraps. In the other direction, FrameDecoder collects
 * stream bytes through feed and hands out whole messages through next, and the parse functions
 * then check a message's type and layout, returning none when either is wrong.
 */
#include "tests/support/test_wire.h"

#include <cstring>

namespace wire {

void put_u8(std::string& out, uint8_t value)
{
    out.push_back(static_cast<char>(value));
}

// Low byte first: 0x1234 is written as 34 12.
void put_u16(std::string& out, uint16_t value)
{
    put_u8(out, value & 0xFF);
    put_u8(out, value >> 8);
}

void put_u32(std::string& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) put_u8(out, (value >> shift) & 0xFF);
}

// Sends the float's bit pattern as a u32, so 1.0 becomes 00 00 80 3F.
void put_f32(std::string& out, float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put_u32(out, bits);
}

// The getters don't check bounds; the caller makes sure that the bytes are there. The casts to
// uint8_t keep a byte of 0x80 or more from being sign-extended into the result.
uint16_t get_u16(std::string_view bytes, size_t offset)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[offset]) |
                                 static_cast<uint8_t>(bytes[offset + 1]) << 8);
}

uint32_t get_u32(std::string_view bytes, size_t offset)
{
    uint32_t value = 0;
    // Starts at the highest byte, the last of the four, and shifts it up as the lower ones follow.
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[offset + i]);
    return value;
}

float get_f32(std::string_view bytes, size_t offset)
{
    uint32_t bits = get_u32(bytes, offset);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Writes length_field as given, without comparing it with the payload, so a frame with a wrong
// length can be built too.
std::string encode_raw_frame(uint32_t length_field, uint8_t type, std::string_view payload)
{
    std::string frame;
    frame.reserve(kHeaderSize + payload.size());
    put_u32(frame, length_field);
    put_u8(frame, type);
    frame.append(payload);
    return frame;
}

std::string encode_frame(uint8_t type, std::string_view payload)
{
    // The length covers the header as well: the 13-byte Greeting payload makes an 18-byte frame.
    return encode_raw_frame(static_cast<uint32_t>(kHeaderSize + payload.size()), type, payload);
}

std::string encode_frame(const Message& message)
{
    return encode_frame(message.type, message.payload);
}

// Bytes may arrive cut at any point. head_ is the offset of the first byte not yet handed out, and
// next moves it forward.
void FrameDecoder::feed(std::string_view bytes)
{
    // Drop what was consumed once per feed, not once per frame.
    if (head_ > 0) {
        buffer_.erase(0, head_);
        head_ = 0;
    }
    buffer_.append(bytes);
}

// Call until it returns none, since one feed can complete several frames. None means either that
// more bytes are needed or that an error is set; the error stays, and nothing is decoded after it.
std::optional<Message> FrameDecoder::next()
{
    if (!error_.empty() || pending() < 4) return std::nullopt;
    uint32_t length = get_u32(buffer_, head_);
    // Checked before waiting for the rest, so an oversized frame is refused as soon as its length
    // is known. A length below the header size would make the payload size underflow. A max_frame_
    // of 0 means no limit.
    if (length < kHeaderSize || (max_frame_ != 0 && length > max_frame_)) {
        error_ = "invalid frame length " + std::to_string(length);
        return std::nullopt;
    }
    // head_ hasn't moved, so the next call reads the same length again.
    if (pending() < length) return std::nullopt;
    Message message;
    message.type = static_cast<uint8_t>(buffer_[head_ + 4]);
    message.payload = buffer_.substr(head_ + kHeaderSize, length - kHeaderSize);
    head_ += length;
    return message;
}

std::string build_hello(const Hello& hello)
{
    std::string payload;
    put_u32(payload, hello.version);
    payload += hello.tag;
    put_u8(payload, 0);
    put_u8(payload, hello.launcher);
    payload += hello.name;
    // The NUL separates name and password, so a password forces it. The password has no terminator
    // and runs to the end of the payload; an empty one gives the same bytes as name_nul alone.
    if (hello.name_nul || hello.password) put_u8(payload, 0);
    if (hello.password) payload += *hello.password;
    return payload;
}

std::vector<ScriptRecord> default_script_records()
{
    return {{0x11111111, "act"}, {0x22222222, "cuts"}, {0x33333333, "trigger"},
            {0x44444444, "ide"}, {0x55555555, "scripts"}, {0x66666666, "world"}};
}

std::string build_ready(const std::vector<ScriptRecord>& records)
{
    std::string payload;
    for (const ScriptRecord& record : records) {
        put_u32(payload, record.hash);
        // Names fill exactly 20 bytes: "act" gets 17 NULs behind it, a longer name is cut, and one
        // of 20 characters has no NUL at all. With the hash, a record takes 24 bytes.
        std::string name = record.name.substr(0, 20);
        name.resize(20, '\0');
        payload += name;
    }
    return payload;
}

// The name ends at the first NUL, so it must not contain one; the packed bytes follow without a
// length and run to the end.
std::string build_event(std::string_view name, std::string_view packed)
{
    std::string payload(name);
    put_u8(payload, 0);
    payload.append(packed);
    return payload;
}

std::string build_script_failure(uint32_t code)
{
    std::string payload;
    put_u32(payload, code);
    return payload;
}

std::string build_delete_ack(uint16_t id)
{
    std::string payload;
    put_u16(payload, id);
    return payload;
}

// The payload is the same bare u16 as a delete ack; the message type the caller picks tells them
// apart.
std::string build_seat_ack(uint16_t id)
{
    return build_delete_ack(id);
}

std::string build_seat_request(uint16_t ped)
{
    return build_delete_ack(ped);
}

std::string build_seat_request(uint16_t ped, uint16_t vehicle, int8_t seat)
{
    std::string payload;
    put_u16(payload, ped);
    put_u16(payload, vehicle);
    // A negative seat travels as two's complement, -1 as FF.
    put_u8(payload, static_cast<uint8_t>(seat));
    return payload;
}

std::string build_sync_record(const ClientSyncRecord& record)
{
    // The fields are gathered apart because the mask goes in front of them and is complete only
    // after the last one.
    std::string fields;
    uint8_t mask = 0;
    // Adds a u32 size and the bytes. A string that is present but empty still sets its bit and
    // writes a size of 0.
    auto counted = [&](const std::optional<std::string>& packed, uint8_t bit) {
        if (!packed) return;
        mask |= bit;
        put_u32(fields, static_cast<uint32_t>(packed->size()));
        fields += *packed;
    };
    // The order of these blocks is the order on the wire, and it doesn't follow the bit values:
    // the four acks come before model, area, position and data.
    if (record.ack_model) { mask |= 0x10; put_u32(fields, *record.ack_model); }
    if (record.ack_area) { mask |= 0x20; put_u32(fields, *record.ack_area); }
    if (record.ack_position) { mask |= 0x40; put_u32(fields, *record.ack_position); }
    counted(record.ack_keys, 0x80);
    if (record.model) { mask |= 0x01; put_u16(fields, *record.model); }
    if (record.area) { mask |= 0x02; put_u8(fields, *record.area); }
    if (record.position) {
        mask |= 0x04;
        for (float value : *record.position) put_f32(fields, value);
    }
    counted(record.data, 0x08);

    // A record with id 5 and only area 3 comes out as 05 00 02 03.
    std::string out;
    put_u16(out, record.id);
    put_u8(out, mask);
    return out + fields;
}

namespace {

// Reads a NUL-terminated text at offset; none when no NUL follows.
std::optional<std::string> take_text(std::string_view bytes, size_t& offset)
{
    size_t end = bytes.find('\0', offset);
    if (end == std::string_view::npos) return std::nullopt;
    std::string text(bytes.substr(offset, end - offset));
    // Steps over the NUL, so the next call starts at the following field. On failure the offset is
    // left alone.
    offset = end + 1;
    return text;
}

}  // namespace

std::optional<GreetingInfo> parse_greeting(const Message& message)
{
    const std::string& p = message.payload;
    // The 13 bytes are one byte, a u32 and 8 bytes of text, which the substr below takes from
    // offset 5.
    if (message.type != Greeting || p.size() != 13) return std::nullopt;
    return GreetingInfo{static_cast<uint8_t>(p[0]), get_u32(p, 1), p.substr(5)};
}

std::optional<ListingInfo> parse_listing(const Message& message)
{
    if (message.type != ListingReply) return std::nullopt;
    std::string_view p = message.payload;
    size_t offset = 0;
    auto name = take_text(p, offset);
    // Each text is read only if the one before it was found, so testing news alone covers all
    // three.
    auto info = name ? take_text(p, offset) : std::nullopt;
    auto news = info ? take_text(p, offset) : std::nullopt;
    if (!news || p.size() - offset < 4) return std::nullopt;
    uint32_t icon_size = get_u32(p, offset);
    offset += 4;
    // Exactly the icon and two u16 counts must remain, 14 bytes for an icon of 10. This also
    // bounds the substr and the two reads below.
    if (p.size() - offset != static_cast<size_t>(icon_size) + 4) return std::nullopt;
    ListingInfo listing{*name, *info, *news, std::string(p.substr(offset, icon_size)), 0, 0};
    offset += icon_size;
    listing.players = get_u16(p, offset);
    listing.max_players = get_u16(p, offset + 2);
    return listing;
}

// Both event types share this layout. The packed part is returned undecoded, so corrupt data in it
// doesn't make this fail.
std::optional<EventInfo> parse_event(const Message& message)
{
    if (message.type != NetworkEvent && message.type != NetworkEventTable) return std::nullopt;
    size_t offset = 0;
    auto name = take_text(message.payload, offset);
    if (!name) return std::nullopt;
    return EventInfo{*name, message.payload.substr(offset)};
}

std::optional<StartInfoList> parse_start_info(const Message& message)
{
    if (message.type != StartInfo || message.payload.empty()) return std::nullopt;
    StartInfoList list{static_cast<uint8_t>(message.payload[0]), {}};
    size_t offset = 1;
    // Names run to the end of the payload. None at all gives an empty list, while a last name
    // without its NUL rejects the whole message.
    while (offset < message.payload.size()) {
        auto mod = take_text(message.payload, offset);
        if (!mod) return std::nullopt;
        list.mods.push_back(*mod);
    }
    return list;
}

}  // namespace wire
