/*
 * Compares, copies and prints protobuf messages through reflection, so no generated type is named
 * here. Equal checks pointers and descriptors and then hands over to EqualMessages, which walks
 * the fields listed in the type's Layout and sends maps to EqualMaps and other values to
 * EqualValues. EqualValues calls back into EqualMessages for sub-records, so a comparison recurses
 * as deep as the data nests and stops at the first difference. Unknown fields are compared last.
 * Clone, String and EnumString stand apart from that path, and no state is kept between calls.
 */
#include <unordered_map>

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>

#include "common/pkg/protosupport/layout.h"
#include "common/pkg/protosupport/protosupport.h"

namespace norvak::protosupport {

using google::protobuf::FieldDescriptor;
using google::protobuf::Reflection;

namespace {

// Declared ahead because it and EqualValues call each other: a field's value may itself be a
// record.
bool EqualMessages(const google::protobuf::Message& a, const google::protobuf::Message& b);

// Compares one value of fd in a and b. An index of 0 or more picks a list element, and -1 reads a
// singular field, which yields the field's default when unset. Both messages must have fd's type,
// and the index must be below the size of both lists, since nothing is checked here.
bool EqualValues(const google::protobuf::Message& a, const google::protobuf::Message& b, const FieldDescriptor& fd,
                 int index) {
  const Reflection& ra = *a.GetReflection();
  const Reflection& rb = *b.GetReflection();
  const bool rep = index >= 0;
  switch (fd.cpp_type()) {
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // A list element or map value counts as its message's empty record when absent.
      return EqualMessages(rep ? ra.GetRepeatedMessage(a, &fd, index) : ra.GetMessage(a, &fd),
                           rep ? rb.GetRepeatedMessage(b, &fd, index) : rb.GetMessage(b, &fd));
    case FieldDescriptor::CPPTYPE_STRING: {
      // The getters return a reference either into the message or to the scratch string, so sa and
      // sb must live until the comparison is done.
      std::string sa, sb;
      return (rep ? ra.GetRepeatedStringReference(a, &fd, index, &sa) : ra.GetStringReference(a, &fd, &sa)) ==
             (rep ? rb.GetRepeatedStringReference(b, &fd, index, &sb) : rb.GetStringReference(b, &fd, &sb));
    }
    case FieldDescriptor::CPPTYPE_INT32:
      return (rep ? ra.GetRepeatedInt32(a, &fd, index) : ra.GetInt32(a, &fd)) ==
             (rep ? rb.GetRepeatedInt32(b, &fd, index) : rb.GetInt32(b, &fd));
    case FieldDescriptor::CPPTYPE_INT64:
      return (rep ? ra.GetRepeatedInt64(a, &fd, index) : ra.GetInt64(a, &fd)) ==
             (rep ? rb.GetRepeatedInt64(b, &fd, index) : rb.GetInt64(b, &fd));
    case FieldDescriptor::CPPTYPE_UINT32:
      return (rep ? ra.GetRepeatedUInt32(a, &fd, index) : ra.GetUInt32(a, &fd)) ==
             (rep ? rb.GetRepeatedUInt32(b, &fd, index) : rb.GetUInt32(b, &fd));
    case FieldDescriptor::CPPTYPE_UINT64:
      return (rep ? ra.GetRepeatedUInt64(a, &fd, index) : ra.GetUInt64(a, &fd)) ==
             (rep ? rb.GetRepeatedUInt64(b, &fd, index) : rb.GetUInt64(b, &fd));
    case FieldDescriptor::CPPTYPE_BOOL:
      return (rep ? ra.GetRepeatedBool(a, &fd, index) : ra.GetBool(a, &fd)) ==
             (rep ? rb.GetRepeatedBool(b, &fd, index) : rb.GetBool(b, &fd));
    case FieldDescriptor::CPPTYPE_ENUM:
      return (rep ? ra.GetRepeatedEnumValue(a, &fd, index) : ra.GetEnumValue(a, &fd)) ==
             (rep ? rb.GetRepeatedEnumValue(b, &fd, index) : rb.GetEnumValue(b, &fd));
    case FieldDescriptor::CPPTYPE_FLOAT:
      // This is the ordinary floating-point ==, so NaN differs from NaN while 0.0 equals -0.0. A
      // clone of a record holding NaN is therefore unequal to its source, though the source equals
      // itself through the pointer test.
      return (rep ? ra.GetRepeatedFloat(a, &fd, index) : ra.GetFloat(a, &fd)) ==
             (rep ? rb.GetRepeatedFloat(b, &fd, index) : rb.GetFloat(b, &fd));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return (rep ? ra.GetRepeatedDouble(a, &fd, index) : ra.GetDouble(a, &fd)) ==
             (rep ? rb.GetRepeatedDouble(b, &fd, index) : rb.GetDouble(b, &fd));
  }
  return false;
}

// Gives a map key as text for the lookup in EqualMaps. String keys are used as they are; other
// kinds are printed, so the number 7 becomes "7". The two forms cannot collide, because the keys
// of one map field share one type.
std::string EntryKey(const google::protobuf::Message& entry, const FieldDescriptor& key) {
  std::string scratch;
  if (key.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
    return entry.GetReflection()->GetStringReference(entry, &key, &scratch);
  }
  google::protobuf::TextFormat::PrintFieldValueToString(entry, &key, -1, &scratch);
  return scratch;
}

// Compares two map fields without regard to entry order, by indexing b's entries by key and
// looking up each entry of a. Equal counts plus a match for each key of a are enough only because
// keys are unique on each side. With {x:1, y:2} against {y:2, x:1}, x is found at position 1 of b
// and y at position 0, so the result is true.
bool EqualMaps(const google::protobuf::Message& a, const google::protobuf::Message& b, const FieldDescriptor& fd) {
  const Reflection& ra = *a.GetReflection();
  const Reflection& rb = *b.GetReflection();
  const int n = ra.FieldSize(a, &fd);
  if (n != rb.FieldSize(b, &fd)) return false;
  if (n == 0) return true;
  const FieldDescriptor& key = *fd.message_type()->map_key();
  const FieldDescriptor& value = *fd.message_type()->map_value();
  std::unordered_map<std::string, int> in_b;
  for (int k = 0; k < n; ++k) in_b[EntryKey(rb.GetRepeatedMessage(b, &fd, k), key)] = k;
  for (int k = 0; k < n; ++k) {
    const google::protobuf::Message& ea = ra.GetRepeatedMessage(a, &fd, k);
    auto it = in_b.find(EntryKey(ea, key));
    if (it == in_b.end() || !EqualValues(ea, rb.GetRepeatedMessage(b, &fd, it->second), value, -1)) return false;
  }
  return true;
}

// Compares unknown fields by their serialized bytes, so their order counts: the same two fields
// kept in a different order make the records unequal. If either set is empty, the answer comes
// without serializing.
bool EqualUnknown(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  const google::protobuf::UnknownFieldSet& ua = a.GetReflection()->GetUnknownFields(a);
  const google::protobuf::UnknownFieldSet& ub = b.GetReflection()->GetUnknownFields(b);
  if (ua.empty() || ub.empty()) return ua.empty() == ub.empty();
  std::string sa, sb;
  ua.SerializeToString(&sa);
  ub.SerializeToString(&sb);
  return sa == sb;
}

// Compares two records of the same type; a's descriptor picks the layout for both. A plain number
// or string outside a oneof is compared by value alone, so an unset one equals one set to its
// default.
bool EqualMessages(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  if (&a == &b) return true;
  const Layout& layout = LayoutOf(a.GetDescriptor());
  const Reflection& ra = *a.GetReflection();
  const Reflection& rb = *b.GetReflection();
  for (const FieldInfo& f : layout.fields) {
    const FieldDescriptor& fd = *f.fd;
    if (f.map) {
      if (!EqualMaps(a, b, fd)) return false;
    } else if (fd.is_repeated()) {
      // Lists are equal only element by element in the same order: [1, 2] against [2, 1] fails at
      // k = 0. Sizes are checked first so that index k is valid in both.
      const int n = ra.FieldSize(a, &fd);
      if (n != rb.FieldSize(b, &fd)) return false;
      for (int k = 0; k < n; ++k) {
        if (!EqualValues(a, b, fd, k)) return false;
      }
    } else if (fd.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE || fd.real_containing_oneof() != nullptr) {
      // A present sub-record, even an empty one, never equals an absent one; nor does a oneof
      // member equal another member or none.
      const bool has = ra.HasField(a, &fd);
      if (has != rb.HasField(b, &fd)) return false;
      if (has && !EqualValues(a, b, fd, -1)) return false;
    } else if (!EqualValues(a, b, fd, -1)) {
      return false;
    }
  }
  return EqualUnknown(a, b);
}

}  // namespace

// Makes a deep copy that the caller owns. New() creates an empty message of msg's runtime type,
// which lets CopyFrom work without knowing that type. A null input gives a null result.
std::unique_ptr<Message> Clone(const Message* msg) {
  if (msg == nullptr) return nullptr;
  std::unique_ptr<Message> copy(msg->New());
  copy->CopyFrom(*msg);
  return copy;
}

// Two null pointers are equal, and a null never equals a message, even an empty one. The
// descriptor test must come before EqualMessages, which reads both sides with the same field
// descriptors.
bool Equal(const Message* a, const Message* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr || a->GetDescriptor() != b->GetDescriptor()) return false;
  return EqualMessages(*a, *b);
}

// Single-line mode leaves a space after the last field, so trailing spaces are trimmed before the
// text is returned.
std::string String(const Message* msg) {
  if (msg == nullptr) return "<nil>";
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  printer.PrintToString(*msg, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Gives the declared name of an enum number, or the number in decimal when the enum has no such
// value. The descriptor must not be null.
std::string EnumString(const google::protobuf::EnumDescriptor* descriptor, int number) {
  if (const auto* value = descriptor->FindValueByNumber(number)) return value->name();
  return std::to_string(number);
}

}  // namespace norvak::protosupport
