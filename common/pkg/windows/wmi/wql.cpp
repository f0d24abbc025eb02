/*
 * Parses a small SELECT statement into a Query and evaluates it over JSON rows. ParseWQL walks the
 * text once with lexer and copies names and values into the Query, so the result does not depend
 * on the input text staying alive. Matches then tests a row against the conditions, joined by OR,
 * and Project cuts a row down to the selected properties; both find members through the same
 * case-blind lookup. Project does not check the conditions itself.
 */
#include "common/pkg/windows/wmi/wql.h"

#include <cctype>

#include "base/strings.h"

namespace norvak::windows::wmi {
namespace {

constexpr size_t kMaxQuery = 64 * 1024;

class lexer {
 public:
  explicit lexer(std::string_view s) : s_(s) {}
  void skipSpace() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) i_++;
  }
  bool atEnd() {
    skipSpace();
    return i_ >= s_.size();
  }
  // A name: letters, digits and underscores.
  std::string word() {
    skipSpace();
    size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) i_++;
    return std::string(s_.substr(start, i_ - start));
  }
  // Takes the next word only if it is all of k; otherwise goes back, so the caller can try
  // something else at the same place, as ParseWQL does with LIKE and then =.
  bool keyword(std::string_view k) {
    size_t save = i_;
    if (base::EqualFold(word(), k)) return true;
    i_ = save;
    return false;
  }
  bool punct(char c) {
    skipSpace();
    if (i_ < s_.size() && s_[i_] == c) {
      i_++;
      return true;
    }
    return false;
  }
  base::Result<std::string> quoted() {
    skipSpace();
    if (i_ >= s_.size() || s_[i_] != '\'') return base::Error::New("Invalid query: a quoted text was expected");
    i_++;
    std::string out;
    while (i_ < s_.size() && s_[i_] != '\'') {
      if (s_[i_] == '\\') {
        // A backslash at the very end leaves no character to take; the loop stops and the check
        // below reports unterminated text.
        if (++i_ >= s_.size()) break;
      }
      out += s_[i_++];
    }
    if (i_ >= s_.size()) return base::Error::New("Invalid query: unterminated text");
    i_++;
    return out;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The member of row whose name equals name without regard to case.
const base::json::Any* member(const base::json::Any& row, std::string_view name) {
  if (!row.is_object()) return nullptr;
  for (auto it = row.begin(); it != row.end(); ++it) {
    // Points into row, so it is valid only while row lives unchanged.
    if (base::EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

// Lets numbers be compared with quoted text: 42 becomes "42". Null becomes empty text, so it
// equals '', whereas a missing property matches nothing.
std::string text(const base::json::Any& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// LIKE over lower-cased texts; iterative, so a hostile pattern costs at most |p|*|s|.
bool like(std::string_view p, std::string_view s) {
  // On a mismatch the last % takes in one more character and matching resumes behind it. For p =
  // "%ab" and s = "aab", a matches, b fails on the second a, so pi and si both return to 1, and
  // then ab matches to the end.
  size_t pi = 0, si = 0, starP = std::string_view::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '_' || p[pi] == s[si])) {
      pi++;
      si++;
    } else if (pi < p.size() && p[pi] == '%') {
      starP = pi++;
      starS = si;
    } else if (starP != std::string_view::npos) {
      pi = starP + 1;
      si = ++starS;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '%') pi++;
  return pi == p.size();
}

}  // namespace

base::Result<Query> ParseWQL(std::string_view s) {
  if (s.size() > kMaxQuery) return base::Error::New("Invalid query: too long");
  lexer lx(s);
  Query q;
  if (!lx.keyword("SELECT")) return base::Error::New("Invalid query: SELECT expected");
  do {
    std::string p = lx.word();
    if (p.empty()) return base::Error::New("Invalid query: a property name was expected");
    q.properties.push_back(std::move(p));
  } while (lx.punct(','));
  if (!lx.keyword("FROM")) return base::Error::New("Invalid query: FROM expected");
  q.className = lx.word();
  if (q.className.empty()) return base::Error::New("Invalid query: a class name was expected");
  if (lx.atEnd()) return q;
  if (!lx.keyword("WHERE")) return base::Error::New("Invalid query: WHERE expected");
  do {
    Condition c;
    c.property = lx.word();
    if (c.property.empty()) return base::Error::New("Invalid query: a property name was expected");
    if (lx.keyword("LIKE")) {
      c.like = true;
    } else if (!lx.punct('=')) {
      return base::Error::New("Invalid query: = or LIKE expected");
    }
    auto v = lx.quoted();
    if (!v.ok()) return v.error();
    c.value = std::move(*v);
    q.where.push_back(std::move(c));
  } while (lx.keyword("OR"));
  // Only OR joins conditions, so AND, a bracket or a second statement ends up here.
  if (!lx.atEnd()) return base::Error::New("Invalid query: unexpected text after the conditions");
  return q;
}

bool Matches(const Query& q, const base::json::Any& row) {
  if (q.where.empty()) return true;
  for (const Condition& c : q.where) {
    const base::json::Any* v = member(row, c.property);
    // A missing property fails this condition only; a later one may still hold.
    if (v == nullptr) continue;
    std::string have = lower(text(*v)), want = lower(c.value);
    if (c.like ? like(want, have) : have == want) return true;
  }
  return false;
}

base::json::Any Project(const Query& q, const base::json::Any& row) {
  base::json::Any out = base::json::Any::object();
  for (const std::string& p : q.properties) {
    if (const base::json::Any* v = member(row, p)) out[p] = *v;
  }
  return out;
}

}  // namespace norvak::windows::wmi
