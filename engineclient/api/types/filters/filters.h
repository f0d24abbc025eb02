// Filter sets: the "filters" query parameter of the engine's list, prune, search and event
// queries, and the way an engine applies them to an object.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/partial.h"
#include "base/result.h"
#include "base/url.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::engineclient::api::types::filters {

// Values of one key with their flags; absent (null) only when decoded so.
using ValueSet = std::optional<std::map<std::string, bool>>;

// A handle: copies share their content (as the engine API's option records pass them by value);
// Clone makes an independent set. Not locked: build a set completely before sharing it.
class Args {
 public:
  Args();

  void Add(const std::string& key, const std::string& value);
  void Del(const std::string& key, const std::string& value);
  size_t Len() const;
  std::vector<std::string> Keys() const;
  // Every value of the key, whatever its flag; empty when the key is absent.
  std::vector<std::string> Get(const std::string& key) const;
  bool Contains(const std::string& key) const;

  bool ExactMatch(const std::string& key, const std::string& source) const;
  bool UniqueExactMatch(const std::string& key, const std::string& source) const;
  // ExactMatch, or a value that is a prefix of source.
  bool FuzzyMatch(const std::string& key, const std::string& source) const;
  // ExactMatch, or a value that, as a regular expression, matches somewhere in source.
  bool Match(const std::string& key, const std::string& source) const;
  // Every value "name" or "name=text" must be satisfied by sources.
  bool MatchKVList(const std::string& key, const std::map<std::string, std::string>& sources) const;
  // The meaning of "1"/"true" or "0"/"false"; def with an error when the values say neither or both.
  base::Partial<bool> GetBoolOrDefault(const std::string& key, bool def) const;
  base::Error Validate(const std::map<std::string, bool>& accepted) const;
  base::Error WalkValues(const std::string& key, const std::function<base::Error(const std::string&)>& op) const;
  Args Clone() const;

  base::Result<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view data);

  const std::map<std::string, ValueSet>& fields() const { return *fields_; }

 private:
  std::shared_ptr<std::map<std::string, ValueSet>> fields_;
};

inline Args NewArgs() { return Args(); }

// The JSON form; the empty text for a set without keys.
base::Result<std::string> ToJSON(const Args& a);
// The "filters" parameter for an API version: the legacy list form before 1.22.
base::Result<std::string> ToParamWithVersion(std::string_view version, const Args& a);
// Query values holding "filters" when the set has keys, in the form the engine of `version`
// takes (empty: the current form).
base::Result<base::Values> getFiltersQuery(const Args& a, std::string_view version = {});

// A bad filter; of the invalid-parameter category.
class invalidFilter : public base::ErrorImpl, public errdefs::ErrInvalidParameter {
 public:
  invalidFilter(std::string filter, std::optional<std::vector<std::string>> value)
      : Filter(std::move(filter)), Value(std::move(value)) {}
  std::string Message() const override;

  std::string Filter;
  std::optional<std::vector<std::string>> Value;
};

}  // namespace norvak::engineclient::api::types::filters
