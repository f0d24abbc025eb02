/*
 * Converts synchronization sessions and their settings between the internal form and the backend's
 * JSON model. ExportSessions walks the manager's states and builds one model for each, using
 * loadFromInternal for the session's settings and loadEndpoint for each side, which calls
 * loadFromInternal again for the settings of that side. Conflicts and problems pass through small
 * loaders that copy entries recursively. ToInternal goes the other way for settings alone, and the
 * round trip is not exact: default ignores and some VCS modes do not survive it. The functions
 * keep no shared state.
 */
#include "common/pkg/syncwright/models/models.h"

#include <chrono>

#include "base/panic.h"
#include "base/time.h"
#include "sync/pkg/synchronization/configuration/configuration.h"
#include "sync/pkg/url/url.h"

namespace norvak::syncwright::models {
namespace {

namespace bs = backend::syncwright;
namespace ss = sync::synchronization;

// Two lower-case digits per byte, high half first: 0xab gives "ab". Reading each byte as unsigned
// char matters, because a negative char would give an index outside the digit table.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Zero means that no mode is set and becomes empty text. Otherwise the mode is written in octal
// with a leading zero, so decimal 420 becomes "0644". The largest 32-bit value takes 11 octal
// digits, which fits the buffer with the zero and the terminator.
std::string FileMode(uint32_t mode) {
  if (mode == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "0%o", mode);
  return buf;
}

// Reverses FileMode: "0644" gives 420 and empty text gives 0. Other text must start with an octal
// number, since std::stoul throws when it finds no digits to convert.
uint32_t ParseFileMode(const std::string& s) { return s.empty() ? 0 : static_cast<uint32_t>(std::stoul(s, nullptr, 8)); }

using sync::compression::UnmarshalText;
using sync::core::UnmarshalText;
using sync::core::ignore::UnmarshalText;
using sync::filesystem::behavior::UnmarshalText;
using sync::hashing::UnmarshalText;
using ss::UnmarshalText;

// Texts the model was given by this system; an unknown one leaves the setting unset.
template <typename Enum>
Enum Parsed(const std::string& text) {
  // Value initialisation gives the enumerator with value 0, which the settings treat as unset. The
  // using declarations above put the overloads of several namespaces in reach, and the type of v
  // picks the right one.
  Enum v{};
  if (!text.empty()) UnmarshalText(text, v).IgnoreError();  // an unknown text leaves v as it was
  return v;
}

// Copies an entry tree, filling only the fields that belong to each kind. A null entry stays null,
// which in a change means that nothing exists on that side of it.
std::shared_ptr<bs::Entry> newEntryFromInternalEntry(const sync::core::EntryPtr& e) {
  if (!e) return nullptr;
  auto m = std::make_shared<bs::Entry>();
  m->Kind = sync::core::MarshalText(e->kind);
  switch (e->kind) {
    case sync::core::EntryKind::Directory:
      // An absent map leaves the model's contents empty. Children are stored by value, so the
      // recursive result is dereferenced and a child in the map must never be null.
      if (e->contents)
        for (const auto& [name, child] : *e->contents) m->Contents[name] = *newEntryFromInternalEntry(child);
      break;
    case sync::core::EntryKind::File:
      m->Digest = Hex(e->digest.value_or(""));
      m->Executable = e->executable;
      break;
    case sync::core::EntryKind::SymbolicLink: m->Target = e->target; break;
    case sync::core::EntryKind::Untracked: break;
    case sync::core::EntryKind::Problematic: m->Problem = e->problem; break;
    default: base::ThrowPanic("invalid entry kind");
  }
  return m;
}

// The model is filled by position with the new entry first, then the old one, then the path;
// swapping the first two would still compile and reverse the meaning of the change.
std::vector<bs::Change> loadChanges(const std::vector<sync::core::Change>& changes) {
  std::vector<bs::Change> out;
  for (const auto& c : changes) out.push_back({newEntryFromInternalEntry(c.new_), newEntryFromInternalEntry(c.old), c.path});
  return out;
}

std::vector<bs::Problem> loadProblems(const std::vector<sync::core::Problem>& problems) {
  std::vector<bs::Problem> out;
  for (const auto& p : problems) out.push_back({p.error, p.path});
  return out;
}

// The settings passed in are those of this endpoint alone, not merged with the session's. The URL
// fields and the connected flag are filled in either case, the scan and staging results only for a
// connected endpoint.
bs::Endpoint loadEndpoint(const sync::url::URL& u, const ss::Configuration& c, const ss::EndpointState& s) {
  bs::Endpoint e;
  static_cast<bs::Configuration&>(e) = loadFromInternal(c);
  e.Protocol = sync::url::MarshalText(u.protocol());
  e.User = u.user();
  e.Host = u.host();
  // Keeps the low 16 bits, the range of a port number: 70000 would become 4464.
  e.Port = u.port() & 0xffff;
  e.Path = u.path();
  e.Environment = {u.environment().begin(), u.environment().end()};
  e.Parameters = {u.parameters().begin(), u.parameters().end()};
  e.Connected = s.connected;
  // Counts held for a disconnected endpoint are not passed on; the model keeps its defaults, so 9
  // files in the state show as 0.
  if (!s.connected) return e;
  e.Scanned = s.scanned;
  e.Directories = static_cast<int64_t>(s.directories);
  e.Files = static_cast<int64_t>(s.files);
  e.SymbolicLinks = static_cast<int64_t>(s.symbolicLinks);
  e.TotalFileSize = static_cast<int64_t>(s.totalFileSize);
  e.ScanProblems = loadProblems(s.scanProblems);
  e.ExcludedScanProblems = static_cast<int64_t>(s.excludedScanProblems);
  e.TransitionProblems = loadProblems(s.transitionProblems);
  e.ExcludedTransitionProblems = static_cast<int64_t>(s.excludedTransitionProblems);
  // Progress is optional and stays unset in the model when the state has none, so a reader can
  // tell that from progress at zero.
  if (s.stagingProgress) {
    const auto& p = *s.stagingProgress;
    e.StagingProgress = bs::StagingProgress{static_cast<int64_t>(p.expectedfiles()), static_cast<int64_t>(p.expectedsize()),
                                            p.path(), static_cast<int64_t>(p.receivedfiles()),
                                            static_cast<int64_t>(p.receivedsize()), static_cast<int64_t>(p.totalreceivedsize())};
  }
  return e;
}

}  // namespace

// The internal settings store enumerations as plain numbers, so each is cast to its own enum type
// before its text is looked up; the cast chooses which MarshalText runs.
bs::Configuration loadFromInternal(const ss::Configuration& c) {
  bs::Configuration m;
  m.Mode = MarshalText(static_cast<sync::core::SynchronizationMode>(c.synchronizationmode()));
  m.Hash = sync::hashing::MarshalText(static_cast<sync::hashing::Algorithm>(c.hashingalgorithm()));
  m.MaxEntryCount = static_cast<int64_t>(c.maximumentrycount());
  m.MaxStagingFileSize = static_cast<int64_t>(c.maximumstagingfilesize());
  m.ProbeMode = sync::filesystem::behavior::MarshalText(static_cast<sync::filesystem::behavior::ProbeMode>(c.probemode()));
  m.ScanMode = MarshalText(static_cast<ss::ScanMode>(c.scanmode()));
  m.StageMode = MarshalText(static_cast<ss::StageMode>(c.stagemode()));
  m.Ignore.Syntax = MarshalText(static_cast<sync::core::ignore::Syntax>(c.ignoresyntax()));
  // Default ignores come first and the session's own follow in one list: defaults {"a"} and
  // ignores {"b"} give {"a", "b"}. Where one group ends is lost, so ToInternal cannot split them
  // again.
  m.Ignore.Paths.assign(c.defaultignores().begin(), c.defaultignores().end());
  m.Ignore.Paths.insert(m.Ignore.Paths.end(), c.ignores().begin(), c.ignores().end());
  // The model has only a flag here, so both an unset mode and propagate become false.
  m.Ignore.Vcs = static_cast<sync::core::ignore::IgnoreVCSMode>(c.ignorevcsmode()) == sync::core::ignore::IgnoreVCSMode::Ignore;
  m.Symlink.Mode = MarshalText(static_cast<sync::core::SymbolicLinkMode>(c.symboliclinkmode()));
  m.Watch.Mode = MarshalText(static_cast<ss::WatchMode>(c.watchmode()));
  m.Watch.PollingInterval = c.watchpollinginterval();
  m.Permissions.Mode = MarshalText(static_cast<sync::core::PermissionsMode>(c.permissionsmode()));
  m.Permissions.DefaultFileMode = FileMode(c.defaultfilemode());
  m.Permissions.DefaultDirectoryMode = FileMode(c.defaultdirectorymode());
  m.Permissions.DefaultOwner = c.defaultowner();
  m.Permissions.DefaultGroup = c.defaultgroup();
  m.Compression.Algorithm = sync::compression::MarshalText(static_cast<sync::compression::Algorithm>(c.compressionalgorithm()));
  return m;
}

// Unknown enumeration texts do not fail but become 0 through Parsed. The numeric fields are cast
// straight to unsigned types, so they must not be negative, and the polling interval must fit 32
// bits.
ss::Configuration ToInternal(const bs::Configuration& m) {
  ss::Configuration c;
  c.set_synchronizationmode(static_cast<int32_t>(Parsed<sync::core::SynchronizationMode>(m.Mode)));
  c.set_hashingalgorithm(static_cast<int32_t>(Parsed<sync::hashing::Algorithm>(m.Hash)));
  c.set_maximumentrycount(static_cast<uint64_t>(m.MaxEntryCount));
  c.set_maximumstagingfilesize(static_cast<uint64_t>(m.MaxStagingFileSize));
  c.set_probemode(static_cast<int32_t>(Parsed<sync::filesystem::behavior::ProbeMode>(m.ProbeMode)));
  c.set_scanmode(static_cast<int32_t>(Parsed<ss::ScanMode>(m.ScanMode)));
  c.set_stagemode(static_cast<int32_t>(Parsed<ss::StageMode>(m.StageMode)));
  c.set_ignoresyntax(static_cast<int32_t>(Parsed<sync::core::ignore::Syntax>(m.Ignore.Syntax)));
  for (const auto& p : m.Ignore.Paths) c.add_ignores(p);
  // Only true is carried over. False leaves the mode unset, so a configuration that had propagate
  // comes back without it.
  if (m.Ignore.Vcs) c.set_ignorevcsmode(static_cast<int32_t>(sync::core::ignore::IgnoreVCSMode::Ignore));
  c.set_symboliclinkmode(static_cast<int32_t>(Parsed<sync::core::SymbolicLinkMode>(m.Symlink.Mode)));
  c.set_watchmode(static_cast<int32_t>(Parsed<ss::WatchMode>(m.Watch.Mode)));
  c.set_watchpollinginterval(static_cast<uint32_t>(m.Watch.PollingInterval));
  c.set_permissionsmode(static_cast<int32_t>(Parsed<sync::core::PermissionsMode>(m.Permissions.Mode)));
  c.set_defaultfilemode(ParseFileMode(m.Permissions.DefaultFileMode));
  c.set_defaultdirectorymode(ParseFileMode(m.Permissions.DefaultDirectoryMode));
  c.set_defaultowner(m.Permissions.DefaultOwner);
  c.set_defaultgroup(m.Permissions.DefaultGroup);
  c.set_compressionalgorithm(static_cast<int32_t>(Parsed<sync::compression::Algorithm>(m.Compression.Algorithm)));
  return c;
}

std::vector<Session> ExportSessions(const std::vector<ss::State>& states) {
  std::vector<Session> out;
  out.reserve(states.size());
  for (const auto& s : states) {
    const auto& session = s.session;
    Session m;
    // Assigns only the base part of the model, so the session-wide settings sit directly on the
    // session; those specific to one side go under Alpha and Beta below.
    static_cast<bs::Configuration&>(m) = loadFromInternal(session.configuration());
    m.Identifier = session.identifier();
    m.Version = session.version();
    // Seconds and nanoseconds are added into one time since the epoch: 1704164645 s and 120000000
    // ns are written as "2024-01-02T03:04:05.12Z".
    base::Time created{std::chrono::seconds(session.creationtime().seconds()) +
                       std::chrono::nanoseconds(session.creationtime().nanos())};
    m.CreationTime = base::FormatRFC3339Nano(created);
    m.CreatingVersion = std::to_string(session.creatingversionmajor()) + "." +
                        std::to_string(session.creatingversionminor()) + "." +
                        std::to_string(session.creatingversionpatch());
    // Both endpoint states are dereferenced without a check, so a caller that builds a state by
    // hand must set them even if they are empty.
    m.Alpha = loadEndpoint(session.alpha(), session.configurationalpha(), *s.alphaState);
    m.Beta = loadEndpoint(session.beta(), session.configurationbeta(), *s.betaState);
    m.Name = session.name();
    m.Labels = {session.labels().begin(), session.labels().end()};
    m.Paused = session.paused();
    m.Status = ss::MarshalText(s.status);
    // A paused session shows no error, cycle count or conflicts even when its state still holds
    // some; the fields keep their empty defaults. Its status and endpoints are exported all the
    // same.
    if (!session.paused()) {
      m.LastError = s.lastError;
      m.SuccessfulCycles = static_cast<int64_t>(s.successfulCycles);
      for (const auto& c : s.conflicts)
        m.Conflicts.push_back({loadChanges(c.alphaChanges), loadChanges(c.betaChanges), c.root});
      m.ExcludedConflicts = static_cast<int64_t>(s.excludedConflicts);
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace norvak::syncwright::models
