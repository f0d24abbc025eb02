// Engine addresses reached through a program rather than a socket of our own: ssh:// runs ssh,
// which logs in and runs the remote engine's "system dial-stdio".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::cli::connhelper {

struct ConnectionHelper {
  httpclient::DialContextFunc Dialer;
  // The base URL the engine client uses in place of the address; its host is never dialled.
  std::string Host;
};

// None for an address that needs no helper.
base::Result<std::optional<ConnectionHelper>> GetConnectionHelper(const std::string& daemonURL);
base::Result<std::optional<ConnectionHelper>> GetConnectionHelperWithSSHOpts(const std::string& daemonURL,
                                                                             std::vector<std::string> sshFlags);

// A helper whose dialer runs program with args and speaks to the engine over its standard input
// and output.
ConnectionHelper GetCommandConnectionHelper(std::string program, std::vector<std::string> args);

}  // namespace norvak::cli::connhelper
