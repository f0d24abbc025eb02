// The capabilities of the build engine's API that a client knows: one record per identifier,
// with its status and the hints to show when an engine lacks it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "buildengine/util/apicaps/pb/caps.pb.h"

namespace norvak::buildengine::util::apicaps {

using CapID = std::string;

enum class CapStatus : int { Stable = 0, Experimental = 1, Prerelease = 2 };

struct Cap {
  CapID ID;
  std::string Name;
  CapStatus Status = CapStatus::Stable;
  bool Enabled = false;
  bool Deprecated = false;
  // Product name to the first version of it that has the capability; absent in most records.
  std::optional<std::map<std::string, std::string>> SupportedHint;
  std::string DisabledReason;
  std::string DisabledReasonMsg;
  std::string DisabledAlternative;
};

class CapList {
 public:
  // Stores each record under its ID, in order, a later record replacing an earlier one.
  void Init(const std::vector<Cap>& caps);
  // One message per record, by ascending ID.
  std::vector<tavro::craftmill::v1::apicaps::APICap> All() const;
  // The record under id, or null.
  const Cap* Get(const CapID& id) const;
  // The records by ascending ID.
  const std::map<CapID, Cap>& Records() const;

 private:
  std::optional<std::map<CapID, Cap>> m_;
};

}  // namespace norvak::buildengine::util::apicaps
