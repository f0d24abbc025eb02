// The experiments service's transport: the variant of an experiment for a user (asked once per
// experiment, user and attributes while the process runs) and experiment events.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/json_any.h"
#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::corehost::experiments::vwo {

struct Variable {
  std::string Key;
  std::string Typ;
  base::json::Any Value;
  bool operator==(const Variable&) const = default;
};
BOOST_DESCRIBE_STRUCT(Variable, (), (Key, Typ, Value))
NORVAK_TAGS(Variable, {"Key", R"(json:"key")"}, {"Typ", R"(json:"type")"}, {"Value", R"(json:"value")"})

struct Feature {
  bool IsEnabled = false;
  std::vector<Variable> Variables;
  bool operator==(const Feature&) const = default;
};
BOOST_DESCRIBE_STRUCT(Feature, (), (IsEnabled, Variables))
NORVAK_TAGS(Feature, {"IsEnabled", R"(json:"isEnabled")"}, {"Variables", R"(json:"variables")"})

// The answer's body; a body that is not the answer fails.
base::Result<Feature> ParseFeature(std::string_view body);

class Client {
 public:
  // `transport` null: the default transport.
  Client(std::string baseURL, std::shared_ptr<::norvak::httpclient::RoundTripper> transport = nullptr);

  base::Result<Feature> Variant(const base::Context& ctx, const std::string& name, const std::string& userID,
                                const std::map<std::string, std::string>& attributes);
  base::Error Track(const base::Context& ctx, const std::string& name,
                    const std::map<std::string, base::json::Any>& properties);

 private:
  ::norvak::httpclient::Client client;
  std::string baseURL;
  std::map<std::string, Feature> cache;
  std::mutex m;
};

}  // namespace norvak::corehost::experiments::vwo
