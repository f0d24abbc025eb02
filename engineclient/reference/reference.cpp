/*
 * Turns image reference text into a Reference and back. ParseAnyReference picks out image IDs and
 * passes the rest to ParseNormalizedNamed, which fills in the default registry and namespace
 * through splitDomain and hands the completed text to parse. There the grammar splits name, tag
 * and digest, and ValidateDigest then checks the digest more strictly than the grammar does. The
 * compiled expressions are the only state, built on first use.
 */
#include "engineclient/reference/reference.h"

#include "base/format.h"
#include "base/regex.h"
#include "base/strings.h"

namespace norvak::engineclient::reference {
namespace {

// The limit covers registry, slash and path together, not the tag or digest.
constexpr size_t kNameMaxLength = 255;

// The reference grammar, compiled once.
const base::Regexp& referenceRegexp() {
  // Group 1 is the name with its domain, group 2 the tag, group 3 the digest; parse relies on this
  // numbering, so added groups must be non-capturing.
  static const base::Regexp re = base::Regexp::MustCompile(
      // domain: host names or a bracketed IPv6 address, with an optional port
      R"(^((?:(?:(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])(?:\.(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]))*|\[[a-fA-F0-9:]+\])(?::[0-9]+)?/)?)"
      // path components
      R"([a-z0-9]+(?:(?:[._]|__|[-]+)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|[-]+)[a-z0-9]+)*)*))"
      // tag and digest
      R"((?::([\w][\w.-]{0,127}))?(?:@([A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[0-9a-fA-F]{32,}))?$)");
  return re;
}

const base::Regexp& identifierRegexp() {
  static const base::Regexp re = base::Regexp::MustCompile(R"(^[a-f0-9]{64}$)");
  return re;
}

}  // namespace

base::Error ValidateDigest(std::string_view digest) {
  auto colon = digest.find(':');
  auto algorithm = digest.substr(0, colon);
  // Without a colon both parts are the whole text, since npos + 1 wraps to 0: "sha256" alone then
  // fails the length check with 6 characters instead of 64.
  auto hex = digest.substr(colon + 1);
  size_t want = 0;
  if (algorithm == "sha256") {
    want = 64;
  } else if (algorithm == "sha384") {
    want = 96;
  } else if (algorithm == "sha512") {
    want = 128;
  } else {
    return base::Error::New("unsupported digest algorithm");
  }
  if (hex.size() != want) return base::Error::New("invalid checksum digest length");
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return base::Error::New("invalid checksum digest format");
  }
  return {};
}

namespace {

// Splits "[domain/]remainder": the first component is a registry only when it looks like a
// host (has "." or ":", is "localhost", or has upper-case letters).
std::pair<std::string, std::string> splitDomain(std::string_view s) {
  auto slash = s.find('/');
  std::string domain;
  std::string remainder;
  if (slash == std::string_view::npos) {
    domain = std::string(DefaultDomain);
    remainder = std::string(s);
  } else {
    auto first = s.substr(0, slash);
    bool host_like = first.find_first_of(".:") != std::string_view::npos || first == "localhost" ||
                     base::ToLower(first) != first;
    if (host_like) {
      domain = std::string(first);
      remainder = std::string(s.substr(slash + 1));
    } else {
      domain = std::string(DefaultDomain);
      remainder = std::string(s);
    }
  }
  // The alias is folded first so that the namespace rule below sees it: "index.norvak.io/alpine"
  // becomes "norvak.io" and "library/alpine".
  if (domain == "index.norvak.io") domain = std::string(DefaultDomain);
  if (domain == DefaultDomain && remainder.find('/') == std::string::npos) {
    remainder = std::string(DefaultNamespace) + "/" + remainder;
  }
  return {domain, remainder};
}

// Parses a complete reference text (the domain, if any, already explicit).
base::Result<Reference> parse(std::string_view s) {
  auto m = referenceRegexp().FindStringSubmatch(s);
  if (m.empty()) {
    if (s.empty()) return base::Error::New("invalid reference format: repository name must have at least one component");
    return base::Error::New("invalid reference format");
  }
  if (m[1].size() > kNameMaxLength) {
    return base::Error::New("invalid reference format: repository name must not be more than 255 characters");
  }
  Reference ref;
  const std::string& name = m[1];
  auto slash = name.find('/');
  ref.Domain = name.substr(0, slash);
  ref.Path = name.substr(slash + 1);
  ref.Tag = m[2];
  ref.Digest = m[3];
  // The grammar accepts other algorithm names and 32 or more hex digits of either case, so the
  // algorithm, exact length and lower case are settled here.
  if (!ref.Digest.empty()) {
    if (auto err = ValidateDigest(ref.Digest)) return err;
  }
  return ref;
}

}  // namespace

std::string Reference::Name() const { return Domain.empty() ? Path : Domain + "/" + Path; }

std::string Reference::String() const {
  if (!HasName()) return Digest;
  std::string out = Name();
  if (!Tag.empty()) out.append(":").append(Tag);
  if (!Digest.empty()) out.append("@").append(Digest);
  return out;
}

base::Result<Reference> ParseNormalizedNamed(std::string_view s) {
  // Tested before splitting, since a bare ID would otherwise pass as a repository under the
  // default namespace.
  if (identifierRegexp().MatchString(s)) {
    return base::Errorf("invalid repository name (%s), cannot specify 64-byte hexadecimal strings", s);
  }
  auto [domain, remainder] = splitDomain(s);
  // Cutting at the first colon keeps the tag out of the check, so "app:V1" passes while "App:v1"
  // fails.
  auto remote = std::string_view(remainder).substr(0, remainder.find(':'));
  if (base::ToLower(remote) != remote) {
    return base::Errorf("invalid reference format: repository name (%s) must be lowercase", remote);
  }
  std::string full = domain;
  full.append("/").append(remainder);
  return parse(full);
}

base::Result<Reference> ParseAnyReference(std::string_view s) {
  Reference id;
  if (identifierRegexp().MatchString(s)) {
    id.Digest = "sha256:" + std::string(s);
    return id;
  }
  // A shorter text such as "sha256:abc" falls through and is read as repository "library/sha256"
  // with tag "abc".
  if (base::HasPrefix(s, "sha256:") && identifierRegexp().MatchString(s.substr(7))) {
    id.Digest = std::string(s);
    return id;
  }
  return ParseNormalizedNamed(s);
}

std::string FamiliarName(const Reference& ref) {
  if (ref.Domain != DefaultDomain) return ref.Name();
  std::string_view path = ref.Path;
  const std::string prefix = std::string(DefaultNamespace) + "/";
  // "library/a/b" keeps its namespace: shortened to "a/b" it would read back as a different
  // repository.
  if (base::HasPrefix(path, prefix) && path.find('/', prefix.size()) == std::string_view::npos) {
    path.remove_prefix(prefix.size());
  }
  return std::string(path);
}

Reference TagNameOnly(Reference ref) {
  if (ref.HasName() && ref.Tag.empty() && ref.Digest.empty()) ref.Tag = std::string(DefaultTag);
  return ref;
}

}  // namespace norvak::engineclient::reference
