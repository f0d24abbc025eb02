/*
 * Checks, compares and merges session settings, and gives the per-version value behind each
 * setting left unset. Zero, or an empty string, means unset throughout: validation lets it pass,
 * merging lets the lower configuration show through it, and the default functions say what it
 * stands for. Merging neither validates nor fills in defaults, so a setting unset on both sides
 * stays zero in the result. The enum text functions are stamped out from one macro over small name
 * tables.
 */
#include "sync/pkg/synchronization/configuration/configuration.h"

#include <limits>

#include "base/panic.h"
#include "sync/pkg/filesystem/filesystem.h"
#include "sync/pkg/enumtext/enumtext.h"

namespace norvak::sync::synchronization {

namespace {

// Each row holds the enum's number, the text used for marshalling and the description for display.
// The numbers must match the enum in the header. Zero has no row, as it marks an unset value and
// not a mode.
constexpr enumtext::Name kScanModes[] = {{1, "full", "Full"}, {2, "accelerated", "Accelerated"}};
constexpr enumtext::Name kStageModes[] = {
    {1, "syncwright", "Syncwright Data Directory"}, {2, "neighboring", "Neighboring"}, {3, "internal", "Internal"}};
constexpr enumtext::Name kWatchModes[] = {{1, "portable", "Portable"}, {2, "force-poll", "Force Poll"}, {3, "no-watch", "No Watch"}};

// A panic and not a returned error: the default functions return plain values, so they have no
// other way to refuse a version.
void RequireVersion1(Version v) {
  if (v != Version::Version1) base::ThrowPanic("unknown or unsupported session version");
}

// Zero passes because it means unset. The upper bound is the highest known number, so a new mode
// needs its limit raised in EnsureValid: with max 4, 5 and -1 both fail.
bool InRange(int32_t v, int32_t max) { return v >= 0 && v <= max; }

}  // namespace

// Defines the five functions that the header's macro of the same name declares for one enum. The
// last argument is the noun in parse errors, as in "unknown scan mode specification: Full".
#define NORVAK_SYNC_ENUM_TEXT(Enum, table, what)                                                        \
  bool IsDefault(Enum v) { return static_cast<int32_t>(v) == 0; }                                      \
  bool Supported(Enum v) { return enumtext::Known(table, v); }                                  \
  std::string Description(Enum v) { return enumtext::Description(table, v); }                    \
  std::string MarshalText(Enum v) { return enumtext::Text(table, v); }                           \
  base::Error UnmarshalText(std::string_view text, Enum& v) { return enumtext::Parse(table, text, v, what); }
NORVAK_SYNC_ENUM_TEXT(ScanMode, kScanModes, "scan mode")
NORVAK_SYNC_ENUM_TEXT(StageMode, kStageModes, "staging mode")
NORVAK_SYNC_ENUM_TEXT(WatchMode, kWatchModes, "watch mode")
#undef NORVAK_SYNC_ENUM_TEXT

bool Supported(Version v) { return v == Version::Version1; }

// Returns an empty error when valid, otherwise the first failure in the fixed order below. With
// probe and scan mode both 9, only the probe mode is reported.
base::Error EnsureValid(const Configuration* c, bool endpointSpecific) {
  auto fail = [](const char* m) { return base::Error::New(m); };
  if (!c) return fail("nil configuration");
  // Both endpoints of a session must agree on these two, so an endpoint override may only leave
  // them unset.
  if (endpointSpecific) {
    if (c->synchronizationmode() != 0) return fail("synchronization mode cannot be specified on an endpoint-specific basis");
    if (c->hashingalgorithm() != 0) return fail("hashing algorithm cannot be specified on an endpoint-specific basis");
  } else {
    if (!InRange(c->synchronizationmode(), 4)) return fail("unknown or unsupported synchronization mode");
    // A range check is not enough here: which algorithms are supported depends on the side the
    // process runs as. The support lookup is skipped for zero, which would otherwise be tested as
    // an algorithm.
    if (c->hashingalgorithm() != 0 &&
        hashing::SupportStatus(static_cast<hashing::Algorithm>(c->hashingalgorithm())) !=
            hashing::AlgorithmSupportStatusSupported)
      return fail("unknown or unsupported hashing algorithm");
  }
  // Probe, scan, staging and watch modes concern one endpoint alone, so they are checked alike for
  // both kinds of configuration.
  if (!InRange(c->probemode(), 2)) return fail("unknown or unsupported probe mode");
  if (!InRange(c->scanmode(), 2)) return fail("unknown or unsupported scan mode");
  if (!InRange(c->stagemode(), 3)) return fail("unknown or unsupported staging mode");
  if (endpointSpecific) {
    if (c->symboliclinkmode() != 0) return fail("symbolic link mode cannot be specified on an endpoint-specific basis");
  } else if (!InRange(c->symboliclinkmode(), 3)) {
    return fail("unknown or unsupported symbolic link mode");
  }
  if (!InRange(c->watchmode(), 3)) return fail("unknown or unsupported watch mode");
  if (endpointSpecific) {
    if (c->ignoresyntax() != 0) return fail("ignore syntax cannot be specified on an endpoint-specific basis");
    if (c->defaultignores_size() != 0)
      return fail("default ignores cannot be specified on an endpoint-specific basis (and are deprecated)");
    if (c->ignores_size() != 0) return fail("ignores cannot be specified on an endpoint-specific basis");
    if (c->ignorevcsmode() != 0) return fail("VCS ignore mode cannot be specified on an endpoint-specific basis");
  } else {
    if (!InRange(c->ignoresyntax(), 2)) return fail("unknown or unsupported ignore syntax");
    if (!InRange(c->ignorevcsmode(), 2)) return fail("unknown or unsupported VCS ignore mode");
  }
  // A local copy, so that resolving an unset mode below leaves the configuration as it was.
  int32_t permissions = c->permissionsmode();
  if (endpointSpecific) {
    if (permissions != 0) return fail("permissions mode cannot be specified on an endpoint-specific basis");
  } else {
    // Unset is resolved first because the file mode check below depends on the mode in effect, so
    // 0755 is refused even when no permissions mode was given.
    if (permissions == 0) permissions = static_cast<int32_t>(core::PermissionsMode::Portable);
    if (permissions != 1 && permissions != 2) return fail("unknown or unsupported permissions mode");
  }
  // On an endpoint the permissions mode is still zero here, so the executability rule does not
  // apply and 0755 passes. Only the session-wide settings know the mode.
  if (uint32_t m = c->defaultfilemode(); m != 0) {
    base::Error cause;
    // Octal 01777 leaves 01000 after masking and fails; 0644 leaves nothing. This test comes
    // first, so a mode that breaks both rules is reported for its non-permission bits.
    if (m & ~0777u) {
      cause = fail("non-permission bits detected in file mode");
    } else if (permissions == static_cast<int32_t>(core::PermissionsMode::Portable) && (m & 0111u)) {
      // In portable mode 0755 & 0111 is 0111, so it fails, while 0644 gives 0 and passes.
      cause = fail("executability bits detected in file mode in portable permissions propagation mode");
    }
    if (cause) return base::Wrap(cause, "invalid default file permission mode specified");
  }
  // Execute bits are accepted here in either permissions mode, since a directory needs them to be
  // entered. Octal 04755 still fails, as 04000 remains after masking.
  if (uint32_t m = c->defaultdirectorymode(); m != 0 && (m & ~0777u))
    return base::Wrap(fail("non-permission bits detected in directory mode"),
                      "invalid default directory permission mode specified");
  // Only the form of the specification is judged, through the kind that the parser returns; "id:"
  // fails and "id:1000" passes.
  if (!c->defaultowner().empty() &&
      filesystem::ParseOwnershipIdentifier(c->defaultowner()).first == filesystem::OwnershipIdentifierKindInvalid)
    return fail("invalid default owner specification");
  if (!c->defaultgroup().empty() &&
      filesystem::ParseOwnershipIdentifier(c->defaultgroup()).first == filesystem::OwnershipIdentifierKindInvalid)
    return fail("invalid default group specification");
  // Compression may differ per endpoint, so there is no endpoint-specific refusal, only the
  // support lookup.
  if (c->compressionalgorithm() != 0 &&
      compression::SupportStatus(static_cast<compression::Algorithm>(c->compressionalgorithm())) !=
          compression::AlgorithmSupportStatusSupported)
    return fail("unknown or unsupported compression algorithm");
  return {};
}

// A null pointer equals nothing, not even another null. Settings are compared as stored: an unset
// watch mode (0) differs from an explicit Portable (1) though both have the same effect under
// Version1. A new field must be added here and in MergeConfigurations, or differences in it go
// unnoticed.
bool Equal(const Configuration* a, const Configuration* b) {
  if (!a || !b) return false;
  // The sizes are compared first because this form of std::equal reads as many elements from y as
  // x holds. Order counts, so the same patterns in another order are unequal.
  auto same = [](const auto& x, const auto& y) {
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  };
  return a->synchronizationmode() == b->synchronizationmode() && a->hashingalgorithm() == b->hashingalgorithm() &&
         a->maximumentrycount() == b->maximumentrycount() &&
         a->maximumstagingfilesize() == b->maximumstagingfilesize() && a->probemode() == b->probemode() &&
         a->scanmode() == b->scanmode() && a->stagemode() == b->stagemode() &&
         a->symboliclinkmode() == b->symboliclinkmode() && a->watchmode() == b->watchmode() &&
         a->watchpollinginterval() == b->watchpollinginterval() && a->ignoresyntax() == b->ignoresyntax() &&
         same(a->defaultignores(), b->defaultignores()) && same(a->ignores(), b->ignores()) &&
         a->ignorevcsmode() == b->ignorevcsmode() && a->permissionsmode() == b->permissionsmode() &&
         a->defaultfilemode() == b->defaultfilemode() && a->defaultdirectorymode() == b->defaultdirectorymode() &&
         a->defaultowner() == b->defaultowner() && a->defaultgroup() == b->defaultgroup() &&
         a->compressionalgorithm() == b->compressionalgorithm();
}

// Builds a new configuration and leaves both inputs unchanged. A zero in higher cannot reset a
// setting of lower; to return to a default, higher must name that value explicitly.
Configuration MergeConfigurations(const Configuration& lower, const Configuration& higher) {
  Configuration m;
// Relies on zero being false for numbers and enums: a polling interval of 10 below and 5 above
// gives 5, and 10 below with 0 above gives 10.
#define NORVAK_PICK(field) m.set_##field(higher.field() ? higher.field() : lower.field())
  NORVAK_PICK(synchronizationmode);
  NORVAK_PICK(hashingalgorithm);
  NORVAK_PICK(maximumentrycount);
  NORVAK_PICK(maximumstagingfilesize);
  NORVAK_PICK(probemode);
  NORVAK_PICK(scanmode);
  NORVAK_PICK(stagemode);
  NORVAK_PICK(symboliclinkmode);
  NORVAK_PICK(watchmode);
  NORVAK_PICK(watchpollinginterval);
  NORVAK_PICK(ignoresyntax);
  NORVAK_PICK(ignorevcsmode);
  NORVAK_PICK(permissionsmode);
  NORVAK_PICK(defaultfilemode);
  NORVAK_PICK(defaultdirectorymode);
  NORVAK_PICK(compressionalgorithm);
#undef NORVAK_PICK
  // Strings do not convert to bool, so these two test for emptiness instead of using the macro.
  m.set_defaultowner(higher.defaultowner().empty() ? lower.defaultowner() : higher.defaultowner());
  m.set_defaultgroup(higher.defaultgroup().empty() ? lower.defaultgroup() : higher.defaultgroup());
  // Lists are joined without removing duplicates: {a, b} below and {b} above give {a, b, b}.
  for (const auto& p : lower.defaultignores()) m.add_defaultignores(p);
  for (const auto& p : higher.defaultignores()) m.add_defaultignores(p);
  for (const auto& p : lower.ignores()) m.add_ignores(p);
  for (const auto& p : higher.ignores()) m.add_ignores(p);
  return m;
}

// Here and in the functions below, the version is checked before a value is given, so a new
// version must be handled in each of them.
core::SynchronizationMode DefaultSynchronizationMode(Version v) {
  RequireVersion1(v);
  return core::SynchronizationMode::TwoWaySafe;
}
hashing::Algorithm DefaultHashingAlgorithm(Version v) {
  RequireVersion1(v);
  return hashing::AlgorithmSHA1;
}
// The largest uint64_t, so in practice no limit on the count.
uint64_t DefaultMaximumEntryCount(Version v) {
  RequireVersion1(v);
  return std::numeric_limits<uint64_t>::max();
}
uint64_t DefaultMaximumStagingFileSize(Version v) {
  RequireVersion1(v);
  return std::numeric_limits<uint64_t>::max();
}
filesystem::behavior::ProbeMode DefaultProbeMode(Version v) {
  RequireVersion1(v);
  return filesystem::behavior::ProbeMode::ProbeModeProbe;
}
ScanMode DefaultScanMode(Version v) {
  RequireVersion1(v);
  return ScanMode::Accelerated;
}
StageMode DefaultStageMode(Version v) {
  RequireVersion1(v);
  return StageMode::Syncwright;
}
core::SymbolicLinkMode DefaultSymbolicLinkMode(Version v) {
  RequireVersion1(v);
  return core::SymbolicLinkMode::Portable;
}
WatchMode DefaultWatchMode(Version v) {
  RequireVersion1(v);
  return WatchMode::Portable;
}
uint32_t DefaultWatchPollingInterval(Version v) {
  RequireVersion1(v);
  return 10;
}
core::ignore::Syntax DefaultIgnoreSyntax(Version v) {
  RequireVersion1(v);
  return core::ignore::Syntax::Syncwright;
}
core::ignore::IgnoreVCSMode DefaultIgnoreVCSMode(Version v) {
  RequireVersion1(v);
  return core::ignore::IgnoreVCSMode::Propagate;
}
// EnsureValid also resolves an unset mode to Portable; the two must change together, or file modes
// would be validated against the wrong mode.
core::PermissionsMode DefaultPermissionsMode(Version v) {
  RequireVersion1(v);
  return core::PermissionsMode::Portable;
}
// Read and write for the owner only. With no execute bits it also satisfies the portable file mode
// rule.
uint32_t DefaultFileMode(Version v) {
  RequireVersion1(v);
  return 0600;
}
// The owner's execute bit is needed to enter the directory.
uint32_t DefaultDirectoryMode(Version v) {
  RequireVersion1(v);
  return 0700;
}
std::string DefaultOwnerSpecification(Version v) {
  RequireVersion1(v);
  return "";
}
std::string DefaultGroupSpecification(Version v) {
  RequireVersion1(v);
  return "";
}
compression::Algorithm DefaultCompressionAlgorithm(Version v) {
  RequireVersion1(v);
  return compression::AlgorithmDeflate;
}

}  // namespace norvak::sync::synchronization
