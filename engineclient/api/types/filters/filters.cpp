/*
 * Keeps filter keys with their sets of flagged values, tests an object's names and labels against
 * them, and writes them as a query parameter. The matching methods treat a key that is absent or
 * has no values as no restriction, and the looser ones try ExactMatch first. For a request,
 * getFiltersQuery asks ToParamWithVersion for the text, which picks the map form or the legacy
 * list form by API version. Copies of an Args work on one shared map, so a change through one is
 * seen by the others.
 */
#include "engineclient/api/types/filters/filters.h"

#include "base/regex.h"
#include "base/strings.h"
#include "engineclient/api/types/versions/versions.h"

namespace norvak::engineclient::api::types::filters {

namespace {

// The error keeps its concrete type inside, which is how errdefs can tell that it is an
// invalid-parameter error.
base::Error InvalidFilter(std::string key, std::optional<std::vector<std::string>> values = std::nullopt) {
  return base::Error(std::make_shared<invalidFilter>(std::move(key), std::move(values)));
}

// The flag of source in the key's set; false when either is missing.
bool FlagOf(const ValueSet& set, const std::string& source) {
  if (!set) return false;
  auto it = set->find(source);
  // Being in the set is not enough: a decoded {"x":false} holds x but gives false.
  return it != set->end() && it->second;
}

bool EmptySet(const ValueSet* set) { return set == nullptr || !*set || (*set)->empty(); }

}  // namespace

std::string invalidFilter::Message() const {
  if (Filter.empty()) return "invalid filter";
  std::string out = "invalid filter '";
  out += Filter;
  // An absent Value prints the key alone, 'k', while a present but empty list prints 'k=[]'.
  if (Value) {
    out += "=[";
    out += base::Join(*Value, " ");
    out += "]";
  }
  out += "'";
  return out;
}

// The map exists from the start, so the methods dereference fields_ without a check, and copies
// made before the first Add already share content.
Args::Args() : fields_(std::make_shared<std::map<std::string, ValueSet>>()) {}

void Args::Add(const std::string& key, const std::string& value) {
  ValueSet& set = (*fields_)[key];
  // The set is null for a key just created by the lookup and for one decoded from JSON null.
  if (!set) set.emplace();
  (*set)[value] = true;
}

void Args::Del(const std::string& key, const std::string& value) {
  auto it = fields_->find(key);
  if (it == fields_->end()) return;
  if (it->second) it->second->erase(value);
  // The key goes with its last value. Left behind empty, it would still count in Len and would
  // make GetBoolOrDefault report an error instead of giving the plain default.
  if (!it->second || it->second->empty()) fields_->erase(it);
}

size_t Args::Len() const { return fields_->size(); }

std::vector<std::string> Args::Keys() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : *fields_) out.push_back(k);
  return out;
}

std::vector<std::string> Args::Get(const std::string& key) const {
  std::vector<std::string> out;
  auto it = fields_->find(key);
  if (it == fields_->end() || !it->second) return out;
  for (const auto& [v, flag] : *it->second) out.push_back(v);
  return out;
}

bool Args::Contains(const std::string& key) const { return fields_->count(key) > 0; }

bool Args::ExactMatch(const std::string& key, const std::string& source) const {
  auto it = fields_->find(key);
  if (it == fields_->end() || EmptySet(&it->second)) return true;
  return FlagOf(it->second, source);
}

bool Args::UniqueExactMatch(const std::string& key, const std::string& source) const {
  auto it = fields_->find(key);
  if (it == fields_->end() || EmptySet(&it->second)) return true;
  // With several values no match can be unique, so the answer is false even when source is one of
  // them.
  if (it->second->size() > 1) return false;
  return FlagOf(it->second, source);
}

bool Args::FuzzyMatch(const std::string& key, const std::string& source) const {
  if (ExactMatch(key, source)) return true;
  // The lookup cannot fail here: ExactMatch has already returned true for an absent key and for a
  // null or empty set.
  for (const auto& [prefix, flag] : *fields_->find(key)->second) {
    if (base::HasPrefix(source, prefix)) return true;
  }
  return false;
}

bool Args::Match(const std::string& key, const std::string& source) const {
  if (ExactMatch(key, source)) return true;
  for (const auto& [pattern, flag] : *fields_->find(key)->second) {
    // A pattern that does not compile is skipped, not reported, so the key's other patterns still
    // get their chance.
    auto re = base::Regexp::Compile(pattern);
    if (re.ok() && re->MatchString(source)) return true;
  }
  return false;
}

bool Args::MatchKVList(const std::string& key, const std::map<std::string, std::string>& sources) const {
  auto it = fields_->find(key);
  if (it == fields_->end() || EmptySet(&it->second)) return true;
  if (sources.empty()) return false;
  for (const auto& [value, flag] : *it->second) {
    // The split is at the first '=', so "b=c=d" wants name b with text "c=d". Without '=' the
    // position is npos, substr takes the whole value as the name, and any text will do.
    size_t eq = value.find('=');
    auto src = sources.find(value.substr(0, eq));
    if (src == sources.end()) return false;
    if (eq != std::string::npos && src->second != std::string_view(value).substr(eq + 1)) return false;
  }
  return true;
}

base::Partial<bool> Args::GetBoolOrDefault(const std::string& key, bool def) const {
  auto it = fields_->find(key);
  // An absent key is a normal case and gives def without an error; a key that is present without
  // values is an error.
  if (it == fields_->end()) return {def, {}};
  if (EmptySet(&it->second)) return {def, InvalidFilter(key)};
  bool is_false = FlagOf(it->second, "0") || FlagOf(it->second, "false");
  bool is_true = FlagOf(it->second, "1") || FlagOf(it->second, "true");
  // Equal flags mean that the values say neither or both: {"0","true"} sets both, {"yes"} sets
  // none.
  if (is_false == is_true) return {def, InvalidFilter(key, Get(key))};
  return {is_true, {}};
}

base::Error Args::Validate(const std::map<std::string, bool>& accepted) const {
  for (const auto& [key, set] : *fields_) {
    auto it = accepted.find(key);
    // A key listed in accepted with false is refused just like one that is not listed.
    if (it == accepted.end() || !it->second) return InvalidFilter(key);
  }
  return {};
}

base::Error Args::WalkValues(const std::string& key,
                             const std::function<base::Error(const std::string&)>& op) const {
  auto it = fields_->find(key);
  if (it == fields_->end() || !it->second) return {};
  // Stops at the first error and returns it. op must not remove values from this key, as the loop
  // holds an iterator into its set.
  for (const auto& [value, flag] : *it->second) NORVAK_RETURN_IF_ERROR(op(value));
  return {};
}

Args Args::Clone() const {
  // Copies the map itself rather than the pointer, so the two sets change independently
  // afterwards.
  Args out;
  *out.fields_ = *fields_;
  return out;
}

base::Result<std::string> Args::MarshalJSON() const { return base::json::Marshal(*fields_); }

base::Error Args::UnmarshalJSON(std::string_view data) {
  // Decoding into a local map first leaves the current content untouched when the text is bad.
  std::map<std::string, ValueSet> decoded;
  NORVAK_RETURN_IF_ERROR(base::json::Unmarshal(data, decoded));
  // A decoded key replaces its whole old set, while keys not in the text stay as they are.
  for (auto& [k, v] : decoded) (*fields_)[k] = std::move(v);
  return {};
}

base::Result<std::string> ToJSON(const Args& a) {
  if (a.Len() == 0) return std::string();
  return a.MarshalJSON();
}

base::Result<std::string> ToParamWithVersion(std::string_view version, const Args& a) {
  if (a.Len() == 0) return std::string();
  // An empty version means the current form; "1.21" gets the lists, "1.22" does not.
  if (version.empty() || !versions::LessThan(version, "1.22")) return ToJSON(a);
  // Engines before 1.22 take each key's wanted values as a plain list.
  std::map<std::string, std::vector<std::string>> legacy;
  for (const auto& [key, set] : a.fields()) {
    // Creating the entry before the null check keeps the key: {"a":{"x":false},"n":null} becomes
    // {"a":[],"n":[]}.
    std::vector<std::string>& values = legacy[key];
    if (!set) continue;
    for (const auto& [value, flag] : *set) {
      if (flag) values.push_back(value);
    }
  }
  return base::json::Marshal(legacy);
}

base::Result<base::Values> getFiltersQuery(const Args& a, std::string_view version) {
  base::Values query;
  // Without keys the parameter is left out altogether instead of being sent empty.
  if (a.Len() > 0) {
    auto text = ToParamWithVersion(version, a);
    if (!text.ok()) return text.error();
    query["filters"].push_back(*text);
  }
  return query;
}

}  // namespace norvak::engineclient::api::types::filters
