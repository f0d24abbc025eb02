// Repository addresses as users paste them (clone URLs, browser URLs of a branch, a folder or a
// pull request, SCP-style SSH addresses, or owner/repository) turned into what a clone needs.
// Parsing never fails: a wrong address only shows when the clone fails.
#pragma once

#include <string>
#include <string_view>

namespace norvak::worktable::urlparser {

// Where an address without a scheme is looked for.
inline constexpr std::string_view kDefaultHost = "https://github.com";
// The hosting service whose addresses carry the project and "_git" in their path.
inline constexpr std::string_view kAzureDevOpsHost = "dev.azure.com";

struct ParsedURL {
  // The address given to the clone; empty or beginning with "ssh:", "http:" or "https:", so
  // it can never be read as an option.
  std::string RepoURL;
  // The repository's name, "-" and the caller's suffix.
  std::string Name;
  std::string GitRef;
  // "/"-separated folder inside the repository; empty for its root.
  std::string SubDir;
  // The text after the pull marker, empty when the address is no pull request.
  std::string PR;

  // Whether the clone address is an HTTP(S) one.
  bool IsHTTPURL() const;
  // The SSH form of an HTTP address (ssh://git@host/owner/repo), for a second attempt; any
  // other address unchanged.
  ParsedURL IntoSSHURL() const;
  // The address, reference and sub-folder in double quotes with inner quotes escaped.
  ParsedURL Escaped() const;
  friend bool operator==(const ParsedURL&, const ParsedURL&) = default;
};

ParsedURL ParseURL(std::string_view address, std::string_view suffix);

}  // namespace norvak::worktable::urlparser
