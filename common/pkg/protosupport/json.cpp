/*
 * Converts protobuf messages to JSON and back by walking their fields through reflection. Writer
 * appends to one string buffer and Reader fills a message from a parsed tree; both recurse through
 * their Message method, so each nested record is again sorted into the Kubernetes form, which
 * follows its Layout, or the plain form, which follows its descriptor and an optional Rule. The
 * two sides must agree on key names, on how a oneof nests and on what a missing key means. The
 * functions at the end keep a failed conversion from changing the caller's message or text.
 */
#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "common/pkg/protosupport/enumjson.h"
#include "common/pkg/protosupport/layout.h"
#include "common/pkg/protosupport/protosupport.h"

namespace norvak::protosupport {

using google::protobuf::FieldDescriptor;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;
using Json = nlohmann::ordered_json;

namespace {

// The records whose JSON form departs from the plain one beyond nesting their oneof.
struct Rule {
  // Member names that differ from the descriptor name in JSON.
  std::vector<std::pair<std::string_view, std::string_view>> renames;
  // Numbers written even when zero.
  bool always_write_scalars = false;
  // Reading replaces the fields outside the oneof: a missing key leaves a field at zero.
  bool replace_fields = false;
  // The member that reading puts in when the input names none (else the held member stays).
  std::string_view default_member;
};

// The table is built on the first call and lives until the program ends, so the returned pointer
// can be kept. A null result means the plain form, and callers must test for it.
const Rule* RuleFor(const google::protobuf::Descriptor* d) {
  static const std::map<std::string, Rule, std::less<>> rules = {
      {"pb.Op", Rule{.replace_fields = true}},
      {"pb.FileAction", Rule{.always_write_scalars = true, .replace_fields = true}},
      {"pb.UserOpt", Rule{.renames = {{"byID", "byId"}}, .replace_fields = true, .default_member = "byID"}},
  };
  auto it = rules.find(d->full_name());
  return it == rules.end() ? nullptr : &it->second;
}

// Enumerations whose JSON form is the enumerator's name rather than its number: those of the
// source policies, as the engine writes and reads them.
bool NamedInJSON(const google::protobuf::EnumDescriptor* e) {
  // The package must match exactly; enumerations of a nested or sibling package are written as
  // numbers.
  return e->file()->package() == "tavro.craftmill.v1.sourcepolicy";
}

// Used for writing and for reading, so a rename holds in both directions: with the pb.UserOpt rule
// the field byID has the key byId. The view points into the rule table or the descriptor, not into
// a temporary.
std::string_view JsonName(const FieldDescriptor& fd, const Rule* rule) {
  if (rule != nullptr) {
    for (const auto& [from, to] : rule->renames) {
      if (fd.name() == from) return to;
    }
  }
  return fd.name();
}

// A map key as JSON writes it: text as it is, numbers in decimal.
std::string KeyText(const google::protobuf::Message& entry, const FieldDescriptor& key) {
  // Writer sorts map entries by this text and Reader compares keys by it, so equal keys must give
  // equal text. Strings return early because the text printer would put quotes and escapes around
  // them; the -1 tells the printer that the field is not repeated.
  std::string text;
  if (key.cpp_type() == FieldDescriptor::CPPTYPE_STRING) return entry.GetReflection()->GetString(entry, &key);
  google::protobuf::TextFormat::PrintFieldValueToString(entry, &key, -1, &text);
  return text;
}

// Tells whether a singular field holds its type's zero value. A message is not zero whatever it
// holds, so callers decide on its absence by other means, and a negative zero float counts as
// zero.
bool IsZero(const google::protobuf::Message& m, const Reflection& r, const FieldDescriptor& fd) {
  switch (fd.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return r.GetInt32(m, &fd) == 0;
    case FieldDescriptor::CPPTYPE_INT64:
      return r.GetInt64(m, &fd) == 0;
    case FieldDescriptor::CPPTYPE_UINT32:
      return r.GetUInt32(m, &fd) == 0;
    case FieldDescriptor::CPPTYPE_UINT64:
      return r.GetUInt64(m, &fd) == 0;
    case FieldDescriptor::CPPTYPE_ENUM:
      return r.GetEnumValue(m, &fd) == 0;
    case FieldDescriptor::CPPTYPE_BOOL:
      return !r.GetBool(m, &fd);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return r.GetFloat(m, &fd) == 0;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return r.GetDouble(m, &fd) == 0;
    case FieldDescriptor::CPPTYPE_STRING:
      return r.GetString(m, &fd).empty();
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return false;
  }
  return false;
}

// Kubernetes time's JSON text: RFC 3339 in UTC to the second, for years 0 to 9999.
base::Result<std::string> KubeTimeText(int64_t seconds) {
  // The bounds keep the year to four digits, which the format below relies on, and keep the day
  // arithmetic far from overflow.
  constexpr int64_t kFirst = -62167219200, kLast = 253402300799;  // 0000-01-01, 9999-12-31T23:59:59
  if (seconds < kFirst || seconds > kLast) return base::Error::New("Time.MarshalJSON: year outside of range [0,9999]");
  // Division truncates toward zero, so times before 1970 need the step below to keep rest within 0
  // to 86399. For -1 second, days 0 and rest -1 become days -1 and rest 86399, which is 23:59:59
  // on 1969-12-31.
  int64_t days = seconds / 86400, rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Days to the civil date (proleptic Gregorian calendar).
  days += 719468;
  // days now counts from 0000-03-01. Starting years in March puts the leap day last, so it does
  // not shift the other months. An era is 400 years or 146097 days; subtracting 146096 from a
  // negative count makes the division round down, so day -60 falls in era -1 with doe 146037.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // Takes out the leap days before dividing by 365, which gives a year of the era from 0 to 399.
  // For 1970-01-01 days is 719468, era 4, doe 135080, yoe 369 and doy 306.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and the factor 153 over 5 reproduces their run of 31 and 30 day
  // lengths. With doy 306, mp is 10 and day is 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // Turns March-based months back into 1 to 12. January and February belong to the next calendar
  // year, hence the added 1 below: mp 10 gives month 1, and year 369 + 1600 + 1 = 1970.
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, day, rest / 3600, rest / 60 % 60, rest % 60);
}

// ---- writing ----

class Writer {
 public:
  // Appends one message to the buffer. On an error the text written so far stays in the buffer, so
  // the caller has to discard it.
  base::Error Message(const google::protobuf::Message& m) {
    const google::protobuf::Descriptor* d = m.GetDescriptor();
    // The Kubernetes test comes before the rule lookup, so a Rule given to such a type would have
    // no effect.
    if (const Layout& layout = LayoutOf(d); layout.kubernetes) return Kube(m, layout);
    const Reflection& r = *m.GetReflection();
    const Rule* rule = RuleFor(d);
    out_.push_back('{');
    bool first = true;
    for (int k = 0; k < d->field_count(); ++k) {
      const FieldDescriptor& fd = *d->field(k);
      // real_containing_oneof is null for the synthetic oneof behind a proto3 optional field, so
      // such a field is written as a plain one.
      if (const OneofDescriptor* oneof = fd.real_containing_oneof()) {
        // A oneof is written once, at the place of its first declared member; its other members
        // are passed over here whichever of them is set.
        if (oneof->field(0) != &fd) continue;
        // The wrapping object is written even when no member is set, so an empty oneof gives its
        // key with {} as the value.
        Key(first, GoName(oneof->name()));
        out_.push_back('{');
        const FieldDescriptor* member = r.GetOneofFieldDescriptor(m, oneof);
        // A scalar member at zero is left out like any zero value.
        if (member != nullptr && (member->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE || !IsZero(m, r, *member))) {
          bool inner_first = true;
          Key(inner_first, JsonName(*member, rule));
          if (base::Error err = Value(m, r, *member, -1)) return err;
        }
        out_.push_back('}');
        continue;
      }
      // Lists and maps need at least one entry, other fields go by HasField. always_write_scalars
      // widens this for singular scalars alone, so absent messages and empty lists are still left
      // out.
      const bool present = fd.is_repeated() ? r.FieldSize(m, &fd) > 0
                                            : r.HasField(m, &fd) || (rule != nullptr && rule->always_write_scalars &&
                                                                     fd.cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE);
      if (!present) continue;
      Key(first, JsonName(fd, rule));
      if (base::Error err = Field(m, r, fd)) return err;
    }
    out_.push_back('}');
    return {};
  }

  std::string& out() { return out_; }

 private:
  // The Kubernetes form: keys by the fields' tags in field order, an empty list null unless
  // left out, an absent reference null unless left out, embedded records always written.
  base::Error Kube(const google::protobuf::Message& m, const Layout& layout) {
    const Reflection& r = *m.GetReflection();
    // Such a type stands for a single JSON value, not an object. The code relies on fields[0]
    // being the int64 that holds the seconds.
    if (layout.kube_time) {
      if (!r.HasField(m, layout.fields[0].fd)) {
        out_ += "null";
        return {};
      }
      auto text = KubeTimeText(r.GetInt64(m, layout.fields[0].fd));
      if (!text.ok()) return text.error();
      base::json::detail::AppendString(out_, *text, true);
      return {};
    }
    // The int64 in fields[0] picks the form: 0 writes the int32 in fields[1], as in 8080, and 1
    // writes the string in fields[2], as in "http". Another value is an error, so it cannot pass
    // for either form.
    if (layout.int_or_string) {
      switch (r.GetInt64(m, layout.fields[0].fd)) {
        case 0:
          out_ += std::to_string(r.GetInt32(m, layout.fields[1].fd));
          return {};
        case 1:
          base::json::detail::AppendString(out_, r.GetString(m, layout.fields[2].fd), true);
          return {};
        default:
          return base::Error::New("impossible IntOrString.Type");
      }
    }
    out_.push_back('{');
    bool first = true;
    if (base::Error err = KubeFields(m, layout, first)) return err;
    out_.push_back('}');
    return {};
  }

  // Writes the fields without the surrounding braces, so that a record marked json_inline can add
  // its keys to its parent's object. first is shared by reference through that recursion; a
  // separate flag would lose the comma between the parent's keys and the inlined ones.
  base::Error KubeFields(const google::protobuf::Message& m, const Layout& layout, bool& first) {
    const Reflection& r = *m.GetReflection();
    for (const FieldInfo& f : layout.fields) {
      const FieldDescriptor& fd = *f.fd;
      if (f.json_inline) {
        // For an unset field GetMessage returns the type's default instance, so the inlined keys
        // are written by the same rules as for an empty record.
        const google::protobuf::Message& sub = r.GetMessage(m, &fd);
        if (base::Error err = KubeFields(sub, LayoutOf(sub.GetDescriptor()), first)) return err;
        continue;
      }
      // Absent applies to empty lists and maps and to references without a value. A plain scalar
      // or embedded record is not absent, even at zero.
      const bool absent = fd.is_repeated() ? r.FieldSize(m, &fd) == 0
                          : f.reference    ? !r.HasField(m, &fd)
                                           : false;
      // The cases: an empty list with omitempty gives no key, without it the key with null. A
      // scalar at zero is dropped with omitempty and written as 0, false or "" without it. An
      // embedded record falls through and is written, since IsZero is false for messages.
      if (absent || (!fd.is_repeated() && !f.reference && f.omitempty && IsZero(m, r, fd))) {
        if (f.omitempty) continue;
        if (absent) {
          Key(first, f.json_key);
          out_ += "null";
          continue;
        }
      }
      Key(first, f.json_key);
      if (base::Error err = Field(m, r, fd)) return err;
    }
    return {};
  }

  // first belongs to the object being written: each new object needs its own flag starting at
  // true, or its keys get a stray comma or lack one.
  void Key(bool& first, std::string_view key) {
    if (!first) out_.push_back(',');
    first = false;
    base::json::detail::AppendString(out_, key, true);
    out_.push_back(':');
  }

  base::Error Field(const google::protobuf::Message& m, const Reflection& r, const FieldDescriptor& fd) {
    // Maps must be tested first, because a map field also reports itself as repeated and would
    // come out as an array of entries.
    if (fd.is_map()) return Map(m, r, fd);
    if (!fd.is_repeated()) return Value(m, r, fd, -1);
    out_.push_back('[');
    for (int k = 0; k < r.FieldSize(m, &fd); ++k) {
      if (k > 0) out_.push_back(',');
      if (base::Error err = Value(m, r, fd, k)) return err;
    }
    out_.push_back(']');
    return {};
  }

  base::Error Map(const google::protobuf::Message& m, const Reflection& r, const FieldDescriptor& fd) {
    const FieldDescriptor& key = *fd.message_type()->map_key();
    const FieldDescriptor& value = *fd.message_type()->map_value();
    // Sorting by key text makes the output independent of the order in which the entries are held.
    // The order is that of text, so the numeric key 10 comes before 9. If two entries share a key,
    // the later one is written. The pointers borrow from m.
    std::map<std::string, const google::protobuf::Message*> sorted;
    for (int k = 0; k < r.FieldSize(m, &fd); ++k) {
      const google::protobuf::Message& entry = r.GetRepeatedMessage(m, &fd, k);
      sorted[KeyText(entry, key)] = &entry;
    }
    out_.push_back('{');
    bool first = true;
    for (const auto& [text, entry] : sorted) {
      Key(first, text);
      if (base::Error err = Value(*entry, *entry->GetReflection(), value, -1)) return err;
    }
    out_.push_back('}');
    return {};
  }

  // Writes one value: the element at index of a repeated field, or the singular field when index
  // is negative. Only nested messages and floating-point values can report an error.
  base::Error Value(const google::protobuf::Message& m, const Reflection& r, const FieldDescriptor& fd, int index) {
    const bool rep = index >= 0;
    switch (fd.cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return Message(rep ? r.GetRepeatedMessage(m, &fd, index) : r.GetMessage(m, &fd));
      case FieldDescriptor::CPPTYPE_STRING: {
        // The reflection call may return a reference to scratch rather than to the field, so
        // scratch has to outlive s.
        std::string scratch;
        const std::string& s =
            rep ? r.GetRepeatedStringReference(m, &fd, index, &scratch) : r.GetStringReference(m, &fd, &scratch);
        if (fd.type() == FieldDescriptor::TYPE_BYTES) {
          out_.push_back('"');
          base::json::detail::AppendBase64(out_, s);
          out_.push_back('"');
        } else {
          base::json::detail::AppendString(out_, s, true);
        }
        return {};
      }
      case FieldDescriptor::CPPTYPE_INT32:
        out_ += std::to_string(rep ? r.GetRepeatedInt32(m, &fd, index) : r.GetInt32(m, &fd));
        return {};
      case FieldDescriptor::CPPTYPE_INT64:
        out_ += std::to_string(rep ? r.GetRepeatedInt64(m, &fd, index) : r.GetInt64(m, &fd));
        return {};
      case FieldDescriptor::CPPTYPE_UINT32:
        out_ += std::to_string(rep ? r.GetRepeatedUInt32(m, &fd, index) : r.GetUInt32(m, &fd));
        return {};
      case FieldDescriptor::CPPTYPE_UINT64:
        out_ += std::to_string(rep ? r.GetRepeatedUInt64(m, &fd, index) : r.GetUInt64(m, &fd));
        return {};
      case FieldDescriptor::CPPTYPE_ENUM: {
        // Reading the number instead of the value descriptor also keeps numbers that the
        // enumeration does not name.
        const int v = rep ? r.GetRepeatedEnumValue(m, &fd, index) : r.GetEnumValue(m, &fd);
        out_ += NamedInJSON(fd.enum_type()) ? MarshalJSONEnum(fd.enum_type(), v) : std::to_string(v);
        return {};
      }
      case FieldDescriptor::CPPTYPE_BOOL:
        out_ += (rep ? r.GetRepeatedBool(m, &fd, index) : r.GetBool(m, &fd)) ? "true" : "false";
        return {};
      case FieldDescriptor::CPPTYPE_FLOAT:
        // The last argument gives the width of the source type, which differs from the 64 passed
        // for doubles, although the value is handed over by the same function.
        return base::json::detail::AppendFloat(out_, rep ? r.GetRepeatedFloat(m, &fd, index) : r.GetFloat(m, &fd), 32);
      case FieldDescriptor::CPPTYPE_DOUBLE:
        return base::json::detail::AppendFloat(out_, rep ? r.GetRepeatedDouble(m, &fd, index) : r.GetDouble(m, &fd),
                                               64);
    }
    return {};
  }

  std::string out_;
};

// ---- reading ----

std::string_view Kind(const Json& j) {
  if (j.is_object()) return "object";
  if (j.is_array()) return "array";
  if (j.is_string()) return "string";
  if (j.is_boolean()) return "bool";
  if (j.is_null()) return "null";
  return "number";
}

// The text names the field by its descriptor name, which can differ from the JSON key that was
// read when a rename or a Kubernetes tag applies.
base::Error Mismatch(const Json& j, const FieldDescriptor& fd) {
  return base::Errorf("json: cannot unmarshal %s into Go struct field %s.%s of type %s", Kind(j),
                      fd.containing_type()->name(), fd.name(), fd.cpp_type_name());
}

// Exact match first, then without regard to case, as Go's decoder matches keys.
template <typename Names>
int MatchKey(std::string_view key, const Names& names) {
  // The exact pass covers all names before case is ignored, so with the names id and ID the key ID
  // gives 1, not 0. The result is a position in names, or -1 for an unknown key, which callers
  // skip.
  for (size_t k = 0; k < names.size(); ++k) {
    if (names[k] == key) return static_cast<int>(k);
  }
  for (size_t k = 0; k < names.size(); ++k) {
    if (base::EqualFold(names[k], key)) return static_cast<int>(k);
  }
  return -1;
}

// Stores j in out if it is an integer that T can hold; otherwise returns false and leaves out as
// it was. Literals with a fraction or exponent, such as 1.0, are refused because the parser holds
// them as floating point.
template <typename T>
bool IntegerIn(const Json& j, T& out) {
  // This test must come first, since is_number_integer is also true for unsigned values, and
  // reading those above the int64 maximum as int64 would give a wrong number.
  if (j.is_number_unsigned()) {
    const auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  if (j.is_number_integer()) {
    const auto v = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // Negatives are refused before the cast, which would turn -1 into the largest uint64.
      if (v < 0) return false;
      if (static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    } else {
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return false;
      }
    }
    out = static_cast<T>(v);
    return true;
  }
  return false;
}

// Fills a message from a parsed tree. It holds no state, and the tree has to outlive the call
// because Message keeps pointers into it. An error can leave the target half filled, which is why
// UnmarshalJSON hands it a copy.
class Reader {
 public:
  base::Error Message(const Json& j, google::protobuf::Message& m);

 private:
  base::Error Kube(const Json& j, google::protobuf::Message& m, const Layout& layout);
  base::Error KubeFields(const Json& j, google::protobuf::Message& m, const Layout& layout);
  base::Error Field(const Json& j, google::protobuf::Message& m, const Reflection& r, const FieldDescriptor& fd);
  // With append the value is added to a repeated field, otherwise it replaces the singular one.
  base::Error Scalar(const Json& j, google::protobuf::Message& m, const Reflection& r, const FieldDescriptor& fd,
                     bool append);
  // slots has one entry per member in declaration order, null where the input gave that member no
  // value.
  base::Error Oneof(const Rule* rule, const OneofDescriptor& oneof,
                    const std::vector<const Json*>& slots, google::protobuf::Message& m, const Reflection& r);
};

base::Error Reader::Kube(const Json& j, google::protobuf::Message& m, const Layout& layout) {
  const Reflection& r = *m.GetReflection();
  if (layout.kube_time) {
    if (j.is_null()) {
      m.Clear();
      return {};
    }
    if (!j.is_string()) return base::Errorf("json: cannot unmarshal %s into Go value of type string", Kind(j));
    // The whole range the text can name, not only the nanosecond clock's.
    base::Result<base::UnixTime> t = base::ParseInZone(base::kRFC3339, j.get<std::string>(), 0);
    if (!t.ok()) return t.error();
    // Cleared after the text has parsed, so a bad time leaves m as it was. Whole seconds are
    // stored; fields beside them return to their defaults.
    m.Clear();
    r.SetInt64(&m, layout.fields[0].fd, t->sec);
    return {};
  }
  if (layout.int_or_string) {
    if (j.is_string()) {
      r.SetInt64(&m, layout.fields[0].fd, 1);
      r.SetString(&m, layout.fields[2].fd, j.get<std::string>());
      return {};
    }
    // The kind is set before the null test, so null selects the number form and keeps whatever
    // number is held, unlike a time, which null clears.
    r.SetInt64(&m, layout.fields[0].fd, 0);
    if (j.is_null()) return {};
    int32_t v = 0;
    if (!IntegerIn(j, v)) return base::Errorf("json: cannot unmarshal %s into Go value of type int32", Kind(j));
    r.SetInt32(&m, layout.fields[1].fd, v);
    return {};
  }
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return base::Errorf("json: cannot unmarshal %s into Go value of type %s", Kind(j), m.GetDescriptor()->full_name());
  }
  return KubeFields(j, m, layout);
}

// Keys the record does not have are ignored, and fields whose keys are missing stay as they were.
base::Error Reader::KubeFields(const Json& j, google::protobuf::Message& m, const Layout& layout) {
  const Reflection& r = *m.GetReflection();
  std::vector<std::string_view> names;
  std::vector<const FieldInfo*> fields;
  for (const FieldInfo& f : layout.fields) {
    // An inlined record has no key of its own, so it gets the whole object j and picks out its
    // keys, ignoring the rest. This happens before the fields of m itself are read.
    if (f.json_inline) {
      google::protobuf::Message& sub = *r.MutableMessage(&m, f.fd);
      if (base::Error err = KubeFields(j, sub, LayoutOf(sub.GetDescriptor()))) return err;
      continue;
    }
    names.push_back(f.json_key);
    fields.push_back(&f);
  }
  // The ordered JSON type yields keys in input order. When two keys differ only in case and match
  // one field, both are applied and the later one has the last word.
  for (const auto& [key, value] : j.items()) {
    const int k = MatchKey(key, names);
    if (k < 0) continue;
    const FieldInfo& f = *fields[static_cast<size_t>(k)];
    // null leaves an embedded record as it is, but for the types that read null themselves.
    if (value.is_null() && !f.fd->is_repeated() && !f.reference &&
        f.fd->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      const Layout& sub = LayoutOf(f.fd->message_type());
      if (!sub.kube_time && !sub.int_or_string) continue;
      if (base::Error err = Kube(value, *r.MutableMessage(&m, f.fd), sub)) return err;
      continue;
    }
    if (base::Error err = Field(value, m, r, *f.fd)) return err;
  }
  return {};
}

base::Error Reader::Message(const Json& j, google::protobuf::Message& m) {
  const google::protobuf::Descriptor* d = m.GetDescriptor();
  // The same test as in Writer's Message, so a type is read in the form in which it is written.
  if (const Layout& layout = LayoutOf(d); layout.kubernetes) return Kube(j, m, layout);
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return base::Errorf("json: cannot unmarshal %s into Go value of type %s", Kind(j), d->full_name());
  }
  const Reflection& r = *m.GetReflection();
  const Rule* rule = RuleFor(d);
  // The keys of the record: plain fields, then the oneofs under their Go names.
  std::vector<std::string_view> names;
  // plain runs parallel to the front of names, and the oneofs follow. A matched position k below
  // plain.size() is a plain field; otherwise k - plain.size() is the number of the oneof. With 3
  // plain fields, position 4 is oneof 1.
  std::vector<const FieldDescriptor*> plain;
  for (int k = 0; k < d->field_count(); ++k) {
    const FieldDescriptor* fd = d->field(k);
    if (fd->real_containing_oneof() != nullptr) continue;
    plain.push_back(fd);
    names.push_back(JsonName(*fd, rule));
  }
  // Owns the text that names only views. The vector is complete before the first view is taken,
  // because growing it could move the strings and leave the views dangling.
  std::vector<std::string> oneof_names;
  for (int o = 0; o < d->real_oneof_decl_count(); ++o) oneof_names.push_back(GoName(d->oneof_decl(o)->name()));
  for (const std::string& n : oneof_names) names.push_back(n);

  // Reached only for a JSON object, so null does not reset the fields. The oneofs are left out
  // here, as Oneof decides whether the held member stays.
  if (rule != nullptr && rule->replace_fields) {
    for (const FieldDescriptor* fd : plain) r.ClearField(&m, fd);
  }
  // The member values named in the input, per oneof, by member position; null names none.
  std::vector<std::vector<const Json*>> slots(oneof_names.size());
  // The new slots start as null pointers, so a member that the input does not mention counts as
  // not named. Protobuf places real oneofs before synthetic ones, so positions below
  // real_oneof_decl_count are the real ones.
  for (int o = 0; o < d->real_oneof_decl_count(); ++o) slots[static_cast<size_t>(o)].resize(
      static_cast<size_t>(d->oneof_decl(o)->field_count()));

  // Plain fields are read at once, but oneof members are only noted here, since the choice between
  // them depends on the whole input.
  for (const auto& [key, value] : j.items()) {
    const int k = MatchKey(key, names);
    if (k < 0) continue;
    if (static_cast<size_t>(k) < plain.size()) {
      if (base::Error err = Field(value, m, r, *plain[static_cast<size_t>(k)])) return err;
      continue;
    }
    const size_t o = static_cast<size_t>(k) - plain.size();
    // A null oneof is treated like a missing key: the held member stays, unless the rule has a
    // default.
    if (value.is_null()) continue;
    if (!value.is_object()) {
      return base::Errorf("json: cannot unmarshal %s into Go struct field %s.%s of type object", Kind(value),
                          d->name(), oneof_names[o]);
    }
    const OneofDescriptor& oneof = *d->oneof_decl(static_cast<int>(o));
    std::vector<std::string_view> members;
    for (int f = 0; f < oneof.field_count(); ++f) members.push_back(JsonName(*oneof.field(f), rule));
    for (const auto& [member_key, member_value] : value.items()) {
      const int f = MatchKey(member_key, members);
      // The pointer leads into j itself. A later key for the same member replaces an earlier one,
      // even with null.
      if (f >= 0) slots[o][static_cast<size_t>(f)] = member_value.is_null() ? nullptr : &member_value;
    }
  }
  // Runs for oneofs that the input did not mention too; otherwise default_member would have no
  // effect for them.
  for (int o = 0; o < d->real_oneof_decl_count(); ++o) {
    if (base::Error err = Oneof(rule, *d->oneof_decl(o), slots[static_cast<size_t>(o)], m, r)) return err;
  }
  return {};
}

base::Error Reader::Oneof(const Rule* rule, const OneofDescriptor& oneof, const std::vector<const Json*>& slots,
                          google::protobuf::Message& m, const Reflection& r) {
  const FieldDescriptor* chosen = nullptr;
  const Json* value = nullptr;
  // When the input names several members, the first in declaration order wins, not the first in
  // the input.
  for (size_t f = 0; f < slots.size() && chosen == nullptr; ++f) {
    if (slots[f] != nullptr) {
      chosen = oneof.field(static_cast<int>(f));
      value = slots[f];
    }
  }
  // For pb.UserOpt an input of {} therefore chooses byID, replacing whichever member was held
  // before.
  if (chosen == nullptr && rule != nullptr && !rule->default_member.empty()) {
    chosen = oneof.containing_type()->FindFieldByName(std::string(rule->default_member));
  }
  if (chosen == nullptr) return {};
  if (chosen->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    // GetMessage gives the type even if another member is held, and New makes an empty one. The
    // member is thus built from the input alone, not merged into the held value.
    std::unique_ptr<google::protobuf::Message> member(r.GetMessage(m, chosen).New());
    if (value != nullptr) {
      if (base::Error err = Message(*value, *member)) return err;
    }
    // Ownership passes to m here, and setting this member drops the one held before.
    r.SetAllocatedMessage(&m, member.release(), chosen);
    return {};
  }
  // Setting a scalar member, zero included, chooses it.
  static const Json zero = 0;
  // The number 0 stands in when the default member was not named. It suits numeric members; Scalar
  // would refuse it for a string, bytes or bool default.
  return Scalar(value != nullptr ? *value : zero, m, r, *chosen, false);
}

base::Error Reader::Field(const Json& j, google::protobuf::Message& m, const Reflection& r,
                          const FieldDescriptor& fd) {
  // Null empties lists, maps and messages but leaves a scalar as it was.
  if (j.is_null()) {
    if (fd.is_repeated() || fd.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) r.ClearField(&m, &fd);
    return {};
  }
  if (fd.is_map()) {
    if (!j.is_object()) return Mismatch(j, fd);
    const FieldDescriptor& key = *fd.message_type()->map_key();
    const FieldDescriptor& value = *fd.message_type()->map_value();
    // The map is not cleared first, so entries whose keys the input lacks are kept. Arrays,
    // further down, are replaced as a whole.
    for (const auto& [k, v] : j.items()) {
      std::unique_ptr<google::protobuf::Message> entry(
          r.GetMessageFactory()->GetPrototype(fd.message_type())->New());
      const Reflection& er = *entry->GetReflection();
      Json key_json = k;
      // JSON object keys are text, so other key types are parsed from it: "12" becomes the number
      // 12 and "true" a bool, which Scalar then checks against the key's type and range.
      if (key.cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
        key_json = Json::parse(k, nullptr, false);
        if (key_json.is_discarded()) return Mismatch(Json(k), fd);
      }
      if (base::Error err = Scalar(key_json, *entry, er, key, false)) return err;
      if (value.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        // The entry is new, so a message value starts out empty and is not merged with the one
        // held under the same key.
        if (base::Error err = Message(v, *er.MutableMessage(entry.get(), &value))) return err;
      } else if (!v.is_null()) {
        if (base::Error err = Scalar(v, *entry, er, value, false)) return err;
      }
      // A key read again replaces the earlier entry.
      const std::string key_text = KeyText(*entry, key);
      bool replaced = false;
      for (int n = 0; n < r.FieldSize(m, &fd) && !replaced; ++n) {
        google::protobuf::Message* held = r.MutableRepeatedMessage(&m, &fd, n);
        if (KeyText(*held, key) == key_text) {
          // Swap puts the new entry in the old one's place; the old content is then freed along
          // with entry.
          held->GetReflection()->Swap(held, entry.get());
          replaced = true;
        }
      }
      // The map takes ownership of the entry here. After a replacement it must not be added as
      // well, or the key would appear twice.
      if (!replaced) r.AddAllocatedMessage(&m, &fd, entry.release());
    }
    return {};
  }
  if (fd.is_repeated()) {
    if (!j.is_array()) return Mismatch(j, fd);
    r.ClearField(&m, &fd);
    for (const Json& e : j) {
      if (fd.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        // The element is added before it is read, so a null in the array still yields an empty
        // message and later positions do not shift.
        if (base::Error err = Message(e, *r.AddMessage(&m, &fd))) return err;
      } else if (base::Error err = Scalar(e, m, r, fd, true)) {
        return err;
      }
    }
    return {};
  }
  // MutableMessage creates the message if it is unset and otherwise reads into the held one, so
  // nested fields that the input lacks keep their values.
  if (fd.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) return Message(j, *r.MutableMessage(&m, &fd));
  return Scalar(j, m, r, fd, false);
}

base::Error Reader::Scalar(const Json& j, google::protobuf::Message& m, const Reflection& r,
                           const FieldDescriptor& fd, bool append) {
  if (j.is_null()) return {};
  switch (fd.cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: {
      if (!j.is_string()) return Mismatch(j, fd);
      std::string s = j.get<std::string>();
      if (fd.type() == FieldDescriptor::TYPE_BYTES) {
        auto decoded = base::Base64Decode(s);
        if (!decoded.ok()) return decoded.error();
        s = std::move(*decoded);
      }
      append ? r.AddString(&m, &fd, std::move(s)) : r.SetString(&m, &fd, std::move(s));
      return {};
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      if (!j.is_boolean()) return Mismatch(j, fd);
      append ? r.AddBool(&m, &fd, j.get<bool>()) : r.SetBool(&m, &fd, j.get<bool>());
      return {};
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_ENUM: {
      if (fd.cpp_type() == FieldDescriptor::CPPTYPE_ENUM && NamedInJSON(fd.enum_type()) && !append) {
        // The enum reader takes JSON text, so the value is written out again for it. The number
        // held now goes along for the failure text only.
        base::Result<int32_t> named = UnmarshalJSONEnumValue(fd.enum_type(), j.dump(), r.GetEnumValue(m, &fd));
        if (!named.ok()) return named.error();
        r.SetEnumValue(&m, &fd, *named);
        return {};
      }
      int32_t v = 0;
      if (!IntegerIn(j, v)) return Mismatch(j, fd);
      // Numbers are stored as they are here, without checking that the enumeration names them; the
      // named form above does check.
      if (fd.cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
        append ? r.AddEnumValue(&m, &fd, v) : r.SetEnumValue(&m, &fd, v);
      } else {
        append ? r.AddInt32(&m, &fd, v) : r.SetInt32(&m, &fd, v);
      }
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t v = 0;
      if (!IntegerIn(j, v)) return Mismatch(j, fd);
      append ? r.AddInt64(&m, &fd, v) : r.SetInt64(&m, &fd, v);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t v = 0;
      if (!IntegerIn(j, v)) return Mismatch(j, fd);
      append ? r.AddUInt32(&m, &fd, v) : r.SetUInt32(&m, &fd, v);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t v = 0;
      if (!IntegerIn(j, v)) return Mismatch(j, fd);
      append ? r.AddUInt64(&m, &fd, v) : r.SetUInt64(&m, &fd, v);
      return {};
    }
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      // Integer literals are accepted as well, so 1 and 1.0 read the same.
      if (!j.is_number()) return Mismatch(j, fd);
      const auto v = j.get<double>();
      if (fd.cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
        append ? r.AddFloat(&m, &fd, static_cast<float>(v)) : r.SetFloat(&m, &fd, static_cast<float>(v));
      } else {
        append ? r.AddDouble(&m, &fd, v) : r.SetDouble(&m, &fd, v);
      }
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Callers send messages to Reader::Message, so this arm merely turns a wrong call into an
      // error.
      return Mismatch(j, fd);
  }
  return {};
}

}  // namespace

base::Result<std::string> MarshalJSON(const Message& msg) {
  Writer w;
  if (base::Error err = w.Message(msg)) return err;
  return std::move(w.out());
}

// Swapping the buffers lets Writer append straight after the existing text without a copy. While
// it runs, out is empty, so the second swap must happen on failure too; resize then cuts off the
// partial output and restores the original text.
base::Error AppendJSON(const Message& msg, std::string& out) {
  const size_t before = out.size();
  Writer w;
  w.out().swap(out);
  base::Error err = w.Message(msg);
  w.out().swap(out);
  if (err) out.resize(before);
  return err;
}

// Reads on top of what msg already holds: keys missing from the input leave their fields alone,
// unless a Rule replaces them. For a result built from the input alone, pass an empty message.
base::Error UnmarshalJSON(std::string_view json, Message& msg) {
  if (base::Error err = base::json::detail::CheckValid(json)) return err;
  // Parsing without exceptions marks bad input as discarded, which the next test turns into an
  // ordinary error.
  const Json j = Json::parse(json.begin(), json.end(), nullptr, false);
  if (j.is_discarded()) return base::Error::New("json: input is not valid");
  // Read into a copy so that an error leaves msg as it was.
  std::unique_ptr<Message> scratch = Clone(&msg);
  if (base::Error err = Reader().Message(j, *scratch)) return err;
  msg.GetReflection()->Swap(&msg, scratch.get());
  return {};
}

}  // namespace norvak::protosupport
