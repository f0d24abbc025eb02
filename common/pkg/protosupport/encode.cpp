/*
 * Encodes messages to protobuf wire bytes in two passes: SizeOf computes the exact length, then
 * Writer fills a buffer from its end towards its start. Both walk the same Layout write order and
 * use the same Written test, so a change to one must be matched in the other. The deterministic
 * form also sorts map entries by key and rejects string fields that are not valid UTF-8. Digest
 * hashes that form, so the order in which a map happens to be stored does not alter the result.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format.h>
#include <openssl/sha.h>

#include "base/format.h"
#include "base/panic.h"
#include "common/pkg/protosupport/layout.h"
#include "common/pkg/protosupport/protosupport.h"

namespace norvak::protosupport {

using google::protobuf::FieldDescriptor;
using google::protobuf::Reflection;

namespace {

// Zigzag coding keeps small negative numbers short: 0, -1, 1, -2 become 0, 1, 2, 3. The shift by
// 63 gives all ones for a negative value, which flips the doubled bits: -2 doubled is -4, and
// flipped it is 3.
uint64_t Zig(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }

// The wire bits of one number: signed 32-bit values widened with their sign, floats as their
// bit patterns. index < 0 reads a singular field.
uint64_t NumberBits(const google::protobuf::Message& m, const Reflection& r, const FieldDescriptor& fd, int index) {
  const bool rep = index >= 0;
  switch (fd.type()) {
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SFIXED64:
      return static_cast<uint64_t>(rep ? r.GetRepeatedInt64(m, &fd, index) : r.GetInt64(m, &fd));
    case FieldDescriptor::TYPE_SINT64:
      return Zig(rep ? r.GetRepeatedInt64(m, &fd, index) : r.GetInt64(m, &fd));
    case FieldDescriptor::TYPE_INT32:
      // The sign is widened to 64 bits first, so an int32 of -1 takes ten bytes as a varint.
      return static_cast<uint64_t>(static_cast<int64_t>(rep ? r.GetRepeatedInt32(m, &fd, index) : r.GetInt32(m, &fd)));
    case FieldDescriptor::TYPE_SFIXED32:
      return static_cast<uint32_t>(rep ? r.GetRepeatedInt32(m, &fd, index) : r.GetInt32(m, &fd));
    case FieldDescriptor::TYPE_SINT32:
      return static_cast<uint32_t>(Zig(rep ? r.GetRepeatedInt32(m, &fd, index) : r.GetInt32(m, &fd)));
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
      return rep ? r.GetRepeatedUInt64(m, &fd, index) : r.GetUInt64(m, &fd);
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
      return rep ? r.GetRepeatedUInt32(m, &fd, index) : r.GetUInt32(m, &fd);
    case FieldDescriptor::TYPE_BOOL:
      return (rep ? r.GetRepeatedBool(m, &fd, index) : r.GetBool(m, &fd)) ? 1 : 0;
    case FieldDescriptor::TYPE_ENUM:
      return static_cast<uint64_t>(
          static_cast<int64_t>(rep ? r.GetRepeatedEnumValue(m, &fd, index) : r.GetEnumValue(m, &fd)));
    case FieldDescriptor::TYPE_FLOAT: {
      const float f = rep ? r.GetRepeatedFloat(m, &fd, index) : r.GetFloat(m, &fd);
      uint32_t bits = 0;
      std::memcpy(&bits, &f, sizeof bits);
      return bits;
    }
    case FieldDescriptor::TYPE_DOUBLE: {
      const double d = rep ? r.GetRepeatedDouble(m, &fd, index) : r.GetDouble(m, &fd);
      uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      return bits;
    }
    default:
      return 0;
  }
}

// bits must come from NumberBits for the same fd, since a varint's length depends on the value.
size_t NumberSize(const FieldDescriptor& fd, uint64_t bits) {
  switch (WireTypeOf(fd)) {
    case kFixed64:
      return 8;
    case kFixed32:
      return 4;
    default:
      return SizeVarint(bits);
  }
}

// The wire type is left out because it fills only the low three bits and cannot change the length.
// Field 15 gives 120, which takes one byte, and field 16 gives 128, which takes two.
size_t TagSize(const FieldDescriptor& fd) { return SizeVarint(static_cast<uint64_t>(fd.number()) << 3); }

// Returns a string field without copying where possible. The result may refer to scratch, so
// scratch must outlive its use.
const std::string& Text(const google::protobuf::Message& m, const Reflection& r, const FieldDescriptor& fd, int index,
                        std::string& scratch) {
  return index >= 0 ? r.GetRepeatedStringReference(m, &fd, index, &scratch) : r.GetStringReference(m, &fd, &scratch);
}

size_t SizeOf(const google::protobuf::Message& m);

// The size of one value of fd (without its tag).
size_t ValueSize(const google::protobuf::Message& m, const Reflection& r, const FieldDescriptor& fd, int index) {
  if (fd.type() == FieldDescriptor::TYPE_MESSAGE) {
    const size_t n = SizeOf(index >= 0 ? r.GetRepeatedMessage(m, &fd, index) : r.GetMessage(m, &fd));
    return SizeVarint(n) + n;
  }
  if (fd.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
    std::string scratch;
    const size_t n = Text(m, r, fd, index, scratch).size();
    return SizeVarint(n) + n;
  }
  return NumberSize(fd, NumberBits(m, r, fd, index));
}

// A map entry holds only its key and value, both always written.
size_t EntrySize(const google::protobuf::Message& entry, const FieldDescriptor& fd) {
  const Reflection& er = *entry.GetReflection();
  const FieldDescriptor& k = *fd.message_type()->map_key();
  const FieldDescriptor& v = *fd.message_type()->map_value();
  // Key and value are fields 1 and 2, so each tag takes one byte. A string key "a" with an int32
  // value of 5 gives 1 + 2 + 1 + 1 = 5.
  return 1 + ValueSize(entry, er, k, -1) + 1 + ValueSize(entry, er, v, -1);
}

size_t UnknownSize(const google::protobuf::Message& m, const Reflection& r) {
  const google::protobuf::UnknownFieldSet& u = r.GetUnknownFields(m);
  return u.empty() ? 0 : google::protobuf::internal::WireFormat::ComputeUnknownFieldsSize(u);
}

// Gives the exact encoded length of a record without its own tag or length. Writer does no bounds
// checks and relies on this number, so each branch here mirrors one in Writer::Field.
size_t SizeOf(const google::protobuf::Message& m) {
  const Layout& layout = LayoutOf(m.GetDescriptor());
  const Reflection& r = *m.GetReflection();
  size_t n = UnknownSize(m, r);
  for (const FieldInfo* f : layout.write_order) {
    const FieldDescriptor& fd = *f->fd;
    if (!fd.is_repeated()) {
      if (Written(layout, *f, m, r)) n += TagSize(fd) + ValueSize(m, r, fd, -1);
      continue;
    }
    const int count = r.FieldSize(m, &fd);
    if (count == 0) continue;
    if (f->map) {
      for (int k = 0; k < count; ++k) {
        const size_t e = EntrySize(r.GetRepeatedMessage(m, &fd, k), fd);
        n += TagSize(fd) + SizeVarint(e) + e;
      }
    } else if (f->packed) {
      size_t p = 0;
      // A packed list has one tag and one length for the whole run. The uint32 values 1 and 300
      // need 1 + 2 = 3 bytes, so with a one-byte tag the field takes 1 + 1 + 3 = 5.
      for (int k = 0; k < count; ++k) p += NumberSize(fd, NumberBits(m, r, fd, k));
      n += TagSize(fd) + SizeVarint(p) + p;
    } else {
      for (int k = 0; k < count; ++k) n += TagSize(fd) + ValueSize(m, r, fd, k);
    }
  }
  return n;
}

// Go's utf8.ValidString: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    // lo and hi bound only the first byte after the lead; later ones may be anything from 0x80 to
    // 0xBF. After E0 and F0 a higher lower bound excludes overlong forms, after ED a smaller upper
    // bound excludes surrogates, and after F4 it excludes code points past U+10FFFF.
    uint32_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A character needs n + 1 bytes, so one cut off at the end of the string is invalid. This also
    // keeps s[i + k] in range.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<uint8_t>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

// Fills a buffer from its end towards its start, so that every nested length is known from the
// count its writer returns by the time the length has to be written.
class Writer {
 public:
  Writer(char* base, size_t end, bool deterministic) : base_(base), p_(end), deterministic_(deterministic) {}

  // Offset of the first byte written so far; everything from here to the end of the buffer is
  // finished output.
  size_t pos() const { return p_; }
  const base::Error& error() const { return err_; }

  // Unknown fields are written first and the known ones in reverse order, so read forwards the
  // record has its known fields in write order and the unknown ones after them.
  void Message(const google::protobuf::Message& m) {
    const Layout& layout = LayoutOf(m.GetDescriptor());
    const Reflection& r = *m.GetReflection();
    const google::protobuf::UnknownFieldSet& u = r.GetUnknownFields(m);
    if (!u.empty()) {
      const size_t n = google::protobuf::internal::WireFormat::ComputeUnknownFieldsSize(u);
      p_ -= n;
      google::protobuf::internal::WireFormat::SerializeUnknownFieldsToArray(u, reinterpret_cast<uint8_t*>(base_ + p_));
    }
    for (auto it = layout.write_order.rbegin(); it != layout.write_order.rend(); ++it) Field(layout, m, r, **it);
  }

 private:
  void Varint(uint64_t v) {
    p_ -= SizeVarint(v);
    // Space is reserved backwards, but the bytes inside it run forwards, low seven bits first: 300
    // becomes AC 02.
    size_t j = p_;
    for (; v >= 0x80; v >>= 7) base_[j++] = static_cast<char>((v & 0x7F) | 0x80);
    base_[j] = static_cast<char>(v);
  }
  void Tag(const FieldDescriptor& fd, int wire_type) {
    Varint(static_cast<uint64_t>(fd.number()) << 3 | static_cast<uint64_t>(wire_type));
  }
  void Bytes(std::string_view s) {
    p_ -= s.size();
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(base_ + p_, s.data(), s.size());
    Varint(s.size());
  }
  void Number(const FieldDescriptor& fd, uint64_t bits) {
    const int wt = WireTypeOf(fd);
    if (wt == kVarint) return Varint(bits);
    const size_t n = wt == kFixed64 ? 8 : 4;
    p_ -= n;
    for (size_t k = 0; k < n; ++k) base_[p_ + k] = static_cast<char>(bits >> (8 * k));
  }

  // One value of fd with its tag; index < 0 for a singular field.
  void Value(const google::protobuf::Message& m, const Reflection& r, const FieldDescriptor& fd, int index) {
    if (fd.type() == FieldDescriptor::TYPE_MESSAGE) {
      // Because writing goes backwards, the content comes first, its length next and the tag last.
      // The length is simply how far p_ has moved.
      const size_t end = p_;
      Message(index >= 0 ? r.GetRepeatedMessage(m, &fd, index) : r.GetMessage(m, &fd));
      Varint(end - p_);
    } else if (fd.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      std::string scratch;
      const std::string& s = Text(m, r, fd, index, scratch);
      // Only the first error met is kept, and writing goes on after it, so the caller must check
      // error() before using the bytes. Fields of type bytes are not checked.
      if (deterministic_ && fd.type() == FieldDescriptor::TYPE_STRING && !err_ && !ValidUTF8(s)) {
        err_ = base::Errorf("proto: field %s contains invalid UTF-8", fd.full_name());
      }
      Bytes(s);
    } else {
      Number(fd, NumberBits(m, r, fd, index));
    }
    Tag(fd, WireTypeOf(fd));
  }

  void Entry(const google::protobuf::Message& entry, const FieldDescriptor& fd) {
    const Reflection& er = *entry.GetReflection();
    const size_t end = p_;
    // The value goes in before the key, so the key comes first in the output.
    Value(entry, er, *fd.message_type()->map_value(), -1);
    Value(entry, er, *fd.message_type()->map_key(), -1);
    Varint(end - p_);
    Tag(fd, kBytes);
  }

  // Writes one field with its tags, or nothing when it is an empty list or Written says no. Lists
  // are walked from the last element down so that they read in their original order.
  void Field(const Layout& layout, const google::protobuf::Message& m, const Reflection& r, const FieldInfo& f) {
    const FieldDescriptor& fd = *f.fd;
    if (!fd.is_repeated()) {
      if (Written(layout, f, m, r)) Value(m, r, fd, -1);
      return;
    }
    const int count = r.FieldSize(m, &fd);
    if (count == 0) return;
    if (f.map) {
      if (!deterministic_) {
        for (int k = count; k-- > 0;) Entry(r.GetRepeatedMessage(m, &fd, k), fd);
        return;
      }
      // Sorting pointers leaves the message itself untouched.
      std::vector<const google::protobuf::Message*> entries;
      entries.reserve(static_cast<size_t>(count));
      for (int k = 0; k < count; ++k) entries.push_back(&r.GetRepeatedMessage(m, &fd, k));
      const FieldDescriptor& key = *fd.message_type()->map_key();
      std::sort(entries.begin(), entries.end(), [&](const google::protobuf::Message* a, const google::protobuf::Message* b) {
        const Reflection& er = *a->GetReflection();
        if (key.cpp_type() == FieldDescriptor::CPPTYPE_STRING) return er.GetString(*a, &key) < er.GetString(*b, &key);
        if (key.cpp_type() == FieldDescriptor::CPPTYPE_INT32 || key.cpp_type() == FieldDescriptor::CPPTYPE_INT64) {
          // Comparing as signed puts an int64 key of -1 before 1; as unsigned bits it would come
          // after every positive key.
          return static_cast<int64_t>(NumberBits(*a, er, key, -1)) < static_cast<int64_t>(NumberBits(*b, er, key, -1));
        }
        return NumberBits(*a, er, key, -1) < NumberBits(*b, er, key, -1);
      });
      // Walking the sorted entries backwards makes the keys ascend in the output.
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) Entry(**it, fd);
      return;
    }
    if (f.packed) {
      const size_t end = p_;
      for (int k = count; k-- > 0;) Number(fd, NumberBits(m, r, fd, k));
      Varint(end - p_);
      Tag(fd, kBytes);
      return;
    }
    for (int k = count; k-- > 0;) Value(m, r, fd, k);
  }

  char* base_;
  size_t p_;
  bool deterministic_;
  base::Error err_;
};

}  // namespace

size_t Size(const Message& msg) { return SizeOf(msg); }

// Places the message at the end of buf, not at its start, and returns its length. With a buffer of
// 10 and a message of 4 bytes, they occupy offsets 6 to 9. The buffer must hold at least Size(msg)
// bytes.
size_t MarshalToSizedBuffer(const Message& msg, std::span<char> buf) {
  Writer w(buf.data(), buf.size(), false);
  w.Message(msg);
  return buf.size() - w.pos();
}

size_t MarshalTo(const Message& msg, std::span<char> buf) {
  const size_t n = SizeOf(msg);
  if (buf.size() < n) base::ThrowPanic(base::Errorf("protosupport: buffer of %d bytes for %d", buf.size(), n));
  // Narrowing the buffer to exactly n bytes makes the message start at buf's first byte, although
  // it is written from the end.
  return MarshalToSizedBuffer(msg, buf.first(n));
}

std::string Marshal(const Message& msg) {
  std::string out(SizeOf(msg), '\0');
  MarshalToSizedBuffer(msg, out);
  return out;
}

// Returns an error instead of bytes when a string field, at whatever depth, is not valid UTF-8.
// Marshal has no such check and writes the string as it is.
base::Result<std::string> MarshalDeterministic(const Message& msg) {
  std::string out(SizeOf(msg), '\0');
  Writer w(out.data(), out.size(), true);
  w.Message(msg);
  if (w.error()) return w.error();
  return out;
}

// Returns "sha256:" followed by 64 lowercase hex digits, high half of each byte first, so a byte
// of 0xAB adds "ab".
std::string DigestOf(std::string_view bytes) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned char c : sum) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Unknown fields are part of the hashed bytes, so two messages that differ only in them have
// different encodings to hash.
base::Result<std::string> Digest(const Message& msg) {
  auto bytes = MarshalDeterministic(msg);
  if (!bytes.ok()) return bytes.error();
  return DigestOf(*bytes);
}

}  // namespace norvak::protosupport
