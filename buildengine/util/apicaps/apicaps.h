// The capabilities of the build engine's API that a client knows: one record per identifier,
// with its status and the hints to show when an engine lacks it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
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

using APICap = tavro::craftmill::v1::apicaps::APICap;
class CapSet;

// The product that uses this library, named in the advice to update an engine; empty unless
// the embedding program sets it.
extern std::string ExportedProduct;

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
  // The engine's report joined with this list; entries without an ID are skipped, and of two
  // with the same ID the later wins.
  apicaps::CapSet CapSet(const std::vector<APICap>& caps) const;

 private:
  std::optional<std::map<CapID, Cap>> m_;
};

// What an engine reported on one connection, against the list of capabilities this side knows.
class CapSet {
 public:
  // Nothing when the list defines id and the engine reports it enabled; otherwise a CapError
  // with the local stack.
  base::Error Supports(const CapID& id) const;
  // Whether the engine reported id at all, enabled or not.
  bool Contains(const CapID& id) const { return set_.count(id) != 0; }

 private:
  friend class CapList;
  CapSet(const CapList* list, std::map<std::string, APICap> set) : list_(list), set_(std::move(set)) {}
  const CapList* list_;
  std::map<std::string, APICap> set_;
};

// A capability that the engine lacks or that this side does not know.
struct CapError : base::ErrorImpl {
  CapID ID;
  std::optional<Cap> Definition;
  std::optional<APICap> State;
  std::string Message() const override;
};

}  // namespace norvak::buildengine::util::apicaps
