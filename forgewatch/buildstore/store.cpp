/*
 * Turns an exported archive into builds that can be looked up, and deletes the blobs no build
 * needs. Import writes each archived file to the content store, follows index.json through
 * readRefsIndex and loadBuild to the records, and has addDB enter them in db_ and db.json. That
 * file holds just references and manifest digests, so load parses the builds again from their
 * blobs at start-up. A background thread runs the collections that Import and DeleteRefs ask for
 * through throttledGC. gcLock_ keeps imports and collections apart, dbMu_ guards db_, and gcMu_
 * guards the collector's flags and next start time.
 */
#include "forgewatch/buildstore/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <google/protobuf/util/json_util.h>

#include <atomic>
#include <set>

#include "base/json.h"
#include "common/pkg/archive/compression.h"
#include "common/pkg/archive/tar_reader.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/protosupport/protosupport.h"
#include "forgewatch/buildnames/names.h"
#include "forgewatch/logger/logger.h"
#include "platform/atomicwriter.h"

namespace norvak::forgewatch::buildstore {

namespace {

using logger::Log;

// loadBuild puts this before a record's own reference and origRef takes it off again by counting
// slashes, so it must keep exactly two.
constexpr std::string_view kImportedPrefix = ".imported/_/";
constexpr std::string_view kIndexType = "application/vnd.oci.image.index.v1+json";
constexpr std::string_view kManifestType = "application/vnd.oci.image.manifest.v1+json";
constexpr std::string_view kRecordConfigType = "application/vnd.craftmill.historyrecord.v0";
constexpr std::string_view kRefAnnotation = "vnd.craftmill.history.reference";

// The member names of this and the structs below are the JSON keys, so renaming one changes what
// is read.
struct descriptor {
  std::string mediaType;
  std::string digest;
  int64_t size = 0;
  std::map<std::string, std::string> annotations;
};
BOOST_DESCRIBE_STRUCT(descriptor, (), (mediaType, digest, size, annotations))

struct imageIndex {
  std::vector<descriptor> manifests;
};
BOOST_DESCRIBE_STRUCT(imageIndex, (), (manifests))

struct imageManifest {
  descriptor config;
};
BOOST_DESCRIBE_STRUCT(imageManifest, (), (config))

struct ociLayout {
  std::string imageLayoutVersion;
};
BOOST_DESCRIBE_STRUCT(ociLayout, (), (imageLayoutVersion))

// What the exporting tool adds to a record's config.
struct recordExtras {
  std::string DefaultPlatform;
  std::optional<buildplugin::localstate::State> localState;
  std::optional<buildplugin::localstate::StateGroup> stateGroup;
};
BOOST_DESCRIBE_STRUCT(recordExtras, (), (DefaultPlatform, localState, stateGroup))

// The api::Reader as a body, counting what passes so that no archive is read past the bound.
class readerBody : public httpclient::ReadCloser {
 public:
  // Keeps a reference to the caller's reader, which must outlive this body.
  explicit readerBody(const api::Reader& r) : r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto got = r_(buf, n);
    if (!got.ok()) return got.error();
    // An api::Reader ends with 0 bytes, a ReadCloser with ErrEOF, so the end is translated here.
    if (*got == 0) return base::ErrEOF;
    return *got;
  }
  base::Error Close() override { return {}; }

 private:
  const api::Reader& r_;
};

// Wraps the decompressor's output, so the limit counts unpacked bytes and a small archive that
// expands enormously is stopped too. Exactly limit bytes may pass: with a limit of 10, reads of 6
// and 4 leave 0 and succeed, and one more byte makes left_ -1 and fails.
class boundedBody : public httpclient::ReadCloser {
 public:
  boundedBody(httpclient::Body in, int64_t limit) : in_(std::move(in)), left_(limit) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto got = in_->Read(buf, n);
    if (!got.ok()) return got.error();
    left_ -= static_cast<int64_t>(*got);
    if (left_ < 0) return base::Error::New("archive larger than " + std::to_string(kMaxImportBytes) + " bytes");
    return *got;
  }
  base::Error Close() override { return in_->Close(); }

 private:
  httpclient::Body in_;
  int64_t left_;
};

// Tar run on "." names its entries "./index.json", while Import compares with "index.json". The
// result serves for matching and messages; a blob's place in the store comes from its digest.
std::string cleanName(std::string name) {
  while (name.starts_with("./")) name.erase(0, 2);
  while (name.starts_with("/")) name.erase(0, 1);
  return name;
}

// "blobs/<alg>/<hex>" names the digest its content must have.
std::pair<std::string, std::string> namedDigest(const std::string& name) {
  // An empty second value means that the name promises no digest: the file is stored under sha256
  // with nothing to compare. "blobs/sha256/<hex>" gives "sha256" and "sha256:<hex>".
  if (!name.starts_with("blobs/")) return {"sha256", ""};
  const std::string rest = name.substr(6);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return {"sha256", ""};
  const std::string digest = rest.substr(0, slash) + ":" + rest.substr(slash + 1);
  if (!api::ValidDigest(digest)) return {"sha256", ""};
  return {rest.substr(0, slash), digest};
}

// An unset protobuf descriptor has an empty digest, which names no blob.
void keepDescriptor(std::set<std::string>& keep, const tavro::craftmill::v1::Descriptor& d) {
  if (!d.digest().empty()) keep.insert(d.digest());
}

// A result may use the older single field, the map or both; whatever is not gathered here is
// deleted by the next collection.
void keepResult(std::set<std::string>& keep, const tavro::craftmill::v1::BuildResultInfo& r) {
  if (r.has_resultdeprecated()) keepDescriptor(keep, r.resultdeprecated());
  for (const auto& a : r.attestations()) keepDescriptor(keep, a);
  for (const auto& [k, d] : r.results()) keepDescriptor(keep, d);
}

// Steps by 1000, not 1024, and keeps four significant digits: 1500000 is divided twice and gives
// "1.5MB", while 999 stays "999B".
std::string humanSize(int64_t n) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1000 && u < 4) {
    v /= 1000;
    u++;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f%s" : "%.4g%s", v, units[u]);
  return buf;
}

}  // namespace

// Cuts after the second slash, so slashes inside the reference itself survive. With fewer than two
// slashes the text comes back whole.
std::string origRef(const std::string& ref) {
  const size_t a = ref.find('/');
  if (a == std::string::npos) return ref;
  const size_t b = ref.find('/', a + 1);
  if (b == std::string::npos) return ref;
  return ref.substr(b + 1);
}

std::string DefaultRoot() {
  auto appData = paths::AppData();
  if (!appData.ok() || appData->empty()) return "buildstore";
  return *appData + "/buildstore";
}

// ---- the locker ----

base::Result<std::function<void()>> locker::WaitSharedLock(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // Zero stands for no callback registered, which spares the removal below when there was no
  // collection to wait for.
  uint64_t woken = 0;
  if (refCount_ == 0 && exclusive_) {
    // Registered outside mu_: on a context that has ended already it runs at once, here.
    lock.unlock();
    // The callback takes mu_ before it notifies. Otherwise the context could end between the
    // loop's IsDone check and its wait, and the wake-up would be lost.
    woken = base::detail::OnDone(ctx, [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    lock.lock();
  }
  // An import outranks a collection: the collection stops at its next check. The lock is not let
  // go between a collection's end and the count taken below, or the collector, which tries again
  // at once, could start the next one in between.
  while (refCount_ == 0 && exclusive_ && !ctx.IsDone()) {
    // Repeated on each pass, since a wake-up may find that another collection took the lock first,
    // and that one must be cancelled as well.
    if (cancelExclusiveLock_) cancelExclusiveLock_(base::ErrCanceled.Wrap("collection cancelled by an import"));
    cv_.wait(lock);
  }
  // The lock wins over the context: if the collection has ended by now, the import gets its count
  // even when its context is done too.
  const bool gaveUp = refCount_ == 0 && exclusive_;
  if (!gaveUp) refCount_++;
  lock.unlock();
  // Removed with mu_ free because the callback locks it, and removed at all because the callback
  // holds a pointer to this locker.
  if (woken != 0) base::detail::RemoveOnDone(ctx, woken);
  if (gaveUp) return ctx.Err();
  // Must be called exactly once, as a second call would take away another import's count, and not
  // after the locker is gone.
  return std::function<void()>([this] {
    std::lock_guard l(mu_);
    refCount_--;
    cv_.notify_all();
  });
}

base::Error locker::TryExclusiveLock(const base::Context& ctx,
                                     const std::function<base::Error(const base::Context&)>& f) {
  base::Context fctx;
  {
    std::lock_guard lock(mu_);
    // Refuses instead of waiting. Together with the wait in WaitSharedLock this keeps the rule
    // that refCount_ above zero and exclusive_ are never true together.
    if (refCount_ > 0 || exclusive_) return errLocked;
    exclusive_ = true;
    auto [c, cancel] = base::WithCancelCause(ctx);
    fctx = c;
    cancelExclusiveLock_ = cancel;
  }
  // Runs without mu_, so that an import can get in to cancel it and then wait on cv_.
  base::Error err = f(fctx);
  std::lock_guard lock(mu_);
  exclusive_ = false;
  cancelExclusiveLock_(base::ErrCanceled);
  cancelExclusiveLock_ = nullptr;
  cv_.notify_all();
  return err;
}

// ---- the store ----

Store::Store(std::string root, Opt opt)
    : root_(std::move(root)), opt_(opt), content_(root_ + "/content"), dbPath_(root_ + "/db.json") {}

// The flag is set under gcMu_ so that the collector cannot miss it between testing and sleeping. A
// collection already running is not cancelled; join waits until it ends. After a failed load there
// is no thread to join.
Store::~Store() {
  {
    std::lock_guard lock(gcMu_);
    stopping_ = true;
  }
  gcCv_.notify_all();
  if (collector_.joinable()) collector_.join();
}

base::Result<std::shared_ptr<Store>> Store::New(const base::Context& ctx, Opt opt) {
  std::string root = opt.StoragePath.empty() ? DefaultRoot() : opt.StoragePath;
  std::shared_ptr<Store> s(new Store(std::move(root), opt));
  if (auto err = s->load(ctx)) return err;
  s->notBefore_ = std::chrono::steady_clock::now() + opt.gcStartDelay;
  s->gcPending_ = true;  // the first collection, once the start-up delay has passed
  // Takes a plain pointer: a shared one would keep the store alive for as long as the thread runs,
  // and the thread stops only in the destructor.
  s->collector_ = std::thread([p = s.get()] { p->collector(); });
  return s;
}

// A missing db.json is an empty store, but one that cannot be read or parsed is an error and New
// fails. A build that does not load is merely left out of db_, so the next syncDB writes the index
// without it.
base::Error Store::load(const base::Context& ctx) {
  std::unique_lock lock(dbMu_);
  std::string data;
  {
    auto fd = ::open(dbPath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return {};
      return base::PathErrno("open", dbPath_, errno);
    }
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close may change errno.
        const int e = errno;
        ::close(fd);
        return base::PathErrno("read", dbPath_, e);
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  std::map<std::string, std::string> index;
  if (auto err = base::json::Unmarshal(data, index)) return err.Wrap("reading " + dbPath_);
  // Filled aside and moved in at the end, so a context that ends midway leaves db_ as it was.
  std::map<std::string, std::shared_ptr<const Build>> next;
  for (const auto& [ref, digest] : index) {
    if (ctx.IsDone()) return ctx.Err();
    auto b = loadBuild(digest);
    if (!b.ok()) {
      // One lost blob must not take every imported build, and every route, with it.
      Log().Warnf("skipping imported build %s: %v", ref, b.error());
      continue;
    }
    next.emplace(ref, std::make_shared<const Build>(std::move(*b)));
  }
  db_ = std::move(next);
  return {};
}

// Follows digest to manifest to config blob, which holds the record. Both digests come from files,
// so each is checked before it is used to open anything.
base::Result<Build> Store::loadBuild(const std::string& digest) {
  if (!api::ValidDigest(digest)) return base::Error::New("invalid digest " + digest);
  auto raw = content_.ReadAll(digest, kMaxMetadataBytes);
  if (!raw.ok()) return raw.error();
  imageManifest m;
  if (auto err = base::json::Unmarshal(*raw, m)) return err;
  // This tells a record from an ordinary image manifest; readRefsIndex answers the error by
  // skipping the entry.
  if (m.config.mediaType != kRecordConfigType) return base::Error::New("unexpected config media type " + m.config.mediaType);
  if (!api::ValidDigest(m.config.digest)) return base::Error::New("invalid digest " + m.config.digest);
  auto cfg = content_.ReadAll(m.config.digest, kMaxMetadataBytes);
  if (!cfg.ok()) return cfg.error();
  Build b;
  google::protobuf::util::JsonParseOptions opts;
  // The exporting tool's extra keys lie in the same JSON object as the record, and without this
  // option they would fail the parse.
  opts.ignore_unknown_fields = true;
  if (!google::protobuf::util::JsonStringToMessage(*cfg, &b.Record, opts).ok()) {
    // A failed parse may have filled some fields already, so the second form starts from an empty
    // record.
    b.Record.Clear();
    if (auto err = protosupport::UnmarshalJSON(*cfg, b.Record)) return err;
  }
  if (b.Record.ref().empty()) return base::Error::New("missing ref in history record");
  b.Record.set_ref(std::string(kImportedPrefix) + b.Record.ref());
  recordExtras extras;
  if (auto err = base::json::Unmarshal(*cfg, extras)) return err;
  b.LocalState = extras.localState;
  b.StateGroup = extras.stateGroup;
  b.DefaultPlatform = extras.DefaultPlatform;
  // Gives an older record with one result the same map as newer ones. The key is the "platform"
  // attribute when it is set and not empty, else DefaultPlatform: "linux/arm64" in the attribute
  // wins over a default of "linux/amd64".
  if (b.Record.has_result() && b.Record.results().empty()) {
    std::string key = b.DefaultPlatform;
    if (auto it = b.Record.frontendattrs().find("platform"); it != b.Record.frontendattrs().end() && !it->second.empty()) {
      key = it->second;
    }
    (*b.Record.mutable_results())[key] = b.Record.result();
  }
  const buildnames::Attrs attrs(b.Record.frontendattrs().begin(), b.Record.frontendattrs().end());
  std::optional<buildnames::LocalState> ls;
  if (b.LocalState) ls = buildnames::importedLocalState(*b.LocalState);
  b.Name = buildnames::buildName(attrs, ls ? &*ls : nullptr);
  b.Identity = buildnames::buildIdentity(attrs, ls ? &*ls : nullptr);
  b.digest = digest;
  b.config = m.config.digest;
  return b;
}

// Collects the records below one index, keyed by bare reference; a reference met twice keeps the
// later record. Entries of other media types are passed over.
base::Result<std::map<std::string, Build>> Store::readRefsIndex(const base::Context& ctx, const std::string& digest,
                                                                int depth) {
  // The top index has depth 0, so depths 0 to 8 are read and an index at depth 9 fails the import.
  if (depth > kMaxIndexDepth) return base::Error::New("image indexes nested deeper than " + std::to_string(kMaxIndexDepth));
  auto raw = content_.ReadAll(digest, kMaxMetadataBytes);
  if (!raw.ok()) return raw.error();
  imageIndex idx;
  if (auto err = base::json::Unmarshal(*raw, idx)) return err;
  std::map<std::string, Build> out;
  for (const auto& d : idx.manifests) {
    if (ctx.IsDone()) return ctx.Err();
    if (!api::ValidDigest(d.digest)) return base::Error::New("invalid digest " + d.digest);
    if (d.mediaType == kIndexType) {
      auto nested = readRefsIndex(ctx, d.digest, depth + 1);
      if (!nested.ok()) return nested.error();
      for (auto& [k, v] : *nested) out.insert_or_assign(k, std::move(v));
    } else if (d.mediaType == kManifestType) {
      auto b = loadBuild(d.digest);
      if (!b.ok()) {
        Log().Warnf("non-history image manifest: %s %v", d.digest, b.error());
        continue;
      }
      const std::string key = origRef(b->Record.ref());
      // The annotation is optional, but one that disagrees with the record fails the whole import,
      // where an unloadable manifest is just skipped.
      if (auto it = d.annotations.find(std::string(kRefAnnotation)); it != d.annotations.end() && it->second != key) {
        return base::Error::New("ref mismatch " + d.digest + ": " + it->second + " != " + b->Record.ref());
      }
      out.insert_or_assign(key, std::move(*b));
    }
  }
  return out;
}

base::Result<std::vector<std::string>> Store::Import(const base::Context& ctx, const api::Reader& r) {
  // Held until Import returns. Until addDB has run, no entry in db_ names the new blobs, and a
  // collection in between would delete them.
  auto release = gcLock_.WaitSharedLock(ctx);
  if (!release.ok()) return release.error();
  struct releaser {
    std::function<void()> f;
    ~releaser() { f(); }
  } unlock{*release};

  auto plain = archive::DecompressStream(std::make_shared<readerBody>(r));
  if (!plain.ok()) return plain.error();
  auto stream = std::make_shared<boundedBody>(*plain, kMaxImportBytes);
  struct closer {
    httpclient::Body b;
    ~closer() { b->Close().IgnoreError(); }  // a failed close of a read stream loses nothing
  } closeStream{stream};

  // Every regular file becomes a blob; a file under blobs/ must have the digest it is named by.
  std::string indexDigest, layoutDigest;
  bool saveArchive = false;
  archive::TarReader tr(*stream);
  for (;;) {
    auto h = tr.Next();
    if (!h.ok()) {
      if (base::Is(h.error(), base::ErrEOF)) break;
      return h.error();
    }
    // Folders, links and other special entries have no content to store.
    if (h->Type() != archive::kTypeReg) continue;
    const std::string name = cleanName(h->name);
    auto [alg, expect] = namedDigest(name);
    auto blob = content_.Write([&tr](char* buf, size_t n) -> base::Result<size_t> {
      auto got = tr.Read(buf, n);
      // Write expects 0 at the end of a file, where the tar reader reports ErrEOF.
      if (!got.ok() && base::Is(got.error(), base::ErrEOF)) return size_t{0};
      return got;
    }, alg, expect, kMaxImportBytes);
    if (!blob.ok()) return blob.error().Wrap("importing " + name);
    if (name == "index.json") indexDigest = blob->Digest;
    if (name == "oci-layout") layoutDigest = blob->Digest;
    if (name == "manifest.json") saveArchive = true;
  }
  // Each return below asks for a collection, since index.json, the layout file and layers are now
  // blobs that no record keeps. After a failed read of the index, that goes for the records' blobs
  // too.
  struct gcAfter {
    Store* s;
    ~gcAfter() { s->throttledGC(); }
  } collectLater{this};
  if (!layoutDigest.empty()) {
    auto raw = content_.ReadAll(layoutDigest, kMaxMetadataBytes);
    if (!raw.ok()) return raw.error();
    ociLayout layout;
    if (auto err = base::json::Unmarshal(*raw, layout)) return err;
    if (layout.imageLayoutVersion != "1.0.0") return base::Error::New("unsupported OCI version " + layout.imageLayoutVersion);
    if (indexDigest.empty()) return base::Error::New("missing index.json in OCI layout " + layoutDigest);
  } else if (indexDigest.empty()) {
    // The older save layout holds no records of ours.
    if (saveArchive) return std::vector<std::string>{};
    return base::Error::New("unrecognized image format");
  }
  auto recs = readRefsIndex(ctx, indexDigest, 0);
  if (!recs.ok()) return recs.error();
  std::vector<std::string> refs;
  // The keys are copied first, as addDB takes the map over.
  for (const auto& [k, v] : *recs) refs.push_back(k);
  if (auto err = addDB(std::move(*recs))) return err;
  return refs;
}

base::Error Store::addDB(std::map<std::string, Build> recs) {
  std::unique_lock lock(dbMu_);
  // Replaces the pointer and never changes a Build in place, so lists handed out earlier stay
  // valid and keep the old one.
  for (auto& [k, v] : recs) db_.insert_or_assign(k, std::make_shared<const Build>(std::move(v)));
  return syncDB();
}

// The caller must hold dbMu_ exclusively, so that the file matches db_ and two writers cannot
// finish in the wrong order.
base::Error Store::syncDB() {
  std::map<std::string, std::string> index;
  for (const auto& [k, b] : db_) index[k] = b->digest;
  auto json = base::json::MarshalIndent(index, "", "  ");
  if (!json.ok()) return json.error();
  std::error_code ec;
  std::filesystem::create_directories(root_, ec);
  // Written whole and renamed into place: a crash leaves the old index or the new one.
  return platform::atomicwriter::WriteFile(dbPath_, *json, 0644);
}

// Takes the bare reference, not the ".imported/_/" form, and returns a copy that outlives the
// lock.
std::optional<Build> Store::Get(const std::string& ref) const {
  std::shared_lock lock(dbMu_);
  if (auto it = db_.find(ref); it != db_.end()) return *it->second;
  return std::nullopt;
}

std::vector<std::shared_ptr<const Build>> Store::List() const {
  std::shared_lock lock(dbMu_);
  std::vector<std::shared_ptr<const Build>> out;
  out.reserve(db_.size());
  for (const auto& [k, b] : db_) out.push_back(b);
  return out;
}

// Unknown references are ignored. The blobs stay on disk until the collection requested here has
// run.
base::Error Store::DeleteRefs(const base::Context&, const std::vector<std::string>& refs) {
  base::Error err;
  {
    std::unique_lock lock(dbMu_);
    for (const auto& r : refs) db_.erase(r);
    err = syncDB();
  }
  throttledGC();
  return err;
}

// ---- collection ----

void Store::throttledGC() {
  // Sets a flag only, so many requests before the next run lead to one collection.
  std::lock_guard lock(gcMu_);
  gcPending_ = true;
  gcCv_.notify_all();
}

void Store::collector() {
  std::unique_lock lock(gcMu_);
  for (;;) {
    // Only stopping_ ends this wait early; a request does not. With a gcInterval of 30 seconds and
    // a collection that ended at second 100, a request at 105 runs at 130 and one at 200 runs at
    // once.
    gcCv_.wait_until(lock, notBefore_, [&] { return stopping_; });
    if (stopping_) return;
    if (std::chrono::steady_clock::now() < notBefore_) continue;
    if (!gcPending_) {
      gcCv_.wait(lock, [&] { return stopping_ || gcPending_; });
      if (stopping_) return;
      continue;  // runs at once: the spacing has passed
    }
    // Cleared before the run, so a request that comes in during it leads to another.
    gcPending_ = false;
    // gc may call throttledGC, which locks gcMu_; holding it here would deadlock.
    lock.unlock();
    gc();
    lock.lock();
    notBefore_ = std::chrono::steady_clock::now() + opt_.gcInterval;
  }
}

void Store::gc() {
  base::Error err = gcLock_.TryExclusiveLock(base::Context::Background(),
                                             [this](const base::Context& ctx) { return gcLocked(ctx); });
  if (!err) return;
  // Both mean that an import was in the way, so the collection is asked for again. Other failures
  // wait for the next request.
  if (base::Is(err, errLocked) || base::Is(err, base::ErrCanceled)) {
    Log().Warnf("skipping gc: %v", err);
    throttledGC();
    return;
  }
  Log().Warnf("gc failed: %v", err);
}

base::Error Store::gcLocked(const base::Context& ctx) {
  // Held to the end: Get and List go on, while DeleteRefs and addDB wait, so db_ cannot change
  // between gathering the digests and deleting.
  std::shared_lock lock(dbMu_);
  std::set<std::string> keep;
  for (const auto& [k, b] : db_) {
    keep.insert(b->digest);
    keep.insert(b->config);
    const auto& r = b->Record;
    if (r.has_logs()) keepDescriptor(keep, r.logs());
    if (r.has_trace()) keepDescriptor(keep, r.trace());
    if (r.has_externalerror()) keepDescriptor(keep, r.externalerror());
    if (r.has_result()) keepResult(keep, r.result());
    for (const auto& [p, res] : r.results()) keepResult(keep, res);
  }
  // Deletion waits until the walk is over, so the folder does not change under it.
  std::vector<BlobInfo> drop;
  if (auto err = content_.Walk([&](const BlobInfo& b) -> base::Error {
        if (!keep.count(b.Digest)) drop.push_back(b);
        return {};
      })) {
    return err;
  }
  for (const auto& b : drop) {
    // Checked before each blob, so a waiting import is held up by one deletion at most. The cause
    // wraps ErrCanceled, by which gc knows to try again; blobs not reached are found by the next
    // run.
    if (ctx.IsDone()) return ctx.Cause() ? ctx.Cause() : ctx.Err();
    if (auto err = content_.Delete(b.Digest)) return err;
    Log().Infof("gc: deleted unreferenced blob %s %v", b.Digest, humanSize(b.Size));
  }
  return {};
}

}  // namespace norvak::forgewatch::buildstore
