// The organisation's registry allow list and the one rule that decides whether a host may be
// reached. Both corehost and the VM's init hold these types: corehost reads them from the policy
// JSON, init rebuilds every entry from its text with ParseValue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/timefield.h"

namespace norvak::registryaccesstypes {

// The kind of an entry. An Unparsed entry carries only its text and matches nothing.
enum T : int { Unparsed = 0, IPv4 = 1, IPv6 = 2, DNSName = 3 };

// An address (4 or 16 bytes) with its prefix length; the address is masked to the prefix.
struct Net {
  std::vector<uint8_t> ip;
  int prefix = 0;
  bool Contains(const std::vector<uint8_t>& addr) const;
  std::string String() const;
};

struct Value {
  std::string Value;
  T Type = Unparsed;
  Net IP;
  std::string DNS;  // the written name with a trailing "."; letter case as written
  std::string String() const;
  // Fails with the target unchanged; only the member "value" is read.
  base::Error UnmarshalJSON(std::string_view data);
  // The form it is read in; the codec needs both directions.
  base::Result<std::string> MarshalJSON() const;
};

struct Access {
  std::vector<registryaccesstypes::Value> Allow;
  bool IsInPolicy(std::string_view host) const;
  // Set equality of the entries' descriptions.
  bool Equal(const Access& other) const;
};

struct Times {
  base::timefield::Time RefreshAfter{};
  base::timefield::Time RefreshGracePeriodEnds{};
  base::Duration RefreshGracePeriodInterval{};
  bool IsZero() const;
  std::string String() const;
};

struct Download {
  bool Enabled = false;
  registryaccesstypes::Times Times;
  registryaccesstypes::Access Access;
  bool IsInPolicy(std::string_view host) const { return Access.IsInPolicy(host); }
  bool Equal(const Download& other) const { return Access.Equal(other.Access); }
  bool IsZero() const { return Times.IsZero(); }
  std::string String(base::Time now = base::Now()) const;
  // Reads "enabled", "allowed" and the timing members; the timing read is replaced by the
  // defaults of this moment. Fails with the target unchanged.
  base::Error UnmarshalJSON(std::string_view data);
};

Value ParseValue(std::string_view text);
// An address literal (IPv4 dotted or IPv6 without brackets) as 4 or 16 bytes; IPv4-mapped IPv6
// addresses give their 4 IPv4 bytes. Empty when the text is no literal.
std::vector<uint8_t> ParseAddr(std::string_view text);
base::Result<Net> ParseNet(std::string_view cidr);
std::string IPText(const std::vector<uint8_t>& ip);

// Refresh due in 12 h, grace ending in 24 h, retry interval 1 h.
registryaccesstypes::Times DefaultTimes(base::Time now = base::Now());

// Every IPv4 address and every name.
const registryaccesstypes::Access& AllowAll();
// Nothing.
const registryaccesstypes::Access& DenyAll();

}  // namespace norvak::registryaccesstypes

#include "base/describe.h"

namespace norvak::registryaccesstypes {

// The refresh schedule's persisted state.
struct StateMachine {
  bool Offline = false;
  bool LoggedOut = false;
  base::timefield::Time Last{};
  base::timefield::Time Next{};
  base::Duration LastHubDownRetryInterval{};
};
BOOST_DESCRIBE_STRUCT(StateMachine, (), (Offline, LoggedOut, Last, Next, LastHubDownRetryInterval))

}  // namespace norvak::registryaccesstypes
