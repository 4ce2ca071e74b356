/*
 * Turns pack tables into bytes and back, and supplies the comparing, lookup and building that
 * tests need around that. Writing recurses between write_value and write_body, appending to one
 * output string. Reading runs a Reader over the input: body and value call each other, share one
 * offset and give up at the first byte that doesn't fit. A table body is two counts, then the
 * array values, then keys and values in turn, and pairs keep their order in both directions.
 */
#include "tests/support/test_pack.h"

#include <cmath>
#include <string_view>

#include "tests/support/test_wire.h"

namespace pack {

namespace {

enum Tag : uint8_t {
    TagBoolean = 1, TagPointer = 2, TagNumber = 3, TagString = 4, TagTable = 5,
    TagBitfield = 9, TagEntity = 10, TagTimer = 11,
};

// The outermost body starts with this budget and a nested table hands on one less. The 99th level
// below the outermost is entered with 1 left and passes on 0; a table inside that one is refused.
constexpr int kDepthBudget = 99;

// Declared early because the two writers call each other: a table value holds a body, and a body
// holds values.
void write_body(std::string& out, const Table& table);

// Appends the tag byte and then the payload. Array values go out without their index, since their
// position stands for it.
void write_value(std::string& out, const Value& value)
{
    using K = Value::Kind;
    switch (value.kind) {
    case K::Nil: break;  // Table keeps nils out; nothing to write
    case K::Boolean: wire::put_u8(out, TagBoolean); wire::put_u8(out, value.boolean); break;
    case K::Pointer: wire::put_u8(out, TagPointer); wire::put_u32(out, value.integer); break;
    case K::Number: wire::put_u8(out, TagNumber); wire::put_f32(out, value.number); break;
    case K::String:
        wire::put_u8(out, TagString);
        wire::put_u32(out, static_cast<uint32_t>(value.bytes.size()));
        out += value.bytes;
        break;
    case K::Table: wire::put_u8(out, TagTable); write_body(out, *value.table); break;
    case K::Bitfield: wire::put_u8(out, TagBitfield); wire::put_u32(out, value.integer); break;
    case K::Entity:
        wire::put_u8(out, TagEntity);
        wire::put_u16(out, static_cast<uint16_t>(value.integer));
        break;
    case K::Timer: wire::put_u8(out, TagTimer); wire::put_u32(out, value.integer); break;
    case K::Raw: out += value.bytes; break;
    }
}

void write_body(std::string& out, const Table& table)
{
    wire::put_u32(out, static_cast<uint32_t>(table.array.size()));
    wire::put_u32(out, static_cast<uint32_t>(table.pairs.size()));
    for (const Value& value : table.array) write_value(out, value);
    for (const auto& [key, value] : table.pairs) {
        write_value(out, key);
        write_value(out, value);
    }
}

// A bounded reader: every count is checked against the bytes left.
class Reader {
public:
    // Holds a view and no copy, so the bytes must outlive the reader.
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    bool at_end() const { return offset_ == bytes_.size(); }

    // Reads the two counts, then the values they announce, appending to table. A false return can
    // leave table partly filled, so callers drop it in that case.
    bool body(Table& table, int budget)
    {
        if (left() < 8) return false;
        // The counts are kept in 64 bits so that the size check below can't wrap: 0x80000000 pairs
        // doubled would be 0 in 32 bits. With n = 1 and m = 2, at least 5 more bytes must follow.
        uint64_t n = wire::get_u32(bytes_, offset_);
        uint64_t m = wire::get_u32(bytes_, offset_ + 4);
        offset_ += 8;
        // Every value and key needs at least its tag byte.
        if (n + 2 * m > left()) return false;
        for (uint64_t i = 0; i < n; ++i) {
            Value value;
            // The local variable hides the method of the same name, hence this->.
            if (!this->value(value, budget, false)) return false;
            table.array.push_back(std::move(value));
        }
        for (uint64_t i = 0; i < m; ++i) {
            Value key, value;
            if (!this->value(key, budget, true) || !this->value(value, budget, false)) return false;
            table.pairs.emplace_back(std::move(key), std::move(value));
        }
        return true;
    }

private:
    size_t left() const { return bytes_.size() - offset_; }

    // Hands out a view of the next count bytes and moves past them. When too few are left, the
    // offset stays where it was.
    bool take(size_t count, std::string_view& field)
    {
        if (left() < count) return false;
        field = bytes_.substr(offset_, count);
        offset_ += count;
        return true;
    }

    // Reads one tagged value, at any depth. as_key matters for numbers alone: NaN is refused as a
    // key because it equals nothing, itself included, while as a plain value it is accepted.
    bool value(Value& out, int budget, bool as_key)
    {
        std::string_view tag, field;
        if (!take(1, tag)) return false;
        switch (static_cast<uint8_t>(tag[0])) {
        case TagBoolean:
            if (!take(1, field)) return false;
            out = Value(field[0] != 0);
            return true;
        case TagPointer: return fixed(field, Value::pointer, out);
        case TagBitfield: return fixed(field, Value::bitfield, out);
        case TagTimer: return fixed(field, Value::timer, out);
        case TagNumber:
            if (!take(4, field)) return false;
            out = Value(wire::get_f32(field, 0));
            return !(as_key && std::isnan(out.number));
        case TagString: {
            if (!take(4, field)) return false;
            // The length comes from the input, but take compares it with the bytes left before a
            // string is made from it.
            uint32_t length = wire::get_u32(field, 0);
            if (!take(length, field)) return false;
            out = Value(std::string(field));
            return true;
        }
        case TagTable: {
            // The budget limits the recursion, so deeply nested input ends in a refusal and not in
            // an exhausted stack.
            if (budget == 0) return false;
            Table table;
            if (!body(table, budget - 1)) return false;
            out = Value(std::move(table));
            return true;
        }
        case TagEntity:
            if (!take(2, field)) return false;
            out = Value::entity(wire::get_u16(field, 0));
            return true;
        default: return false;
        }
    }

    // Shared by the tags whose payload is a plain u32; make is the Value factory that sets the
    // matching kind.
    bool fixed(std::string_view& field, Value (*make)(uint32_t), Value& out)
    {
        if (!take(4, field)) return false;
        out = make(wire::get_u32(field, 0));
        return true;
    }

    std::string_view bytes_;
    size_t offset_ = 0;
};

Value tagged(Value::Kind kind, uint32_t integer)
{
    Value value;
    value.kind = kind;
    value.integer = integer;
    return value;
}

}  // namespace

// The table sits behind a shared_ptr, so copies of this Value share one table, and a change made
// through one copy shows in the others.
Value::Value(pack::Table t) : kind(Kind::Table), table(std::make_shared<pack::Table>(std::move(t))) {}

Value Value::pointer(uint32_t address) { return tagged(Kind::Pointer, address); }
Value Value::bitfield(uint32_t bits) { return tagged(Kind::Bitfield, bits); }
Value Value::entity(uint16_t id) { return tagged(Kind::Entity, id); }
Value Value::timer(uint32_t ms) { return tagged(Kind::Timer, ms); }

Value Value::raw(std::string tag_and_payload)
{
    Value value;
    value.kind = Kind::Raw;
    value.bytes = std::move(tag_and_payload);
    return value;
}

bool Value::operator==(const Value& other) const
{
    if (kind != other.kind) return false;
    switch (kind) {
    case Kind::Nil: return true;
    case Kind::Boolean: return boolean == other.boolean;
    // A float comparison, so a NaN value makes two otherwise equal tables differ.
    case Kind::Number: return number == other.number;
    case Kind::String: case Kind::Raw: return bytes == other.bytes;
    // Compares the contents and not the pointers, going down through nested tables.
    case Kind::Table: return *table == *other.table;
    default: return integer == other.integer;
    }
}

Table::Table(std::initializer_list<Value> values)
{
    int index = 0;
    bool in_array = true;
    for (const Value& value : values) {
        // Nils are counted too, so later values keep their script index: {7, nil, 9} gives the
        // array {7} and the pair 3 = 9.
        ++index;
        if (value.is_nil()) in_array = false;
        else if (in_array) array.push_back(value);
        else pairs.emplace_back(Value(index), value);
    }
}

// Appends without looking for an equal key. A key set twice is written twice, and get returns the
// first of the two.
Table& Table::set(Value key, Value value)
{
    if (!value.is_nil()) pairs.emplace_back(std::move(key), std::move(value));
    return *this;
}

Value Table::get(const Value& key) const
{
    // Whole numbers from 1 to the array size index the array, shifted by one. Others, such as 0,
    // 2.5 or a number past the end, are looked for among the pairs. The range is checked before
    // the cast to size_t.
    if (key.kind == Value::Kind::Number && key.number >= 1 &&
        key.number <= static_cast<float>(array.size()) && key.number == std::floor(key.number))
        return array[static_cast<size_t>(key.number) - 1];
    for (const auto& [k, v] : pairs)
        if (k == key) return v;
    return {};
}

// Order counts: the same pairs added in another order compare unequal.
bool Table::operator==(const Table& other) const
{
    return array == other.array && pairs == other.pairs;
}

std::string write(const Table& table)
{
    std::string out;
    write_body(out, table);
    return out;
}

Table arguments(const std::vector<Value>& values)
{
    Table table;
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i].is_nil()) continue;
        // The sizes match only while no nil has been skipped. For {a, nil, c} the array is {a}; at
        // i = 2 its size is 1, so c becomes the pair 3 = c.
        if (table.array.size() == i) table.array.push_back(values[i]);
        else table.set(Value(static_cast<int>(i + 1)), values[i]);
    }
    // The count includes nils, so trailing ones, which leave no other trace, can still be told
    // from missing arguments.
    table.set("n", Value(static_cast<int>(values.size())));
    return table;
}

std::optional<Table> read(const std::string& bytes)
{
    Reader reader(bytes);
    Table table;
    if (!reader.body(table, kDepthBudget) || !reader.at_end()) return std::nullopt;
    return table;
}

}  // namespace pack
