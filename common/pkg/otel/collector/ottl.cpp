#include "common/pkg/otel/collector/ottl.h"

#include <cctype>
#include <charconv>
#include <variant>
#include <vector>

#include "base/format.h"
#include "base/regex.h"

namespace norvak::otel::collector::ottl {
namespace {

using Value = std::variant<std::monostate, std::string, int64_t, double, bool>;

enum class PathKind { Name, ResourceAttr, Attr, ScopeName, MetricName };

}  // namespace

struct Condition::Node {
  enum class Op { Literal, Path, Eq, Ne, And, Or, Not, IsMatch } op;
  Value literal;
  PathKind path{};
  std::string key;
  std::shared_ptr<const base::Regexp> re;
  std::shared_ptr<const Node> a, b;
};

namespace {

using Node = Condition::Node;
using NodePtr = std::shared_ptr<const Node>;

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

Value eval(const Node& n, const Target& t);

bool truth(const Value& v) { return std::holds_alternative<bool>(v) && std::get<bool>(v); }

Value eval(const Node& n, const Target& t) {
  switch (n.op) {
    case Node::Op::Literal: return n.literal;
    case Node::Op::Path:
      switch (n.path) {
        case PathKind::Name: return t.span ? Value(t.span->name()) : Value();
        case PathKind::MetricName: return t.metric ? Value(t.metric->name()) : Value();
        case PathKind::ScopeName: return t.scope ? Value(t.scope->name()) : Value();
        case PathKind::ResourceAttr: return lookup(t.resource ? &t.resource->attributes() : nullptr, n.key);
        case PathKind::Attr: return lookup(t.attributes, n.key);
      }
      return {};
    case Node::Op::Eq: return eval(*n.a, t) == eval(*n.b, t);
    case Node::Op::Ne: return eval(*n.a, t) != eval(*n.b, t);
    case Node::Op::And: return truth(eval(*n.a, t)) && truth(eval(*n.b, t));
    case Node::Op::Or: return truth(eval(*n.a, t)) || truth(eval(*n.b, t));
    case Node::Op::Not: return !truth(eval(*n.a, t));
    case Node::Op::IsMatch: {
      Value v = eval(*n.a, t);
      return std::holds_alternative<std::string>(v) && n.re->MatchString(std::get<std::string>(v));
    }
  }
  return {};
}

class parser {
 public:
  parser(std::string_view s, Context ctx) : s(s), ctx(ctx) {}

  base::Result<NodePtr> parse() {
    auto n = orExpr();
    if (!n.ok()) return n;
    skip();
    if (pos != s.size()) return fail("unexpected text");
    return n;
  }

 private:
  base::Error fail(std::string_view what) const {
    return base::Error::New(base::Sprintf("condition has invalid syntax: %s at %d in %q", what, pos, s));
  }
  void skip() {
    while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
  }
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
    if (word("nil")) return NodePtr(lit);
    if (word("IsMatch")) {
      if (!sym("(")) return fail("expected (");
      auto target = primary();
      if (!target.ok()) return target;
      if (!sym(",")) return fail("expected ,");
      auto pattern = str();
      if (!pattern.ok()) return pattern.error();
      if (!sym(")")) return fail("expected )");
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
      if (!sym(".") || !word("name")) return fail("expected instrumentation_scope.name");
      return path(PathKind::ScopeName);
    }
    if (word("attributes")) {
      auto k = index();
      if (!k.ok()) return k.error();
      return path(PathKind::Attr, *k);
    }
    if (ctx == Context::Span && word("name")) return path(PathKind::Name);
    if (ctx == Context::Metric && word("name")) return path(PathKind::MetricName);
    if (ctx == Context::DataPoint && word("metric")) {
      if (!sym(".") || !word("name")) return fail("expected metric.name");
      return path(PathKind::MetricName);
    }
    return fail("unknown path or function");
  }

  std::string_view s;
  Context ctx;
  size_t pos = 0;
};

}  // namespace

bool Condition::Eval(const Target& t) const { return truth(eval(*root, t)); }

base::Result<Condition> ParseCondition(std::string_view text, Context ctx) {
  auto n = parser(text, ctx).parse();
  if (!n.ok()) return n.error();
  return Condition(*n);
}

}  // namespace norvak::otel::collector::ottl
