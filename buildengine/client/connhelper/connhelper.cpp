#include "buildengine/client/connhelper/connhelper.h"

#include <map>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/regex.h"
#include "cli/connhelper/commandconn/commandconn.h"

namespace norvak::buildengine::client::connhelper {

namespace {

using Constructor = std::function<base::Result<ConnectionHelper>(const base::URL&)>;

const std::map<std::string, Constructor>& helpers() {
  static const base::NoDestructor<std::map<std::string, Constructor>> m(std::map<std::string, Constructor>{
      {"norvak-container", norvakcontainer::Helper},
      {"kube-pod", kubepod::Helper},
      {"ssh", ssh::Helper},
  });
  return *m;
}

std::string firstQuery(const base::URL& u, const std::string& key) {
  auto q = u.Query();
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

// The process lives as long as the connection, long after the dial returns: it runs under a
// context that never ends, whatever the dial's.
ConnectionHelper commandHelper(Command cmd) {
  return {[cmd = std::move(cmd)](const base::Context&, const std::string&)
              -> base::Result<std::unique_ptr<netconn::Conn>> {
    auto conn = cli::connhelper::commandconn::New(base::Context::Background(), cmd.program, cmd.args);
    if (!conn.ok()) return conn.error();
    return std::unique_ptr<netconn::Conn>(std::move(*conn));
  }};
}

template <typename Spec>
base::Result<ConnectionHelper> helperOf(base::Result<Spec> spec) {
  if (!spec.ok()) return spec.error();
  return commandHelper(CommandOf(*spec));
}

const base::Regexp& namePattern() {
  static const base::NoDestructor<base::Regexp> re(base::Regexp::MustCompile("^[-a-z0-9.]+$"));
  return *re;
}

// A word that a POSIX shell reads back unchanged: plain path characters stand as they are,
// anything else goes between single quotes.
std::string shellWord(const std::string& s) {
  static const base::NoDestructor<base::Regexp> plain(base::Regexp::MustCompile(R"(^[A-Za-z0-9_./:@%+=,-]+$)"));
  if (plain->MatchString(s)) return s;
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

base::Result<std::optional<ConnectionHelper>> GetConnectionHelper(const std::string& daemonURL) {
  auto u = base::ParseURL(daemonURL);
  if (!u.ok()) return u.error();
  auto it = helpers().find(u->Scheme);
  if (it == helpers().end()) return std::optional<ConnectionHelper>();
  auto h = it->second(*u);
  if (!h.ok()) return h.error();
  return std::optional<ConnectionHelper>(std::move(*h));
}

namespace norvakcontainer {

base::Result<Spec> SpecFromURL(const base::URL& u) {
  Spec s{firstQuery(u, "context"), u.Hostname()};
  if (s.Container.empty()) return base::Error::New("url lacks container name");
  return s;
}

Command CommandOf(const Spec& spec) {
  Command c{"norvak", {}};
  if (!spec.Context.empty()) c.args.push_back("--context=" + spec.Context);
  for (const char* a : {"exec", "-i"}) c.args.emplace_back(a);
  c.args.push_back(spec.Container);
  c.args.emplace_back("mortise");
  c.args.emplace_back("dial-stdio");
  return c;
}

base::Result<ConnectionHelper> Helper(const base::URL& u) { return helperOf(SpecFromURL(u)); }

}  // namespace norvakcontainer

namespace kubepod {

base::Result<Spec> SpecFromURL(const base::URL& u) {
  Spec s{firstQuery(u, "context"), firstQuery(u, "namespace"), u.Hostname(), firstQuery(u, "container")};
  if (!s.Namespace.empty() && !namePattern().MatchString(s.Namespace)) {
    return base::Errorf("unsupported namespace name: %q", s.Namespace);
  }
  if (s.Pod.empty()) return base::Error::New("url lacks pod name");
  if (!namePattern().MatchString(s.Pod)) return base::Errorf("unsupported pod name: %q", s.Pod);
  if (!s.Container.empty() && !namePattern().MatchString(s.Container)) {
    return base::Errorf("unsupported container name: %q", s.Container);
  }
  return s;
}

Command CommandOf(const Spec& spec) {
  return {"kubectl",
          {"--context=" + spec.Context, "--namespace=" + spec.Namespace, "exec", "--container=" + spec.Container, "-i",
           spec.Pod, "--", "mortise", "dial-stdio"}};
}

base::Result<ConnectionHelper> Helper(const base::URL& u) { return helperOf(SpecFromURL(u)); }

}  // namespace kubepod

namespace ssh {

base::Result<Spec> SpecFromURL(const base::URL& u) {
  Spec s;
  if (u.User) {
    s.User = u.User->username;
    if (u.User->password_set) return base::Error::New("plain-text password is not supported");
  }
  s.Host = u.Hostname();
  s.Port = u.Port();
  s.Socket = u.Path;
  if (s.Host.empty()) return base::Error::New("no host specified");
  if (!u.RawQuery.empty()) return base::Errorf("extra query after the host: %q", u.RawQuery);
  if (!u.Fragment.empty()) return base::Errorf("extra fragment after the host: %q", u.Fragment);
  return s;
}

Command CommandOf(const Spec& spec) {
  Command c{"ssh", {}};
  if (!spec.User.empty()) {
    c.args.emplace_back("-l");
    c.args.push_back(spec.User);
  }
  if (!spec.Port.empty()) {
    c.args.emplace_back("-p");
    c.args.push_back(spec.Port);
  }
  c.args.emplace_back("--");
  c.args.push_back(spec.Host);
  c.args.emplace_back("mortise");
  if (!spec.Socket.empty()) {
    c.args.emplace_back("--addr");
    // ssh hands the remote words to the remote user's shell as one line: the path, which comes
    // from the address, is quoted for it so that it stays one word and runs nothing.
    c.args.push_back(shellWord("unix://" + spec.Socket));
  }
  c.args.emplace_back("dial-stdio");
  return c;
}

base::Result<ConnectionHelper> Helper(const base::URL& u) { return helperOf(SpecFromURL(u)); }

}  // namespace ssh

}  // namespace norvak::buildengine::client::connhelper
