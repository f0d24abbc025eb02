// Image references: "[registry/]repository[:tag][@digest]", normalised against the default
// registry and namespace, and their short (familiar) form.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace norvak::engineclient::reference {

// The registry assumed for names without one, and the namespace of single-component names there.
inline constexpr std::string_view DefaultDomain = "norvak.io";
inline constexpr std::string_view DefaultNamespace = "library";
inline constexpr std::string_view DefaultTag = "latest";

// A parsed reference. A digest-only reference (an image ID) has no name.
struct Reference {
  std::string Domain;  // registry host[:port]
  std::string Path;    // repository path below the registry
  std::string Tag;
  std::string Digest;  // "<algorithm>:<hex>"

  bool HasName() const { return !Path.empty(); }
  // "domain/path" (the fully qualified repository name); the path alone for a name without a
  // registry (a repository as one registry knows it).
  std::string Name() const;
  // The name, ":tag" and "@digest" when present; the digest alone for a digest-only reference.
  std::string String() const;
};

// A reference in normalised form: the default registry and namespace are filled in. Upper-case
// repository names, 64-hex-digit identifiers and malformed texts are errors.
base::Result<Reference> ParseNormalizedNamed(std::string_view s);
// As ParseNormalizedNamed, but a full image ID (64 hex digits, or "sha256:" and 64 hex digits) is
// accepted as a digest-only reference.
base::Result<Reference> ParseAnyReference(std::string_view s);
// A content digest "<algorithm>:<hex>" of sha256, sha384 or sha512 with the length each gives.
base::Error ValidateDigest(std::string_view digest);
// The repository in its short form: default registry and default namespace removed.
std::string FamiliarName(const Reference& ref);
// The reference with the default tag when it has neither tag nor digest.
Reference TagNameOnly(Reference ref);

}  // namespace norvak::engineclient::reference
