#include "cli/connhelper/ssh/ssh.h"

#include "base/format.h"
#include "base/url.h"

namespace norvak::cli::connhelper::ssh {

base::Result<Spec> ParseURL(std::string_view daemonURL) {
  auto u = base::ParseURL(daemonURL);
  if (!u.ok()) return u.error();
  if (u->Scheme != "ssh") return base::Errorf("expected scheme ssh, got %q", u->Scheme);
  Spec sp;
  if (u->User) {
    sp.User = u->User->username;
    // A password in the address would sit in every process listing and log line.
    if (u->User->password_set) return base::Error::New("plain-text password is not supported");
  }
  sp.Host = u->Hostname();
  if (sp.Host.empty()) return base::Error::New("no host specified");
  sp.Port = u->Port();
  sp.Path = u->Path;
  if (!u->RawQuery.empty()) return base::Errorf("extra query after the host: %q", u->RawQuery);
  if (!u->Fragment.empty()) return base::Errorf("extra fragment after the host: %q", u->Fragment);
  return sp;
}

std::vector<std::string> Spec::Args(const std::vector<std::string>& remote) const {
  std::vector<std::string> args;
  if (!User.empty()) args.insert(args.end(), {"-l", User});
  if (!Port.empty()) args.insert(args.end(), {"-p", Port});
  args.insert(args.end(), {"--", Host});
  args.insert(args.end(), remote.begin(), remote.end());
  return args;
}

}  // namespace norvak::cli::connhelper::ssh
