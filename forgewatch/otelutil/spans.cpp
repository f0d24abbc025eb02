/*
 * Turns spans between JSON and the in-memory Span, in both directions. On the way in,
 * ParseSpanStubs cuts a run of concatenated objects apart and hands each to Span::UnmarshalJSON,
 * which reads members through the typed getters and builds contexts and attributes with their own
 * helpers. Failures come back as base::Error, wrapped with the part that could not be decoded, and
 * the first one ends the parse. On the way out, MarshalSpans writes one array through
 * insertion-ordered JSON, so members appear in the order the code assigns them. Nothing is shared
 * between calls apart from constant tables.
 */
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>

#include "forgewatch/otelutil/otelutil.h"

namespace norvak::forgewatch::otelutil {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// The member of obj named name, matched exactly first and then without regard to case.
const Json* member(const Json& obj, std::string_view name) {
  // Lets callers pass any JSON value, such as an array element of unknown type: a non-object
  // simply has no members. The pointer returned points into obj, so obj must outlive it unchanged.
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  // Json keeps its keys sorted, so when several differ only in case the first in byte order wins:
  // asked for "Name", an object with "NAME" and "name" yields "NAME".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != name.size()) continue;
    bool same = true;
    // The casts keep bytes above 127 from reaching tolower as negative values, for which it is
    // undefined.
    for (size_t i = 0; i < k.size() && same; i++) same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return &*it;
  }
  return nullptr;
}

// A number where a string belongs reads "json: cannot unmarshal number into string".
base::Error typeError(const char* what, const Json& v) {
  return base::Error::New(std::string("json: cannot unmarshal ") + v.type_name() + " into " + what);
}

// An absent or null member is no error and leaves out untouched, so whatever the caller put there
// beforehand serves as the default.
base::Error getString(const Json& obj, std::string_view name, std::string& out) {
  const Json* v = member(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return typeError("string", *v);
  out = v->get<std::string>();
  return {};
}

// Same rule for absent and null as getString. A number written as 3.0 is refused, because the
// parser stores it as a float.
base::Error getInt(const Json& obj, std::string_view name, int64_t& out) {
  const Json* v = member(obj, name);
  if (!v || v->is_null()) return {};
  if (!v->is_number_integer()) return typeError("int", *v);
  out = v->get<int64_t>();
  return {};
}

// Keeps the instant and the written UTC offset apart, so that timeText can show the time again in
// its own zone. An absent, null or empty text leaves out as it was.
base::Error getTime(const Json& obj, std::string_view name, Timestamp& out) {
  std::string text;
  if (auto err = getString(obj, name, text)) return err;
  if (text.empty()) return {};
  auto t = base::ParseRFC3339(text);
  if (!t.ok()) return t.error();
  out.t = *t;
  out.offset = 0;
  // The offset is read only after the whole text has parsed, from its last six characters:
  // "+02:30" gives 2 * 3600 + 30 * 60 = 9000 seconds, "-02:30" gives -9000. A trailing Z keeps
  // offset 0.
  if (!text.ends_with("Z") && !text.ends_with("z") && text.size() >= 6) {
    const std::string z = text.substr(text.size() - 6);
    const int sign = z[0] == '-' ? -1 : 1;
    out.offset = sign * (std::stoi(z.substr(1, 2)) * 3600 + std::stoi(z.substr(4, 2)) * 60);
  }
  return {};
}

// Writes text.size() / 2 bytes with no bound of its own, so the caller must check the length
// first. Only lower-case digits are accepted.
base::Error decodeHex(std::string_view text, uint8_t* buf) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // Checking every digit before the first write means that a bad text leaves buf unchanged.
  for (char c : text) {
    if (digit(c) < 0) return base::Error::New("unable to parse hex id");
  }
  // The first digit of a pair is the high half: "af" becomes 10 << 4 | 15 = 175.
  for (size_t i = 0; i + 1 < text.size(); i += 2) buf[i / 2] = static_cast<uint8_t>(digit(text[i]) << 4 | digit(text[i + 1]));
  return {};
}

// A missing or non-object context is read as an empty object and so fails on the trace id length.
// A span without a parent therefore still needs a Parent with ids of full length, which may be all
// zeros.
base::Error asTraceSpanContext(const Json* v, SpanContext& out) {
  out = {};
  const Json empty = Json::object();
  const Json& o = v && v->is_object() ? *v : empty;
  std::string traceID, spanID, flags;
  if (auto err = getString(o, "TraceID", traceID)) return err;
  // Exactly 32 digits fill the 16 bytes of the id; this check is what keeps decodeHex inside the
  // buffer. The span id below does the same with 16 digits and 8 bytes.
  if (traceID.size() != 32) return base::Error::New("unable to parse trace id").Wrap("unable to parse trace id");
  if (auto err = decodeHex(traceID, out.TraceID.data())) return err.Wrap("unable to parse trace id");
  if (auto err = getString(o, "SpanID", spanID)) return err;
  if (spanID.size() != 16) {
    return base::Error::New("unable to parse span id of length: " + std::to_string(spanID.size())).Wrap("unable to parse span id");
  }
  if (auto err = decodeHex(spanID, out.SpanID.data())) return err.Wrap("unable to parse span id");
  if (auto err = getString(o, "TraceFlags", flags)) return err;
  // Only the exact text "01" sets the flag; any other text, or none, gives 0.
  out.TraceFlags = flags == "01" ? 1 : 0;
  if (const Json* r = member(o, "Remote"); r && r->is_boolean()) out.Remote = r->get<bool>();
  return {};
}

// Drops the fraction towards zero, so 3.9 gives 3 and -3.9 gives -3. Anything that is not a number
// counts as 0.
int64_t truncated(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // A NaN or infinity has no integer value, and casting it would be undefined.
    if (!std::isfinite(d)) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

// The "Type" text picks which field of the Value is filled and which JSON type is accepted. The
// payload sits one level down, as in {"Key": "k", "Value": {"Type": "BOOL", "Value": true}}.
base::Error asAttributeKeyValue(const Json& kv, KeyValue& out) {
  out = {};
  if (auto err = getString(kv, "Key", out.Key)) return err;
  const Json* val = member(kv, "Value");
  const Json empty = Json::object();
  const Json& vo = val && val->is_object() ? *val : empty;
  std::string type;
  if (auto err = getString(vo, "Type", type)) return err;
  const Json* raw = member(vo, "Value");
  // Stands in for a missing payload, which then fails the type checks below, except for INT64,
  // where truncated turns it into 0.
  const Json null;
  const Json& v = raw ? *raw : null;
  Value& x = out.Value;
  if (type == "INVALID") return base::Error::New("invalid value type");
  if (type == "BOOL") {
    if (!v.is_boolean()) return base::Error::New(std::string("expected a boolean, got ") + v.type_name());
    x.kind = Kind::BOOL;
    x.b = v.get<bool>();
  } else if (type == "INT64") {
    x.kind = Kind::INT64;
    x.i = truncated(v);
  } else if (type == "FLOAT64") {
    if (!v.is_number()) return base::Error::New(std::string("expected a number, got ") + v.type_name());
    x.kind = Kind::FLOAT64;
    x.f = v.get<double>();
  } else if (type == "STRING") {
    if (!v.is_string()) return base::Error::New(std::string("expected a string, got ") + v.type_name());
    x.kind = Kind::STRING;
    x.s = v.get<std::string>();
  } else if (type == "BOOLSLICE" || type == "INT64SLICE" || type == "FLOAT64SLICE" || type == "STRINGSLICE") {
    // Only the list itself is checked strictly. Elements of the wrong type are converted and not
    // refused, so the slice keeps its length and positions: false for a bool, 0 for a number, the
    // element's JSON text for a string.
    if (!v.is_array()) {
      return base::Error::New(std::string("got unsupported type \"") + v.type_name() + "\" for " + type);
    }
    if (type == "BOOLSLICE") {
      x.kind = Kind::BOOLSLICE;
      for (const auto& e : v) x.bs.push_back(e.is_boolean() && e.get<bool>());
    } else if (type == "INT64SLICE") {
      x.kind = Kind::INT64SLICE;
      for (const auto& e : v) x.is.push_back(truncated(e));
    } else if (type == "FLOAT64SLICE") {
      x.kind = Kind::FLOAT64SLICE;
      for (const auto& e : v) x.fs.push_back(e.is_number() ? e.get<double>() : 0);
    } else {
      x.kind = Kind::STRINGSLICE;
      for (const auto& e : v) x.ss.push_back(e.is_string() ? e.get<std::string>() : e.dump());
    }
  } else {
    return base::Error::New("unknown value type " + type);
  }
  return {};
}

// Appends to out and stops at the first bad entry, with the earlier ones already added. An absent
// or null list is an empty one, but any other non-array is an error.
base::Error attributes(const Json& obj, std::string_view name, const char* wrap, std::vector<KeyValue>& out) {
  const Json* list = member(obj, name);
  if (!list || list->is_null()) return {};
  if (!list->is_array()) return typeError("[]attribute", *list);
  for (const auto& kv : *list) {
    KeyValue a;
    if (auto err = asAttributeKeyValue(kv, a)) {
      // Stays empty when Key is missing or not a string, and the message then ends in "()".
      std::string key;
      getString(kv, "Key", key).IgnoreError();  // the key only names the attribute in the message
      return err.Wrap(std::string(wrap) + " (" + key + ")");
    }
    out.push_back(std::move(a));
  }
  return {};
}

// Indexed by the enum's number, so the table must follow the order of Kind, and its words must
// stay those asAttributeKeyValue compares with.
const char* kindText(Kind k) {
  static const char* names[] = {"INVALID", "BOOL", "INT64", "FLOAT64", "STRING",
                                "BOOLSLICE", "INT64SLICE", "FLOAT64SLICE", "STRINGSLICE"};
  return names[static_cast<int>(k)];
}

// Shifting the instant by the offset makes the UTC formatter print the local clock, after which
// the "Z" gives way to the offset. 10:00:00Z with offset 7200 comes out as 12:00:00+02:00.
std::string timeText(const Timestamp& ts) {
  std::string s = base::FormatRFC3339Nano(ts.t + std::chrono::seconds(ts.offset));
  if (ts.offset == 0) return s;
  s.pop_back();  // the "Z"
  const int off = ts.offset < 0 ? -ts.offset : ts.offset;
  char z[8];
  // The sign is printed separately, so the division works on the absolute value: 19800 gives 19800
  // / 3600 = 5 and 19800 / 60 % 60 = 30, hence "05:30".
  std::snprintf(z, sizeof z, "%c%02d:%02d", ts.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  return s + z;
}

OJson valueJSON(const Value& v) {
  switch (v.kind) {
    case Kind::BOOL: return v.b;
    case Kind::INT64: return v.i;
    // The JSON library writes a NaN or infinity as null.
    case Kind::FLOAT64: return v.f;
    case Kind::STRING: return v.s;
    case Kind::BOOLSLICE: {
      // Starting from an array makes an empty list come out as [], which the reader accepts, where
      // a default value would be null, which it refuses.
      OJson a = OJson::array();
      for (bool b : v.bs) a.push_back(b);
      return a;
    }
    case Kind::INT64SLICE: return v.is;
    case Kind::FLOAT64SLICE: return v.fs;
    case Kind::STRINGSLICE: return v.ss;
    default: return nullptr;
  }
}

OJson attrsJSON(const std::vector<KeyValue>& attrs) {
  // No attributes are written as null rather than []; attributes() reads both as an empty list.
  if (attrs.empty()) return nullptr;
  OJson a = OJson::array();
  for (const auto& kv : attrs) {
    OJson val;
    val["Type"] = kindText(kv.Value.kind);
    val["Value"] = valueJSON(kv.Value);
    OJson o;
    o["Key"] = kv.Key;
    o["Value"] = val;
    a.push_back(o);
  }
  return a;
}

// TraceState is written as a constant, since asTraceSpanContext does not read it.
OJson contextJSON(const SpanContext& c) {
  OJson o;
  o["TraceID"] = hexOf(c.TraceID.data(), 16);
  o["SpanID"] = hexOf(c.SpanID.data(), 8);
  o["TraceFlags"] = c.TraceFlags == 1 ? "01" : "00";
  o["TraceState"] = "";
  o["Remote"] = c.Remote;
  return o;
}

}  // namespace

// High half first, two digits a byte, the reverse of decodeHex: 175 gives "af". p must hold at
// least n bytes.
std::string hexOf(const uint8_t* p, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += hex[p[i] >> 4];
    out += hex[p[i] & 15];
  }
  return out;
}

// Text that is not a JSON object leaves the span as it was. Past that point the span is cleared
// and filled step by step, so after a later error it holds only part of the data and should be
// dropped.
base::Error Span::UnmarshalJSON(std::string_view data) {
  Json o;
  try {
    o = Json::parse(data);
  } catch (const std::exception& e) {
    return base::Error::New(e.what()).Wrap("unable to decode to spanData");
  }
  if (!o.is_object()) return typeError("spanData", o).Wrap("unable to decode to spanData");
  *this = {};
  // Gathers the simple members in one lambda so that each early return gets the same wrap below.
  auto plain = [&]() -> base::Error {
    if (auto err = getString(o, "Name", Name)) return err;
    int64_t kind = 0;
    if (auto err = getInt(o, "SpanKind", kind)) return err;
    SpanKind = static_cast<int>(kind);
    if (auto err = getTime(o, "StartTime", StartTime)) return err;
    if (auto err = getTime(o, "EndTime", EndTime)) return err;
    if (const Json* st = member(o, "Status"); st && st->is_object()) {
      if (const Json* c = member(*st, "Code"); c && !c->is_null()) {
        // The status code may be a name, matched with its exact case, or a number from 0 to 2:
        // "Ok" and 2 both give 2, while "ok" and 3 are errors.
        if (c->is_string() && (*c == "Unset" || *c == "Error" || *c == "Ok")) {
          Status.Code = *c == "Unset" ? 0 : (*c == "Error" ? 1 : 2);
        } else if (c->is_number_integer() && c->get<int64_t>() >= 0 && c->get<int64_t>() <= 2) {
          Status.Code = static_cast<int>(c->get<int64_t>());
        } else {
          return base::Error::New("invalid code: \"" + (c->is_string() ? c->get<std::string>() : c->dump()) + "\"");
        }
      }
      if (auto err = getString(*st, "Description", Status.Description)) return err;
    }
    for (auto [n, p] : {std::pair{"DroppedAttributes", &DroppedAttributes}, std::pair{"DroppedEvents", &DroppedEvents},
                        std::pair{"DroppedLinks", &DroppedLinks}, std::pair{"ChildSpanCount", &ChildSpanCount}}) {
      if (auto err = getInt(o, n, *p)) return err;
    }
    if (const Json* s = member(o, "InstrumentationLibrary"); s && s->is_object()) {
      if (auto err = getString(*s, "Name", InstrumentationLibrary.Name)) return err;
      if (auto err = getString(*s, "Version", InstrumentationLibrary.Version)) return err;
      if (auto err = getString(*s, "SchemaURL", InstrumentationLibrary.SchemaURL)) return err;
    }
    return {};
  };
  if (auto err = plain()) return err.Wrap("unable to decode to spanData");
  if (auto err = asTraceSpanContext(member(o, "SpanContext"), SpanContext)) return err.Wrap("unable to decode spanCtx");
  if (auto err = asTraceSpanContext(member(o, "Parent"), Parent)) return err.Wrap("unable to decode parent");
  if (auto err = attributes(o, "Attributes", "unable to decode attribute", Attributes)) return err;
  // Unlike Attributes, an Events or Links member that is not an array is passed over without an
  // error.
  if (const Json* evs = member(o, "Events"); evs && evs->is_array()) {
    for (const auto& e : *evs) {
      Event ev;
      if (auto err = attributes(e, "Attributes", "unable to decode event attribute", ev.Attributes)) return err;
      if (auto err = getString(e, "Name", ev.Name)) return err.Wrap("unable to decode to spanData");
      if (auto err = getInt(e, "DroppedAttributeCount", ev.DroppedAttributeCount)) return err.Wrap("unable to decode to spanData");
      if (auto err = getTime(e, "Time", ev.Time)) return err.Wrap("unable to decode to spanData");
      Events.push_back(std::move(ev));
    }
  }
  if (const Json* ls = member(o, "Links"); ls && ls->is_array()) {
    for (const auto& l : *ls) {
      Link link;
      // Each link needs full ids of its own; one without a SpanContext fails the whole span.
      if (auto err = asTraceSpanContext(member(l, "SpanContext"), link.SpanContext)) return err.Wrap("unable to decode linkSpanCtx");
      if (auto err = attributes(l, "Attributes", "unable to decode link attribute", link.Attributes)) return err;
      if (auto err = getInt(l, "DroppedAttributeCount", link.DroppedAttributeCount)) return err.Wrap("unable to decode to spanData");
      Links.push_back(std::move(link));
    }
  }
  if (auto err = attributes(o, "Resource", "unable to decode resource", Resource)) return err;
  return {};
}

// Takes objects one after another, with or without white space between them; blank input gives an
// empty list. One bad object fails the call, and the spans read before it are not returned.
base::Result<Spans> ParseSpanStubs(std::string_view data) {
  Spans out;
  size_t pos = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (;;) {
    while (pos < data.size() && space(data[pos])) pos++;
    if (pos >= data.size()) return out;
    // A comma between objects or an enclosing '[' ends up here, so the array MarshalSpans writes
    // is not valid input.
    if (data[pos] != '{') {
      return base::Error::New(std::string("invalid character '") + data[pos] + "' looking for beginning of value")
          .Wrap("error decoding JSON");
    }
    // The end of this object: its braces counted outside strings.
    size_t end = pos;
    // Braces and brackets share one counter, as this scan only finds where the object ends; a
    // mismatched pair is left for the JSON parser to refuse. In {"a":"}"} the brace at index 6 is
    // inside a string, so the end is index 8.
    int depth = 0;
    bool inString = false;
    for (; end < data.size(); end++) {
      const char c = data[end];
      if (inString) {
        if (c == '\\') {
          // Skips the escaped character, so that \" does not close the string. After a final
          // backslash this carries end beyond the size, which is why the check below uses >=.
          end++;
        } else if (c == '"') {
          inString = false;
        }
        continue;
      }
      if (c == '"') inString = true;
      if (c == '{' || c == '[') depth++;
      if (c == '}' || c == ']') {
        if (--depth == 0) break;
      }
    }
    if (end >= data.size()) return base::Error::New("unexpected EOF").Wrap("error decoding JSON");
    Span s;
    if (auto err = s.UnmarshalJSON(data.substr(pos, end + 1 - pos))) return err.Wrap("error decoding JSON");
    out.push_back(std::move(s));
    pos = end + 1;
  }
}

// Reduces attributes to one per key, sorted by key, with the last usable value winning: b=1, a=2,
// b=3 becomes a=2, b=3. Entries with an empty key or an INVALID value are skipped and so never
// replace an earlier one.
std::vector<KeyValue> resourceOf(const std::vector<KeyValue>& attrs) {
  std::map<std::string, KeyValue> byKey;
  for (const auto& a : attrs) {
    if (a.Key.empty() || a.Value.kind == Kind::INVALID) continue;
    byKey[a.Key] = a;
  }
  std::vector<KeyValue> out;
  for (auto& [k, v] : byKey) out.push_back(std::move(v));
  return out;
}

std::string MarshalSpans(const Spans& spans) {
  OJson arr = OJson::array();
  for (const auto& s : spans) {
    OJson o;
    o["Name"] = s.Name;
    o["SpanContext"] = contextJSON(s.SpanContext);
    o["Parent"] = contextJSON(s.Parent);
    o["SpanKind"] = s.SpanKind;
    o["StartTime"] = timeText(s.StartTime);
    o["EndTime"] = timeText(s.EndTime);
    o["Attributes"] = attrsJSON(s.Attributes);
    if (s.Events.empty()) {
      o["Events"] = nullptr;
    } else {
      OJson evs = OJson::array();
      for (const auto& e : s.Events) {
        OJson ev;
        ev["Name"] = e.Name;
        ev["Attributes"] = attrsJSON(e.Attributes);
        ev["DroppedAttributeCount"] = e.DroppedAttributeCount;
        ev["Time"] = timeText(e.Time);
        evs.push_back(ev);
      }
      o["Events"] = evs;
    }
    if (s.Links.empty()) {
      o["Links"] = nullptr;
    } else {
      OJson ls = OJson::array();
      for (const auto& l : s.Links) {
        OJson lo;
        lo["SpanContext"] = contextJSON(l.SpanContext);
        lo["Attributes"] = attrsJSON(l.Attributes);
        lo["DroppedAttributeCount"] = l.DroppedAttributeCount;
        ls.push_back(lo);
      }
      o["Links"] = ls;
    }
    OJson st;
    // Any code other than 1 and 2 is written as "Unset".
    st["Code"] = s.Status.Code == 1 ? "Error" : (s.Status.Code == 2 ? "Ok" : "Unset");
    st["Description"] = s.Status.Description;
    o["Status"] = st;
    o["DroppedAttributes"] = s.DroppedAttributes;
    o["DroppedEvents"] = s.DroppedEvents;
    o["DroppedLinks"] = s.DroppedLinks;
    o["ChildSpanCount"] = s.ChildSpanCount;
    o["Resource"] = attrsJSON(s.Resource);
    OJson sc;
    sc["Name"] = s.InstrumentationLibrary.Name;
    sc["Version"] = s.InstrumentationLibrary.Version;
    sc["SchemaURL"] = s.InstrumentationLibrary.SchemaURL;
    o["InstrumentationLibrary"] = sc;
    arr.push_back(o);
  }
  // Compact output. The replace handler puts a replacement character in place of invalid UTF-8, on
  // which dump would otherwise throw.
  return arr.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace norvak::forgewatch::otelutil
