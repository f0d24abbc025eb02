/*
 * Turns a condition's text into a tree of nodes and computes its value from named parameters.
 * Compile runs a recursive-descent parser with one method per precedence level, from || down
 * through &&, comparisons and ! to single operands. Evaluate walks the finished tree with eval,
 * which checks operand types as it goes. Syntax errors therefore come from Compile, while unknown
 * parameters and mismatched types show up only in Evaluate. The tree is immutable and holds copies
 * of its texts, so an Expression does not depend on the source string.
 */
#include "common/cmd/corehost/internal/update/expr.h"

#include <cctype>
#include <charconv>
#include <vector>

#include "base/format.h"

namespace norvak::corehost::update::expr {

// Gives the plain text of a value, without quotes; eval uses it in its error messages.
std::string String(const Value& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return std::get<std::string>(v);
}

// One tree node. Literal uses value, Param uses name, Not keeps its operand in left, and Binary
// keeps its operator in name with both sides in left and right.
struct node {
  enum Kind { Literal, Param, Not, Binary } kind;
  Value value;
  std::string name;  // parameter name or operator
  std::shared_ptr<const node> left, right;
};

namespace {

// Expressions come from a file of the update host: bounded, so that nesting cannot exhaust
// the stack.
constexpr int kMaxDepth = 64;
// Also bounds long chains, which kMaxDepth does not count: "1||1||1" nests to the left, one level
// for each operator, and eval recurses down that side. With 4096 bytes and at least three per
// step, that is under 1400 levels.
constexpr size_t kMaxLength = 4096;

class parser {
 public:
  explicit parser(std::string_view s) : s(s) {}

  base::Result<std::shared_ptr<const node>> parse() {
    auto n = orExpr(0);
    if (!n.ok()) return n;
    skip();
    // Text left after a complete expression is an error: in "a == b c" the parser stops at c.
    if (pos != s.size()) return base::Errorf("unexpected %q at offset %d", std::string(s.substr(pos, 1)), pos);
    return n;
  }

 private:
  void skip() {
    while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
  }
  // Skips white space, then consumes the token if it comes next. On a mismatch only the white
  // space is gone, so callers can try one token after another.
  bool eat(std::string_view tok) {
    skip();
    if (s.substr(pos, tok.size()) != tok) return false;
    pos += tok.size();
    return true;
  }
  using R = base::Result<std::shared_ptr<const node>>;
  static std::shared_ptr<const node> binary(std::string op, std::shared_ptr<const node> l, std::shared_ptr<const node> r) {
    return std::make_shared<node>(node{node::Binary, {}, std::move(op), std::move(l), std::move(r)});
  }
  R orExpr(int depth) {
    // Each parenthesis and each ! adds one to the depth: 64 nested parentheses still compile, the
    // 65th fails here.
    if (depth > kMaxDepth) return base::Error::New("expression nested too deeply");
    auto l = andExpr(depth);
    if (!l.ok()) return l;
    while (eat("||")) {
      auto r = andExpr(depth);
      if (!r.ok()) return r;
      // The tree so far becomes the left side, so a || b || c groups as (a || b) || c. Since && is
      // parsed one level down, a || b && c means a || (b && c).
      l = binary("||", *l, *r);
    }
    return l;
  }
  R andExpr(int depth) {
    auto l = cmpExpr(depth);
    if (!l.ok()) return l;
    while (eat("&&")) {
      auto r = cmpExpr(depth);
      if (!r.ok()) return r;
      l = binary("&&", *l, *r);
    }
    return l;
  }
  R cmpExpr(int depth) {
    auto l = unary(depth);
    if (!l.ok()) return l;
    // The two-character operators come first; otherwise "<=" would be taken as "<" with a stray
    // "=" before the right operand.
    for (std::string_view op : {"==", "!=", "<=", ">=", "<", ">"}) {
      if (eat(op)) {
        auto r = unary(depth);
        if (!r.ok()) return r;
        // Returns after one comparison, so comparisons do not chain: in "a == b == c" the second
        // == is left over and reported as an error.
        return binary(std::string(op), *l, *r);
      }
    }
    return l;
  }
  R unary(int depth) {
    if (depth > kMaxDepth) return base::Error::New("expression nested too deeply");
    skip();
    // A "!=" is left alone here, so it is not read as a negation followed by "=". Negation binds
    // tighter than comparison: !a == b means (!a) == b.
    if (pos < s.size() && s[pos] == '!' && s.substr(pos, 2) != "!=") {
      ++pos;
      auto operand = unary(depth + 1);
      if (!operand.ok()) return operand;
      return std::shared_ptr<const node>(std::make_shared<node>(node{node::Not, {}, "!", *operand, nullptr}));
    }
    return primary(depth);
  }
  R primary(int depth) {
    skip();
    if (pos >= s.size()) return base::Error::New("unexpected end of expression");
    char c = s[pos];
    if (c == '(') {
      ++pos;
      auto inner = orExpr(depth + 1);
      if (!inner.ok()) return inner;
      if (!eat(")")) return base::Error::New("missing )");
      return inner;
    }
    if (c == '"' || c == '\'') {
      // The text runs to the next quote of the same kind. There are no escapes, but the other kind
      // may stand inside, as in "it's".
      size_t end = s.find(c, pos + 1);
      if (end == std::string_view::npos) return base::Error::New("unterminated text");
      std::string text(s.substr(pos + 1, end - pos - 1));
      pos = end + 1;
      return std::shared_ptr<const node>(std::make_shared<node>(node{node::Literal, Value(text), "", nullptr, nullptr}));
    }
    // Numbers are unsigned decimal digits; a leading minus is no part of the grammar. A value
    // above 9223372036854775807 does not fit int64_t and is reported as out of range.
    if (std::isdigit(static_cast<unsigned char>(c))) {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(s.data() + pos, s.data() + s.size(), v);
      if (ec != std::errc()) return base::Errorf("number out of range at offset %d", pos);
      pos = static_cast<size_t>(p - s.data());
      return std::shared_ptr<const node>(std::make_shared<node>(node{node::Literal, Value(v), "", nullptr, nullptr}));
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t start = pos;
      while (pos < s.size() && (std::isalnum(static_cast<unsigned char>(s[pos])) || s[pos] == '_')) ++pos;
      std::string word(s.substr(start, pos - start));
      if (word == "true" || word == "false") {
        return std::shared_ptr<const node>(
            std::make_shared<node>(node{node::Literal, Value(word == "true"), "", nullptr, nullptr}));
      }
      // Any other word becomes a parameter, known or not; the lookup waits until eval.
      return std::shared_ptr<const node>(std::make_shared<node>(node{node::Param, {}, word, nullptr, nullptr}));
    }
    return base::Errorf("unexpected %q at offset %d", std::string(1, c), pos);
  }

  std::string_view s;
  size_t pos = 0;
};

// Computes a node's value from its children's, passing the first error up unchanged.
base::Result<Value> eval(const node& n, const std::map<std::string, Value>& params) {
  switch (n.kind) {
    case node::Literal:
      return n.value;
    case node::Param: {
      auto it = params.find(n.name);
      if (it == params.end()) return base::Errorf("no parameter %q", n.name);
      return it->second;
    }
    case node::Not: {
      auto v = eval(*n.left, params);
      if (!v.ok()) return v;
      auto* b = std::get_if<bool>(&*v);
      if (!b) return base::Errorf("cannot negate %s", String(*v));
      return Value(!*b);
    }
    case node::Binary:
      break;
  }
  auto l = eval(*n.left, params);
  if (!l.ok()) return l;
  if (n.name == "&&" || n.name == "||") {
    auto* lb = std::get_if<bool>(&*l);
    if (!lb) return base::Errorf("operator %s needs booleans, got %s", n.name, String(*l));
    // Short circuit: the right side is not evaluated once the left decides, so an unknown
    // parameter there raises no error in "false && x".
    if (n.name == "&&" && !*lb) return Value(false);
    if (n.name == "||" && *lb) return Value(true);
    auto r = eval(*n.right, params);
    if (!r.ok()) return r;
    auto* rb = std::get_if<bool>(&*r);
    if (!rb) return base::Errorf("operator %s needs booleans, got %s", n.name, String(*r));
    return Value(*rb);
  }
  auto r = eval(*n.right, params);
  if (!r.ok()) return r;
  // The variant's index is its type. Different types are an error rather than unequal, so 1 == "1"
  // fails instead of giving false.
  if (l->index() != r->index()) {
    return base::Errorf("cannot compare %s with %s", String(*l), String(*r));
  }
  if (n.name == "==") return Value(*l == *r);
  if (n.name == "!=") return Value(*l != *r);
  if (std::holds_alternative<bool>(*l)) return base::Errorf("operator %s does not order booleans", n.name);
  // Both sides now hold the same type, number or text. Texts compare character by character, so
  // "10" < "9" is true while 10 < 9 is false.
  if (n.name == "<") return Value(*l < *r);
  if (n.name == "<=") return Value(*l <= *r);
  if (n.name == ">") return Value(*l > *r);
  return Value(*l >= *r);
}

}  // namespace

base::Result<Expression> Expression::Compile(std::string_view text) {
  // Checked before parsing, because the parser's own depth limit does not cover chains of
  // operators.
  if (text.size() > kMaxLength) return base::Errorf("expression longer than %d bytes", kMaxLength);
  auto root = parser(text).parse();
  if (!root.ok()) return root.error();
  Expression e;
  e.root = *root;
  return e;
}

base::Result<Value> Expression::Evaluate(const std::map<std::string, Value>& params) const {
  // Needs an Expression made by Compile; a default-constructed one has no root to follow.
  return eval(*root, params);
}

}  // namespace norvak::corehost::update::expr
