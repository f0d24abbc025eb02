// The store of imported builds: exported build-record archives read into a content store,
// each record kept under its build reference in "db.json" and answered for as the builder
// ".imported" with its single node "_". Blobs that no record keeps are collected later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "buildengine/api/services/control/control.pb.h"
#include "buildplugin/localstate/localstate.h"
#include "forgewatch/api/api.h"
#include "forgewatch/buildstore/content.h"

namespace norvak::forgewatch::buildstore {

using BuildHistoryRecord = tavro::craftmill::v1::BuildHistoryRecord;

// Limits on what an archive may make forgewatch read: every bound carries its reason.
// The whole decompressed archive, which is written to disk blob by blob.
inline constexpr int64_t kMaxImportBytes = int64_t{4} << 30;
// An index, manifest or record read into memory to be parsed.
inline constexpr size_t kMaxMetadataBytes = 16 << 20;
// Indexes nested in indexes: exports nest one or two; a cycle of digests is impossible, but a
// deep chain would still recurse once per level.
inline constexpr int kMaxIndexDepth = 8;

struct Opt {
  std::string StoragePath;
  // When the first collection runs after New, and the least time between two.
  std::chrono::milliseconds gcStartDelay{60000};
  std::chrono::milliseconds gcInterval{30000};
};

struct Build {
  BuildHistoryRecord Record;
  std::optional<buildplugin::localstate::State> LocalState;
  std::optional<buildplugin::localstate::StateGroup> StateGroup;
  std::string DefaultPlatform;
  // The build's name and identity from its attributes and stored local state, worked out once
  // as it is read: every listing shows them for thousands of builds.
  std::string Name;
  uint64_t Identity = 0;
  std::string digest;  // of the manifest
  std::string config;  // of the record's config blob
};

// Holds imports together and a collection alone.
class locker {
 public:
  // A release function, or the context's error.
  base::Result<std::function<void()>> WaitSharedLock(const base::Context& ctx);
  // Runs f only when no import holds the lock; errLocked otherwise.
  base::Error TryExclusiveLock(const base::Context& ctx, const std::function<base::Error(const base::Context&)>& f);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int refCount_ = 0;
  bool exclusive_ = false;
  base::CancelCauseFunc cancelExclusiveLock_;
};

inline const base::Error errLocked = base::Error::New("locked");

class Store : public api::BuildStore {
 public:
  static base::Result<std::shared_ptr<Store>> New(const base::Context& ctx, Opt opt);
  ~Store() override;

  base::Result<std::vector<std::string>> Import(const base::Context& ctx, const api::Reader& r) override;
  std::optional<Build> Get(const std::string& ref) const;
  // The builds as they stand: shared, not copied, as a list of thousands is asked for often.
  std::vector<std::shared_ptr<const Build>> List() const;
  base::Error DeleteRefs(const base::Context& ctx, const std::vector<std::string>& refs);

  ContentStore& content() { return content_; }
  const std::string& root() const { return root_; }
  // Runs one collection now (as the collector does).
  void gc();

 private:
  explicit Store(std::string root, Opt opt);
  base::Error load(const base::Context& ctx);
  base::Error addDB(std::map<std::string, Build> recs);
  base::Error syncDB();
  base::Result<std::map<std::string, Build>> readRefsIndex(const base::Context& ctx, const std::string& digest,
                                                           int depth);
  base::Result<Build> loadBuild(const std::string& digest);
  base::Error gcLocked(const base::Context& ctx);
  void throttledGC();
  void collector();

  std::string root_;
  Opt opt_;
  ContentStore content_;
  std::string dbPath_;
  mutable std::shared_mutex dbMu_;
  std::map<std::string, std::shared_ptr<const Build>> db_;
  locker gcLock_;

  std::mutex gcMu_;
  std::condition_variable gcCv_;
  bool gcPending_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point notBefore_;
  std::thread collector_;
};

// The build reference of a rewritten one (".imported/_/ref" gives "ref").
std::string origRef(const std::string& ref);

// The default root: "buildstore" in APPDATA's Norvak folder, else relative.
std::string DefaultRoot();

}  // namespace norvak::forgewatch::buildstore
