/*
 * Parses JSON into a tree that can be edited and written back with its untouched parts byte for
 * byte as they came. The parser gives each value the exact text it was read from, and containers
 * their children as well. Edits mark just the value they change, and writing falls back on the
 * stored text wherever nothing at or below a value was marked. Lookups take the last of repeated
 * members, by exact name or with letter case folded. Collapse goes further and merges repeats by a
 * given shape, so that the values read here match what the engine's decoder would end up with.
 */
#include "common/pkg/proxy/jsonedit.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "base/strings.h"

namespace norvak::proxy::jsonedit {

namespace {

// Bounds the parser's recursion, and with it the stack that nested input can use. The outermost
// value has depth 0, so 513 arrays inside one another still parse and a 514th is refused.
constexpr int kMaxDepth = 512;

// JSON's four blanks. std::isspace would also accept vertical tab and form feed, which JSON does
// not allow.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns -1 for a character that is no hex digit; ParseString refuses the escape on that, so
// Unquote can use the result unchecked.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a string literal (quotes included, already checked); bad surrogates become U+FFFD.
std::string Unquote(std::string_view lit) {
  std::string out;
  // A first guess, not a bound: an invalid byte becomes the three bytes of U+FFFD, so the output
  // can outgrow the literal.
  out.reserve(lit.size());
  // Leaves out the two quotes. The reads ahead below are in range because ParseString has already
  // seen that each escape is complete.
  for (size_t i = 1; i + 1 < lit.size(); i++) {
    char c = lit[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // The engine's decoder keeps valid UTF-8 and turns each byte of anything else into U+FFFD.
      auto r = base::DecodeRune(lit.substr(i, lit.size() - 1 - i));
      // A genuine U+FFFD in the input decodes to the same rune but is three bytes long, so the
      // size tells it from an invalid byte.
      if (r.rune == base::kRuneError && r.size <= 1) {
        base::AppendRune(out, base::kRuneError);
      } else {
        out.append(lit.substr(i, r.size));
        i += r.size - 1;
      }
      continue;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = lit[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto read4 = [&](size_t at) {
          uint32_t v = 0;
          for (size_t k = 0; k < 4; k++) v = v * 16 + static_cast<uint32_t>(Hex(lit[at + k]));
          return v;
        };
        uint32_t cp = read4(i + 1);
        // Moves to the last hex digit. A following escape thus starts at i + 1 and its digits at i
        // + 3.
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          if (i + 6 < lit.size() && lit[i + 1] == '\\' && lit[i + 2] == 'u') {
            uint32_t lo = read4(i + 3);
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        base::AppendRune(out, cp);
        break;
      }
      default: out += e;  // '"', '\\', '/'
    }
  }
  return out;
}

// Letter case as the engine's field matching sees it: ASCII letters, and the two non-ASCII
// letters that fold to ASCII ones (long s, Kelvin sign).
std::string FoldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Compares UTF-8 bytes: C5 BF is the long s, E2 84 AA the Kelvin sign. Other non-ASCII bytes
    // pass unchanged, so É and é stay different names. Both sides of a comparison must be folded.
    if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF) {
      out += 's';
      i++;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
               static_cast<unsigned char>(s[i + 2]) == 0xAA) {
      out += 'k';
      i += 2;
    } else {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// A recursive descent parser with one cursor, i_. Each Parse method starts with the cursor on the
// first character of its element and, on success, leaves it just past the last one. The parser
// only views the text, which must outlive it, while the values copy what they keep.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  base::Result<Value> Top(bool trailing_allowed = false) {
    Space();
    Value v;
    if (auto err = Parse(v, 0)) return err;
    // Stops right after the first value and leaves the rest unread, so `{} x` succeeds with
    // ParseFirst and fails with Parse.
    if (trailing_allowed) return v;
    Space();
    if (i_ != s_.size()) return Fail("invalid character after top-level value");
    return v;
  }

 private:
  base::Error Fail(std::string_view what) const {
    // The offset is the cursor's position in bytes, counted from 0: `{"a" 1}` fails at offset 5,
    // where the colon should stand.
    return base::Error::New(base::Sprintf("%s at offset %d", std::string(what), i_));
  }
  void Space() {
    while (i_ < s_.size() && IsSpace(s_[i_])) i_++;
  }
  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      i_++;
      return true;
    }
    return false;
  }

  base::Error Parse(Value& v, int depth) {
    // Checked before anything is read, so scalars count as a level too.
    if (depth > kMaxDepth) return ErrTooDeep;
    if (i_ >= s_.size()) return Fail("unexpected end of JSON input");
    const size_t start = i_;
    char c = s_[i_];
    base::Error err;
    if (c == '{') {
      v.kind_ = Value::Kind::kObject;
      err = ParseObject(v, depth);
    } else if (c == '[') {
      v.kind_ = Value::Kind::kArray;
      err = ParseArray(v, depth);
    } else if (c == '"') {
      v.kind_ = Value::Kind::kString;
      err = ParseString();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      v.kind_ = Value::Kind::kNumber;
      err = ParseNumber();
    } else if (s_.substr(i_).starts_with("true") || s_.substr(i_).starts_with("false")) {
      // The length follows from the first letter. What comes after the word is not looked at here:
      // in [truex] the cursor stops on the x, and ParseArray refuses it.
      v.kind_ = Value::Kind::kBool;
      i_ += c == 't' ? 4 : 5;
    } else if (s_.substr(i_).starts_with("null")) {
      v.kind_ = Value::Kind::kNull;
      i_ += 4;
    } else {
      return Fail("invalid character looking for beginning of value");
    }
    if (err) return err;
    // Set only on success. A container's text includes that of its children, which is what lets an
    // unchanged one be written back whole.
    v.raw_ = std::string(s_.substr(start, i_ - start));
    return {};
  }

  base::Error ParseObject(Value& v, int depth) {
    i_++;
    Space();
    if (Eat('}')) return {};
    while (true) {
      Space();
      if (i_ >= s_.size() || s_[i_] != '"') return Fail("invalid character looking for beginning of object key");
      size_t ks = i_;
      if (auto err = ParseString()) return err;
      std::string_view raw_key = s_.substr(ks, i_ - ks);
      Space();
      if (!Eat(':')) return Fail("invalid character after object key");
      Space();
      Value child;
      if (auto err = Parse(child, depth + 1)) return err;
      v.members_.push_back(Value::Member{Unquote(raw_key), std::string(raw_key), std::move(child)});
      Space();
      // The next round insists on another key, so a comma before the closing brace is an error.
      if (Eat(',')) continue;
      if (Eat('}')) return {};
      return Fail("invalid character after object key:value pair");
    }
  }

  base::Error ParseArray(Value& v, int depth) {
    i_++;
    Space();
    if (Eat(']')) return {};
    while (true) {
      Space();
      Value child;
      // After a comma this meets the closing bracket of `[1,]` and fails, so trailing commas are
      // refused in arrays too.
      if (auto err = Parse(child, depth + 1)) return err;
      v.items_.push_back(std::move(child));
      Space();
      if (Eat(',')) continue;
      if (Eat(']')) return {};
      return Fail("invalid character after array element");
    }
  }

  // Only checks the literal and moves past its closing quote; decoding is left to Unquote. Bytes
  // from 0x80 up pass unchecked, since Unquote handles invalid UTF-8.
  base::Error ParseString() {
    i_++;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        i_++;
        return {};
      }
      if (c < 0x20) return Fail("invalid character in string literal");
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) break;
        char e = s_[i_ + 1];
        if (e == 'u') {
          // The last of the four digits lies at i_ + 5, so a cut-off escape is reported as the end
          // of the input and not read past it.
          if (i_ + 5 >= s_.size()) break;
          for (size_t k = 2; k < 6; k++)
            if (Hex(s_[i_ + k]) < 0) return Fail("invalid character in \\u hexadecimal character escape");
          i_ += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos)
          return Fail("invalid character in string escape code");
        i_ += 2;
        continue;
      }
      i_++;
    }
    return Fail("unexpected end of JSON input");
  }

  // Checks the form only. The number is never converted, so long or unusually written ones such as
  // 1.10 keep their exact text.
  base::Error ParseNumber() {
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    Eat('-');
    if (!digit()) return Fail("invalid character in numeric literal");
    // Nothing but a point or an exponent may follow a leading zero: in 012 the cursor stops on the
    // 1, which is refused as a character out of place.
    if (!Eat('0'))
      while (digit()) i_++;
    if (Eat('.')) {
      if (!digit()) return Fail("invalid character after decimal point in numeric literal");
      while (digit()) i_++;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      i_++;
      if (!Eat('+')) Eat('-');
      if (!digit()) return Fail("invalid character in exponent of numeric literal");
      while (digit()) i_++;
    }
    return {};
  }

  std::string_view s_;
  size_t i_ = 0;
};

base::Result<Value> Value::Parse(std::string_view text) { return Parser(text).Top(); }
base::Result<Value> Value::ParseFirst(std::string_view text) { return Parser(text).Top(true); }

// Returned as it is, without an offset, unlike the errors made by Fail.
const base::Error ErrTooDeep = base::Error::New("exceeded max depth");

// Measures nesting without parsing or recursion. It looks at brackets only, without matching their
// kinds, and stops where the first container closes, so text after that is not counted. With a
// depth of 2, `[[[` gives true at the third bracket.
bool NestsDeeperThan(std::string_view text, int depth) {
  int d = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '"') {
      // Skips a string so that brackets inside it do not count. The character after a backslash is
      // stepped over, or an escaped quote would seem to end the string.
      for (i++; i < text.size() && text[i] != '"'; i++)
        if (text[i] == '\\') i++;
    } else if (c == '[' || c == '{') {
      if (++d > depth) return true;
    } else if (c == ']' || c == '}') {
      if (--d <= 0) return false;
    }
  }
  return false;
}

// Values made here have no source text, so they start out as changed, with raw_ holding ready
// JSON.
Value Value::String(std::string_view s) {
  Value v;
  v.changed_ = true;
  v.kind_ = Kind::kString;
  v.raw_ = Quote(s);
  return v;
}
// The text fits only while the object is empty. Since it starts as changed, AppendTo writes its
// members instead, and additions made later appear.
Value Value::Object() {
  Value v;
  v.changed_ = true;
  v.kind_ = Kind::kObject;
  v.raw_ = "{}";
  return v;
}
Value Value::Array() {
  Value v;
  v.changed_ = true;
  v.kind_ = Kind::kArray;
  v.raw_ = "[]";
  return v;
}
Value Value::Bool(bool b) {
  Value v;
  v.changed_ = true;
  v.kind_ = Kind::kBool;
  v.raw_ = b ? "true" : "false";
  return v;
}

// Decodes anew on each call. Other kinds give an empty string too, so check the kind where the
// difference matters.
std::string Value::Str() const { return kind_ == Kind::kString ? Unquote(raw_) : std::string(); }

// Searches from the back, so the last of repeated keys wins: in {"a":1,"a":2} the value is 2.
const Value* Value::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}
// Reuses the const search. Dropping const from the result is sound, since this overload runs on a
// value that is not const.
Value* Value::Find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).Find(key)); }

const Value* Value::Field(std::string_view name) const {
  const std::string folded = FoldKey(name);
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (FoldKey(it->key) == folded) return &it->value;
  return nullptr;
}
Value* Value::Field(std::string_view name) { return const_cast<Value*>(std::as_const(*this).Field(name)); }

namespace {
// Replaces a member and leaves just one that matches. Setting the field ENV in
// {"Env":1,"x":2,"env":3} gives {"x":2,"env":new}: without the removal, a reader that merges or
// takes the first would still see the old value.
template <typename Match>
Value& SetMember(std::list<Value::Member>& members, std::string_view key, Value v, Match match) {
  // The last match keeps its place (and spelling); earlier matches go.
  auto keep = members.end();
  for (auto it = members.end(); it != members.begin();) {
    --it;
    if (!match(it->key)) continue;
    if (keep == members.end()) {
      keep = it;
      continue;
    }
    // erase returns the element after the removed one, so the next step back lands on the one
    // before it. In a std::list the iterator in `keep` stays valid.
    it = members.erase(it);
  }
  if (keep == members.end()) {
    members.push_back(Value::Member{std::string(key), Quote(key), std::move(v)});
    return members.back().value;
  }
  keep->value = std::move(v);
  return keep->value;
}
}  // namespace

Value& Value::Set(std::string_view key, Value v) {
  changed_ = true;
  return SetMember(members_, key, std::move(v), [&](const std::string& k) { return k == key; });
}

Value& Value::SetField(std::string_view name, Value v) {
  changed_ = true;
  const std::string folded = FoldKey(name);
  return SetMember(members_, name, std::move(v),
                   [&](const std::string& k) { return FoldKey(k) == folded; });
}

size_t Value::EraseIf(const std::function<bool(const std::string& key)>& match) {
  size_t n = members_.size();
  members_.remove_if([&](const Member& m) { return match(m.key); });
  n -= members_.size();
  // Marked only if something went, so a call without a match leaves the original text in use.
  if (n) changed_ = true;
  return n;
}

// Never returns null: a field that is missing or of another kind, null included, is replaced by an
// empty object. An object already there is returned unmarked, so just asking for it changes
// nothing in the output.
Value& Value::ObjectField(std::string_view name) {
  Value* f = Field(name);
  if (f && f->IsObject()) return *f;
  return SetField(name, Object());
}

// Of use only on an array, since AppendTo writes the items of no other kind.
void Value::Push(Value v) {
  changed_ = true;
  items_.push_back(std::move(v));
}

// Has to look through the whole subtree: an edit made through a pointer from Find or Field marks
// the value edited but none of its parents.
bool Value::Dirty() const {
  if (changed_) return true;
  for (const auto& m : members_)
    if (m.value.Dirty()) return true;
  for (const auto& v : items_)
    if (v.Dirty()) return true;
  return false;
}

void Value::AppendTo(std::string& out) const {
  // Keeps the original spacing wherever it can. If "a" is set to true in `{ "a": 1, "b": [1, 2]
  // }`, the result is `{"a":true,"b":[1, 2]}`: the object is rebuilt, while the untouched list is
  // copied as it came.
  if ((kind_ != Kind::kObject && kind_ != Kind::kArray) || !Dirty()) {
    out += raw_;
    return;
  }
  if (kind_ == Kind::kObject) {
    out += '{';
    bool first = true;
    for (const auto& m : members_) {
      if (!first) out += ',';
      first = false;
      out += m.raw_key;
      out += ':';
      m.value.AppendTo(out);
    }
    out += '}';
    return;
  }
  out += '[';
  for (size_t i = 0; i < items_.size(); i++) {
    if (i) out += ',';
    items_[i].AppendTo(out);
  }
  out += ']';
}

std::string Value::Serialize() const {
  std::string out;
  AppendTo(out);
  return out;
}

// Decodes repeated members as the engine's decoder does. A list keeps the storage the decoder
// would have: the items past its length (which a later, longer repeat decodes into) and its
// capacity, grown as the decoder grows it (by half, at least 4, keeping only the items within
// the length), so that an item comes back exactly when the engine's would.
class Collapser {
 public:
  void Collapse(Value& v, const Shape& s) {
    if (s.kind == Shape::Kind::kList) {
      if (v.IsArray())
        for (auto& item : v.items_) Collapse(item, *s.item);
      return;
    }
    if (!v.IsObject() || s.kind == Shape::Kind::kPlain) return;
    if (s.kind == Shape::Kind::kMap) {
      // Each repeat of a key is decoded afresh: the last one is the value.
      for (auto it = v.members_.begin(); it != v.members_.end();) {
        // Map keys are compared exactly, so "A" and "a" are separate entries, unlike the fields of
        // a record below.
        auto later = std::find_if(std::next(it), v.members_.end(), [&](const Value::Member& m) { return m.key == it->key; });
        if (later != v.members_.end()) {
          it = v.members_.erase(it);
          v.changed_ = true;
          continue;
        }
        Collapse(it->value, *s.item);
        ++it;
      }
      return;
    }
    // Only fields named in the shape are merged. Other members stay as they are, repeated or not.
    for (const auto& [name, shape] : s.fields) {
      const std::string folded = FoldKey(name);
      std::vector<std::list<Value::Member>::iterator> same;
      for (auto it = v.members_.begin(); it != v.members_.end(); ++it)
        if (FoldKey(it->key) == folded) same.push_back(it);
      if (same.empty()) continue;
      Value& first = same[0]->value;
      // The first occurrence is settled before later ones are decoded into it, which follows the
      // order of the text.
      Collapse(first, *shape);
      for (size_t i = 1; i < same.size(); i++) {
        Into(first, same[i]->value, *shape);
        // Removing a list element leaves the other iterators, and the reference `first`, valid.
        v.members_.erase(same[i]);
        v.changed_ = true;
      }
    }
  }

  // Decodes b into a, which holds what was decoded before (null: nothing yet).
  void Into(Value& a, const Value& b, const Shape& s) {
    // A null clears what was decoded before only where the shape is nullable; elsewhere it has no
    // effect and the earlier value stays.
    if (b.IsNull()) {
      if (s.nullable) Replace(a, Value());
      return;
    }
    switch (s.kind) {
      case Shape::Kind::kPlain:
        Replace(a, b);
        return;
      case Shape::Kind::kRecord:
        if (!b.IsObject()) return Replace(a, b);  // the engine refuses the body
        if (!a.IsObject()) Replace(a, Value::Object());
        for (const auto& m : b.members_) {
          const Shape* shape = nullptr;
          const std::string folded = FoldKey(m.key);
          for (const auto& [name, fs] : s.fields)
            if (FoldKey(name) == folded) shape = fs;
          if (shape == nullptr) {
            a.members_.push_back(m);  // not read here: left for the engine as it came
            continue;
          }
          // Fields are merged one by one, so those the repeat leaves out survive: {"a":1,"b":2}
          // followed by {"a":3} gives a = 3 and b = 2.
          Value* cur = a.Field(m.key);
          if (cur == nullptr) cur = &a.members_.emplace_back(Value::Member{m.key, m.raw_key, Value()}).value;
          Into(*cur, m.value, *shape);
        }
        a.changed_ = true;
        return;
      case Shape::Kind::kMap:
        if (!b.IsObject()) return Replace(a, b);
        if (!a.IsObject()) Replace(a, Value::Object());
        for (const auto& m : b.members_) {
          // Starts from nothing, so a map's entry is replaced whole while entries under other keys
          // stay: {"x":{"a":1}} followed by {"x":{"b":2}} leaves x as {"b":2}.
          Value fresh;
          Into(fresh, m.value, *s.item);
          auto same = std::find_if(a.members_.begin(), a.members_.end(), [&](const Value::Member& x) { return x.key == m.key; });
          if (same != a.members_.end()) {
            same->value = std::move(fresh);
          } else {
            a.members_.push_back(Value::Member{m.key, m.raw_key, std::move(fresh)});
          }
        }
        a.changed_ = true;
        return;
      case Shape::Kind::kList:
        break;
    }
    if (!b.IsArray()) return Replace(a, b);
    if (!a.IsArray()) Replace(a, Value::Array());
    // Fetched before the items change, because the first call works out the capacity from the
    // present length.
    Store& st = StoreOf(a);
    a.changed_ = true;
    if (b.Size() == 0) {  // a new, empty list: the old storage is gone
      a.items_.clear();
      st = Store{};
      return;
    }
    for (size_t i = 0; i < b.Size(); i++) {
      if (i >= st.cap) {
        // The capacity runs 0, 4, 6, 9, 13. Growing moves to new storage that takes over only the
        // items within the length, so the hidden ones are lost.
        st.cap = std::max<size_t>(st.cap + st.cap / 2, 4);
        st.hidden.clear();
      }
      if (i >= a.items_.size()) {
        if (st.hidden.empty()) {
          a.items_.emplace_back();
        } else {
          // Brings back an old item for the repeat to decode into. With records,
          // [{"a":1},{"b":2}], then [{}], then [{},{"c":3}] gives [{"a":1},{"b":2,"c":3}]: b was
          // hidden by the shorter list and returns with the longer one.
          a.items_.push_back(std::move(st.hidden.front()));
          st.hidden.pop_front();
        }
      }
      Into(a.items_[i], b.At(i), *s.item);
    }
    while (a.items_.size() > b.Size()) {
      // Taken from the back and put at the front, which keeps the order: A, B, C cut to one item
      // hides C first, then B, and leaves B, C.
      st.hidden.push_front(std::move(a.items_.back()));
      a.items_.pop_back();
    }
  }

 private:
  struct Store {
    std::deque<Value> hidden;  // the items past the length, in order
    size_t cap = 0;
  };

  Store& StoreOf(const Value& list) {
    auto [it, made] = stores_.try_emplace(&list);
    // Done only on first sight of a list: one of 5 items gets a capacity of 6. Later calls must
    // keep the recorded value, since the list may have been shortened meanwhile.
    if (made) {
      // A list read once holds the capacity the decoder grew it to.
      while (it->second.cap < list.Size()) it->second.cap = std::max<size_t>(it->second.cap + it->second.cap / 2, 4);
    }
    return it->second;
  }

  void Replace(Value& a, Value v) {
    // Stores are found by the address of the value, so the entry must go, or new contents at this
    // address would inherit the old capacity and hidden items.
    stores_.erase(&a);
    a = std::move(v);
    // Comes after the assignment, which brings along v's own mark.
    a.changed_ = true;
  }

  std::map<const Value*, Store> stores_;
};

// A new Collapser for each call, so the stores last for one walk only.
void Value::Collapse(const Shape& shape) { Collapser().Collapse(*this, shape); }

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The bytes must be unsigned: where char is signed, those from 0x80 up would be negative and be
  // escaped as control characters. They are copied unchanged, so the caller has to pass valid
  // UTF-8.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace norvak::proxy::jsonedit
