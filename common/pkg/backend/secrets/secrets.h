// Secret labels of containers and the records of the secret store.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/error.h"
#include "base/json_extern.h"

namespace norvak::backend::secrets {

// A container asks for a secret with the label "x-secret:<name>" whose value is the absolute
// path, inside the container, where the secret appears.
inline constexpr std::string_view kLabelPrefix = "x-secret:";

struct Policy {
  std::vector<std::string> Images;
  std::string Name;
  bool operator==(const Policy&) const = default;
};
BOOST_DESCRIBE_STRUCT(Policy, (), (Images, Name))
NORVAK_TAGS(Policy, {"Images", R"(json:"images,omitempty")"}, {"Name", R"(json:"name")"})

struct Secret {
  std::string Name;
  std::vector<std::string> Policies;
  std::string Value;
  bool operator==(const Secret&) const = default;
};
BOOST_DESCRIBE_STRUCT(Secret, (), (Name, Policies, Value))
NORVAK_TAGS(Secret, {"Name", R"(json:"name")"}, {"Policies", R"(json:"policies,omitempty")"},
            {"Value", R"(json:"value")"})

// A secret as the store lists it: without its value.
struct StoredSecret {
  std::string Name;
  std::vector<std::string> Policies;
  bool operator==(const StoredSecret&) const = default;
};
BOOST_DESCRIBE_STRUCT(StoredSecret, (), (Name, Policies))
NORVAK_TAGS(StoredSecret, {"Name", R"(json:"name")"}, {"Policies", R"(json:"policies")"})

// A secret's name becomes a file name and the bind source "/run/jfs/<name>": it must be one
// plain path component (not empty, not "." or "..", no "/" and no NUL).
base::Error CheckName(std::string_view name);

// Secret name -> in-container path, from a container's labels. A malformed secret label is
// logged and skipped; the others still count.
std::map<std::string, std::string> SecretMapFromLabels(const std::map<std::string, std::string>& labels);

}  // namespace norvak::backend::secrets

NORVAK_JSON_EXTERN(norvak::backend::secrets::Policy);
NORVAK_JSON_EXTERN(norvak::backend::secrets::Secret);
NORVAK_JSON_EXTERN(norvak::backend::secrets::StoredSecret);
