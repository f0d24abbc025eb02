// ssh engine addresses: ssh://[user@]host[:port][/socket-path].
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norvak::cli::connhelper::ssh {

struct Spec {
  std::string User, Host, Port, Path;
  friend bool operator==(const Spec&, const Spec&) = default;
  // The ssh arguments that log in and run the remote words.
  std::vector<std::string> Args(const std::vector<std::string>& remote) const;
};

base::Result<Spec> ParseURL(std::string_view daemonURL);

}  // namespace norvak::cli::connhelper::ssh
