// Git repository addresses of build contexts and sources: standard URLs with a scheme, the
// SCP-like form that SSH clients take ("user@host:path"), and a shorthand that begins with a
// code-hosting site's host name; a "#ref[:subdir]" fragment names the commit, tag or branch
// and a folder inside the repository.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/url.h"

namespace norvak::buildengine::util::gitutil {

inline const base::Error ErrUnknownProtocol = base::Error::New("unknown protocol");
inline const base::Error ErrInvalidProtocol = base::Error::New("invalid protocol");

// The host that the shorthand begins with (followed by "/"), and that its URL names.
extern std::string ShorthandHost;

struct SCPStyleURL {
  base::Userinfo User;
  std::string Host;
  std::string Path;
  std::string Fragment;
  // "user@host:path", with "#fragment" when there is one.
  std::string String() const;
};
base::Result<SCPStyleURL> ParseSCPStyleURL(std::string_view raw);

struct GitURLFragment {
  std::string Ref;
  std::string Subdir;
};

struct GitURL {
  std::string Scheme;
  std::string Host;
  std::string Path;
  std::optional<base::Userinfo> User;
  std::optional<GitURLFragment> Fragment;
  // The address without its fragment.
  std::string Remote;
};
base::Result<GitURL> ParseURL(std::string_view remote);

struct GitRef {
  std::string Remote;
  std::string ShortName;
  std::string Commit;
  std::string SubDir;
  bool IndistinguishableFromLocal = false;
  bool UnencryptedTCP = false;
};
// A remote repository, or an error for what is not one (a local path among them).
base::Result<GitRef> ParseGitRef(std::string_view ref);

}  // namespace norvak::buildengine::util::gitutil
