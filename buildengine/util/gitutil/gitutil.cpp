/*
 * Turns the text of a repository address into a GitURL or a GitRef. ParseGitRef handles the
 * shorthand itself and hands the rest to ParseURL, which tries a scheme first and the SCP-like
 * form second. Both forms end as a GitURL whose Remote is written anew without the fragment, and
 * ParseGitRef derives the short name, commit and folder from that.
 */
#include "buildengine/util/gitutil/gitutil.h"

#include "base/no_destructor.h"
#include "base/regex.h"
#include "base/strings.h"

namespace norvak::buildengine::util::gitutil {

std::string ShorthandHost = "github.com";

namespace {

const base::Regexp& schemePattern() {
  static const base::NoDestructor<base::Regexp> re(base::Regexp::MustCompile("^[a-zA-Z0-9]+://"));
  return *re;
}

// The path group is lazy, so the fragment starts at the first "#": "org/repo.git#a#b" gives the
// fragment "a#b". A dot does not match a newline, so text with a line break in the path is
// refused.
const base::Regexp& scpPattern() {
  static const base::NoDestructor<base::Regexp> re(
      base::Regexp::MustCompile(R"(^([a-zA-Z0-9-_]+)@([a-zA-Z0-9-.]+):(.*?)(?:#(.*))?$)"));
  return *re;
}

bool supported(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ssh" || scheme == "git";
}

// Only the first colon splits: "main:a:b" gives Ref "main" and Subdir "a:b". No fragment gives
// nullopt, not an empty pair.
std::optional<GitURLFragment> splitGitFragment(const std::string& fragment) {
  if (fragment.empty()) return std::nullopt;
  auto colon = fragment.find(':');
  if (colon == std::string::npos) return GitURLFragment{fragment, ""};
  return GitURLFragment{fragment.substr(0, colon), fragment.substr(colon + 1)};
}

// Takes its own copy because both fragment fields must be cleared before String() writes Remote.
GitURL fromURL(base::URL u) {
  GitURL g;
  g.Scheme = u.Scheme;
  g.User = u.User;
  g.Host = u.Host;
  g.Path = u.Path;
  g.Fragment = splitGitFragment(u.Fragment);
  u.Fragment.clear();
  u.RawFragment.clear();
  g.Remote = u.String();
  return g;
}

// Scheme is set to "ssh" though the text has none, while Remote keeps the SCP-like form. Path has
// no leading slash here: "org/repo.git".
GitURL fromSCPStyleURL(SCPStyleURL s) {
  GitURL g;
  g.Scheme = "ssh";
  g.User = s.User;
  g.Host = s.Host;
  g.Path = s.Path;
  g.Fragment = splitGitFragment(s.Fragment);
  s.Fragment.clear();
  g.Remote = s.String();
  return g;
}

}  // namespace

std::string SCPStyleURL::String() const {
  std::string out = User.String() + "@" + Host + ":" + Path;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

base::Result<SCPStyleURL> ParseSCPStyleURL(std::string_view raw) {
  auto m = scpPattern().FindStringSubmatch(raw);
  if (m.empty()) return base::Error::New("invalid scp-style url");
  return SCPStyleURL{base::User(m[1]), m[2], m[3], m[4]};
}

base::Result<GitURL> ParseURL(std::string_view remote) {
  if (auto m = schemePattern().FindString(remote); !m.empty()) {
    const std::string scheme = base::ToLower(m.substr(0, m.size() - 3));
    if (!supported(scheme)) return base::Wrap(ErrInvalidProtocol, scheme);
    auto u = base::ParseURL(remote);
    if (!u.ok()) return u.error();
    return fromURL(std::move(*u));
  }
  if (auto s = ParseSCPStyleURL(remote); s.ok()) return fromSCPStyleURL(std::move(*s));
  return ErrUnknownProtocol;
}

base::Result<GitRef> ParseGitRef(std::string_view ref) {
  GitRef res;
  GitURL remote;
  if (ref.starts_with("./") || ref.starts_with("../")) return base::ErrInvalid;
  // Tested before ParseURL, which would refuse the shorthand for its lack of a scheme.
  if (const std::string prefix = ShorthandHost + "/"; ref.starts_with(prefix)) {
    res.IndistinguishableFromLocal = true;
    base::URL u;
    u.Scheme = "https";
    u.Host = ShorthandHost;
    u.Path = std::string(ref.substr(prefix.size()));
    remote = fromURL(std::move(u));
  } else {
    auto parsed = ParseURL(ref);
    if (!parsed.ok()) return parsed.error();
    remote = std::move(*parsed);
    if (remote.Scheme == "http" || remote.Scheme == "git") res.UnencryptedTCP = true;
    // The path is tested without its fragment, so "repo.git#main" passes and "repo#v1.0" does not.
    // The shorthand, ssh and git are exempt.
    if ((remote.Scheme == "http" || remote.Scheme == "https") && !remote.Path.ends_with(".git")) {
      return base::ErrInvalid;
    }
  }
  res.Remote = remote.Remote;
  if (res.IndistinguishableFromLocal) {
    if (auto sep = res.Remote.find("://"); sep != std::string::npos) res.Remote = res.Remote.substr(sep + 3);
  }
  if (remote.Fragment) {
    res.Commit = remote.Fragment->Ref;
    res.SubDir = remote.Fragment->Subdir;
  }
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole of Remote is taken.
  std::string last = res.Remote.substr(res.Remote.rfind('/') + 1);
  if (last.ends_with(".git")) last.resize(last.size() - 4);
  res.ShortName = last;
  return res;
}

}  // namespace norvak::buildengine::util::gitutil
