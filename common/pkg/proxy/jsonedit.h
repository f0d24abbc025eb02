// A JSON tree for the rewriters that keeps the text it was read from: members keep their order,
// numbers and strings their exact spelling, and a value that is not changed is written back
// byte for byte (white space included), so an unchanged request or answer leaves as it came.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace norvak::proxy::jsonedit {

class Value {
 public:
  struct Member;

  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  // Parses one JSON value (surrounding white space allowed); nesting is limited so that a
  // hostile body cannot exhaust the stack.
  static base::Result<Value> Parse(std::string_view text);
  // Whether the text starts with a whole JSON value, whatever follows it (the engine's own
  // decoder reads the first value of a body and ignores the rest).
  static bool StartsWithValue(std::string_view text);

  // New values count as changed, so whatever holds them is written afresh.
  static Value String(std::string_view s);
  static Value Object();
  static Value Array();
  static Value Bool(bool b);

  Kind kind() const { return kind_; }
  bool IsObject() const { return kind_ == Kind::kObject; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsNull() const { return kind_ == Kind::kNull; }

  // The decoded text of a string; empty for other kinds.
  std::string Str() const;
  // A boolean's value; false for other kinds.
  bool BoolValue() const { return kind_ == Kind::kBool && raw_ == "true"; }

  // Objects as maps: the last member of exactly that key (the one the engine keeps), or null.
  // Set replaces it in place (dropping earlier copies) or appends it at the end.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  Value& Set(std::string_view key, Value v);
  // Objects as records: the engine matches a field's name regardless of letter case (Unicode
  // simple folding) and keeps the last match, so "binds" fills Binds. Field finds what the
  // engine will read; SetField replaces it and drops every other spelling.
  const Value* Field(std::string_view name) const;
  Value* Field(std::string_view name);
  Value& SetField(std::string_view name, Value v);
  // Removes the members whose key matches; returns how many.
  size_t EraseIf(const std::function<bool(const std::string& key)>& match);
  // The field as an object, made (replacing anything that is not an object) when needed.
  Value& ObjectField(std::string_view name);
  // Objects: members in their order.
  const std::list<Member>& Members() const { return members_; }

  // Arrays.
  size_t Size() const { return items_.size(); }
  const Value& At(size_t i) const { return items_[i]; }
  Value& At(size_t i) { return items_[i]; }
  void Push(Value v);

  // Whether this value or anything inside it changed since it was read.
  bool Dirty() const;

  // The text: untouched parts exactly as read, changed parts in compact form.
  std::string Serialize() const;
  void AppendTo(std::string& out) const;

 private:
  friend class Parser;

  Kind kind_ = Kind::kNull;
  // Scalars: their literal text. Objects and arrays: the text they were read from, used
  // while nothing inside has changed.
  std::string raw_ = "null";
  // Made here rather than read, or members or items were added, replaced or removed.
  bool changed_ = false;
  // Containers whose elements stay in place while others are added, so that a reference to one
  // member survives adding another.
  std::list<Member> members_;
  std::deque<Value> items_;
};

struct Value::Member {
  std::string key;  // decoded
  std::string raw_key;  // as read, quotes and escapes kept
  Value value;
};

// A JSON string literal for s (quotes and escapes).
std::string Quote(std::string_view s);

}  // namespace norvak::proxy::jsonedit
