/*
 * Compiles condition and statement texts into trees of constant nodes and runs them on telemetry
 * records. A recursive descent parser does the syntax, context and pattern checks up front, so a
 * condition cannot fail once parsed. Conditions are computed by eval() on scalar values;
 * statements use evalValue(), which also carries maps and lists and can return an error.
 * Statement::Exec tests the where condition, computes the value, and only then edits the record in
 * place. Reads go through the target's read part and writes through its mutable pointers.
 */
#include "common/pkg/otel/collector/ottl.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <variant>
#include <vector>

#include "base/format.h"
#include "base/regex.h"

namespace norvak::otel::collector::ottl {
namespace {

using Value = std::variant<std::monostate, std::string, int64_t, double, bool>;

enum class PathKind { Name, ResourceAttr, Attr, ScopeName, ScopeVersion, MetricName, Body };

}  // namespace

// One tree node; op decides which fields count. Path uses path with key, or with keys for a body.
// Eq, Ne, And and Or use a and b; Not and ParseJSON use a alone; IsMatch uses a and re. Nodes are
// shared as constants, so copying a Condition copies one pointer.
struct Condition::Node {
  enum class Op { Literal, Path, Eq, Ne, And, Or, Not, IsMatch, Concat, ParseJSON } op;
  Value literal;
  PathKind path{};
  std::string key;
  // The keys of a body path, outermost first; the parts of a Concat, joined by key.
  std::vector<std::string> keys;
  std::vector<std::shared_ptr<const Node>> parts;
  std::shared_ptr<const base::Regexp> re;
  std::shared_ptr<const Node> a, b;
};

namespace {

using Node = Condition::Node;
using NodePtr = std::shared_ptr<const Node>;

// Lists, maps, bytes and unset values have no scalar form here and come out as missing.
// evalValue() avoids this function for attributes and bodies to keep them.
Value fromAny(const pb::common::v1::AnyValue& v) {
  switch (v.value_case()) {
    case pb::common::v1::AnyValue::kStringValue: return v.string_value();
    case pb::common::v1::AnyValue::kIntValue: return v.int_value();
    case pb::common::v1::AnyValue::kDoubleValue: return v.double_value();
    case pb::common::v1::AnyValue::kBoolValue: return v.bool_value();
    default: return std::monostate{};
  }
}

Value lookup(const google::protobuf::RepeatedPtrField<pb::common::v1::KeyValue>* attrs, const std::string& key) {
  if (!attrs) return std::monostate{};
  for (const auto& kv : *attrs) {
    if (kv.key() == key) return fromAny(kv.value());
  }
  return std::monostate{};
}

// Like lookup(), takes the first entry with the key, but returns the value in place, so maps and
// lists survive. The pointer belongs to the record and lasts only while that list is unchanged.
const pb::common::v1::AnyValue* find(const google::protobuf::RepeatedPtrField<pb::common::v1::KeyValue>* attrs,
                                     const std::string& key) {
  if (!attrs) return nullptr;
  for (const auto& kv : *attrs) {
    if (kv.key() == key) return &kv.value();
  }
  return nullptr;
}

// The value a body path names: the body itself, or an entry of its maps.
const pb::common::v1::AnyValue* bodyAt(const Target& t, const std::vector<std::string>& keys) {
  if (!t.log) return nullptr;
  const pb::common::v1::AnyValue* v = &t.log->body();
  for (const auto& k : keys) {
    // A step into anything but a map ends the search as missing. With no keys the loop does not
    // run and the body itself is returned.
    if (v->value_case() != pb::common::v1::AnyValue::kKvlistValue) return nullptr;
    v = find(&v->kvlist_value().values(), k);
    if (!v) return nullptr;
  }
  return v;
}

Value eval(const Node& n, const Target& t);

// Only a boolean true counts. Missing values, numbers and texts, even the text "true", are false,
// and so Not turns each of them into true.
bool truth(const Value& v) { return std::holds_alternative<bool>(v) && std::get<bool>(v); }

Value eval(const Node& n, const Target& t) {
  switch (n.op) {
    case Node::Op::Literal: return n.literal;
    case Node::Op::Path:
      switch (n.path) {
        case PathKind::Name: return t.span ? Value(t.span->name()) : Value();
        case PathKind::MetricName: return t.metric ? Value(t.metric->name()) : Value();
        case PathKind::ScopeName: return t.scope ? Value(t.scope->name()) : Value();
        case PathKind::ScopeVersion: return t.scope ? Value(t.scope->version()) : Value();
        case PathKind::Body: {
          const auto* v = bodyAt(t, n.keys);
          return v ? fromAny(*v) : Value();
        }
        case PathKind::ResourceAttr: return lookup(t.resource ? &t.resource->attributes() : nullptr, n.key);
        case PathKind::Attr: return lookup(t.attributes, n.key);
      }
      return {};
    // Variants compare by type first: the text "1" and the integer 1 are unequal. Two missing
    // values are equal, which is how a comparison with nil finds an absent attribute.
    case Node::Op::Eq: return eval(*n.a, t) == eval(*n.b, t);
    case Node::Op::Ne: return eval(*n.a, t) != eval(*n.b, t);
    case Node::Op::And: return truth(eval(*n.a, t)) && truth(eval(*n.b, t));
    case Node::Op::Or: return truth(eval(*n.a, t)) || truth(eval(*n.b, t));
    case Node::Op::Not: return !truth(eval(*n.a, t));
    // A target that is not text simply does not match; it is no error.
    case Node::Op::IsMatch: {
      Value v = eval(*n.a, t);
      return std::holds_alternative<std::string>(v) && n.re->MatchString(std::get<std::string>(v));
    }
    case Node::Op::Concat:
    case Node::Op::ParseJSON:
      // Values of statements only; the parser keeps them out of conditions.
      return {};
  }
  return {};
}

// Holds one cursor, pos, that the methods move forward through s. The call order gives the
// precedence: orExpr calls andExpr, which calls notExpr, which calls primary. So a or b and c
// groups as a or (b and c). pos never passes s.size(), which the substr calls rely on. s is a
// view, so the text must outlive the parser; nodes hold their own copies.
class parser {
 public:
  parser(std::string_view s, Context ctx) : s(s), ctx(ctx) {}

  // The whole text must be used up: "true false" parses true, then fails with "unexpected text" at
  // position 5.
  base::Result<NodePtr> parse() {
    auto n = orExpr();
    if (!n.ok()) return n;
    skip();
    if (pos != s.size()) return fail("unexpected text");
    return n;
  }

  base::Result<std::shared_ptr<Statement::Impl>> statement();

 private:
  base::Error fail(std::string_view what) const {
    return base::Error::New(base::Sprintf("condition has invalid syntax: %s at %d in %q", what, pos, s));
  }
  void skip() {
    while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
  }
  // Matches a whole word only, so "or" is not found at the start of "order". On a mismatch just
  // the leading blanks are consumed, which lets callers try one word after another.
  bool word(std::string_view w) {
    skip();
    if (s.substr(pos, w.size()) != w) return false;
    const size_t end = pos + w.size();
    if (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_')) return false;
    pos = end;
    return true;
  }
  bool sym(std::string_view w) {
    skip();
    if (s.substr(pos, w.size()) != w) return false;
    pos += w.size();
    return true;
  }
  static NodePtr binary(Node::Op op, NodePtr a, NodePtr b) {
    auto n = std::make_shared<Node>();
    n->op = op;
    n->a = std::move(a);
    n->b = std::move(b);
    return n;
  }
  // The loop groups from the left: a or b or c becomes Or(Or(a, b), c).
  base::Result<NodePtr> orExpr() {
    auto left = andExpr();
    if (!left.ok()) return left;
    NodePtr n = *left;
    while (word("or")) {
      auto right = andExpr();
      if (!right.ok()) return right;
      n = binary(Node::Op::Or, n, *right);
    }
    return n;
  }
  base::Result<NodePtr> andExpr() {
    auto left = notExpr();
    if (!left.ok()) return left;
    NodePtr n = *left;
    while (word("and")) {
      auto right = notExpr();
      if (!right.ok()) return right;
      n = binary(Node::Op::And, n, *right);
    }
    return n;
  }
  // not recurses before any comparison is read, so it covers the comparison after it: not a == b
  // is not (a == b). Comparisons do not chain; in a == b == c the second == is left over and the
  // caller refuses it.
  base::Result<NodePtr> notExpr() {
    if (word("not")) {
      auto inner = notExpr();
      if (!inner.ok()) return inner;
      return binary(Node::Op::Not, *inner, nullptr);
    }
    auto left = primary();
    if (!left.ok()) return left;
    if (sym("==")) {
      auto right = primary();
      if (!right.ok()) return right;
      return binary(Node::Op::Eq, *left, *right);
    }
    if (sym("!=")) {
      auto right = primary();
      if (!right.ok()) return right;
      return binary(Node::Op::Ne, *left, *right);
    }
    return left;
  }
  base::Result<std::string> str() {
    skip();
    if (pos >= s.size() || s[pos] != '"') return fail("expected a string");
    std::string out;
    // A backslash makes the next character literal, whatever it is. A pattern that needs a
    // backslash must therefore double it: "a\\.b" is read as a\.b.
    for (++pos; pos < s.size() && s[pos] != '"'; ++pos) {
      if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
      out += s[pos];
    }
    if (pos >= s.size()) return fail("unterminated string");
    ++pos;
    return out;
  }
  base::Result<std::string> index() {
    if (!sym("[")) return fail("expected [");
    auto k = str();
    if (!k.ok()) return k;
    if (!sym("]")) return fail("expected ]");
    return k;
  }
  base::Result<NodePtr> path(PathKind kind, std::string key = {}) {
    auto n = std::make_shared<Node>();
    n->op = Node::Op::Path;
    n->path = kind;
    n->key = std::move(key);
    return NodePtr(n);
  }
  base::Result<NodePtr> primary() {
    skip();
    if (sym("(")) {
      auto n = orExpr();
      if (!n.ok()) return n;
      if (!sym(")")) return fail("expected )");
      return n;
    }
    auto lit = std::make_shared<Node>();
    lit->op = Node::Op::Literal;
    if (pos < s.size() && s[pos] == '"') {
      auto v = str();
      if (!v.ok()) return v.error();
      lit->literal = *v;
      return NodePtr(lit);
    }
    // Integers only. For 1.5 this takes 1 and leaves .5 to be refused as leftover text. A lone
    // minus sign, or a number beyond 64 bits, fails in from_chars, with pos still at its start for
    // the message.
    if (pos < s.size() && (std::isdigit(static_cast<unsigned char>(s[pos])) || s[pos] == '-')) {
      size_t end = pos + 1;
      while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
      int64_t v = 0;
      auto [ptr, ec] = std::from_chars(s.data() + pos, s.data() + end, v);
      if (ec != std::errc() || ptr != s.data() + end) return fail("invalid integer");
      lit->literal = v;
      pos = end;
      return NodePtr(lit);
    }
    if (word("true")) return (lit->literal = true, NodePtr(lit));
    if (word("false")) return (lit->literal = false, NodePtr(lit));
    // The fresh node's literal is already the missing value, so nil needs no assignment.
    if (word("nil")) return NodePtr(lit);
    if (word("IsMatch")) {
      if (!sym("(")) return fail("expected (");
      auto target = primary();
      if (!target.ok()) return target;
      if (!sym(",")) return fail("expected ,");
      auto pattern = str();
      if (!pattern.ok()) return pattern.error();
      if (!sym(")")) return fail("expected )");
      // Compiled while parsing, so a bad pattern is reported once, here, and evaluation reuses the
      // result.
      auto re = base::Regexp::Compile(*pattern);
      if (!re.ok()) return re.error();
      auto n = std::make_shared<Node>();
      n->op = Node::Op::IsMatch;
      n->a = *target;
      n->re = std::make_shared<const base::Regexp>(std::move(*re));
      return NodePtr(n);
    }
    if (word("resource")) {
      if (!sym(".") || !word("attributes")) return fail("expected resource.attributes");
      auto k = index();
      if (!k.ok()) return k.error();
      return path(PathKind::ResourceAttr, *k);
    }
    if (word("instrumentation_scope")) {
      if (!sym(".")) return fail("expected instrumentation_scope.name or .version");
      if (word("name")) return path(PathKind::ScopeName);
      if (word("version")) return path(PathKind::ScopeVersion);
      return fail("expected instrumentation_scope.name or .version");
    }
    if (word("attributes")) {
      auto k = index();
      if (!k.ok()) return k.error();
      return path(PathKind::Attr, *k);
    }
    if (word("body")) {
      if (ctx != Context::Log) return fail("body is a log record's");
      auto n = std::make_shared<Node>();
      n->op = Node::Op::Path;
      n->path = PathKind::Body;
      skip();
      // Collects any number of indexes: body["a"]["b"] gives the keys a and b, a bare body gives
      // none.
      while (pos < s.size() && s[pos] == '[') {
        auto k = index();
        if (!k.ok()) return k.error();
        n->keys.push_back(*k);
        skip();
      }
      return NodePtr(n);
    }
    // The context is tested before the word, so a name that does not belong to it stays unread and
    // ends in the error below.
    if (ctx == Context::Span && word("name")) return path(PathKind::Name);
    if (ctx == Context::Metric && word("name")) return path(PathKind::MetricName);
    if (ctx == Context::DataPoint && word("metric")) {
      if (!sym(".") || !word("name")) return fail("expected metric.name");
      return path(PathKind::MetricName);
    }
    return fail("unknown path or function");
  }

  // A statement's value: a literal, a path, Concat([values], "separator") or ParseJSON(value).
  base::Result<NodePtr> value() {
    if (word("Concat")) {
      auto n = std::make_shared<Node>();
      n->op = Node::Op::Concat;
      if (!sym("(") || !sym("[")) return fail("expected Concat([");
      if (!sym("]")) {
        do {
          auto part = value();
          if (!part.ok()) return part;
          n->parts.push_back(*part);
        } while (sym(","));
        if (!sym("]")) return fail("expected ]");
      }
      if (!sym(",")) return fail("expected ,");
      auto sep = str();
      if (!sep.ok()) return sep.error();
      n->key = *sep;
      if (!sym(")")) return fail("expected )");
      return NodePtr(n);
    }
    if (word("ParseJSON")) {
      if (!sym("(")) return fail("expected (");
      auto arg = value();
      if (!arg.ok()) return arg;
      if (!sym(")")) return fail("expected )");
      auto n = std::make_shared<Node>();
      n->op = Node::Op::ParseJSON;
      n->a = *arg;
      return NodePtr(n);
    }
    // Remembered because primary() also accepts conditions, such as IsMatch or a comparison in
    // parentheses. Those are refused as values, and the reset makes the message point at their
    // start.
    const size_t at = pos;
    auto n = primary();
    if (!n.ok()) return n;
    if ((*n)->op != Node::Op::Literal && (*n)->op != Node::Op::Path) {
      pos = at;
      return fail("expected a value");
    }
    return n;
  }
  base::Result<std::vector<std::string>> stringList() {
    std::vector<std::string> out;
    if (!sym("[")) return fail("expected [");
    // An empty list is valid; for keep_keys it means that no entry is kept. A trailing comma is
    // not, since a string must follow it.
    if (sym("]")) return out;
    do {
      auto k = str();
      if (!k.ok()) return k.error();
      out.push_back(*k);
    } while (sym(","));
    if (!sym("]")) return fail("expected ]");
    return out;
  }

  std::string_view s;
  Context ctx;
  size_t pos = 0;
};

}  // namespace

// A parsed statement. Set uses target and val; the other functions use onBody with keys, or with
// re for DeleteMatchingKeys. DeleteKey has exactly one key, which Exec reads as keys[0].
struct Statement::Impl {
  enum class Fn { Set, DeleteKey, DeleteMatchingKeys, KeepKeys } fn;
  // Set: the target path (attributes or body, with keys), and the value.
  NodePtr target, val;
  // Which map the key functions work on.
  bool onBody = false;
  std::vector<std::string> keys;
  std::shared_ptr<const base::Regexp> re;
  std::optional<Condition> where;
};

namespace {

using Impl = Statement::Impl;

}  // namespace

// Defined after the class because it needs the complete Impl. Reads one function call and an
// optional where condition, then insists, as parse() does, that no text is left.
base::Result<std::shared_ptr<Statement::Impl>> parser::statement() {
  auto impl = std::make_shared<Impl>();
  // The opening of a key function: "(", the map it names (attributes, or in a log record the
  // body) and ",".
  auto mapArgs = [&](Impl::Fn fn) -> base::Error {
    impl->fn = fn;
    if (!sym("(")) return fail("expected (");
    if (word("attributes")) {
    } else if (ctx == Context::Log && word("body")) {
      impl->onBody = true;
    } else {
      return fail("expected attributes or body");
    }
    if (!sym(",")) return fail("expected ,");
    return {};
  };
  if (word("set")) {
    impl->fn = Impl::Fn::Set;
    if (!sym("(")) return fail("expected (");
    auto target = primary();
    if (!target.ok()) return target.error();
    const Node& t = **target;
    // primary() accepts more than can be written to, so literals, resource attributes, names and a
    // body without an index are turned away here.
    if (t.op != Node::Op::Path || !(t.path == PathKind::Attr || (t.path == PathKind::Body && !t.keys.empty()))) {
      return fail("set changes attributes[\"key\"] or body[\"key\"] only");
    }
    impl->target = *target;
    if (!sym(",")) return fail("expected ,");
    auto v = value();
    if (!v.ok()) return v.error();
    impl->val = *v;
  } else if (word("delete_key")) {
    if (auto err = mapArgs(Impl::Fn::DeleteKey)) return err;
    auto k = str();
    if (!k.ok()) return k.error();
    impl->keys = {*k};
  } else if (word("delete_matching_keys")) {
    if (auto err = mapArgs(Impl::Fn::DeleteMatchingKeys)) return err;
    auto pattern = str();
    if (!pattern.ok()) return pattern.error();
    auto re = base::Regexp::Compile(*pattern);
    if (!re.ok()) return re.error();
    impl->re = std::make_shared<const base::Regexp>(std::move(*re));
  } else if (word("keep_keys")) {
    if (auto err = mapArgs(Impl::Fn::KeepKeys)) return err;
    auto keys = stringList();
    if (!keys.ok()) return keys.error();
    impl->keys = *keys;
  } else {
    return fail("unknown function");
  }
  if (!sym(")")) return fail("expected )");
  if (word("where")) {
    auto cond = orExpr();
    if (!cond.ok()) return cond.error();
    impl->where.emplace(*cond);
  }
  skip();
  if (pos != s.size()) return fail("unexpected text");
  return impl;
}

namespace {

using pb::common::v1::AnyValue;
using KeyValues = google::protobuf::RepeatedPtrField<pb::common::v1::KeyValue>;

std::optional<AnyValue> fromValue(const Value& v) {
  AnyValue out;
  if (const auto* s = std::get_if<std::string>(&v)) {
    out.set_string_value(*s);
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    out.set_int_value(*i);
  } else if (const auto* d = std::get_if<double>(&v)) {
    out.set_double_value(*d);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    out.set_bool_value(*b);
  } else {
    return std::nullopt;
  }
  return out;
}

// A text for Concat: numbers and booleans as Go prints them, nothing for a missing value.
std::string asText(const std::optional<AnyValue>& v) {
  if (!v) return "";
  switch (v->value_case()) {
    case AnyValue::kStringValue: return v->string_value();
    case AnyValue::kIntValue: return std::to_string(v->int_value());
    case AnyValue::kDoubleValue: return base::Sprintf("%v", v->double_value());
    case AnyValue::kBoolValue: return v->bool_value() ? "true" : "false";
    default: return "";
  }
}

// Nesting beyond this in ParseJSON's text is refused: the text is built from what peers sent.
constexpr int kMaxJSONDepth = 64;

// Fills out recursively. The outermost object has depth 0, so a value at depth 64 is still
// converted and one at 65 is refused. A JSON null leaves its value unset. After an error out may
// be partly filled, and evalValue() discards it.
base::Error fromJSON(const nlohmann::ordered_json& j, AnyValue& out, int depth) {
  if (depth > kMaxJSONDepth) return base::Error::New("ParseJSON: the value nests too deeply");
  if (j.is_object()) {
    // Taken even when the object has no entries, so that {} becomes an empty map and not an unset
    // value.
    auto* kvs = out.mutable_kvlist_value()->mutable_values();
    for (const auto& [k, v] : j.items()) {
      auto* kv = kvs->Add();
      kv->set_key(k);
      if (auto err = fromJSON(v, *kv->mutable_value(), depth + 1)) return err;
    }
  } else if (j.is_array()) {
    auto* vs = out.mutable_array_value()->mutable_values();
    for (const auto& v : j) {
      if (auto err = fromJSON(v, *vs->Add(), depth + 1)) return err;
    }
  } else if (j.is_string()) {
    out.set_string_value(j.get<std::string>());
  } else if (j.is_boolean()) {
    out.set_bool_value(j.get<bool>());
  } else if (j.is_number()) {
    // As the language decodes JSON: every number is a double.
    out.set_double_value(j.get<double>());
  }
  return {};
}

// Separates two outcomes: an empty optional means the value is missing, an error means it could
// not be made. Results are copies, so they stay valid while Exec changes the record they came
// from.
base::Result<std::optional<AnyValue>> evalValue(const Node& n, const Target& t) {
  switch (n.op) {
    case Node::Op::Concat: {
      std::string out;
      for (size_t i = 0; i < n.parts.size(); ++i) {
        auto part = evalValue(*n.parts[i], t);
        if (!part.ok()) return part.error();
        // The separator goes in even beside a missing part: "a", a missing value and 3 joined by
        // "-" give "a--3".
        if (i) out += n.key;
        out += asText(*part);
      }
      AnyValue v;
      v.set_string_value(std::move(out));
      return std::optional<AnyValue>(std::move(v));
    }
    case Node::Op::ParseJSON: {
      auto arg = evalValue(*n.a, t);
      if (!arg.ok()) return arg.error();
      // A missing argument is an error here, whereas a plain missing path makes set do nothing.
      if (!*arg || (*arg)->value_case() != AnyValue::kStringValue) {
        return base::Error::New("ParseJSON: the value is not a text");
      }
      // The last argument turns exceptions off; bad text comes back as a discarded value, tested
      // next.
      auto j = nlohmann::ordered_json::parse((*arg)->string_value(), nullptr, false);
      if (j.is_discarded()) return base::Error::New(base::Sprintf("ParseJSON: %q is not JSON", (*arg)->string_value()));
      if (!j.is_object()) return base::Error::New("ParseJSON: the value is not a JSON object");
      AnyValue v;
      if (auto err = fromJSON(j, v, 0)) return err;
      return std::optional<AnyValue>(std::move(v));
    }
    case Node::Op::Path:
      if (n.path == PathKind::Body) {
        const auto* v = bodyAt(t, n.keys);
        return v ? std::optional<AnyValue>(*v) : std::nullopt;
      }
      if (n.path == PathKind::Attr || n.path == PathKind::ResourceAttr) {
        const auto* v = find(n.path == PathKind::Attr ? t.attributes : (t.resource ? &t.resource->attributes() : nullptr), n.key);
        return v ? std::optional<AnyValue>(*v) : std::nullopt;
      }
      return fromValue(eval(n, t));
    default: return fromValue(eval(n, t));
  }
}

// Finds the first entry with the key, the same one find() reads, or appends a new one with an
// unset value for the caller to fill.
AnyValue& entry(KeyValues& kvs, const std::string& key) {
  for (auto& kv : kvs) {
    if (kv.key() == key) return *kv.mutable_value();
  }
  auto* kv = kvs.Add();
  kv->set_key(key);
  return *kv->mutable_value();
}

}  // namespace

bool Condition::Eval(const Target& t) const { return truth(eval(*root, t)); }

base::Result<Condition> ParseCondition(std::string_view text, Context ctx) {
  auto n = parser(text, ctx).parse();
  if (!n.ok()) return n.error();
  return Condition(*n);
}

base::Result<Statement> ParseStatement(std::string_view text, Context ctx) {
  // Refused before parsing: Exec can write to attributes and a log body, and spans and metrics are
  // supported in conditions alone.
  if (ctx != Context::DataPoint && ctx != Context::Log) {
    return base::Error::New(base::Sprintf("statement %q: only datapoint and log statements are run", text));
  }
  auto impl = parser(text, ctx).statement();
  if (!impl.ok()) return impl.error();
  return Statement(*impl);
}

// The condition and the value are read through t.read, the changes made through t.attributes and
// t.body. A later statement sees an earlier one's changes only if both sides point at the same
// record.
base::Error Statement::Exec(MutableTarget& t) const {
  const Impl& s = *impl;
  if (s.where && !s.where->Eval(t.read)) return {};
  if (s.fn == Impl::Fn::Set) {
    // Computed in full before anything is written, so an error leaves the record as it was.
    auto v = evalValue(*s.val, t.read);
    if (!v.ok()) return v.error();
    // A missing value sets nothing.
    if (!*v) return {};
    const Node& target = *s.target;
    if (target.path == PathKind::Attr) {
      if (t.attributes) entry(*t.attributes, target.key) = std::move(**v);
      return {};
    }
    if (!t.body) return {};
    AnyValue* at = t.body;
    for (const auto& k : target.keys) {
      // Missing or non-map values on the way are replaced by maps. For the body "hi" and
      // set(body["a"]["b"], 1), the text gives way to an empty map, a is added and made a map, b
      // is added, and the body ends as {a: {b: 1}}.
      if (at->value_case() != AnyValue::kKvlistValue) at->mutable_kvlist_value();
      at = &entry(*at->mutable_kvlist_value()->mutable_values(), k);
    }
    *at = std::move(**v);
    return {};
  }
  KeyValues* kvs = t.attributes;
  if (s.onBody) {
    // The type is tested first because mutable_kvlist_value() would replace a text body with an
    // empty map. A body that is not a map has no keys, so nothing is done.
    kvs = t.body && t.body->value_case() == AnyValue::kKvlistValue ? t.body->mutable_kvlist_value()->mutable_values()
                                                                     : nullptr;
  }
  if (!kvs) return {};
  // The index moves on only when an entry is kept, since deleting shifts the next one into its
  // place. Removing a from a, b, c leaves i at 0, where b now stands. Entries that repeat a key
  // are each judged, so delete_key removes them all.
  for (int i = 0; i < kvs->size();) {
    const std::string& key = kvs->Get(i).key();
    bool drop = false;
    switch (s.fn) {
      case Impl::Fn::DeleteKey: drop = key == s.keys[0]; break;
      case Impl::Fn::DeleteMatchingKeys: drop = s.re->MatchString(key); break;
      case Impl::Fn::KeepKeys: drop = std::find(s.keys.begin(), s.keys.end(), key) == s.keys.end(); break;
      case Impl::Fn::Set: break;
    }
    drop ? kvs->DeleteSubrange(i, 1) : void(++i);
  }
  return {};
}

}  // namespace norvak::otel::collector::ottl
