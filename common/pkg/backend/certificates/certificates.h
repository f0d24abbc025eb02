// The certificates the VM trusts and presents.
#pragma once

#include <map>
#include <string>

#include "base/describe.h"
#include "base/json_extern.h"

namespace norvak::backend::certificates {

// `Client` maps each file of the user's certificate folder to its content.
struct Certificates {
  std::string Authorities{};
  std::map<std::string, std::string> Client{};
  bool operator==(const certificates::Certificates&) const = default;
};
BOOST_DESCRIBE_STRUCT(Certificates, (), (Authorities, Client))
NORVAK_TAGS(Certificates, {"Authorities", R"(json:"authorities")"}, {"Client", R"(json:"client")"})

}  // namespace norvak::backend::certificates

NORVAK_JSON_EXTERN(norvak::backend::certificates::Certificates);
