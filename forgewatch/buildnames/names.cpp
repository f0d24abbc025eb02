/*
 * Turns a build's attributes and saved paths into a readable name and a 64-bit project hash. Both
 * begin with the same helpers, which pick a context path and a definition path out of the
 * attributes, and both let a given local state override them. The name takes over just the usable
 * local paths, with forward slashes, while the hash takes the stored paths unchanged. Repairing a
 * stored record and converting one for an imported build are separate steps that neither of them
 * calls.
 */
#include "forgewatch/buildnames/names.h"

#include <xxhash.h>

#include <filesystem>

#include "base/no_destructor.h"
#include "base/regex.h"
#include "buildengine/util/gitutil/gitutil.h"
#include "forgewatch/api/api.h"

namespace norvak::forgewatch::buildnames {

namespace {

std::string slash(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

std::string attr(const Attrs& a, const std::string& k) {
  auto it = a.find(k);
  return it == a.end() ? "" : it->second;
}

bool has(const Attrs& a, const std::string& k) { return a.count(k) > 0; }

std::string contextPathOf(const Attrs& a) {
  // A context attribute wins even when it is empty or ".". The local directory is a fallback, and
  // there "." counts as not set.
  if (has(a, "context")) return slash(attr(a, "context"));
  if (has(a, "vcs:localdir:context") && attr(a, "vcs:localdir:context") != ".") return slash(attr(a, "vcs:localdir:context"));
  return "";
}

// Go's path.Join: the elements joined by "/" and cleaned.
std::string pathJoin(const std::string& a, const std::string& b) {
  // An empty element is dropped instead of joined, so a lone file name gains no leading slash.
  std::string joined = a.empty() ? b : (b.empty() ? a : a + "/" + b);
  if (joined.empty()) return "";
  std::string out = std::filesystem::path(joined).lexically_normal().generic_string();
  // Normalizing keeps a trailing slash, so "a/b/" is cut to "a/b". The length test leaves the root
  // "/" alone.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string norvakfilePathOf(const Attrs& a) {
  std::string p;
  // The default file name is treated as absent. With a local directory "sub", a filename "x.dev"
  // gives "sub/x.dev", and the default name gives just "sub".
  if (has(a, "filename") && attr(a, "filename") != "Norvakfile") p = slash(attr(a, "filename"));
  if (has(a, "vcs:localdir:norvakfile") && attr(a, "vcs:localdir:norvakfile") != ".") {
    p = pathJoin(slash(attr(a, "vcs:localdir:norvakfile")), p);
  }
  return p;
}

}  // namespace

buildplugin::localstate::State fixLocalState(buildplugin::localstate::State s) {
  static const base::NoDestructor<base::Regexp> kGit(
      base::Regexp::MustCompile(R"((.*)(https?:/{1,2}\S+|ssh:/{1,2}\S+|git:/{1,2}\S+))"));
  // The first group is greedy and takes whatever stands before the URL. "/ctx/https:/host/r"
  // splits into "/ctx/" and "https:/host/r"; a path without such a URL yields no groups and stays
  // as it is.
  if (auto m = kGit->FindStringSubmatch(s.LocalPath); m.size() == 3) {
    const std::string prefix = m[1];
    std::string url = m[2];
    for (const char* scheme : {"https:/", "http:/", "ssh:/", "git:/"}) {
      const std::string sc = scheme;
      // Adds the second slash only where it is missing, so repairing an already repaired URL
      // changes nothing.
      if (url.starts_with(sc) && !url.starts_with(sc + "/")) {
        url = sc + "/" + url.substr(sc.size());
        break;
      }
    }
    s.LocalPath = url;
    if (s.NorvakfilePath.starts_with(prefix)) s.NorvakfilePath = s.NorvakfilePath.substr(prefix.size());
  }
  if (s.LocalPath.size() >= 2 && s.LocalPath.ends_with("/-")) s.LocalPath = "-";
  if (s.NorvakfilePath.ends_with("/-")) s.NorvakfilePath = "-";
  return s;
}

bool isRemoteURL(const std::string& text) {
  if (text.starts_with("https://") || text.starts_with("http://")) return true;
  // Text without an http prefix is remote if the Git reference parser accepts it, which covers
  // forms such as git@host:path.
  return buildengine::util::gitutil::ParseGitRef(text).ok();
}

std::string buildName(const Attrs& attrs, const LocalState* ls) {
  const std::string target = attr(attrs, "target");
  const std::string contextPath = contextPathOf(attrs);
  const std::string vcs = attr(attrs, "vcs:source");
  std::string norvakfilePath = norvakfilePathOf(attrs);
  std::string localPath;
  // A remote local path makes the whole local state count for nothing here, including its
  // definition path, and the attributes decide.
  if (ls && !isRemoteURL(ls->LocalPath)) {
    if (!ls->LocalPath.empty() && ls->LocalPath != "-") localPath = slash(ls->LocalPath);
    if (!ls->NorvakfilePath.empty() && ls->NorvakfilePath != "-" && ls->NorvakfilePath != "Norvakfile") {
      norvakfilePath = slash(ls->NorvakfilePath);
    }
  }
  const bool hasDefaultFileName = norvakfilePath.ends_with("/Norvakfile") || norvakfilePath.empty();
  // Drops the 11 characters of "/Norvakfile", leaving the folder. hasDefaultFileName has to be
  // computed first, because the suffix it tests is gone afterwards.
  if (norvakfilePath.ends_with("/Norvakfile")) norvakfilePath.resize(norvakfilePath.size() - 11);
  std::string result;
  // For a definition below the context, the name starts at the context's last folder:
  // "/home/u/proj" with "/home/u/proj/build" gives "proj/build". An empty localPath also matches
  // and keeps the whole definition path.
  if (norvakfilePath.starts_with(localPath) && norvakfilePath.size() > localPath.size()) {
    const size_t last = localPath.rfind('/');
    result = last == std::string::npos ? norvakfilePath : norvakfilePath.substr(last + 1);
  } else {
    const std::string bpath = !norvakfilePath.empty() ? norvakfilePath : localPath;
    if (!bpath.empty()) {
      const size_t last = bpath.rfind('/');
      result = last == std::string::npos ? bpath : bpath.substr(last + 1);
      // A custom file name says little alone, so its parent folder goes in front:
      // "/other/ci/Norvakfile.ci" becomes "ci/Norvakfile.ci".
      if (!hasDefaultFileName && last != std::string::npos) {
        const std::string dir = bpath.substr(0, last);
        const size_t prev = dir.rfind('/');
        result = (prev == std::string::npos ? dir : dir.substr(prev + 1)) + "/" + result;
      }
    }
  }
  // The order sets the precedence: a context attribute replaces the path-based name, the target is
  // added to whichever was chosen, and the source is used if both left nothing.
  if (!contextPath.empty()) result = contextPath;
  if (!target.empty()) result = result.empty() ? target : result + " (" + target + ")";
  if (result.empty()) result = vcs;
  return result;
}

uint64_t buildIdentity(const Attrs& attrs, const LocalState* ls) {
  const std::string vcs = attr(attrs, "vcs:source");
  const std::string target = attr(attrs, "target");
  std::string contextPath = contextPathOf(attrs);
  std::string filename = norvakfilePathOf(attrs);
  // The stored paths replace both attribute paths even when they are empty, and the local state's
  // own target is not used.
  if (ls) {
    contextPath = ls->LocalPath;
    filename = ls->NorvakfilePath;
  }
  if (vcs.empty() && target.empty() && contextPath.empty() && filename.empty()) return 0;
  std::string bytes;
  for (const std::string* s : std::initializer_list<const std::string*>{&vcs, &target, &contextPath, &filename}) {
    bytes += *s;
    // The zero byte after each field keeps boundaries distinct: "ab", "c" and "a", "bc" would
    // otherwise hash alike. Changing the separator or the field order changes every identity.
    bytes += '\0';
  }
  return XXH3_64bits(bytes.data(), bytes.size());
}

LocalState importedLocalState(const buildplugin::localstate::State& s) {
  return LocalState{s.Target, s.LocalPath, s.NorvakfilePath, s.GroupRef, "", std::string(api::kImportedBuilder),
                    std::string(api::kImportedNode)};
}

}  // namespace norvak::forgewatch::buildnames
