// The JSON library's declarations: what a header needs to name JSON types (Any, RawMessage, a
// Codec or a Decoder) or declare functions that marshal, without the templates that compile
// codecs. Code that encodes or decodes includes "base/json.h".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/result.h"

namespace norvak::base {
class Printer;
template <typename T>
struct Formatter;
}  // namespace norvak::base

namespace norvak::base::json {

// Go's `any` as encoding/json decodes it (numbers become floats). Objects are written with
// their keys sorted, as Go writes maps. Only declared here: code that builds or reads one
// includes "base/json_any.h".
using Any = nlohmann::json;

// Go's json.RawMessage: already-encoded JSON, written compacted; empty is null.
struct RawMessage {
  std::string bytes;
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

class Writer;

// Specialise to give a type its own JSON form:
//   template <> struct Codec<MyEnum> {
//     static Error Encode(const MyEnum& v, Writer& w);        // append one JSON value
//     static Error Decode(std::string_view json, MyEnum& v);  // json: one valid JSON value
//     static bool IsEmpty(const MyEnum& v);                   // optional: omitempty test
//   };
// Decode receives the text "null" for a JSON null, as Go's Unmarshalers do.
template <typename T>
struct Codec;

// Appends JSON text to a string. Codecs write through it.
class Writer {
 public:
  explicit Writer(std::string& out, bool escape_html = true) : out_(out), escape_html_(escape_html) {}
  // A JSON string literal, escaped as Go escapes it.
  void String(std::string_view s);
  void Raw(std::string_view s) { out_.append(s); }
  void Char(char c) { out_.push_back(c); }
  template <typename T>
  Error Value(const T& v);

  std::string& out() { return out_; }
  bool escape_html() const { return escape_html_; }

 private:
  std::string& out_;
  bool escape_html_;
};

// Go's *json.SyntaxError: input that is not JSON. Offset counts the bytes read when the fault
// was found (the offending byte included; at the end of input, all of it). Find it with
// base::As<SyntaxError>(err), through any wrapping.
struct SyntaxError : ErrorImpl {
  std::string msg;
  int64_t Offset = 0;
  SyntaxError(std::string m, int64_t offset) : msg(std::move(m)), Offset(offset) {}
  std::string Message() const override { return msg; }
};

// Go's json.Valid.
bool Valid(std::string_view data);
// Go's json.Compact (no HTML escaping) and json.Indent: append to dst; on error dst is unchanged.
Error Compact(std::string& dst, std::string_view src);
Error Indent(std::string& dst, std::string_view src, std::string_view prefix, std::string_view indent);

template <typename T>
Result<std::string> Marshal(const T& v);
template <typename T>
Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent);
// The form a signature or digest is computed over: compact, object keys sorted everywhere (record
// members too), no HTML escaping.
template <typename T>
Result<std::string> CanonicalMarshal(const T& v);
// Go's json.Unmarshal: the whole input must be one JSON value (surrounding white space allowed).
template <typename T>
Error Unmarshal(std::string_view data, T& out);

// Go's json.Decoder: reads one JSON value after another from a byte source.
class Decoder {
 public:
  // Reads up to cap bytes into buf; returns the count, 0 at the end of the stream.
  using Source = std::function<Result<size_t>(char* buf, size_t cap)>;
  explicit Decoder(Source source);
  explicit Decoder(std::istream& in);

  // Decodes the next value. base::ErrEOF at the end of the stream between values,
  // base::ErrUnexpectedEOF when it ends inside one. Syntax and source errors are sticky.
  template <typename T>
  Error Decode(T& out);
  // Whether another value follows (Go's Decoder.More, for value streams).
  bool More();
  // The bytes read from the source but not yet decoded.
  std::string_view Buffered() const;

 private:
  Result<std::string_view> ReadValue();
  Error Fill();

  Source source_;
  std::string buf_;
  size_t scanp_ = 0;
  int64_t offset_ = 0;  // stream position of buf_[0], so that syntax errors count from the start
  bool eof_ = false;
  Error err_;
};

}  // namespace norvak::base::json

namespace norvak::base {

// A decoded `any` prints as Go prints what encoding/json decodes: map[k:v ...] with sorted
// keys, [a b] for lists, bare texts and numbers, <nil> for null; %#v prints its JSON text.
template <>
struct Formatter<json::Any> {
  static void Format(Printer& p, const json::Any& v, char32_t verb);
};

}  // namespace norvak::base
