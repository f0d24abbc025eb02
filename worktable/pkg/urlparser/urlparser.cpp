#include "worktable/pkg/urlparser/urlparser.h"

#include <cctype>
#include <vector>

#include "base/no_destructor.h"
#include "base/regex.h"
#include "base/strings.h"
#include "base/url.h"

namespace norvak::worktable::urlparser {

namespace {

// Schemes compare without regard to case, as URLs define them.
bool hasSchemePrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFold(s.substr(0, prefix.size()), prefix);
}

// The text in URL form written back canonically; unchanged when it does not parse.
std::string canonical(const std::string& s) {
  auto u = base::ParseURL(s);
  return u ? u->String() : s;
}

std::string trimOneSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string replaceFirst(const std::string& s, std::string_view old, std::string_view repl) {
  size_t at = s.find(old);
  if (at == std::string::npos) return s;
  return s.substr(0, at) + std::string(repl) + s.substr(at + old.size());
}

bool isDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The last path element, less ".git", with query escapes decoded.
std::string repositoryName(const std::string& address) {
  size_t slash = address.rfind('/');
  std::string last = slash == std::string::npos ? address : address.substr(slash + 1);
  if (last.size() >= 4 && base::HasSuffix(last, ".git")) last.resize(last.size() - 4);
  auto decoded = base::QueryUnescape(last);
  return decoded ? *decoded : last;
}

// Where the path of "scheme://authority/path" starts (after a user part, whose "@" is no
// reference); 0 for text without an authority.
size_t pathStart(const std::string& s) {
  size_t scheme = s.find("://");
  if (scheme == std::string::npos) return 0;
  size_t slash = s.find('/', scheme + 3);
  return slash == std::string::npos ? s.size() : slash;
}

std::string intoSSHForm(std::string s) {
  if (!hasSchemePrefix(s, "ssh://")) s = "ssh://" + s;
  std::vector<std::string> pieces = base::Split(s, "/");
  if (pieces.size() >= 3) {
    std::string& authority = pieces[2];
    std::vector<std::string> parts = base::Split(authority, ":");
    if (!isDecimal(parts.back())) authority = replaceFirst(authority, ":", "/");
    s = base::Join(pieces, "/");
  }
  return canonical(s);
}

ParsedURL sshRule(const std::string& address, std::string_view suffix) {
  std::string s = intoSSHForm(address);
  ParsedURL p;
  std::vector<std::string> at = base::Split(s, "@");
  if (at.size() >= 3) {
    p.GitRef = at[2];
    s = at[0] + "@" + at[1];
  }
  p.RepoURL = s;
  p.Name = repositoryName(s) + "-" + std::string(suffix);
  return p;
}

ParsedURL httpRule(std::string s, std::string_view suffix) {
  if (base::Contains(s, "/-/")) s = replaceFirst(s, "/-", "");
  s = canonical(replaceFirst(s, "/src/", "/tree/"));
  ParsedURL p;
  if (base::Contains(s, "/pull/")) {
    std::vector<std::string> pieces = base::Split(s, "/pull/");
    p.RepoURL = pieces[0];
    p.PR = pieces[1];
    size_t slash = pieces[0].rfind('/');
    p.Name = (slash == std::string::npos ? pieces[0] : pieces[0].substr(slash + 1)) + "-" + std::string(suffix);
    return p;
  }
  size_t path = pathStart(s);
  std::vector<std::string> at = base::Split(std::string_view(s).substr(path), "@");
  std::string address = s.substr(0, path) + at[0];
  if (at.size() >= 2) p.GitRef = at[1];
  std::vector<std::string> tree = base::Split(address, "/tree/");
  if (tree.size() >= 2) {
    address = tree[0];
    std::vector<std::string> elems = base::Split(tree[1], "/");
    p.GitRef = elems[0];
    elems.erase(elems.begin());
    p.SubDir = base::Join(elems, "/");
  }
  p.RepoURL = address;
  p.Name = repositoryName(address) + "-" + std::string(suffix);
  return p;
}

bool isAzureDevOps(const std::string& s) {
  if (!hasSchemePrefix(s, "https://")) return false;
  auto u = base::ParseURL(s);
  return u && u->User.has_value() && base::EqualFold(u->Hostname(), kAzureDevOpsHost);
}

ParsedURL azureRule(const std::string& address, std::string_view suffix) {
  static const base::NoDestructor<base::Regexp> re(base::Regexp::MustCompile(
      "^((?i:https)://.*@(?i:" + base::QuoteMeta(kAzureDevOpsHost) + ")/.*/.*/_git/(.*?))(?:@(.*))?$"));
  std::vector<std::string> m = re->FindStringSubmatch(canonical(address));
  ParsedURL p;
  if (m.empty()) {
    p.Name = "-" + std::string(suffix);
    return p;
  }
  p.RepoURL = base::ReplaceAll(m[1], " ", "%20");
  p.Name = base::ReplaceAll(m[2], "%20", " ") + "-" + std::string(suffix);
  p.GitRef = m[3];
  return p;
}

std::string quoted(const std::string& s) {
  if (s.empty()) return s;
  return "\"" + base::ReplaceAll(s, "\"", "\\\"") + "\"";
}

}  // namespace

bool ParsedURL::IsHTTPURL() const { return base::Contains(RepoURL, "http://") || base::Contains(RepoURL, "https://"); }

ParsedURL ParsedURL::IntoSSHURL() const {
  if (!IsHTTPURL()) return *this;
  std::string s = replaceFirst(replaceFirst(RepoURL, "https://", ""), "http://", "");
  // The retry logs in as the SSH user "git": a user part of the HTTP address is no SSH user.
  size_t slash = s.find('/');
  size_t at = s.substr(0, slash).rfind('@');
  if (at != std::string::npos) s = s.substr(at + 1);
  ParsedURL p = *this;
  p.RepoURL = intoSSHForm("git@" + s);
  return p;
}

ParsedURL ParsedURL::Escaped() const {
  ParsedURL p = *this;
  p.RepoURL = quoted(RepoURL);
  p.GitRef = quoted(GitRef);
  p.SubDir = quoted(SubDir);
  return p;
}

ParsedURL ParseURL(std::string_view address, std::string_view suffix) {
  std::string s(base::TrimSpace(address));
  if (base::HasPrefix(s, "git@") || hasSchemePrefix(s, "ssh://")) return sshRule(trimOneSlash(s), suffix);
  if (isAzureDevOps(s)) return azureRule(s, suffix);
  if (hasSchemePrefix(s, "https:") || hasSchemePrefix(s, "http:")) return httpRule(trimOneSlash(s), suffix);
  return httpRule(std::string(kDefaultHost) + "/" + s, suffix);
}

}  // namespace norvak::worktable::urlparser
