#include "cli/connhelper/connhelper.h"

#include <algorithm>

#include "base/url.h"
#include "cli/connhelper/commandconn/commandconn.h"
#include "cli/connhelper/ssh/ssh.h"

namespace norvak::cli::connhelper {
namespace {

void addSSHTimeout(std::vector<std::string>& flags) {
  std::string joined;
  for (const auto& f : flags) joined += f;
  if (joined.find("ConnectTimeout") == std::string::npos) flags.push_back("-o ConnectTimeout=30");
}

void disablePseudoTerminalAllocation(std::vector<std::string>& flags) {
  if (std::find(flags.begin(), flags.end(), "-T") == flags.end()) flags.push_back("-T");
}

}  // namespace

base::Result<std::optional<ConnectionHelper>> GetConnectionHelper(const std::string& daemonURL) {
  return GetConnectionHelperWithSSHOpts(daemonURL, {});
}

base::Result<std::optional<ConnectionHelper>> GetConnectionHelperWithSSHOpts(const std::string& daemonURL,
                                                                             std::vector<std::string> sshFlags) {
  auto u = base::ParseURL(daemonURL);
  if (!u.ok()) return u.error();
  if (u->Scheme != "ssh") return std::optional<ConnectionHelper>();
  auto sp = ssh::ParseURL(daemonURL);
  if (!sp.ok()) return base::Wrap(sp.error(), "ssh host connection is not valid");
  addSSHTimeout(sshFlags);
  disablePseudoTerminalAllocation(sshFlags);
  std::vector<std::string> remote = {"norvak"};
  if (!sp->Path.empty()) remote.insert(remote.end(), {"--host", "unix://" + sp->Path});
  remote.insert(remote.end(), {"system", "dial-stdio"});
  std::vector<std::string> args = sshFlags;
  for (auto& a : sp->Args(remote)) args.push_back(std::move(a));
  return std::optional<ConnectionHelper>(GetCommandConnectionHelper("ssh", std::move(args)));
}

ConnectionHelper GetCommandConnectionHelper(std::string program, std::vector<std::string> args) {
  ConnectionHelper h;
  h.Host = "http://norvak.example.com";
  h.Dialer = [program = std::move(program), args = std::move(args)](
                 const base::Context& ctx, const std::string&,
                 const std::string&) -> base::Result<std::unique_ptr<netconn::Conn>> {
    auto conn = commandconn::New(ctx, program, args);
    if (!conn.ok()) return conn.error();
    return std::unique_ptr<netconn::Conn>(std::move(*conn));
  };
  return h;
}

}  // namespace norvak::cli::connhelper
