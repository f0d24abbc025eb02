/*
 * Decodes protobuf wire bytes into a message through reflection, with its own checks and error
 * texts. Unmarshal starts a Decoder at depth 0; Run picks a path from the type's Layout, and
 * RunFields reads one tag after another, passing known fields to Field and keeping the others
 * through Unknown. Field stores numbers and strings, sends map entries to MapEntry, and decodes
 * sub-records with a fresh Decoder one level deeper. Decoding adds to what the message already
 * holds, except where a layout asks for replacement. The first error ends the work, and fields
 * stored before it may remain.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include "base/format.h"
#include "common/pkg/protosupport/layout.h"
#include "common/pkg/protosupport/protosupport.h"

namespace norvak::protosupport {

using google::protobuf::FieldDescriptor;
using google::protobuf::Reflection;

namespace {

// Builds a number from n bytes, lowest first; n must be at most 8. The cast through uint8_t keeps
// a byte of 0x80 or more from being sign-extended over the higher bits. Bytes 01 02 give 0x01 |
// 0x02 << 8 = 513.
uint64_t LoadLE(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t k = 0; k < n; ++k) v |= static_cast<uint64_t>(static_cast<uint8_t>(p[k])) << (8 * k);
  return v;
}

// Reads one number of fd's type at pos: a varint, or four or eight little-endian bytes.
base::Error ReadNumber(std::string_view data, size_t& pos, const FieldDescriptor& fd, uint64_t& v) {
  const int wt = WireTypeOf(fd);
  if (wt == kVarint) return ReadVarint(data, pos, v);
  const size_t n = wt == kFixed64 ? 8 : 4;
  // pos must not exceed data.size(), or this unsigned subtraction would wrap and the test would
  // pass. On a short read pos stays where it was.
  if (data.size() - pos < n) return base::ErrUnexpectedEOF;
  v = LoadLE(data.data() + pos, n);
  pos += n;
  return {};
}

// Undoes zigzag coding, where the lowest bit carries the sign: 0, 1, 2, 3 stand for 0, -1, 1, -2.
// For 3, v >> 1 is 1 and the mask is -1, and 1 ^ -1 is -2.
int64_t Unzig(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

// Stores a number read off the wire into a singular field (index < 0) or appends it to a list.
void StoreNumber(google::protobuf::Message& m, const Reflection& r, const FieldDescriptor& fd, uint64_t v,
                 bool append) {
  // A negative int32 or enum value arrives as a varint sign-extended to 64 bits; its low 32 bits
  // are the value, so the upper half is dropped.
  const auto i32 = static_cast<int32_t>(static_cast<uint32_t>(v));
  float f = 0;
  double d = 0;
  switch (fd.type()) {
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SFIXED64:
      append ? r.AddInt64(&m, &fd, static_cast<int64_t>(v)) : r.SetInt64(&m, &fd, static_cast<int64_t>(v));
      break;
    case FieldDescriptor::TYPE_SINT64:
      append ? r.AddInt64(&m, &fd, Unzig(v)) : r.SetInt64(&m, &fd, Unzig(v));
      break;
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SFIXED32:
      append ? r.AddInt32(&m, &fd, i32) : r.SetInt32(&m, &fd, i32);
      break;
    case FieldDescriptor::TYPE_SINT32: {
      // The cut to 32 bits comes before the unzigzag, so that the result fits an int32: 0xFFFFFFFF
      // gives 0x7FFFFFFF ^ -1, the smallest int32.
      const auto z = static_cast<int32_t>(Unzig(static_cast<uint32_t>(v)));
      append ? r.AddInt32(&m, &fd, z) : r.SetInt32(&m, &fd, z);
      break;
    }
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
      append ? r.AddUInt64(&m, &fd, v) : r.SetUInt64(&m, &fd, v);
      break;
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
      append ? r.AddUInt32(&m, &fd, static_cast<uint32_t>(v)) : r.SetUInt32(&m, &fd, static_cast<uint32_t>(v));
      break;
    case FieldDescriptor::TYPE_BOOL:
      append ? r.AddBool(&m, &fd, v != 0) : r.SetBool(&m, &fd, v != 0);
      break;
    case FieldDescriptor::TYPE_ENUM:
      append ? r.AddEnumValue(&m, &fd, i32) : r.SetEnumValue(&m, &fd, i32);
      break;
    case FieldDescriptor::TYPE_FLOAT: {
      const auto bits = static_cast<uint32_t>(v);
      std::memcpy(&f, &bits, sizeof f);
      append ? r.AddFloat(&m, &fd, f) : r.SetFloat(&m, &fd, f);
      break;
    }
    case FieldDescriptor::TYPE_DOUBLE:
      std::memcpy(&d, &v, sizeof d);
      append ? r.AddDouble(&m, &fd, d) : r.SetDouble(&m, &fd, d);
      break;
    default:
      break;
  }
}

// Decodes one record. map_index_ is found by field descriptor alone, so a Decoder must not be
// shared between records: two records of the same type would mix their entry positions. Nested
// therefore makes a new one for each sub-record.
class Decoder {
 public:
  explicit Decoder(int depth) : depth_(depth) {}

  base::Error Run(std::string_view data, google::protobuf::Message& m);
  base::Error RunFields(const Layout& layout, std::string_view data, google::protobuf::Message& m,
                        const Reflection& r);

 private:
  base::Error Field(std::string_view data, size_t& i, google::protobuf::Message& m, const Reflection& r,
                    const FieldInfo& f, int wire_type);
  base::Error MapEntry(std::string_view entry, google::protobuf::Message& m, const Reflection& r, const FieldInfo& f);
  base::Error Nested(std::string_view data, google::protobuf::Message& m) const {
    // The outermost record has depth 0, so kMaxDepth levels below it are accepted and the next one
    // fails. This bounds the recursion of Run, RunFields, Field and Nested.
    if (depth_ + 1 > kMaxDepth) return ErrMaxDepth;
    return Decoder(depth_ + 1).Run(data, m);
  }
  base::Error Unknown(std::string_view field, google::protobuf::Message& m, const Reflection& r) const;

  // Nesting level of the record being decoded, fixed for the life of the Decoder.
  int depth_;
  // The entries of each map field already in the record, by key, so that a later entry with the
  // same key replaces the earlier one; made on the first entry of each field.
  std::vector<std::pair<const FieldDescriptor*, std::unordered_map<std::string, int>>> map_index_;
};

// The key of a map entry as bytes that compare equal exactly when the keys are equal.
std::string KeyBytes(const google::protobuf::Message& entry, const FieldDescriptor& key) {
  const Reflection& r = *entry.GetReflection();
  if (key.cpp_type() == FieldDescriptor::CPPTYPE_STRING) return r.GetString(entry, &key);
  // Number keys are widened to 64 bits and their memory is taken as it lies. The byte order is the
  // machine's own, which is fine because these strings serve only as lookup keys while decoding.
  uint64_t v = 0;
  switch (key.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      v = static_cast<uint64_t>(r.GetInt32(entry, &key));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      v = static_cast<uint64_t>(r.GetInt64(entry, &key));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      v = r.GetUInt32(entry, &key);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      v = r.GetUInt64(entry, &key);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      v = r.GetBool(entry, &key);
      break;
    default:
      break;
  }
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// Chooses how a record is decoded. The layout flags are tested in order, and the first one set
// decides: the library's parser, a time, a record without unknown fields, or the plain path.
base::Error Decoder::Run(std::string_view data, google::protobuf::Message& m) {
  const Layout& layout = LayoutOf(m.GetDescriptor());
  const Reflection& r = *m.GetReflection();
  if (layout.library_decoded) {
    // ParseFromArray clears the message before parsing, so on this path earlier contents are
    // replaced, not merged.
    if (!m.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
      return base::Errorf("proto: %s: cannot parse invalid wire-format data", layout.descriptor->full_name());
    }
    return {};
  }
  if (layout.kube_time) {
    // A time is replaced whole, to the second: an empty form is the unset time.
    std::unique_ptr<google::protobuf::Message> scratch(m.New());
    // Decoding into scratch means that an error leaves m as it was. Only the first layout field,
    // which must be an int64, is carried over; whatever else the bytes held is dropped.
    if (base::Error err = RunFields(layout, data, *scratch, r)) return err;
    m.Clear();
    const FieldDescriptor* seconds = layout.fields[0].fd;
    // Empty input leaves m cleared, while non-empty input that lacks the seconds still stores 0
    // explicitly.
    if (!data.empty()) r.SetInt64(&m, seconds, r.GetInt64(*scratch, seconds));
    return {};
  }
  if (layout.drop_unknown) {
    base::Error err = RunFields(layout, data, m, r);
    // The clearing runs on failure too, and also removes unknown fields that m held before this
    // call.
    r.MutableUnknownFields(&m)->Clear();
    return err;
  }
  return RunFields(layout, data, m, r);
}

// Reads tag and value pairs until data is used up. Each step moves i past a whole field, so the
// loop ends exactly at data.size() or returns an error.
base::Error Decoder::RunFields(const Layout& layout, std::string_view data, google::protobuf::Message& m,
                               const Reflection& r) {
  size_t i = 0;
  while (i < data.size()) {
    const size_t start = i;
    uint64_t key = 0;
    if (base::Error err = ReadVarint(data, i, key)) return err;
    // The low three bits of a tag are the wire type and the rest is the field number: a tag of 18
    // gives 18 & 7 = 2 and 18 >> 3 = 2.
    const int wire_type = static_cast<int>(key & 7);
    // A group in an unknown field is skipped whole together with its end, so an end tag met here
    // closes nothing.
    if (wire_type == kEndGroup) {
      return base::Errorf("proto: %s: wiretype end group for non-group", layout.descriptor->name());
    }
    // The number is cut to 32 signed bits, so an oversized tag can turn negative; the test below
    // rejects that along with zero.
    const auto number = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    if (number <= 0) {
      if (layout.illegal_tag_gives_whole_tag) {
        return base::Errorf("proto: %s: illegal tag %d (wire type %d)", layout.descriptor->name(), number, key);
      }
      return base::Errorf("proto: %s: illegal tag %d (wire type %d)", layout.descriptor->name(), number, wire_type);
    }
    const FieldInfo* f = layout.Find(number);
    if (f == nullptr) {
      size_t length = 0;
      // Skipping starts again at the tag, not after it, because Unknown needs the tag in order to
      // keep the field. The length is checked before substr, which would shorten an overlong range
      // without complaint.
      if (base::Error err = Skip(data.substr(start), length)) return err;
      if (length > data.size() - start) return base::ErrUnexpectedEOF;
      if (base::Error err = Unknown(data.substr(start, length), m, r)) return err;
      i = start + length;
      continue;
    }
    // A repeated number field accepts both forms: one value per tag, or a length followed by a run
    // of values.
    const bool packed_run = f->fd->is_repeated() && !f->map && f->wire_type != kBytes && wire_type == kBytes;
    if (wire_type != f->wire_type && !packed_run) {
      return base::Errorf("proto: wrong wireType = %d for field %s", wire_type, f->record_name);
    }
    if (base::Error err = Field(data, i, m, r, *f, wire_type)) return err;
  }
  return {};
}

// Decodes one field whose tag has been read, with i just after that tag. RunFields has already
// matched the wire type, so anything but kBytes here is a single number.
base::Error Decoder::Field(std::string_view data, size_t& i, google::protobuf::Message& m, const Reflection& r,
                           const FieldInfo& f, int wire_type) {
  const FieldDescriptor& fd = *f.fd;
  if (wire_type != kBytes) {
    uint64_t v = 0;
    if (base::Error err = ReadNumber(data, i, fd, v)) return err;
    StoreNumber(m, r, fd, v, fd.is_repeated());
    return {};
  }
  size_t end = 0;
  if (base::Error err = ReadLength(data, i, end)) return err;
  const std::string_view content = data.substr(i, end - i);
  // i moves past the field before its content is decoded; the code below works only on content and
  // cannot read into the next field.
  i = end;
  if (f.map) return MapEntry(content, m, r, f);
  switch (fd.type()) {
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
      if (fd.is_repeated()) {
        r.AddString(&m, &fd, std::string(content));
      } else {
        r.SetString(&m, &fd, std::string(content));
      }
      return {};
    case FieldDescriptor::TYPE_MESSAGE: {
      // The new element is added before it is decoded, so after an error the list may end with a
      // partly filled one.
      if (fd.is_repeated()) return Nested(content, *r.AddMessage(&m, &fd));
      const google::protobuf::OneofDescriptor* oneof = fd.real_containing_oneof();
      if (oneof == nullptr || r.GetOneofFieldDescriptor(m, oneof) == &fd) {
        // A singular sub-record that occurs twice is merged, since MutableMessage returns the one
        // already there.
        return Nested(content, *r.MutableMessage(&m, &fd));
      }
      // Another member stays in place unless this one decodes whole.
      std::unique_ptr<google::protobuf::Message> member(r.GetMessage(m, &fd).New());
      if (base::Error err = Nested(content, *member)) return err;
      // SetAllocatedMessage takes ownership and clears the oneof's former member, which is why it
      // waits until the decoding has succeeded.
      r.SetAllocatedMessage(&m, member.release(), &fd);
      return {};
    }
    default: {
      // A packed run of numbers.
      size_t p = 0;
      // An empty run adds nothing. If a value is cut short, the ones before it stay in the list.
      while (p < content.size()) {
        uint64_t v = 0;
        if (base::Error err = ReadNumber(content, p, fd, v)) return err;
        StoreNumber(m, r, fd, v, true);
      }
      return {};
    }
  }
}

// Decodes one map entry into a scratch record, then adds it to the field or replaces the entry
// with the same key. m's map is not changed until the entry has decoded whole. A missing key or
// value keeps its default, and other fields in the entry are skipped and not kept.
base::Error Decoder::MapEntry(std::string_view entry, google::protobuf::Message& m, const Reflection& r,
                              const FieldInfo& f) {
  const FieldDescriptor& fd = *f.fd;
  const FieldDescriptor& key_fd = *fd.message_type()->map_key();
  const FieldDescriptor& value_fd = *fd.message_type()->map_value();
  std::unique_ptr<google::protobuf::Message> scratch(r.GetMessageFactory()->GetPrototype(fd.message_type())->New());
  const Reflection& er = *scratch->GetReflection();
  std::unique_ptr<google::protobuf::Message> value_record;
  size_t i = 0;
  while (i < entry.size()) {
    const size_t start = i;
    uint64_t key = 0;
    if (base::Error err = ReadVarint(entry, i, key)) return err;
    const auto number = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    // Wire types inside an entry are not checked: each side is read as its own type says.
    if (number == 1 || number == 2) {
      const FieldDescriptor& side = number == 1 ? key_fd : value_fd;
      if (WireTypeOf(side) != kBytes) {
        uint64_t v = 0;
        if (base::Error err = ReadNumber(entry, i, side, v)) return err;
        StoreNumber(*scratch, er, side, v, false);
        continue;
      }
      size_t end = 0;
      if (base::Error err = ReadLength(entry, i, end)) return err;
      const std::string_view content = entry.substr(i, end - i);
      i = end;
      if (side.type() == FieldDescriptor::TYPE_MESSAGE) {
        // A second value in the same entry replaces the first instead of merging with it, because
        // each one starts from a new record.
        value_record.reset(er.GetMessage(*scratch, &side).New());
        if (base::Error err = Nested(content, *value_record)) return err;
      } else {
        er.SetString(scratch.get(), &side, std::string(content));
      }
      continue;
    }
    size_t length = 0;
    if (base::Error err = Skip(entry.substr(start), length)) return err;
    if (length > entry.size() - start) return base::ErrUnexpectedEOF;
    i = start + length;
  }
  if (value_record) er.SetAllocatedMessage(scratch.get(), value_record.release(), &value_fd);

  auto slot = std::find_if(map_index_.begin(), map_index_.end(), [&](const auto& e) { return e.first == &fd; });
  if (slot == map_index_.end()) {
    auto& index = map_index_.emplace_back(&fd, std::unordered_map<std::string, int>()).second;
    const int n = r.FieldSize(m, &fd);
    // The message may already hold entries, from before this Unmarshal call for example, so the
    // index starts from what the field contains.
    for (int k = 0; k < n; ++k) index[KeyBytes(r.GetRepeatedMessage(m, &fd, k), key_fd)] = k;
    slot = map_index_.end() - 1;
  }
  // The position given is the current size, which is where an added entry lands: with two entries
  // held, a new key gets 2. If the key is known, try_emplace leaves the stored position alone.
  auto [it, inserted] = slot->second.try_emplace(KeyBytes(*scratch, key_fd), r.FieldSize(m, &fd));
  if (inserted) {
    r.AddAllocatedMessage(&m, &fd, scratch.release());
  } else {
    google::protobuf::Message* held = r.MutableRepeatedMessage(&m, &fd, it->second);
    // Swapping keeps the entry at its old position, so the index stays right; the replaced content
    // is freed with scratch.
    held->GetReflection()->Swap(held, scratch.get());
  }
  return {};
}

// Appends one skipped field, tag included, to the message's unknown fields. They keep their order
// of arrival and are written out again when the message is encoded.
base::Error Decoder::Unknown(std::string_view field, google::protobuf::Message& m, const Reflection& r) const {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(field.data()),
                                            static_cast<int>(field.size()));
  in.SetRecursionLimit(kMaxDepth + 1);
  // Skip has bounded the groups already; what fails here is a group whose end names another field.
  if (!r.MutableUnknownFields(&m)->MergeFromCodedStream(&in)) {
    return base::Errorf("proto: %s: malformed group in an unknown field", m.GetDescriptor()->name());
  }
  return {};
}

}  // namespace

// Adds data to msg without clearing it first. After an error msg may be partly filled.
base::Error Unmarshal(std::string_view data, Message& msg) { return Decoder(0).Run(data, msg); }

}  // namespace norvak::protosupport
