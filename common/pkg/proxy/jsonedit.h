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
  // Reads the first JSON value of the text as the engine's decoder reads a body: whatever
  // follows it (white space, another value, anything) is left unread. A value nested deeper
  // than the limit fails with ErrTooDeep.
  static base::Result<Value> ParseFirst(std::string_view text);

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

  // The decoded text of a string as the engine decodes it (a byte that is not UTF-8 becomes
  // U+FFFD); empty for other kinds.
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

  // Folds every repeated member that `shape` describes into one, holding what the engine's
  // decoder makes of the repeats, so that what is judged and what is forwarded is what the
  // engine acts on. What merged counts as changed.
  void Collapse(const struct Shape& shape);

  // The text: untouched parts exactly as read, changed parts in compact form.
  std::string Serialize() const;
  void AppendTo(std::string& out) const;

 private:
  friend class Parser;
  friend class Collapser;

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

// How the engine's decoder fills a value from a member that repeats a key: it decodes the
// later member into what the earlier one left. A record (its fields matched by name regardless
// of letter case) keeps the fields the later member does not name; a map keeps its other keys
// and takes the later value of a key whole; a list decodes its items into the items that were
// there (the engine's list reuses its storage, even past its current length); a plain value is
// replaced. A null empties a map, a list or an optional value and leaves anything else alone.
struct Shape {
  enum class Kind { kPlain, kRecord, kMap, kList };
  Kind kind = Kind::kPlain;
  // Records: the fields the rewriters read; repeats of other fields are left as they came.
  std::vector<std::pair<std::string, const Shape*>> fields;
  // Maps: their values; lists: their items.
  const Shape* item = nullptr;
  // A null sets it to nothing (optional records, maps, lists, optional plain values).
  bool nullable = false;
};

// What Value::ParseFirst reports for a value nested deeper than the parser follows.
extern const base::Error ErrTooDeep;
// The engine's decoder refuses a value nested deeper than this.
inline constexpr int kEngineMaxDepth = 10000;
// Whether the first value of the text (read as far as it goes) nests deeper than `depth`.
bool NestsDeeperThan(std::string_view text, int depth);

struct Value::Member {
  std::string key;  // decoded
  std::string raw_key;  // as read, quotes and escapes kept
  Value value;
};

// A JSON string literal for s (quotes and escapes).
std::string Quote(std::string_view s);

}  // namespace norvak::proxy::jsonedit
