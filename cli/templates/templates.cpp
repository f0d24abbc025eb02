#include "cli/templates/templates.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"

namespace norvak::cli::templates {
namespace {

base::Error wantArgs(std::string_view name, const std::vector<Value>& args, size_t want) {
  if (args.size() == want) return {};
  return base::Errorf("wrong number of args for %s: want %d got %d", name, want, args.size());
}

base::Result<std::string> text(std::string_view name, const Value& v) {
  if (!v.is_string()) return base::Errorf("wrong type for value in %s; expected string; got %s", name, v.type_name());
  return v.get<std::string>();
}

base::Result<int64_t> integer(std::string_view name, const Value& v) {
  if (!v.is_number_integer()) return base::Errorf("wrong type for value in %s; expected int; got %s", name, v.type_name());
  return v.get<int64_t>();
}

// A function of one text argument whose result is a text.
Func ofText(std::string name, std::function<std::string(std::string_view)> fn) {
  // The name and function are captured by value because the returned callable outlives this call.
  return [name, fn](const std::vector<Value>& args) -> base::Result<Value> {
    if (auto err = wantArgs(name, args, 1)) return err;
    auto s = text(name, args[0]);
    if (!s.ok()) return s.error();
    return Value(fn(*s));
  };
}

// Go's rule for where a word of Title starts.
bool isSeparator(char32_t r) {
  if (r <= 0x7f) {
    // In ASCII, whatever is not a letter, digit or underscore starts a new word: wide-world_x
    // becomes Wide-World_x, and o'neil becomes O'Neil.
    return !(std::isalnum(static_cast<int>(r)) || r == '_');
  }
  if (base::IsLetter(r) || base::IsDigit(r)) return false;
  // Beyond ASCII, white space alone separates words; other punctuation does not.
  return base::IsSpace(r);
}

// Hands back its first argument unchanged, whatever it was given.
Func identity(std::string name) {
  return [name](const std::vector<Value>& args) -> base::Result<Value> {
    // The arguments after the first are neither counted nor checked, but one must exist for
    // args[0] to be valid.
    if (args.empty()) return base::Errorf("wrong number of args for %s: want at least 1 got 0", name);
    return args[0];
  };
}

}  // namespace

base::Result<std::string> JSON(const Value& v) {
  std::string out;
  base::json::Writer w(out, false);
  // The writer appends to out; a value with no JSON form, such as NaN, ends here as an error.
  if (base::Error err = w.Value(v)) return err;
  return std::string(base::TrimSpace(out));
}

std::string Title(std::string_view s) {
  std::string out;
  // Starting from a blank makes the first letter of the text count as the start of a word.
  char32_t prev = ' ';
  while (!s.empty()) {
    auto d = base::DecodeRune(s);
    const char32_t r = d.rune;
    // The size tells a malformed byte from a real U+FFFD in the text, which takes three bytes and
    // is copied like any other character.
    if (r == base::kRuneError && d.size == 1) {
      out += s[0];  // a byte that is no UTF-8 stays as it was
    } else {
      base::AppendRune(out, isSeparator(prev) ? base::ToUpperRune(r) : r);
    }
    prev = r;
    // At least one byte is removed per turn, so the loop ends even if a decode reports size 0.
    s.remove_prefix(std::max<size_t>(d.size, 1));
  }
  return out;
}

std::string Pad(std::string_view s, int left, int right) {
  if (s.empty()) return "";
  // Negative counts become 0; passed on as they are, they would convert to a huge unsigned length.
  return std::string(std::max(left, 0), ' ') + std::string(s) + std::string(std::max(right, 0), ' ');
}

std::string Truncate(std::string_view s, int64_t length) {
  // The sign is tested before the cast, since a negative length would turn into a large unsigned
  // one. A negative length therefore returns the whole text.
  if (length >= 0 && s.size() > static_cast<size_t>(length)) return std::string(s.substr(0, length));
  return std::string(s);
}

const FuncMap& BasicFunctions() {
  // The map is built on the first call and never deleted, so the returned reference stays valid
  // even while other static objects are destroyed at exit.
  static const FuncMap* funcs = new FuncMap{
      {"json",
       [](const std::vector<Value>& args) -> base::Result<Value> {
         if (auto err = wantArgs("json", args, 1)) return err;
         auto s = JSON(args[0]);
         if (!s.ok()) return s.error();
         return Value(*s);
       }},
      {"split",
       [](const std::vector<Value>& args) -> base::Result<Value> {
         if (auto err = wantArgs("split", args, 2)) return err;
         auto s = text("split", args[0]);
         auto sep = text("split", args[1]);
         // Both arguments are converted before either is checked; when both are wrong, the error
         // for the first is returned.
         if (!s.ok()) return s.error();
         if (!sep.ok()) return sep.error();
         return Value(base::Split(*s, *sep));
       }},
      {"join",
       [](const std::vector<Value>& args) -> base::Result<Value> {
         if (auto err = wantArgs("join", args, 2)) return err;
         if (!args[0].is_array()) return base::Errorf("wrong type for value in join; expected []string; got %s", args[0].type_name());
         auto sep = text("join", args[1]);
         if (!sep.ok()) return sep.error();
         std::vector<std::string> parts;
         // One element that is not a string fails the whole join: ["a", 1] gives an error, not
         // "a". An empty array joins to an empty text.
         for (const Value& e : args[0]) {
           auto s = text("join", e);
           if (!s.ok()) return s.error();
           parts.push_back(*s);
         }
         return Value(base::Join(parts, *sep));
       }},
      {"title", ofText("title", Title)},
      {"lower", ofText("lower", [](std::string_view s) { return base::ToLower(s); })},
      {"upper", ofText("upper", [](std::string_view s) { return base::ToUpper(s); })},
      {"pad",
       [](const std::vector<Value>& args) -> base::Result<Value> {
         if (auto err = wantArgs("pad", args, 3)) return err;
         auto s = text("pad", args[0]);
         auto left = integer("pad", args[1]);
         auto right = integer("pad", args[2]);
         if (!s.ok()) return s.error();
         if (!left.ok()) return left.error();
         if (!right.ok()) return right.error();
         return Value(Pad(*s, static_cast<int>(*left), static_cast<int>(*right)));
       }},
      {"truncate",
       [](const std::vector<Value>& args) -> base::Result<Value> {
         if (auto err = wantArgs("truncate", args, 2)) return err;
         auto s = text("truncate", args[0]);
         auto n = integer("truncate", args[1]);
         if (!s.ok()) return s.error();
         if (!n.ok()) return n.error();
         return Value(Truncate(*s, *n));
       }},
  };
  return *funcs;
}

const FuncMap& HeaderFunctions() {
  static const FuncMap* funcs = [] {
    auto* m = new FuncMap;
    // pad is left out on purpose of the contract in the header, so a header row that calls it
    // finds no such function.
    for (const char* name : {"json", "split", "join", "title", "lower", "upper", "truncate"}) m->emplace(name, identity(name));
    return m;
  }();
  return *funcs;
}

const std::set<std::string>& FormatterNames() {
  static const std::set<std::string>* names = new std::set<std::string>{"FullHeader"};
  return *names;
}

}  // namespace norvak::cli::templates
