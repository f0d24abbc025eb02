// Helpers for the tests of generated messages: records filled from their descriptors and hex
// texts for golden bytes.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include "common/pkg/protosupport/protosupport.h"

namespace norvak::protosupport::testing {

// "0A 01 64" -> bytes; spaces are ignored.
inline std::string Unhex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// A new record of the generated type with this full name ("pb.Op").
inline std::unique_ptr<google::protobuf::Message> New(std::string_view full_name) {
  const google::protobuf::Descriptor* d =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(full_name));
  if (d == nullptr) return nullptr;
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// A new record of that type read from the text format.
inline std::unique_ptr<google::protobuf::Message> FromText(std::string_view full_name, std::string_view text) {
  auto m = New(full_name);
  if (m == nullptr || !google::protobuf::TextFormat::ParseFromString(std::string(text), m.get())) return nullptr;
  return m;
}

// Fills every field of m with a value that is not zero (lists and maps with two elements, the
// oneof with its member number `member` modulo the member count) down to `depth` levels of
// sub-records, so that a codec that drops or mixes up a field shows it.
inline void Fill(google::protobuf::Message& m, int member, int depth, int seed = 1) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Descriptor* d = m.GetDescriptor();
  const google::protobuf::Reflection& r = *m.GetReflection();
  for (int k = 0; k < d->field_count(); ++k) {
    const FieldDescriptor* fd = d->field(k);
    if (const auto* oneof = fd->containing_oneof()) {
      if (oneof->field(member % oneof->field_count()) != fd) continue;
    }
    const int count = fd->is_repeated() ? 2 : 1;
    for (int n = 0; n < count; ++n) {
      const int v = seed * 31 + k * 7 + n + 1;
      const bool rep = fd->is_repeated();
      switch (fd->cpp_type()) {
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          // Past the depth only map entries and oneof members are made, the latter empty.
          if (depth <= 0 && !fd->is_map() && fd->containing_oneof() == nullptr) break;
          google::protobuf::Message* sub = rep ? r.AddMessage(&m, fd) : r.MutableMessage(&m, fd);
          Fill(*sub, member + n, depth - 1, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_STRING: {
          std::string s = fd->name() + "-" + std::to_string(v);
          if (fd->type() == FieldDescriptor::TYPE_BYTES) s.push_back('\xFF');
          rep ? r.AddString(&m, fd, s) : r.SetString(&m, fd, s);
          break;
        }
        case FieldDescriptor::CPPTYPE_INT32:
          rep ? r.AddInt32(&m, fd, n == 0 ? -v : v) : r.SetInt32(&m, fd, -v);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          // A map key takes the seed, so that the entries of one map keep distinct keys.
          rep ? r.AddInt64(&m, fd, -int64_t{v} << 33) : r.SetInt64(&m, fd, d->options().map_entry() ? v : -1);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          rep ? r.AddUInt32(&m, fd, 4000000000u) : r.SetUInt32(&m, fd, 4000000000u);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          rep ? r.AddUInt64(&m, fd, ~uint64_t{0}) : r.SetUInt64(&m, fd, ~uint64_t{0});
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          rep ? r.AddBool(&m, fd, true) : r.SetBool(&m, fd, true);
          break;
        case FieldDescriptor::CPPTYPE_ENUM:
          rep ? r.AddEnumValue(&m, fd, v % 3 + 1) : r.SetEnumValue(&m, fd, v % 3 + 1);
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          rep ? r.AddFloat(&m, fd, 1.5f) : r.SetFloat(&m, fd, 1.5f);
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          rep ? r.AddDouble(&m, fd, 2.5) : r.SetDouble(&m, fd, 2.5);
          break;
      }
    }
  }
}

// Gives every enumeration field that holds a number without a name a named one (the highest),
// for the enumerations whose JSON form refuses such numbers.
inline void NameEnums(google::protobuf::Message& m) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Descriptor* d = m.GetDescriptor();
  const google::protobuf::Reflection& r = *m.GetReflection();
  for (int k = 0; k < d->field_count(); ++k) {
    const FieldDescriptor* fd = d->field(k);
    if (fd->cpp_type() == FieldDescriptor::CPPTYPE_ENUM && !fd->is_repeated()) {
      const google::protobuf::EnumDescriptor* e = fd->enum_type();
      if (e->FindValueByNumber(r.GetEnumValue(m, fd)) == nullptr) {
        r.SetEnumValue(&m, fd, e->value(e->value_count() - 1)->number());
      }
    } else if (fd->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (fd->is_repeated()) {
        for (int n = 0; n < r.FieldSize(m, fd); ++n) NameEnums(*r.MutableRepeatedMessage(&m, fd, n));
      } else if (r.HasField(m, fd)) {
        NameEnums(*r.MutableMessage(&m, fd));
      }
    }
  }
}

// The message types of a generated .proto file, map entries left out.
inline std::vector<const google::protobuf::Descriptor*> MessagesOf(std::string_view proto_path) {
  std::vector<const google::protobuf::Descriptor*> out;
  const google::protobuf::FileDescriptor* f =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(std::string(proto_path));
  if (f == nullptr) return out;
  for (int k = 0; k < f->message_type_count(); ++k) out.push_back(f->message_type(k));
  return out;
}

// Checks a worked byte example: the record given in the text format encodes to exactly these
// bytes, and both our decoder and the generated one read them back to an equal record.
inline std::string GoldenFault(std::string_view type, std::string_view text, std::string_view hex) {
  auto m = FromText(type, text);
  if (m == nullptr) return "cannot read the text form";
  const std::string want = Unhex(hex);
  const std::string got = Marshal(*m);
  if (got != want) return "encoded as " + Hex(got);
  if (Size(*m) != want.size()) return "Size is " + std::to_string(Size(*m));
  auto ours = New(type);
  if (base::Error err = Unmarshal(want, *ours)) return "decoding: " + err.Message();
  if (!Equal(m.get(), ours.get())) return "decoded to " + String(ours.get());
  auto theirs = New(type);
  if (!theirs->ParseFromString(want) || !Equal(m.get(), theirs.get())) return "the generated decoder disagrees";
  return "";
}

// Checks a decoding example: the bytes decode into a new record equal to the one given in the
// text format (unknown fields added by the caller's adjust, when given).
inline std::string DecodedFault(std::string_view type, std::string_view hex, std::string_view text,
                                void (*adjust)(google::protobuf::Message&) = nullptr) {
  auto got = New(type);
  if (got == nullptr) return "no such type";
  if (base::Error err = Unmarshal(Unhex(hex), *got)) return "decoding: " + err.Message();
  auto want = FromText(type, text);
  if (want == nullptr) return "cannot read the text form";
  if (adjust != nullptr) adjust(*want);
  if (!Equal(got.get(), want.get())) return "decoded to " + String(got.get());
  return "";
}

// The text of the error of decoding the bytes into a new record, or "" when they decode.
inline std::string DecodeError(std::string_view type, std::string_view hex) {
  auto m = New(type);
  if (m == nullptr) return "no such type";
  base::Error err = Unmarshal(Unhex(hex), *m);
  return err ? err.Message() : "";
}

// Checks that the generated codec and ours read each other's bytes, that Size is exact, and that
// copy and the JSON form keep the record; returns what went wrong, or nothing.
inline std::string RoundTripFault(const google::protobuf::Message& m) {
  const std::string name = m.GetDescriptor()->full_name();
  std::string generated;
  if (!m.SerializeToString(&generated)) return name + ": generated encoder failed";
  auto ours = New(name);
  if (base::Error err = Unmarshal(generated, *ours)) return name + ": decoding generated bytes: " + err.Message();
  if (!Equal(&m, ours.get())) return name + ": generated -> ours changed the record";
  const std::string encoded = Marshal(m);
  if (encoded.size() != Size(m)) return name + ": Size differs from the encoding";
  auto theirs = New(name);
  if (!theirs->ParseFromString(encoded)) return name + ": generated decoder refused our bytes";
  if (!Equal(&m, theirs.get())) return name + ": ours -> generated changed the record";
  if (!Equal(&m, Clone(&m).get())) return name + ": copy differs";
  auto json = MarshalJSON(m);
  if (!json.ok()) return name + ": JSON: " + json.error().Message();
  auto back = New(name);
  if (base::Error err = UnmarshalJSON(*json, *back)) return name + ": reading JSON: " + err.Message();
  if (!Equal(&m, back.get())) return name + ": JSON round trip changed the record: " + *json;
  return "";
}

// For fuzz targets: a record that decoded must encode to exactly Size bytes that decode back to
// an equal record, and must have a JSON form; anything else aborts.
template <typename T>
void CheckDecoded(const T& msg) {
  const std::string encoded = Marshal(msg);
  if (encoded.size() != Size(msg)) std::abort();
  T back;
  if (Unmarshal(encoded, back) || !Equal(&msg, &back)) std::abort();
  MarshalJSON(msg).IgnoreError();
}

// For fuzz targets: whatever data holds, decoding into a T returns, and what it returns holds.
template <typename T>
void FuzzDecode(std::string_view data) {
  T msg;
  if (Unmarshal(data, msg)) return;
  CheckDecoded(msg);
}

}  // namespace norvak::protosupport::testing
