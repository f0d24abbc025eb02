// Ignore rules: which content below a synchronisation root takes part in synchronisation.
// Two pattern syntaxes (the native double-star one and the container-build ignore-file
// one), optionally behind a wrapper that ignores version-control directories.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvak::sync::core::ignore {

enum class Syntax : int32_t { Default = 0, Syncwright = 1, Norvak = 2 };
bool IsDefault(Syntax s);
bool Supported(Syntax s);
std::string Description(Syntax s);
std::string MarshalText(Syntax s);
base::Error UnmarshalText(std::string_view text, Syntax& s);

enum class IgnoreVCSMode : int32_t { Default = 0, Ignore = 1, Propagate = 2 };
bool IsDefault(IgnoreVCSMode m);
bool Supported(IgnoreVCSMode m);
std::string Description(IgnoreVCSMode m);
base::Result<std::string> MarshalJSON(IgnoreVCSMode m);
base::Error UnmarshalJSON(std::string_view data, IgnoreVCSMode& m);
inline base::Error UnmarshalText(std::string_view data, IgnoreVCSMode& m) { return UnmarshalJSON(data, m); }

enum class IgnoreStatus : uint8_t { Nominal = 0, Ignored = 1, Unignored = 2 };

struct Decision {
  IgnoreStatus status = IgnoreStatus::Nominal;
  // Descend into an ignored or undecided directory: something below may be unignored.
  bool continueTraversal = false;
  friend bool operator==(const Decision&, const Decision&) = default;
};

class Ignorer {
 public:
  virtual ~Ignorer() = default;
  // path: relative, '/'-separated, without leading or trailing '/'.
  virtual Decision Ignore(std::string_view path, bool directory) const = 0;
};

struct IgnoreCacheKey {
  std::string path;
  bool directory = false;
  friend bool operator==(const IgnoreCacheKey&, const IgnoreCacheKey&) = default;
};
struct IgnoreCacheKeyHash {
  size_t operator()(const IgnoreCacheKey& k) const { return std::hash<std::string>()(k.path) ^ k.directory; }
};
using IgnoreCache = std::unordered_map<IgnoreCacheKey, Decision, IgnoreCacheKeyHash>;

bool IsVCSDirectoryName(std::string_view name);

namespace syncwright {
base::Result<std::unique_ptr<Ignorer>> NewIgnorer(const std::vector<std::string>& patterns);
}

namespace norvakstyle {
base::Result<std::unique_ptr<Ignorer>> NewIgnorer(const std::vector<std::string>& patterns);
}

std::unique_ptr<Ignorer> NewVCSIgnorer(std::unique_ptr<Ignorer> inner);

// The ignorer a session's settings call for: the default patterns and then its own.
base::Result<std::unique_ptr<Ignorer>> NewSessionIgnorer(Syntax syntax, IgnoreVCSMode vcs,
                                                         const std::vector<std::string>& patterns);

namespace norvakignore {
// The pattern texts of an ignore file in the container-build format.
base::Result<std::vector<std::string>> ReadAll(std::string_view data);
}  // namespace norvakignore

}  // namespace norvak::sync::core::ignore
