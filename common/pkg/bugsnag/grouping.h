// Grouping of error reports by what went wrong, and the cache that keeps one error from being
// reported again within 90 days.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/regex.h"

namespace norvak::bugsnag {

// SHA-512 of a normalised text, 128 lowercase hexadecimal characters.
using hash = std::string;
// Whole seconds since the Unix epoch.
using epoch = int64_t;

inline constexpr epoch kDuplicateWindow = 7776000;  // 90 days

class grouper {
 public:
  grouper();
  // The message with its variable parts (extra groupings, GUIDs, hex numbers, digests, image
  // references, IP addresses, numbers) replaced by placeholders, hashed.
  hash computeGroupHash(std::string_view message) const;
  std::string Normalise(std::string_view message) const;

 private:
  base::Regexp guid_, hex_, digest_, reference_, ip_, int_;
};

const grouper& Grouper();

// Every later occurrence of a listed text in a message is replaced by `replacement` before
// grouping (the names of the user's WSL distributions, for instance).
void AssignGrouping(const std::string& replacement, const std::vector<std::string>& texts);

// The duplicate-cache key of a message: the hash of the build number, "-" and the message.
hash newHash(std::string_view message);
// True when the message's key was reported less than 90 days ago; otherwise records it as
// reported now (in memory at once, in the file in the background) and returns false.
bool isDuplicate(std::string_view message);
// Loads and compacts the file of reported keys; a missing file is an empty cache.
base::Error initDuplicateCache();

// For tests: the clock, the file and the build number the cache uses, and a fresh cache.
struct DuplicateCacheHooks {
  std::function<epoch()> now;
  std::function<std::string()> file;
  std::function<std::string()> buildNumber;
};
void SetDuplicateCacheHooksForTesting(DuplicateCacheHooks hooks);
// Waits for the appends started so far.
void WaitForAppendsForTesting();

std::string HexSHA512(std::string_view data);

}  // namespace norvak::bugsnag
