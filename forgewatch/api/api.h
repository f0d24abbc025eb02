// What forgewatch's HTTP routes ask of its three managers: the builder-instance manager, the
// build-history manager and the store of imported builds. Records cross this line as their
// JSON text, so that the routes need none of the managers' types.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/timefield.h"

namespace norvak::forgewatch::api {

// The name that stands for the store of imported builds, and its single node.
inline constexpr std::string_view kImportedBuilder = ".imported";
inline constexpr std::string_view kImportedNode = "_";

// MakeDefault needs the command line's context switched, which only force allows.
inline const base::Error ErrForceRequired = base::Error::New("force required");

// Hands one record (JSON) to a stream; its error ends the manager's operation.
using JSONCallback = std::function<base::Error(const std::string& json)>;
// Receives a blob's bytes in order.
using BlobWriter = std::function<base::Error(std::string_view bytes)>;
// Reads an archive: bytes read into buf, 0 at the end.
using Reader = std::function<base::Result<size_t>(char* buf, size_t n)>;

// A stream of records (JSON) that its reader takes without waiting, as a route does that serves
// it from the event loop: no thread waits between records, and a record going to many streams
// is one text they share.
class EventFeed {
 public:
  virtual ~EventFeed() = default;
  // Appends the records that wait now. False once the feed has ended, with *err its failure
  // (empty when it just ended); records that came before the end are appended first.
  virtual bool Take(std::vector<std::shared_ptr<const std::string>>& out, base::Error* err) = 0;
  // wake is called, on any thread, whenever Take may have more to give or the feed has ended
  // (at once when it already may), holding no lock that Take takes: Take may run inside it. It
  // must be short, never wait, and own what it uses: it may still run as the feed is let go.
  virtual void OnReady(std::function<void()> wake) = 0;
};

struct BuilderCreateOpts {
  std::string Name;
  std::string Driver;
  std::string NodeName;
  std::vector<std::string> Platforms;
  std::map<std::string, std::string> DriverOpts;
  std::vector<std::string> CraftmilldFlags;
  std::string CraftmilldConfigFile;
  bool Use = false;
  bool Bootstrap = false;
  std::string Endpoint;
};
BOOST_DESCRIBE_STRUCT(BuilderCreateOpts, (),
                      (Name, Driver, NodeName, Platforms, DriverOpts, CraftmilldFlags, CraftmilldConfigFile, Use,
                       Bootstrap, Endpoint))
NORVAK_TAGS(BuilderCreateOpts, {"Name", R"(json:"name")"}, {"Driver", R"(json:"driver")"},
            {"NodeName", R"(json:"nodeName")"}, {"Platforms", R"(json:"platforms")"},
            {"DriverOpts", R"(json:"driverOpts")"}, {"CraftmilldFlags", R"(json:"craftmilldFlags")"},
            {"CraftmilldConfigFile", R"(json:"craftmilldConfigFile")"}, {"Use", R"(json:"use")"},
            {"Bootstrap", R"(json:"bootstrap")"}, {"Endpoint", R"(json:"endpoint")"})

// The disk-usage summary of one node.
struct StorageInfo {
  int64_t Total = 0;
  int64_t InUse = 0;
  int64_t Shared = 0;
  std::optional<std::map<std::string, int64_t>> ByType;
  base::timefield::Time LastLoad;  // zero until stored
  std::string Err;
};
BOOST_DESCRIBE_STRUCT(StorageInfo, (), (Total, InUse, Shared, ByType, LastLoad, Err))
NORVAK_TAGS(StorageInfo, {"Err", R"(json:",omitempty")"})

class BuilderManager {
 public:
  virtual ~BuilderManager() = default;
  // Every builder as an "update" event, then each change, until ctx ends or cb fails.
  virtual base::Error Listen(const base::Context& ctx, const JSONCallback& cb, bool noCache) = 0;
  virtual base::Result<std::string> Create(const base::Context& ctx, const BuilderCreateOpts& opts) = 0;
  virtual base::Error MakeDefault(const base::Context& ctx, const std::string& builder, bool force) = 0;
  virtual base::Error Stop(const base::Context& ctx, const std::string& builder) = 0;
  virtual base::Error Start(const base::Context& ctx, const std::string& builder) = 0;
  virtual base::Error Delete(const base::Context& ctx, const std::string& builder) = 0;
  // The new summary, or none when an unforced query found nothing changed.
  virtual base::Result<std::optional<StorageInfo>> LoadStorage(const base::Context& ctx, const std::string& builder,
                                                               const std::string& node, bool force) = 0;
};

struct ListFilter {
  std::string BuilderID;
  std::string MatchRef;
};

class BuildManager {
 public:
  virtual ~BuildManager() = default;
  // The completed builds: the JSON array of their BuildEvents.
  virtual base::Result<std::string> List(const base::Context& ctx, const ListFilter& filter) = 0;
  // The running builds, then every change, each a BuildEvent's JSON, until ctx ends.
  virtual base::Result<std::shared_ptr<EventFeed>> Listen(const base::Context& ctx, const ListFilter& filter) = 0;
  virtual base::Error ListenBuild(const base::Context& ctx, const std::string& builder, const std::string& node,
                                  const std::string& ref, const JSONCallback& cb) = 0;
  virtual base::Error Delete(const base::Context& ctx, const std::vector<std::string>& refs) = 0;
  virtual base::Error DeleteAll(const base::Context& ctx, const std::string& builder) = 0;
  // The build's error status as JSON, or none for a build without one.
  virtual base::Result<std::optional<std::string>> Error(const base::Context& ctx, const std::string& builder,
                                                         const std::string& node, const std::string& ref) = 0;
  virtual base::Error WriteBlob(const base::Context& ctx, const std::string& builder, const std::string& node,
                                const std::string& digest, const BlobWriter& w) = 0;
  // Each status response of the build, as JSON.
  virtual base::Error Status(const base::Context& ctx, const std::string& builder, const std::string& node,
                             const std::string& ref, const JSONCallback& cb) = 0;
  // The TracesInfo's JSON.
  virtual base::Result<std::string> Traces(const base::Context& ctx, const std::string& builder,
                                           const std::string& node, const std::string& digest,
                                           const std::string& format) = 0;
};

class BuildStore {
 public:
  virtual ~BuildStore() = default;
  // Imports one exported build archive; the references of the records it held.
  virtual base::Result<std::vector<std::string>> Import(const base::Context& ctx, const Reader& r) = 0;
};

// Whether d is a content digest: sha256, sha384 or sha512, a colon and 64, 96 or 128
// lower-case hexadecimal digits.
bool ValidDigest(std::string_view d);

}  // namespace norvak::forgewatch::api
