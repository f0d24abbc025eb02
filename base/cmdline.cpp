/*
 * Turns a list of argument words into flag values and a command to run, and builds the usage and
 * help texts. Registration wraps the caller's variable in a small value object held by a shared
 * Flag, so parsing writes straight into that variable. A Command walks down its subcommands to the
 * one named, merges its own and its ancestors' flags into one cached set, parses with it, and then
 * runs the argument check and hooks in a fixed order. That set is built once, so flags and parent
 * links must be in place before the first lookup or run. A request for help travels as the ErrHelp
 * error until ExecuteC prints the help and reports success.
 */
#include "base/cmdline.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "base/strings.h"
#include "base/time.h"

namespace norvak::base::cmdline {
namespace {

// Used for mistakes in the program's own setup, such as a flag registered twice; bad user input
// comes back as an Error instead.
template <class... A>
[[noreturn]] void panicf(std::string_view format, const A&... args) {
  ThrowPanic(Errorf(format, args...));
}

// The values this package defines; Go-style sets report their parse failures as Go's flag
// package does ("parse error"), GNU-style sets give the parser's own text.
class builtinValue : public Value {};

// Holds only a pointer, like the other value types here: the caller's variable must outlive the
// flag. The variable stays as it was when the text does not parse.
class boolValue : public builtinValue {
 public:
  explicit boolValue(bool* p) : p_(p) {}
  Error Set(std::string_view text) override {
    auto v = ParseBool(text);
    if (!v.ok()) return v.error();
    *p_ = *v;
    return {};
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }

 private:
  bool* p_;
};

class stringValue : public builtinValue {
 public:
  explicit stringValue(std::string* p) : p_(p) {}
  Error Set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }
  std::string String() const override { return *p_; }
  std::string Type() const override { return "string"; }

 private:
  std::string* p_;
};

class intValue : public builtinValue {
 public:
  explicit intValue(int64_t* p) : p_(p) {}
  Error Set(std::string_view text) override {
    // Go's strconv.ParseInt with base 0: a sign, then 0x, 0o, 0b or a leading 0 for octal.
    std::string_view s = text;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    // The prefix picks the base: "0x1F" is 31, "017" is 15, and "08" fails because 8 is no octal
    // digit. A lone "0" is too short for a prefix and stays decimal.
    int base = 10;
    if (s.size() > 1 && s[0] == '0') {
      const char b = static_cast<char>(s[1] | 0x20);
      if (b == 'x') base = 16, s.remove_prefix(2);
      else if (b == 'o') base = 8, s.remove_prefix(2);
      else if (b == 'b') base = 2, s.remove_prefix(2);
      else base = 8, s.remove_prefix(1);
    }
    // Quotes the whole input, sign and prefix included, not the shortened s.
    const auto syntax = [&] { return Error::New("strconv.ParseInt: parsing " + Quote(text) + ": invalid syntax"); };
    // Catches "", a lone sign, and a prefix with nothing after it, such as "0x".
    if (s.empty()) return syntax();
    // 128 bits leave room to multiply and add one more digit before the range check, so the sum
    // cannot wrap around.
    unsigned __int128 v = 0;
    bool digit = false;
    for (size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      // Underscores may separate digits only in the prefixed bases and only after a first digit:
      // "0x1_0" is 16, while "1_000" and "0x_1" are syntax errors.
      if (c == '_' && base != 10 && digit) continue;
      // Maps 0-9 to 0-9 and letters of either case to 10-35. Other characters become 99, which is
      // above each base and so is rejected by the next test.
      int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'z' ? (c | 0x20) - 'a' + 10 : 99;
      if (d >= base) return syntax();
      digit = true;
      v = v * base + d;
      // Lets 2^63 through, one more than the largest int64_t, because "-9223372036854775808" is
      // valid. Stopping here also keeps v small enough for the next round.
      if (v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1) {
        return Error::New("strconv.ParseInt: parsing " + Quote(text) + ": value out of range");
      }
    }
    // Without a minus sign, 2^63 itself does not fit.
    if (!neg && v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) {
      return Error::New("strconv.ParseInt: parsing " + Quote(text) + ": value out of range");
    }
    *p_ = neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string Type() const override { return "int"; }

 private:
  int64_t* p_;
};

// Comma-separated items; the first use replaces the default, later uses add to it.
class stringSliceValue : public builtinValue {
 public:
  explicit stringSliceValue(std::vector<std::string>* p) : p_(p) {}
  Error Set(std::string_view text) override {
    auto items = Split(text, ",");
    // An empty text means no items, whatever Split returns for it. As a first use it therefore
    // empties the default list.
    if (text.empty()) items.clear();
    // With the default [a], the uses "b,c" and then "d" give [b,c,d]. The mark belongs to the
    // value object, so a second Parse goes on adding.
    if (!changed_) p_->clear();
    changed_ = true;
    for (auto& i : items) p_->push_back(std::move(i));
    return {};
  }
  // An empty list prints as "[]", the text defaultIsZero compares with.
  std::string String() const override {
    std::string s = "[";
    for (size_t i = 0; i < p_->size(); ++i) s += (i ? "," : "") + (*p_)[i];
    return s + "]";
  }
  std::string Type() const override { return "stringSlice"; }

 private:
  std::vector<std::string>* p_;
  bool changed_ = false;
};

std::string flagName(const Flag& f) {
  return f.Shorthand.empty() ? "--" + f.Name : "-" + f.Shorthand + ", --" + f.Name;
}

// Decides whether usage leaves out the "(default ...)" note. It compares the text stored at
// registration, so values set later do not change the answer. Types defined elsewhere are matched
// against a few common zero texts.
bool defaultIsZero(const Flag& f) {
  const std::string t = f.value->Type();
  if (t == "bool") return f.DefValue == "false";
  if (t == "string") return f.DefValue.empty();
  if (t == "int") return f.DefValue == "0";
  if (t == "stringSlice") return f.DefValue == "[]";
  return f.DefValue.empty() || f.DefValue == "false" || f.DefValue == "<nil>" || f.DefValue == "0";
}

// The pointers belong to the shared flags and hold only as long as a set keeps those flags.
// Sorting this copy leaves the registration order alone.
std::vector<const Flag*> visibleByName(const std::vector<std::shared_ptr<Flag>>& flags) {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags) {
    if (!f->Hidden) sorted.push_back(f.get());
  }
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  return sorted;
}

// The value's name in usage: a `quoted` word of the usage text, else one from the type.
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  std::string usage = f.Usage;
  // "write to `file` now" gives the name "file" and the usage "write to file now". A single
  // backquote without a partner stays in the text, and the type supplies the name.
  if (auto a = usage.find('`'); a != std::string::npos) {
    if (auto b = usage.find('`', a + 1); b != std::string::npos) {
      std::string name = usage.substr(a + 1, b - a - 1);
      return {name, usage.substr(0, a) + name + usage.substr(b + 1)};
    }
  }
  std::string name = f.value->Type();
  // A boolean needs no value word, so its empty name makes the callers print none.
  if (name == "bool") name.clear();
  else if (name == "stringSlice") name = "strings";
  return {name, usage};
}

// Edit distance in bytes, counting insertions, deletions and replacements: "buld" to "build" is 1.
// One row is enough, since each cell needs only its left, upper and diagonal neighbours.
size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t prev = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saves the old cell before it is overwritten; it is the diagonal neighbour of the next
      // column.
      const size_t cur = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, prev + (a[i - 1] == b[j - 1] ? 0 : 1)});
      prev = cur;
    }
  }
  return row[b.size()];
}

std::string trimTrailingSpace(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

const Error& ErrHelp() {
  // One shared object, so that callers can recognise a help request with Is(err, ErrHelp()).
  static const Error err = Error::New("pflag: help requested");
  return err;
}

// Flags

Flag& FlagSet::Var(std::shared_ptr<Value> value, std::string name, std::string shorthand, std::string usage) {
  // Both checks look only at this set. Clashes between sets are settled later by AddFlag, without
  // a panic.
  if (Lookup(name)) panicf("%s flag redefined: %s", name_, name);
  // parseShort reads shorthands one byte at a time, so a longer one could not be matched.
  if (shorthand.size() > 1) panicf("%q shorthand is more than one ASCII character", shorthand);
  if (!shorthand.empty() && ShorthandLookup(shorthand)) {
    panicf("unable to redefine %q shorthand in %q flagset: it's already used for %q flag", shorthand, name_,
           ShorthandLookup(shorthand)->Name);
  }
  auto f = std::make_shared<Flag>();
  f->Name = std::move(name);
  f->Shorthand = std::move(shorthand);
  f->Usage = std::move(usage);
  // Reads the current value as the default, so the variable must already hold it; the typed
  // helpers below assign it before they call Var. This and the type check must come before value
  // is moved away.
  f->DefValue = value->String();
  // Lets "--name" alone mean true, and keeps the GNU parsers from taking the next word as the
  // value.
  if (value->Type() == "bool") f->NoOptDefVal = "true";
  f->value = std::move(value);
  flags_.push_back(f);
  // The reference stays good when flags_ grows, because the vector holds shared pointers and not
  // the flags themselves.
  return *f;
}

Flag& FlagSet::BoolVar(bool* p, std::string name, std::string shorthand, bool def, std::string usage) {
  *p = def;
  return Var(std::make_shared<boolValue>(p), std::move(name), std::move(shorthand), std::move(usage));
}
Flag& FlagSet::StringVar(std::string* p, std::string name, std::string shorthand, std::string def,
                         std::string usage) {
  *p = std::move(def);
  return Var(std::make_shared<stringValue>(p), std::move(name), std::move(shorthand), std::move(usage));
}
Flag& FlagSet::IntVar(int64_t* p, std::string name, std::string shorthand, int64_t def, std::string usage) {
  *p = def;
  return Var(std::make_shared<intValue>(p), std::move(name), std::move(shorthand), std::move(usage));
}
Flag& FlagSet::StringSliceVar(std::vector<std::string>* p, std::string name, std::string shorthand,
                              std::vector<std::string> def, std::string usage) {
  *p = std::move(def);
  return Var(std::make_shared<stringSliceValue>(p), std::move(name), std::move(shorthand), std::move(usage));
}

Flag* FlagSet::Lookup(std::string_view name) {
  for (auto& f : flags_) {
    if (f->Name == name) return f.get();
  }
  return nullptr;
}
// The cast lets both versions share one search, which changes nothing in the set.
const Flag* FlagSet::Lookup(std::string_view name) const { return const_cast<FlagSet*>(this)->Lookup(name); }

Flag* FlagSet::ShorthandLookup(std::string_view shorthand) {
  // Flags without a shorthand store an empty one, so an empty search would otherwise match the
  // first of them.
  if (shorthand.empty()) return nullptr;
  for (auto& f : flags_) {
    if (f->Shorthand == shorthand) return f.get();
  }
  return nullptr;
}

// An unknown name also counts as not changed.
bool FlagSet::Changed(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f && f->Changed;
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* f = Lookup(name);
  if (!f) return Errorf("no such flag -%v", name);
  // Hands back the value's own error without the wording setFlag adds. Changed is set only once
  // the value has accepted the text.
  if (auto err = f->value->Set(value)) return err;
  f->Changed = true;
  return {};
}

// The step where the parsers hand over a flag's text and word a failure in the set's style. The
// parameter as is the name the user typed and appears only in the Go messages.
Error FlagSet::setFlag(Flag& f, std::string_view value, std::string_view as) {
  if (auto err = f.value->Set(value)) {
    if (style_ == Style::Go) {
      // Only the value types of this file are cut down to "parse error"; a Value defined elsewhere
      // keeps its own message. For a boolean "-v=maybe" the text ends in "for -v: parse error".
      const bool builtin = dynamic_cast<builtinValue*>(f.value.get()) != nullptr;
      const Error cause = builtin ? Error::New("parse error") : err;
      if (f.value->Type() == "bool") return Errorf("invalid boolean value %q for -%s: %v", value, as, cause);
      return Errorf("invalid value %q for flag -%s: %v", value, as, cause);
    }
    return Errorf("invalid argument %q for %q flag: %v", value, flagName(f), err);
  }
  f.Changed = true;
  return {};
}

// On entry it already points past arg. Moving it here makes Parse skip a word that was taken as a
// value.
Error FlagSet::parseLong(std::string_view arg, std::vector<std::string>::const_iterator& it,
                         std::vector<std::string>::const_iterator end) {
  std::string_view name = arg.substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: %s", arg);
  // The optional tells "--name=", an explicit empty value, from "--name", which has none yet.
  std::optional<std::string_view> value;
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  Flag* f = Lookup(name);
  if (!f) {
    // Reached only when no flag named help is defined, so a program's own help flag wins.
    if (name == "help") return ErrHelp();
    return Errorf("unknown flag: --%s", name);
  }
  if (!value) {
    // Such a flag takes a value only through "=": "--verbose false" sets verbose to true and
    // leaves "false" as an argument.
    if (!f->NoOptDefVal.empty()) {
      value = f->NoOptDefVal;
    } else if (it != end) {
      // The next word is taken as it is, even when it starts with a dash.
      value = *it++;
    } else {
      return Errorf("flag needs an argument: %s", arg);
    }
  }
  return setFlag(*f, *value, name);
}

// Works through a cluster letter by letter. With booleans a and b and a string n, "-abn5" sets a
// and b to true and n to "5".
Error FlagSet::parseShort(std::string_view arg, std::vector<std::string>::const_iterator& it,
                          std::vector<std::string>::const_iterator end) {
  std::string_view shorthands = arg.substr(1);
  while (!shorthands.empty()) {
    // Seen for "-=x", and also for "-v=" with a boolean v, where the "=" is what remains after the
    // letter.
    if (shorthands[0] == '=') return Errorf("bad flag syntax: %s", arg);
    const std::string_view c = shorthands.substr(0, 1);
    Flag* f = ShorthandLookup(c);
    if (!f) {
      if (c == "h") return ErrHelp();
      return Errorf("unknown shorthand flag: %s in -%s", QuoteRune(static_cast<unsigned char>(c[0])), shorthands);
    }
    std::string_view value;
    std::string_view rest;
    // For a flag n that needs a value, "-n=5", "-n5" and "-n 5" all give "5". The size test wants
    // a character after the "=", so "-n=" falls through and gives "=".
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = shorthands.substr(2);
    } else if (!f->NoOptDefVal.empty()) {
      value = f->NoOptDefVal;
      // Only a flag that can stand alone leaves letters for the next round. In the other cases the
      // rest is the value, and the empty rest ends the loop.
      rest = shorthands.substr(1);
    } else if (shorthands.size() > 1) {
      value = shorthands.substr(1);
    } else if (it != end) {
      value = *it++;
    } else {
      return Errorf("flag needs an argument: %s in -%s", QuoteRune(static_cast<unsigned char>(c[0])), shorthands);
    }
    if (auto err = setFlag(*f, value, f->Name)) return err;
    // The notice follows a successful set and does not stop parsing, so it appears at each use of
    // the shorthand.
    if (!f->ShorthandDeprecated.empty()) {
      const std::string notice = "Flag shorthand -" + f->Shorthand + " has been deprecated, " + f->ShorthandDeprecated + "\n";
      if (output_) {
        output_(notice);
      } else {
        fwrite(notice.data(), 1, notice.size(), stderr);
      }
    }
    shorthands = rest;
  }
  return {};
}

// Accepts one or two dashes for the same flag. The stop output tells Parse that a bare "--" was
// met, since an empty Error alone would look like an ordinary flag.
Error FlagSet::parseGo(std::string_view arg, std::vector<std::string>::const_iterator& it,
                       std::vector<std::string>::const_iterator end, bool& stop) {
  std::string_view name = arg.substr(1);
  if (!name.empty() && name[0] == '-') {
    name.remove_prefix(1);
    if (name.empty()) {  // "--" ends the flags
      stop = true;
      return {};
    }
  }
  if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: %s", arg);
  std::optional<std::string_view> value;
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  Flag* f = Lookup(name);
  if (!f) {
    if (name == "help" || name == "h") return ErrHelp();
    return Errorf("flag provided but not defined: -%s", name);
  }
  // A boolean never takes the next word: "-v false" sets v to true, and "false" is then the first
  // argument that ends the flags. Turning it off needs "-v=false".
  if (f->value->Type() == "bool") {
    if (value) return setFlag(*f, *value, name);
    if (auto err = f->value->Set("true")) return Errorf("invalid boolean flag %s: %v", name, err);
    f->Changed = true;
    return {};
  }
  if (!value) {
    // Go style goes by the type here and does not look at NoOptDefVal.
    if (it == end) return Errorf("flag needs an argument: -%s", name);
    value = *it++;
  }
  return setFlag(*f, *value, name);
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  // Only the argument list starts afresh. Flag values and their Changed marks from an earlier
  // Parse or Set stay.
  args_.clear();
  auto it = args.begin();
  while (it != args.end()) {
    // Steps forward first, so the helpers find the following word at it.
    const std::string& arg = *it++;
    // An empty word and a lone "-" count as arguments, not flags.
    if (arg.size() < 2 || arg[0] != '-') {
      if (style_ == Style::Go || !interspersed_) {
        args_.push_back(arg);
        // The words after it are kept untouched, including those that look like flags.
        args_.insert(args_.end(), it, args.end());
        return {};
      }
      args_.push_back(arg);
      continue;
    }
    if (style_ == Style::Go) {
      bool stop = false;
      if (auto err = parseGo(arg, it, args.end(), stop)) return err;
      if (stop) break;
      continue;
    }
    // The "--" itself is dropped; the words behind it are added below the loop.
    if (arg == "--") break;
    Error err = arg[1] == '-' ? parseLong(arg, it, args.end()) : parseShort(arg, it, args.end());
    // Flags set before the failing one keep their new values.
    if (err) return err;
  }
  args_.insert(args_.end(), it, args.end());
  return {};
}

// The first flag to arrive wins, so the order in which sets are added decides which flag hides
// another. A clash in name or shorthand leaves out the whole flag.
void FlagSet::AddFlag(std::shared_ptr<Flag> f) {
  if (Lookup(f->Name)) return;
  // A shorthand already taken here stays with this set's flag.
  if (!f->Shorthand.empty() && ShorthandLookup(f->Shorthand)) return;
  flags_.push_back(std::move(f));
}

void FlagSet::AddFlagSet(const FlagSet& other) {
  for (const auto& f : other.flags_) AddFlag(f);
}

bool FlagSet::HasAvailableFlags() const {
  return std::any_of(flags_.begin(), flags_.end(), [](const auto& f) { return !f->Hidden; });
}

std::string FlagSet::FlagUsages() const {
  const std::vector<const Flag*> sorted = visibleByName(flags_);
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* f : sorted) {
    // Six blanks take the place of "  -x, ", so the long names line up whether or not there is a
    // shorthand.
    std::string line = f->Shorthand.empty() ? "      --" + f->Name : "  -" + f->Shorthand + ", --" + f->Name;
    auto [varname, usage] = unquoteUsage(*f);
    if (!varname.empty()) line += " " + varname;
    const std::string type = f->value->Type();
    if (!f->NoOptDefVal.empty()) {
      // Shows what the flag means without a value: a string flag color with NoOptDefVal "auto"
      // reads --color string[="auto"]. A plain boolean gets no such note.
      if (type == "string") line += "[=\"" + f->NoOptDefVal + "\"]";
      else if (type != "bool" || f->NoOptDefVal != "true") line += "[=" + f->NoOptDefVal + "]";
    }
    width = std::max(width, line.size() + 1);  // counts the separator, as the usual layout does
    if (!defaultIsZero(*f)) {
      usage += type == "string" ? " (default " + Quote(f->DefValue) + ")" : " (default " + f->DefValue + ")";
    }
    lines.emplace_back(std::move(line), std::move(usage));
  }
  std::string out;
  for (auto& [flag, usage] : lines) {
    // The width is at least one more than each line, so the subtraction cannot go below one. The
    // longest line gets three blanks before its usage, and shorter ones are filled up to the same
    // column.
    out += flag + " " + std::string(width - flag.size(), ' ') + " " + usage + "\n";
  }
  return out;
}

std::string FlagSet::GoDefaults() const {
  const std::vector<const Flag*> sorted = visibleByName(flags_);
  std::string out;
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->Name;
    auto [varname, usage] = unquoteUsage(*f);
    if (!varname.empty()) line += " " + varname;
    // A one-letter flag without a value name shares the line with its usage.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Indents the further lines of a usage text so they stay under the first.
    for (char c : usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (!defaultIsZero(*f)) {
      line += f->value->Type() == "string" ? " (default " + Quote(f->DefValue) + ")" : " (default " + f->DefValue + ")";
    }
    out += line + "\n";
  }
  return out;
}

// Positional argument rules

Error NoArgs(Command& cmd, const std::vector<std::string>& args) {
  // Calls the first extra word an unknown command. This covers subcommands too, which the check at
  // the end of find leaves alone.
  if (!args.empty()) return Errorf("unknown command %q for %q", args[0], cmd.CommandPath());
  return {};
}

// The limit is copied into the returned function, so the rule can be stored for as long as the
// command lives.
PositionalArgs ExactArgs(size_t n) {
  return [n](Command&, const std::vector<std::string>& args) -> Error {
    if (args.size() != n) return Errorf("accepts %d arg(s), received %d", n, args.size());
    return {};
  };
}

PositionalArgs MinimumNArgs(size_t n) {
  return [n](Command&, const std::vector<std::string>& args) -> Error {
    if (args.size() < n) return Errorf("requires at least %d arg(s), only received %d", n, args.size());
    return {};
  };
}

PositionalArgs MaximumNArgs(size_t n) {
  return [n](Command&, const std::vector<std::string>& args) -> Error {
    if (args.size() > n) return Errorf("accepts at most %d arg(s), received %d", n, args.size());
    return {};
  };
}

// Both ends are allowed: RangeArgs(1, 3) accepts one, two or three arguments.
PositionalArgs RangeArgs(size_t min, size_t max) {
  return [min, max](Command&, const std::vector<std::string>& args) -> Error {
    if (args.size() < min || args.size() > max) {
      return Errorf("accepts between %d and %d arg(s), received %d", min, max, args.size());
    }
    return {};
  };
}

// Commands

Command& Command::AddCommand(std::unique_ptr<Command> cmd) {
  // Must not be null, since it is dereferenced right after this check.
  if (cmd.get() == this) panicf("command can't be a child of itself");
  cmd->parent_ = this;
  commands_.push_back(std::move(cmd));
  // The tree owns the command now. The reference survives later additions, because the vector
  // holds pointers to commands on the heap.
  return *commands_.back();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

std::string Command::Name() const {
  const auto sp = Use.find(' ');
  // Without a blank, sp is npos and the whole of Use is the name.
  return Use.substr(0, sp);
}

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + Use : Use;
  // A Use text that already contains "[flags]" does not get it twice.
  if (!DisableFlagParsing && !DisableFlagsInUseLine && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

const Context& Command::GetContext() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->ctx_) return *c->ctx_;
  }
  // Has to outlive the call, as a reference is returned; NoDestructor keeps it usable even while
  // the program shuts down.
  static const NoDestructor<Context> bg(Context::Background());
  return *bg;
}

FlagSet& Command::AllFlags() {
  // The result is cached, so flags registered or parents linked after the first call are not seen
  // here.
  if (!all_) {
    all_.emplace(Name(), flags_.style());
    // The order sets the precedence: own flags, then own persistent ones, then those of the
    // nearest ancestor upwards. The flags are shared, so parsing this set also changes them in the
    // sets they came from.
    all_->AddFlagSet(flags_);
    all_->AddFlagSet(persistentFlags_);
    for (Command* p = parent_; p; p = p->parent_) all_->AddFlagSet(p->persistentFlags_);
    if (!all_->Lookup("help")) {
      // If "h" is taken, help gets only its long name; with the shorthand, AddFlag would leave the
      // help flag out of the merged set.
      const std::string sh = all_->ShorthandLookup("h") ? "" : "h";
      flags_.BoolVar(&help_, "help", sh, false, "help for " + Name());
      // Brings in just the new help flag, as the names already present are skipped.
      all_->AddFlagSet(flags_);
    }
  }
  return *all_;
}

FlagSet Command::LocalFlags() {
  // Called for its side effect: it may add the help flag to flags_, which would otherwise be
  // missing from the list.
  AllFlags();
  FlagSet local(Name(), flags_.style());
  local.AddFlagSet(flags_);
  local.AddFlagSet(persistentFlags_);
  return local;
}

FlagSet Command::InheritedFlags() {
  AllFlags();
  FlagSet inherited(Name(), flags_.style());
  for (Command* p = parent_; p; p = p->parent_) {
    for (const auto& f : p->persistentFlags_.Flags()) {
      // A flag of the command's own hides an ancestor's of the same name, and among ancestors the
      // nearest wins through AddFlag.
      if (!flags_.Lookup(f->Name) && !persistentFlags_.Lookup(f->Name)) inherited.AddFlag(f);
    }
  }
  return inherited;
}

// Looks upwards from this command, so a writer set on the root serves the whole tree unless a
// command nearer by has its own.
std::function<void(std::string_view)> Command::writer(bool err) {
  for (Command* c = this; c; c = c->parent_) {
    if (err && c->err_) return c->err_;
    if (!err && c->out_) return c->out_;
  }
  FILE* f = err ? stderr : stdout;
  return [f](std::string_view s) {
    fwrite(s.data(), 1, s.size(), f);
    // Flushing after each write keeps output and error texts in order when both go to one
    // terminal.
    fflush(f);
  };
}

void Command::Print(std::string_view s) { writer(false)(s); }
void Command::PrintErr(std::string_view s) { writer(true)(s); }

// Matches exactly, case included. Hidden commands are found as well; hiding affects only listings
// and suggestions.
Command* Command::findNext(std::string_view name) const {
  for (const auto& c : commands_) {
    if (c->Name() == name) return c.get();
    for (const auto& a : c->Aliases) {
      if (a == name) return c.get();
    }
  }
  return nullptr;
}

// The arguments that are not flags nor flag values, as far as this command's flags tell, with
// where each stands.
namespace {
// With a flag n that needs a value, "-n 5 add x" gives the positions 2 and 3. Nothing after "--"
// is counted.
std::vector<size_t> positionals(FlagSet& flags, const std::vector<std::string>& args) {
  std::vector<size_t> out;
  const auto takesValue = [&](const Flag* f) { return f && f->NoOptDefVal.empty(); };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (s.starts_with("--") && s.find('=') == std::string::npos) {
      const Flag* f = flags.Lookup(std::string_view(s).substr(2));
      // An unknown flag without "=" is assumed to take a value, so the word after it is skipped
      // too.
      if (!f || takesValue(f)) ++i;
    } else if (s.starts_with("-") && s.size() == 2) {
      const Flag* f = flags.ShorthandLookup(std::string_view(s).substr(1));
      // Only a single letter gets here. Longer clusters such as "-abc" match no branch, so they
      // are passed over without skipping the next word.
      if (!f || takesValue(f)) ++i;
    } else if (!s.empty() && s[0] != '-') {
      out.push_back(i);
    }
  }
  return out;
}
}  // namespace

std::vector<std::string> Command::stripFlags(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i : positionals(AllFlags(), args)) out.push_back(args[i]);
  return out;
}

std::optional<size_t> Command::firstPositional(const std::vector<std::string>& args) {
  auto at = positionals(AllFlags(), args);
  if (at.empty()) return std::nullopt;
  return at.front();
}

Result<std::pair<Command*, std::vector<std::string>>> Command::Find(const std::vector<std::string>& args) {
  // Without traverse nothing is parsed, so looking up a command leaves the flag values alone.
  return find(args, false);
}

// Goes one level down per round, each time reading the words with the flags of the command reached
// so far. With a persistent boolean -v, "-v remote add x" becomes "-v add x", then "-v x" for the
// command add.
Result<std::pair<Command*, std::vector<std::string>>> Command::find(const std::vector<std::string>& args, bool traverse) {
  Command* c = this;
  std::vector<std::string> rest = args;
  for (;;) {
    auto at = c->firstPositional(rest);
    if (!at) break;
    Command* next = c->findNext(rest[*at]);
    if (!next) break;
    const auto name = rest.begin() + static_cast<std::ptrdiff_t>(*at);
    // Here the words before the name are parsed now and dropped with it. In the other case only
    // the name is removed, and the flags before it travel on to the subcommand.
    if (traverse && c->TraverseChildren) {
      FlagSet& flags = c->AllFlags();
      flags.SetOutput([c](std::string_view s) { c->PrintErr(s); });
      if (auto err = flags.Parse({rest.begin(), name})) {
        // The nearest handler upwards may replace the error, but it is given the command whose
        // flags failed.
        for (Command* p = c; p; p = p->parent_) {
          if (p->FlagErrorFunc) return p->FlagErrorFunc(*c, err);
        }
        return err;
      }
      rest.erase(rest.begin(), name + 1);
    } else {
      rest.erase(name);
    }
    c = next;
  }
  // Only a root that has subcommands and no Args rule rejects a leftover word here; otherwise the
  // word is an argument for execute to check.
  if (!c->Args && !c->commands_.empty() && !c->parent_) {
    auto positional = c->stripFlags(rest);
    if (!positional.empty()) {
      std::string suggestions;
      const std::string typed = ToLower(positional[0]);
      for (const auto& sub : c->commands_) {
        if (sub->Hidden) continue;
        const std::string name = ToLower(sub->Name());
        // Suggests names at most two edits away or starting with what was typed: "stats" finds
        // "status" and "re" finds "remote". Both sides are compared in lower case, but the name is
        // printed as defined.
        if (levenshtein(typed, name) <= 2 || name.starts_with(typed)) suggestions += "\t" + sub->Name() + "\n";
      }
      if (!suggestions.empty()) suggestions = "\n\nDid you mean this?\n" + suggestions;
      return Errorf("unknown command %q for %q%s", positional[0], c->CommandPath(), suggestions);
    }
  }
  return std::pair{c, rest};
}

// The order is fixed: flags, help, argument rule, persistent hook, own hook, then RunE. The first
// error ends the run.
Error Command::execute(const std::vector<std::string>& args) {
  std::vector<std::string> positional = args;
  // With parsing disabled the words go on unchanged, so "--help" is then an ordinary argument for
  // the command.
  if (!DisableFlagParsing) {
    FlagSet& flags = AllFlags();
    flags.SetOutput([this](std::string_view s) { PrintErr(s); });
    if (auto err = flags.Parse(args)) {
      // A help request leaves before the handlers, so a FlagErrorFunc cannot turn it into a
      // failure.
      if (Is(err, ErrHelp())) return err;
      for (Command* c = this; c; c = c->parent_) {
        if (c->FlagErrorFunc) return c->FlagErrorFunc(*this, err);
      }
      return err;
    }
    const Flag* help = flags.Lookup("help");
    // help_ belongs to the flag AllFlags adds; the text test covers a help flag that the program
    // or an ancestor defined. Coming before the argument rule, it gives help even when arguments
    // are missing.
    if (help_ || (help && help->value->String() == "true")) return ErrHelp();
    positional = flags.Args();
  }
  // A command that only groups others shows its help instead of failing.
  if (!Runnable()) return ErrHelp();
  if (Args) {
    if (auto err = Args(*this, positional)) return err;
  }
  for (Command* p = this; p; p = p->parent_) {
    if (p->PersistentPreRunE) {
      if (auto err = p->PersistentPreRunE(*this, positional)) return err;
      // Only the nearest persistent hook runs; those of higher ancestors are not chained.
      break;
    }
  }
  if (PreRunE) {
    if (auto err = PreRunE(*this, positional)) return err;
  }
  return RunE(*this, positional);
}

Result<Command*> Command::ExecuteC() {
  // Runs start at the root, so only the arguments set on the root count, not those given to a
  // subcommand.
  if (parent_) return Root().ExecuteC();
  // Without SetArgs the list is empty; the process's own arguments are not read.
  const std::vector<std::string> args = args_.value_or(std::vector<std::string>{});
  auto found = find(args, true);
  if (!found.ok()) {
    if (!SilenceErrors) {
      PrintErr("Error: " + found.error().Message() + "\n");
      PrintErr("Run '" + CommandPath() + " --help' for usage.\n");
    }
    return found.error();
  }
  Command* cmd = found->first;
  if (auto err = cmd->execute(found->second)) {
    // Help goes to the normal output and counts as success, so Execute returns no error. The same
    // happens when a hook or RunE returns ErrHelp.
    if (Is(err, ErrHelp())) {
      cmd->Print(cmd->HelpString());
      return cmd;
    }
    // Either the command or the root can silence each text; a silenced error is still returned.
    if (!cmd->SilenceErrors && !SilenceErrors) cmd->PrintErr("Error: " + err.Message() + "\n");
    if (!cmd->SilenceUsage && !SilenceUsage) cmd->PrintErr(cmd->UsageString() + "\n");
    return err;
  }
  return cmd;
}

Error Command::Execute() {
  auto r = ExecuteC();
  return r.ok() ? Error() : r.error();
}

// The hook gets the command asked about, not the one that set it. A hook that wants the built-in
// text must call DefaultUsageString, since UsageString would call the hook again.
std::string Command::UsageString() {
  for (Command* c = this; c; c = c->parent_) {
    if (c->UsageFunc) return c->UsageFunc(*this);
  }
  return DefaultUsageString();
}

std::string Command::HelpString() {
  for (Command* c = this; c; c = c->parent_) {
    if (c->HelpFunc) return c->HelpFunc(*this);
  }
  return DefaultHelpString();
}

std::string Command::DefaultUsageString() {
  std::vector<const Command*> available;
  // The least width of the name column; a longer name widens it below, so the padding is never
  // negative.
  size_t pad = 11;
  for (const auto& c : commands_) {
    // Leaves out commands that can neither run nor lead to a subcommand.
    if (c->Hidden || (!c->Runnable() && c->commands_.empty())) continue;
    available.push_back(c.get());
    pad = std::max(pad, c->Name().size());
  }
  std::string s = "Usage:";
  if (Runnable()) s += "\n  " + UseLine();
  if (!available.empty()) s += "\n  " + CommandPath() + " [command]";
  if (!Aliases.empty()) {
    s += "\n\nAliases:\n  " + Name();
    for (const auto& a : Aliases) s += ", " + a;
  }
  if (!Example.empty()) s += "\n\nExamples:\n" + Example;
  if (!available.empty()) {
    s += "\n\nAvailable Commands:";
    for (const Command* c : available) {
      s += "\n  " + c->Name() + std::string(pad - c->Name().size(), ' ') + " " + c->Short;
    }
  }
  if (FlagSet local = LocalFlags(); local.HasAvailableFlags()) {
    // FlagUsages ends with a newline; trimming it leaves exactly one blank line before the next
    // section.
    s += "\n\nFlags:\n" + trimTrailingSpace(local.FlagUsages());
  }
  if (FlagSet inherited = InheritedFlags(); inherited.HasAvailableFlags()) {
    s += "\n\nGlobal Flags:\n" + trimTrailingSpace(inherited.FlagUsages());
  }
  if (!available.empty()) {
    s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return s + "\n";
}

std::string Command::DefaultHelpString() {
  std::string s;
  const std::string& text = Long.empty() ? Short : Long;
  if (!text.empty()) s = trimTrailingSpace(text) + "\n\n";
  // Goes through UsageString, so a custom usage layout shows up in the help too. A command with
  // neither RunE nor subcommands gets just its description.
  if (Runnable() || !commands_.empty()) s += UsageString();
  return s;
}

}  // namespace norvak::base::cmdline
