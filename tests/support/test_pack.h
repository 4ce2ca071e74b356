// The game client's own writer and reader of the pack format (the binary form
// of script tables in network events and sync data), written from the format's
// description and not from the server's code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pack {

struct Table;

// One script value as the format carries it.
struct Value {
    enum class Kind : uint8_t {
        Nil,       // never written: leaves a hole (see Table)
        Boolean,   // tag 1
        Pointer,   // tag 2, light userdata: 4 bytes
        Number,    // tag 3, a single-precision float
        String,    // tag 4
        Table,     // tag 5
        Bitfield,  // tag 9, u32
        Entity,    // tag 10, u16 id
        Timer,     // tag 11, u32 milliseconds
        Raw,       // bytes written as they stand, tag included (for broken data)
    };

    Kind kind = Kind::Nil;
    bool boolean = false;
    float number = 0;
    uint32_t integer = 0;               // Pointer, Bitfield, Entity, Timer
    std::string bytes;                  // String, Raw
    std::shared_ptr<pack::Table> table; // Table

    Value() = default;
    Value(bool b) : kind(Kind::Boolean), boolean(b) {}
    Value(float n) : kind(Kind::Number), number(n) {}
    Value(double n) : kind(Kind::Number), number(static_cast<float>(n)) {}
    Value(int n) : kind(Kind::Number), number(static_cast<float>(n)) {}
    Value(const char* s) : kind(Kind::String), bytes(s) {}
    Value(std::string s) : kind(Kind::String), bytes(std::move(s)) {}
    Value(pack::Table t);

    static Value pointer(uint32_t address);
    static Value bitfield(uint32_t bits);
    static Value entity(uint16_t id);
    static Value timer(uint32_t ms);
    static Value raw(std::string tag_and_payload);

    bool is_nil() const { return kind == Kind::Nil; }
    bool operator==(const Value& other) const;
};

// A table body: the array part (keys 1..N) and the other pairs, in the order
// they are written or were read.
struct Table {
    std::vector<Value> array;
    std::vector<std::pair<Value, Value>> pairs;

    Table() = default;
    // Array values; a nil ends the array part, so later values go into the
    // pairs under their index, and nils are left out (as a script table
    // would hold them).
    Table(std::initializer_list<Value> values);
    // Adds a pair; a nil value adds nothing.
    Table& set(Value key, Value value);

    // The value under a key, searching the array and the pairs: nil when absent.
    Value get(const Value& key) const;
    Value operator[](const char* key) const { return get(Value(key)); }
    Value operator[](int index) const { return get(Value(index)); }

    bool operator==(const Table& other) const;
};

// The packed bytes of one table body.
std::string write(const Table& table);
// The table of arguments as a client sends them with a network event: the
// values at 1..count (holes for nils) and "n" = count.
Table arguments(const std::vector<Value>& values);

// Reads exactly one table body; none when the bytes are corrupt, cut short,
// nested deeper than 99 tables below the outermost, or followed by more bytes.
std::optional<Table> read(const std::string& bytes);

}  // namespace pack
