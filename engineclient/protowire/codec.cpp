/*
 * Encodes and decodes plain C++ records in the protobuf wire format, driven by a table. BuildTable
 * matches a message descriptor with the members of a record, and Size, MarshalToSizedBuffer and
 * Unmarshal then walk that table, reaching each member through a void pointer that they cast by
 * its Kind. Marshalling fills a buffer from the end towards the start, so the buffer has to be
 * sized with Size first. Nested messages recurse with the table of their element.
 */
#include "engineclient/protowire/codec.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/format.h"
#include "base/panic.h"
#include "common/pkg/protosupport/layout.h"

namespace norvak::engineclient::protowire {

namespace {

using google::protobuf::FieldDescriptor;

using protosupport::kBytes;
using protosupport::kVarint;

// Later casts from void pointers rely on Kind alone, so each field must pass here first. Strings
// and bytes share a Kind because both are length-delimited on the wire. Numbers, enums and single
// nested messages match no Kind.
bool Matches(Kind kind, const FieldDescriptor& f, const Member& m) {
  const bool repeated = f.is_repeated();
  switch (kind) {
    case Kind::String:
      return !repeated && (f.type() == FieldDescriptor::TYPE_STRING || f.type() == FieldDescriptor::TYPE_BYTES);
    case Kind::Bool:
      return !repeated && f.type() == FieldDescriptor::TYPE_BOOL;
    case Kind::StringList:
      return repeated && (f.type() == FieldDescriptor::TYPE_STRING || f.type() == FieldDescriptor::TYPE_BYTES);
    case Kind::MessageList:
      return repeated && f.type() == FieldDescriptor::TYPE_MESSAGE &&
             f.message_type()->name() == m.elem_table().message_name;
  }
  return false;
}

// The low three bits carry the wire type: field 3 with wire type 2 has the key 3 * 8 + 2 = 26.
uint64_t Key(const Field& f) { return static_cast<uint64_t>(f.number) << 3 | static_cast<uint64_t>(f.wire_type); }

size_t SizeBytes(const Field& f, size_t n) { return SizeVarint(Key(f)) + SizeVarint(n) + n; }

// Writes v so that it ends at buf[end]; returns the new end.
size_t PutVarintBack(std::span<char> buf, size_t end, uint64_t v) {
  // For v = 300 and end = 10 the varint takes two bytes: buf[8] gets 0xAC, buf[9] gets 2, and 8 is
  // returned.
  size_t i = end - SizeVarint(v);
  for (size_t j = i; v >= 0x80; ++j) {
    buf[j] = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  buf[end - 1] = static_cast<char>(v);
  return i;
}

size_t PutBytesBack(std::span<char> buf, size_t end, const Field& f, std::string_view s) {
  end -= s.size();
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!s.empty()) std::memcpy(buf.data() + end, s.data(), s.size());
  end = PutVarintBack(buf, end, s.size());
  return PutVarintBack(buf, end, Key(f));
}

}  // namespace

Table BuildTable(const google::protobuf::Descriptor* descriptor, std::vector<Member> members) {
  Table table;
  table.message_name = descriptor->name();
  for (int k = 0; k < descriptor->field_count(); ++k) {
    const FieldDescriptor& f = *descriptor->field(k);
    const std::string name = protosupport::GoName(f.name());
    auto m = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.name == name; });
    // A field without a fitting member panics, while a member without a field is simply left out
    // of the table.
    if (m == members.end() || !Matches(m->kind, f, *m)) {
      base::ThrowPanic(base::Errorf("protowire: %s.%s has no member of a matching type", descriptor->name(), name));
    }
    table.fields.push_back(Field{*m, f.number(), m->kind == Kind::Bool ? kVarint : kBytes});
  }
  // The descriptor lists fields as declared; sorting makes the encoding come out in ascending
  // field numbers.
  std::sort(table.fields.begin(), table.fields.end(),
            [](const Field& a, const Field& b) { return a.number < b.number; });
  return table;
}

size_t Size(const Table& table, const void* record) {
  void* r = const_cast<void*>(record);  // the accessors are shared with decoding; nothing is written
  size_t n = 0;
  for (const Field& f : table.fields) {
    void* p = f.member.ptr(r);
    switch (f.member.kind) {
      case Kind::String: {
        const auto& s = *static_cast<const std::string*>(p);
        // Empty strings and false bools are left out, and MarshalToSizedBuffer must skip exactly
        // the same ones or the size would not fit.
        if (!s.empty()) n += SizeBytes(f, s.size());
        break;
      }
      case Kind::Bool:
        if (*static_cast<const bool*>(p)) n += SizeVarint(Key(f)) + 1;
        break;
      case Kind::StringList:
        // Empty elements still take a key and a zero length, otherwise the decoded list would be
        // shorter.
        for (const std::string& s : *static_cast<const std::vector<std::string>*>(p)) n += SizeBytes(f, s.size());
        break;
      case Kind::MessageList:
        for (size_t j = 0; j < f.member.count(p); ++j) {
          n += SizeBytes(f, Size(f.member.elem_table(), f.member.at(p, j)));
        }
        break;
    }
  }
  return n;
}

// buf needs at least Size(table, record) bytes. The encoding occupies the last bytes of buf, and
// the returned count tells how many.
size_t MarshalToSizedBuffer(const Table& table, const void* record, std::span<char> buf) {
  void* r = const_cast<void*>(record);
  size_t i = buf.size();
  for (auto f = table.fields.rbegin(); f != table.fields.rend(); ++f) {
    void* p = f->member.ptr(r);
    switch (f->member.kind) {
      case Kind::String: {
        const auto& s = *static_cast<const std::string*>(p);
        if (!s.empty()) i = PutBytesBack(buf, i, *f, s);
        break;
      }
      case Kind::Bool:
        if (*static_cast<const bool*>(p)) {
          buf[--i] = 1;
          i = PutVarintBack(buf, i, Key(*f));
        }
        break;
      case Kind::StringList: {
        const auto& list = *static_cast<const std::vector<std::string>*>(p);
        for (auto s = list.rbegin(); s != list.rend(); ++s) i = PutBytesBack(buf, i, *f, *s);
        break;
      }
      case Kind::MessageList:
        for (size_t j = f->member.count(p); j-- > 0;) {
          // The nested message is written first, and its length goes in front once known: with i =
          // 20 and n = 5 it fills 15 to 19 and the length ends at 14.
          const size_t n = MarshalToSizedBuffer(f->member.elem_table(), f->member.at(p, j), buf.first(i));
          i = PutVarintBack(buf, i - n, n);
          i = PutVarintBack(buf, i, Key(*f));
        }
        break;
    }
  }
  return buf.size() - i;
}

// Decodes on top of what record already holds: a repeated string or bool replaces the earlier
// value, list elements are appended, and absent fields stay as they are. After an error the fields
// decoded so far remain set.
base::Error Unmarshal(const Table& table, void* record, std::string_view data) {
  size_t i = 0;
  while (i < data.size()) {
    // Skip is given the whole field including its key, so the start of the key is kept.
    const size_t pre = i;
    uint64_t wire = 0;
    if (base::Error err = ReadVarint(data, i, wire)) return err;
    // Narrowing to 32 bits can turn a huge key negative, which the test for number <= 0 then
    // rejects along with zero.
    const auto number = static_cast<int32_t>(wire >> 3);
    const int wire_type = static_cast<int>(wire & 0x7);
    if (wire_type == 4) return base::Errorf("proto: %s: wiretype end group for non-group", table.message_name);
    if (number <= 0) {
      return base::Errorf("proto: %s: illegal tag %d (wire type %d)", table.message_name, number, wire);
    }
    auto f = std::find_if(table.fields.begin(), table.fields.end(), [&](const Field& f) { return f.number == number; });
    if (f == table.fields.end()) {
      size_t skipped = 0;
      if (base::Error err = Skip(data.substr(pre), skipped)) return err;
      if (skipped > data.size() - pre) return base::ErrUnexpectedEOF;
      i = pre + skipped;
      continue;
    }
    if (wire_type != f->wire_type) {
      return base::Errorf("proto: wrong wireType = %d for field %s", wire_type, f->member.name);
    }
    void* p = f->member.ptr(record);
    // A bool is a bare varint with no length in front, so it is read before ReadLength; any
    // nonzero value counts as true.
    if (f->member.kind == Kind::Bool) {
      uint64_t v = 0;
      if (base::Error err = ReadVarint(data, i, v)) return err;
      *static_cast<bool*>(p) = v != 0;
      continue;
    }
    size_t end = 0;
    if (base::Error err = ReadLength(data, i, end)) return err;
    const std::string_view value = data.substr(i, end - i);
    switch (f->member.kind) {
      case Kind::String:
        *static_cast<std::string*>(p) = std::string(value);
        break;
      case Kind::StringList:
        static_cast<std::vector<std::string>*>(p)->emplace_back(value);
        break;
      case Kind::MessageList:
        // The nested call sees only value, so it cannot read beyond the length given for this
        // element.
        if (base::Error err = Unmarshal(f->member.elem_table(), f->member.append(p), value)) return err;
        break;
      case Kind::Bool:
        break;
    }
    i = end;
  }
  return {};
}

std::string ShortText(const google::protobuf::Descriptor* descriptor, std::string_view encoded) {
  // The descriptor must belong to a message type compiled into the program. The factory keeps the
  // prototype; only the object made by New is owned here.
  const google::protobuf::Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
  std::unique_ptr<google::protobuf::Message> msg(prototype->New());
  msg->ParseFromArray(encoded.data(), static_cast<int>(encoded.size()));
  return msg->ShortDebugString();
}

}  // namespace norvak::engineclient::protowire
