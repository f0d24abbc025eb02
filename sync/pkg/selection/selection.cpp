#include "sync/pkg/selection/selection.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <set>
#include <vector>

namespace norvak::sync::selection {

base::Error EnsureValid(const Selection* s) {
  if (!s) return base::Error::New("nil selection");
  int mechanisms = (s->all() ? 1 : 0) + (s->labelselector().empty() ? 0 : 1) + (s->specifications().empty() ? 0 : 1);
  if (mechanisms > 1) return base::Error::New("multiple selection mechanisms present");
  if (mechanisms == 0) return base::Error::New("no selection mechanisms present");
  for (const auto& spec : s->specifications())
    if (spec.empty()) return base::Error::New("empty specification");
  return {};
}

namespace {

const char kNameMessage[] =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric character";

bool QualifiedNamePart(std::string_view s) {
  static const RE2 re("([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]");
  return RE2::FullMatch(s, re);
}

bool DNSSubdomain(std::string_view s) {
  static const RE2 re("[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*");
  return RE2::FullMatch(s, re);
}

base::Error Joined(const std::vector<std::string>& messages) {
  if (messages.empty()) return {};
  std::string out;
  for (const auto& m : messages) out += (out.empty() ? "" : ", ") + m;
  return base::Error::New(out);
}

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\n\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

enum class Operator { Equals, NotEquals, In, NotIn, Exists, DoesNotExist };

struct Requirement {
  std::string key;
  Operator op;
  std::set<std::string, std::less<>> values;

  bool Matches(const Labels& labels) const {
    auto it = labels.find(key);
    bool has = it != labels.end();
    switch (op) {
      case Operator::Equals:
      case Operator::In:
        return has && values.contains(it->second);
      case Operator::NotEquals:
      case Operator::NotIn:
        return !has || !values.contains(it->second);
      case Operator::Exists:
        return has;
      case Operator::DoesNotExist:
        return !has;
    }
    return false;
  }
};

class Selector final : public LabelSelector {
 public:
  explicit Selector(std::vector<Requirement> r) : requirements_(std::move(r)) {}
  bool Matches(const Labels& labels) const override {
    for (const auto& r : requirements_)
      if (!r.Matches(labels)) return false;
    return true;
  }

 private:
  std::vector<Requirement> requirements_;
};

base::Result<Requirement> ParseRequirement(std::string_view text) {
  text = Trim(text);
  Requirement r;
  auto checkKey = [&](std::string_view key) -> base::Error {
    if (auto err = EnsureLabelKeyValid(key)) return base::Wrap(err, "invalid label key \"" + std::string(key) + "\"");
    r.key = std::string(key);
    return {};
  };
  auto addValue = [&](std::string_view value) -> base::Error {
    value = Trim(value);
    if (auto err = EnsureLabelValueValid(value))
      return base::Wrap(err, "invalid label value \"" + std::string(value) + "\"");
    r.values.emplace(value);
    return {};
  };
  if (text.empty()) return base::Error::New("found '', expected: identifier");
  if (text[0] == '!') {
    r.op = Operator::DoesNotExist;
    if (auto err = checkKey(Trim(text.substr(1)))) return err;
    return r;
  }
  if (auto pos = text.find("!="); pos != std::string_view::npos) {
    r.op = Operator::NotEquals;
    if (auto err = checkKey(Trim(text.substr(0, pos)))) return err;
    if (auto err = addValue(text.substr(pos + 2))) return err;
    return r;
  }
  if (auto pos = text.find('='); pos != std::string_view::npos) {
    r.op = Operator::Equals;
    if (auto err = checkKey(Trim(text.substr(0, pos)))) return err;
    size_t skip = pos + 1 < text.size() && text[pos + 1] == '=' ? 2 : 1;
    if (auto err = addValue(text.substr(pos + skip))) return err;
    return r;
  }
  auto space = text.find_first_of(" \t");
  if (space == std::string_view::npos) {
    r.op = Operator::Exists;
    if (auto err = checkKey(text)) return err;
    return r;
  }
  if (auto err = checkKey(text.substr(0, space))) return err;
  std::string_view rest = Trim(text.substr(space));
  if (rest.starts_with("notin")) {
    r.op = Operator::NotIn;
    rest = Trim(rest.substr(5));
  } else if (rest.starts_with("in")) {
    r.op = Operator::In;
    rest = Trim(rest.substr(2));
  } else {
    return base::Error::New("found '" + std::string(rest) + "', expected: in, notin, =, ==, !=");
  }
  if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')')
    return base::Error::New("found '" + std::string(rest) + "', expected: '(' values ')'");
  rest = rest.substr(1, rest.size() - 2);
  size_t start = 0;
  while (true) {
    auto comma = rest.find(',', start);
    if (auto err = addValue(rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)))
      return err;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return r;
}

}  // namespace

base::Result<std::unique_ptr<LabelSelector>> ParseLabelSelector(std::string_view text) {
  std::vector<Requirement> requirements;
  if (!Trim(text).empty()) {
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); i++) {
      if (i < text.size()) {
        if (text[i] == '(') depth++;
        if (text[i] == ')') depth--;
        if (depth < 0) return base::Error::New("unbalanced parentheses in label selector");
        if (text[i] != ',' || depth > 0) continue;
      }
      auto r = ParseRequirement(text.substr(start, i - start));
      if (!r.ok()) return r.error();
      requirements.push_back(std::move(*r));
      start = i + 1;
    }
    if (depth != 0) return base::Error::New("unbalanced parentheses in label selector");
  }
  return std::unique_ptr<LabelSelector>(std::make_unique<Selector>(std::move(requirements)));
}

base::Error EnsureNameValid(std::string_view name) {
  size_t i = 0;
  bool first = true;
  while (i < name.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(name.data() + i),
                              static_cast<utf8proc_ssize_t>(name.size() - i), &cp);
    size_t width = n > 0 ? static_cast<size_t>(n) : 1;
    if (n <= 0) cp = 0xFFFD;
    auto category = utf8proc_category(cp);
    bool letter = category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO;
    bool number = category >= UTF8PROC_CATEGORY_ND && category <= UTF8PROC_CATEGORY_NO;
    if (first) {
      if (!letter) return base::Error::New("name does not start with Unicode letter");
    } else if (!letter && !number && cp != '-') {
      utf8proc_uint8_t encoded[4];
      auto len = utf8proc_encode_char(cp, encoded);
      return base::Error::New("invalid name character at index " + std::to_string(i) + ": '" +
                              std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(len)) + "'");
    }
    first = false;
    i += width;
  }
  static const RE2 uuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  if (name.find('-') != std::string_view::npos && RE2::FullMatch(name, uuid))
    return base::Error::New("name must not be a UUID");
  if (name == "defaults") return base::Error::New("\"defaults\" is disallowed as a name");
  return {};
}

base::Error EnsureLabelKeyValid(std::string_view key) {
  std::vector<std::string> messages;
  std::string_view name = key;
  auto slash = key.find('/');
  if (slash != std::string_view::npos) {
    if (key.find('/', slash + 1) != std::string_view::npos)
      return base::Error::New(std::string("a qualified name ") + kNameMessage +
                              " with an optional DNS subdomain prefix and '/'");
    std::string_view prefix = key.substr(0, slash);
    name = key.substr(slash + 1);
    if (prefix.empty()) {
      messages.push_back("prefix part must be non-empty");
    } else {
      if (prefix.size() > 253) messages.push_back("prefix part must be no more than 253 characters");
      if (!DNSSubdomain(prefix))
        messages.push_back(
            "prefix part a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
            "'.', and must start and end with an alphanumeric character");
    }
  }
  if (name.empty()) {
    messages.push_back("name part must be non-empty");
  } else {
    if (name.size() > 63) messages.push_back("name part must be no more than 63 characters");
    if (!QualifiedNamePart(name)) messages.push_back(std::string("name part ") + kNameMessage);
  }
  return Joined(messages);
}

base::Error EnsureLabelValueValid(std::string_view value) {
  std::vector<std::string> messages;
  if (value.size() > 63) messages.push_back("must be no more than 63 characters");
  if (!value.empty() && !QualifiedNamePart(value))
    messages.push_back(std::string("a valid label must be an empty string or ") + kNameMessage);
  return Joined(messages);
}

}  // namespace norvak::sync::selection
