/*
 * Builds a snapshot of a synchronization root by walking it, hashing files and recording links,
 * and returns it with digest and ignore caches for the next run. Scan opens the root, asks
 * ProbeBehavior what the file system does to names and executable bits, then hands over to a
 * Scanner, whose directory method calls itself for subdirectories it has to read. Earlier results
 * save work at three levels: a whole baseline, an unchanged subtree, or a single file's digest. An
 * entry that cannot be read becomes a problematic entry in the tree, while cancellation ends the
 * scan with an error.
 */
#include "sync/pkg/synchronization/core/scan.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/panic.h"
#include "sync/pkg/filesystem/filesystem.h"
#include "sync/pkg/enumtext/enumtext.h"
#include "sync/pkg/synchronization/core/fastpath/fastpath.h"
#include "sync/pkg/synchronization/core/unicode.h"

namespace norvak::sync::core {

const base::Error ErrScanCancelled = base::Error::New("scan cancelled");

namespace {

using filesystem::Directory;
using filesystem::Metadata;
namespace behavior = filesystem::behavior;

constexpr size_t kCopyBufferSize = 32768;
// Counted in reads, one buffer each: the test below fires on every 1025th read, so about 32 MiB
// may be hashed between two checks of the context.
constexpr uint64_t kCancellationCheckInterval = 1024;
constexpr int64_t kMinTimestampSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kMaxTimestampSeconds = 253402300799;  // 9999-12-31T23:59:59Z

constexpr enumtext::Name kLinkModes[] = {{1, "ignore", "Ignore"}, {2, "portable", "Portable"}, {3, "posix-raw", "POSIX Raw"}};

// What each file system (by device) was found to do; only answers from a real probe are kept.
struct BehaviorMemo {
  std::shared_mutex mutex;
  std::unordered_map<uint64_t, bool> preservesExecutability;
  std::unordered_map<uint64_t, bool> decomposesUnicode;
};
BehaviorMemo& Memo() {
  static BehaviorMemo memo;
  return memo;
}

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t ValidSequence(std::string_view s, size_t i) {
  // Plain char may be signed, and a negative 0xE2 would pass the ASCII test below.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  char32_t min, cp;
  // The leading bits give the length: 110 means two bytes, 1110 three, 11110 four. min is the
  // smallest code point that needs that length.
  if ((c >> 5) == 6) {
    n = 2, min = 0x80, cp = c & 0x1f;
  } else if ((c >> 4) == 14) {
    n = 3, min = 0x800, cp = c & 0x0f;
  } else if ((c >> 3) == 30) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  // Overlong forms fail here, for instance C0 80, which decodes to 0 and is below 0x80; so do
  // surrogates and values past U+10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidSequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Each run of invalid bytes becomes one U+FFFD.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  // Stays set across adjacent bad bytes: "a", FF, FE, "b" gives "a", one U+FFFD, "b".
  bool inRun = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidSequence(s, i);
    if (n == 0) {
      if (!inRun) out += "\xEF\xBF\xBD";
      inRun = true;
      i++;
      continue;
    }
    inRun = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Tells an entry that vanished between listing and reading from one that cannot be read. The scan
// drops the former and reports the latter as problematic.
bool EntryMissing(const base::Error& err) { return base::IsNotExist(err) || base::ErrnoOf(err) == ENOENT; }

// Holds the state of one scan. It keeps references to its arguments, so these must outlive it, and
// a single hasher and read buffer serve the files in turn.
class Scanner {
 public:
  Scanner(const base::Context& ctx, stream::Hash& hasher, const ignore::Ignorer& ignorer, const ScanOptions& options,
          const Cache& cache, const ignore::IgnoreCache* ignoreCache)
      : ctx_(ctx), hasher_(hasher), ignorer_(ignorer), options_(options), cache_(cache), ignoreCache_(ignoreCache) {}

  // Paths that may not be taken from the baseline. Each comes with its parents, so a directory
  // missing here has nothing below it to recheck.
  std::unordered_set<std::string> recheck;
  bool accelerated = false;
  // Filled only with what this scan meets, so paths that have disappeared drop out of the caches.
  std::shared_ptr<Cache> newCache = std::make_shared<Cache>();
  std::shared_ptr<ignore::IgnoreCache> newIgnoreCache = std::make_shared<ignore::IgnoreCache>();
  // The device and the two behaviour flags must be set before scanning starts; ScanDirectory
  // compares each directory's device with this one.
  uint64_t deviceID = 0;
  bool decomposesUnicode = false, preservesExecutability = false;
  uint64_t directories = 0, files = 0, symbolicLinks = 0, totalFileSize = 0;

  // An error ends the scan; trouble with the directory itself is a problematic entry.
  base::Result<EntryPtr> ScanDirectory(const std::string& path, Directory* parent, const Metadata& metadata,
                                       Directory* opened, const EntryPtr& baseline, bool ignored) {
    if (baseline && baseline->kind != EntryKind::Directory)
      base::ThrowPanic("non-directory baseline passed to directory handler");
    // Another device means something is mounted here; the scan does not enter it.
    if (metadata.DeviceID != deviceID) return NewProblematic("scan crossed filesystem boundary");
    std::unique_ptr<Directory> owned;
    // The root arrives already open and without a parent; other directories are opened by name
    // from theirs. owned keeps the handle alive while the children are read.
    if (!opened) {
      auto d = parent->OpenDirectory(metadata.Name);
      if (!d.ok()) {
        if (EntryMissing(d.error())) return d.error();
        return NewProblematic("unable to open directory: " + d.error().Message());
      }
      owned = std::move(*d);
      opened = owned.get();
    }
    auto contents = opened->ReadContents();
    if (!contents.ok()) return NewProblematic("unable to read directory contents: " + contents.error().Message());

    auto entry = std::make_shared<Entry>();
    // An ignored directory gets here only because its decision asked to continue below it; the
    // phantom kind leaves open whether it stays a directory.
    entry->kind = ignored ? EntryKind::PhantomDirectory : EntryKind::Directory;
    entry->contents.emplace();
    std::string prefix = contents->empty() ? std::string() : fastpath::Joinable(path);
    for (const auto& child : *contents) {
      if (ctx_.IsDone()) return ErrScanCancelled;
      if (std::string_view(child.Name).starts_with(filesystem::TemporaryNamePrefix)) continue;
      if (!ValidUTF8(child.Name)) {
        // The raw bytes are not used as a key; a repaired name with a suffix is. "a" followed by
        // FF is listed as "a", U+FFFD and " (non-UTF-8)".
        entry->contents->insert_or_assign(ToValidUTF8(child.Name) + " (non-UTF-8)",
                                          ignored ? NewUntracked() : NewProblematic("non-UTF-8 filename"));
        continue;
      }
      // The composed name is used for keys and paths, while child.Name, the form on disk, is kept
      // for opening the entry.
      std::string name = decomposesUnicode ? ComposeNFC(child.Name) : child.Name;
      std::string childPath = prefix + name;

      EntryKind kind;
      switch (child.Mode & filesystem::ModeTypeMask) {
        case filesystem::ModeTypeFile:
          kind = EntryKind::File;
          break;
        case filesystem::ModeTypeSymbolicLink:
          kind = EntryKind::SymbolicLink;
          break;
        case filesystem::ModeTypeDirectory:
          kind = EntryKind::Directory;
          break;
        default:
          entry->contents->insert_or_assign(std::move(name), NewUntracked());
          continue;
      }

      bool isDirectory = kind == EntryKind::Directory;
      ignore::Decision decision;
      // The kind is part of the key because the ignorer is also told it and may decide differently
      // for a directory and a file of the same path.
      ignore::IgnoreCacheKey key{childPath, isDirectory};
      bool cached = false;
      if (ignoreCache_) {
        auto it = ignoreCache_->find(key);
        if (it != ignoreCache_->end()) {
          decision = it->second;
          cached = true;
        }
      }
      if (!cached) decision = ignorer_.Ignore(childPath, isDirectory);
      newIgnoreCache->insert_or_assign(std::move(key), decision);
      bool childIgnored;
      switch (decision.status) {
        case ignore::IgnoreStatus::Nominal:
          // Nominal inherits the parent's state; below an ignored parent the child is looked at
          // further only when the decision asks to continue.
          if (ignored && !decision.continueTraversal) {
            entry->contents->insert_or_assign(std::move(name), NewUntracked());
            continue;
          }
          childIgnored = ignored;
          break;
        case ignore::IgnoreStatus::Ignored:
          if (!decision.continueTraversal) {
            entry->contents->insert_or_assign(std::move(name), NewUntracked());
            continue;
          }
          // The child is ignored, yet still read, because the decision asks to continue: a later
          // Unignored result can bring back an entry below it.
          childIgnored = true;
          break;
        case ignore::IgnoreStatus::Unignored:
          childIgnored = false;
          break;
        default:
          base::ThrowPanic("unhandled ignore status");
      }

      EntryPtr baselineChild;
      if (isDirectory && baseline && baseline->contents) {
        auto it = baseline->contents->find(name);
        // Only a plain directory qualifies. A phantom in the baseline is read again, and passing
        // it down would trip the check at the top of this method.
        if (it != baseline->contents->end() && it->second && it->second->kind == EntryKind::Directory) {
          baselineChild = it->second;
          // Not listed for recheck, so the baseline's own node is reused by pointer and the disk
          // below it is not touched.
          if (!recheck.contains(childPath)) {
            if (auto err = TakeOver(childPath, baselineChild)) return err;
            entry->contents->insert_or_assign(std::move(name), baselineChild);
            continue;
          }
        }
      }

      base::Result<EntryPtr> scanned = EntryPtr();
      switch (kind) {
        case EntryKind::File:
          scanned = ScanFile(childPath, opened, child, nullptr);
          break;
        case EntryKind::SymbolicLink:
          switch (options_.symbolicLinkMode) {
            case SymbolicLinkMode::Portable:
              scanned = ScanSymbolicLink(childPath, opened, child.Name, true);
              break;
            case SymbolicLinkMode::Ignore:
              scanned = NewUntracked();
              break;
            case SymbolicLinkMode::POSIXRaw:
              scanned = ScanSymbolicLink(childPath, opened, child.Name, false);
              break;
            default:
              base::ThrowPanic("unsupported symbolic link mode");
          }
          break;
        default:
          scanned = ScanDirectory(childPath, opened, child, nullptr, baselineChild, childIgnored);
          break;
      }
      if (!scanned.ok()) {
        // The entry vanished after the listing, so the result looks as if it had never been there.
        // Any other error, such as cancellation, goes up.
        if (EntryMissing(scanned.error())) continue;
        return scanned.error();
      }
      entry->contents->insert_or_assign(std::move(name), std::move(*scanned));
    }
    // Counted only on success, so directories that turned problematic are not included.
    directories++;
    return EntryPtr(entry);
  }

  base::Result<EntryPtr> ScanFile(const std::string& path, Directory* parent, Metadata metadata,
                                  filesystem::File* opened) {
    // Any of the three execute bits is enough, but only in portable mode and on a file system that
    // keeps them; otherwise the entry stays non-executable.
    bool executable = options_.permissionsMode == PermissionsMode::Portable && preservesExecutability &&
                      (metadata.Mode & 0111) != 0;
    const CacheEntry* previous = nullptr;
    if (auto it = cache_.entries().find(path); it != cache_.entries().end()) previous = &it->second;
    if (options_.placed) {
      if (auto it = options_.placed->entries().find(path); it != options_.placed->entries().end()) previous = &it->second;
    }
    // Type, modification time, size and file ID must all match for the digest to be reused.
    // Permission bits do not count here: if only those changed, the file is not read again, but
    // its cache entry is rebuilt with the new mode.
    bool digestReusable = previous && (previous->mode() & filesystem::ModeTypeMask) == (metadata.Mode & filesystem::ModeTypeMask) &&
                          previous->modificationtime().seconds() == metadata.ModificationTime.tv_sec &&
                          previous->modificationtime().nanos() == metadata.ModificationTime.tv_nsec &&
                          previous->size() == metadata.Size && previous->fileid() == metadata.FileID;
    bool entryReusable = digestReusable && previous->mode() == metadata.Mode;
    std::string digest;
    if (digestReusable) {
      digest = previous->digest();
    } else {
      std::unique_ptr<filesystem::File> owned;
      if (!opened) {
        auto f = parent->OpenFile(metadata.Name);
        if (!f.ok()) {
          if (EntryMissing(f.error())) return f.error();
          return NewProblematic("unable to open file: " + f.error().Message());
        }
        owned = std::move(f->file);
        // The metadata read on opening replaces the listed values, since it describes the file
        // whose bytes are hashed; the listed name is kept.
        std::string name = std::move(metadata.Name);
        metadata = f->metadata;
        metadata.Name = std::move(name);
        opened = owned.get();
        executable = options_.permissionsMode == PermissionsMode::Portable && preservesExecutability &&
                     (metadata.Mode & 0111) != 0;
      }
      // The hasher is shared, and a file given up halfway would leave its bytes in it.
      hasher_.Reset();
      uint64_t copied = 0, writes = 0;
      int fd = opened->Descriptor();
      while (true) {
        ssize_t n = ::read(fd, buffer_.data(), buffer_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return NewProblematic("unable to hash file contents: " + base::Errno(errno).Message());
        }
        if (n == 0) break;
        if (++writes % (kCancellationCheckInterval + 1) == 0 && ctx_.IsDone()) return ErrScanCancelled;
        hasher_.Write(buffer_.data(), static_cast<size_t>(n));
        copied += static_cast<uint64_t>(n);
      }
      // A file that grows or shrinks while being read may yield a digest that fits neither state.
      // One opened at 10 bytes but giving 12 stops here and is not cached.
      if (copied != metadata.Size)
        return NewProblematic("hashed size mismatch: " + std::to_string(copied) + " != " + std::to_string(metadata.Size));
      auto sum = hasher_.Sum();
      digest.assign(sum.begin(), sum.end());
    }
    if (entryReusable) {
      (*newCache->mutable_entries())[path] = *previous;
    } else {
      // Checked only when a new entry is built, because that is where the time is converted.
      // Outside years 1 to 9999 the file becomes problematic despite a finished digest.
      if (metadata.ModificationTime.tv_sec < kMinTimestampSeconds || metadata.ModificationTime.tv_sec > kMaxTimestampSeconds)
        return NewProblematic("unable to convert file modification time: timestamp out of range");
      CacheEntry ce;
      ce.set_mode(metadata.Mode);
      ce.mutable_modificationtime()->set_seconds(metadata.ModificationTime.tv_sec);
      ce.mutable_modificationtime()->set_nanos(static_cast<int32_t>(metadata.ModificationTime.tv_nsec));
      ce.set_size(metadata.Size);
      ce.set_fileid(metadata.FileID);
      ce.set_digest(digest);
      (*newCache->mutable_entries())[path] = std::move(ce);
    }
    files++;
    totalFileSize += metadata.Size;
    return NewFile(std::move(digest), executable);
  }

  base::Result<EntryPtr> ScanSymbolicLink(const std::string& path, Directory* parent, const std::string& name,
                                          bool enforcePortable) {
    auto target = parent->ReadSymbolicLink(name);
    if (!target.ok()) {
      if (EntryMissing(target.error())) return target.error();
      return NewProblematic("unable to read symbolic link target: " + target.error().Message());
    }
    std::string t = std::move(*target);
    // Raw mode skips the portability rules, but an empty target is refused in either mode.
    if (enforcePortable) {
      auto normalized = NormalizeSymbolicLinkAndEnsurePortable(path, t);
      if (!normalized.ok()) return NewProblematic("invalid symbolic link: " + normalized.error().Message());
      t = std::move(*normalized);
    } else if (t.empty()) {
      return NewProblematic("symbolic link target is empty");
    }
    symbolicLinks++;
    return NewSymbolicLink(std::move(t));
  }

 private:
  // A subtree taken over from the baseline: counted, and its caches carried over.
  base::Error TakeOver(const std::string& path, const EntryPtr& subtree) {
    // The visitor cannot return an error, so it notes a file without a cache entry here and the
    // check follows the walk.
    bool missing = false;
    Walk(
        subtree, path,
        [&](const std::string& p, const EntryPtr& e) {
          if (!e) return;
          switch (e->kind) {
            case EntryKind::Directory:
            case EntryKind::PhantomDirectory:
              directories++;
              break;
            case EntryKind::File:
              files++;
              break;
            case EntryKind::SymbolicLink:
              symbolicLinks++;
              break;
            default:
              return;
          }
          if (ignoreCache_) {
            ignore::IgnoreCacheKey key{p, e->kind == EntryKind::Directory || e->kind == EntryKind::PhantomDirectory};
            if (auto it = ignoreCache_->find(key); it != ignoreCache_->end()) newIgnoreCache->insert(*it);
          }
          if (e->kind == EntryKind::File) {
            auto it = cache_.entries().find(p);
            if (it == cache_.entries().end()) {
              missing = true;
              return;
            }
            (*newCache->mutable_entries())[p] = it->second;
            totalFileSize += it->second.size();
          }
        },
        false);
    if (missing) return base::Error::New("old cache entries don't correspond to baseline");
    return {};
  }

  const base::Context& ctx_;
  stream::Hash& hasher_;
  const ignore::Ignorer& ignorer_;
  const ScanOptions& options_;
  const Cache& cache_;
  const ignore::IgnoreCache* ignoreCache_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kCopyBufferSize);
};

struct Behavior {
  bool preservesExecutability = false, decomposesUnicode = false;
};

// Answers from the memo when it can and probes only for what is missing. A directory root is
// probed itself, a file root through its parent directory.
base::Result<Behavior> ProbeBehavior(const std::string& root, Directory* rootDirectory, uint64_t device,
                                     behavior::ProbeMode mode) {
  Behavior b;
  auto& memo = Memo();
  bool haveExec = false, haveUnicode = false;
  {
    std::shared_lock lock(memo.mutex);
    if (auto it = memo.preservesExecutability.find(device); it != memo.preservesExecutability.end()) {
      b.preservesExecutability = it->second;
      haveExec = true;
    }
    if (auto it = memo.decomposesUnicode.find(device); it != memo.decomposesUnicode.end()) {
      b.decomposesUnicode = it->second;
      haveUnicode = true;
    }
  }
  if (haveExec && haveUnicode) return b;
  bool probed = false;
  std::string parent;
  if (!rootDirectory) {
    auto slash = root.rfind('/');
    // "/a" gives "/", "a" gives ".", and "/x/y" gives "/x".
    parent = slash == 0 ? "/" : slash == std::string::npos ? "." : root.substr(0, slash);
  }
  if (!haveExec) {
    auto a = rootDirectory ? behavior::PreservesExecutability(*rootDirectory, mode)
                           : behavior::PreservesExecutabilityByPath(parent, mode);
    if (a.err)
      return base::Wrap(a.err, rootDirectory ? "unable to probe root executability preservation behavior"
                                             : "unable to probe parent executability preservation behavior");
    b.preservesExecutability = a.value;
    probed = probed || a.probeFileUsed;
  }
  if (!haveUnicode) {
    auto a = rootDirectory ? behavior::DecomposesUnicode(*rootDirectory, mode)
                           : behavior::DecomposesUnicodeByPath(parent, mode);
    if (a.err)
      return base::Wrap(a.err, rootDirectory ? "unable to probe root Unicode decomposition behavior"
                                             : "unable to probe parent Unicode decomposition behavior");
    b.decomposesUnicode = a.value;
    probed = probed || a.probeFileUsed;
  }
  // When neither answer needed a probe file, nothing is stored and a later scan asks again.
  if (probed) {
    std::unique_lock lock(memo.mutex);
    memo.preservesExecutability[device] = b.preservesExecutability;
    memo.decomposesUnicode[device] = b.decomposesUnicode;
  }
  return b;
}

}  // namespace

bool IsDefault(SymbolicLinkMode m) { return m == SymbolicLinkMode::Default; }
bool Supported(SymbolicLinkMode m) { return enumtext::Known(kLinkModes, m); }
std::string Description(SymbolicLinkMode m) { return enumtext::Description(kLinkModes, m); }
std::string MarshalText(SymbolicLinkMode m) { return enumtext::Text(kLinkModes, m); }
base::Error UnmarshalText(std::string_view text, SymbolicLinkMode& m) {
  return enumtext::Parse(kLinkModes, text, m, "symbolic link mode");
}

// Checks that a link target keeps to a form usable across systems and does not climb out of the
// root. A target that passes is returned unchanged.
base::Result<std::string> NormalizeSymbolicLinkAndEnsurePortable(std::string_view path, std::string_view target) {
  if (target.empty()) return base::Error::New("target empty");
  if (target.size() > 247) return base::Error::New("target too long");
  if (target.find(':') != std::string_view::npos)
    return base::Error::New("colon in target (absolute or unsupported path)");
  if (target.find('\\') != std::string_view::npos) return base::Error::New("backslash in target");
  if (target[0] == '/') return base::Error::New("target is absolute");
  // Starts at the depth of the directory holding the link. For a link at "a/b/l" that is 2:
  // "../../x" goes 1, 0, 1 and passes, while "../../../x" reaches -1.
  int64_t depth = 0;
  for (char c : path)
    if (c == '/') depth++;
  size_t start = 0;
  while (true) {
    auto slash = target.find('/', start);
    std::string_view component = target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component == "..") {
      depth--;
    } else if (component != ".") {
      depth++;
    }
    // Tested after each component, so a target that leaves the root and comes back in is refused
    // as well.
    if (depth < 0) return base::Error::New("target references location outside synchronization root");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(target);
}

base::Result<ScanResult> Scan(const base::Context& ctx, const std::string& root, stream::Hash& hasher,
                              const ignore::Ignorer& ignorer, const ScanOptions& options) {
  auto opened = filesystem::Open(root, false);
  if (!opened.ok()) {
    // A root that does not exist is a valid state: it yields an empty snapshot and cache, not an
    // error.
    if (base::IsNotExist(opened.error())) return ScanResult{Snapshot{}, std::make_shared<Cache>(), nullptr};
    return base::Wrap(opened.error(), "unable to open synchronization root");
  }
  auto& [object, metadata] = *opened;
  Directory* rootDirectory = nullptr;
  filesystem::File* rootFile = nullptr;
  switch (metadata.Mode & filesystem::ModeTypeMask) {
    case filesystem::ModeTypeDirectory:
      if (!std::holds_alternative<std::unique_ptr<Directory>>(object))
        base::ThrowPanic("invalid directory object returned from root open operation");
      rootDirectory = std::get<std::unique_ptr<Directory>>(object).get();
      break;
    case filesystem::ModeTypeFile:
      if (!std::holds_alternative<std::unique_ptr<filesystem::File>>(object))
        base::ThrowPanic("invalid file object returned from root open operation");
      rootFile = std::get<std::unique_ptr<filesystem::File>>(object).get();
      break;
    default:
      base::ThrowPanic("invalid filesystem type returned from root open operation");
  }

  auto found = ProbeBehavior(root, rootDirectory, metadata.DeviceID, options.probeMode);
  if (!found.ok()) return found.error();

  const Snapshot* baseline = options.baseline;
  // A root that changed kind or a file system that behaves differently makes old names and
  // executable bits unusable, so the baseline is dropped and the tree is walked in full.
  if (baseline) {
    EntryKind want = rootDirectory ? EntryKind::Directory : EntryKind::File;
    if (!baseline->content || baseline->content->kind != want ||
        baseline->preservesExecutability != found->preservesExecutability ||
        baseline->decomposesUnicode != found->decomposesUnicode)
      baseline = nullptr;
  }
  // A baseline with nothing to recheck is returned as it stands, along with the caches passed in;
  // no content is read.
  if (baseline && (!options.recheckPaths || options.recheckPaths->empty()))
    return ScanResult{*baseline, options.cache, options.ignoreCache};

  static const Cache kEmptyCache;
  // The scanner keeps a reference, so the fallback must be an object that outlives it.
  const Cache& cache = options.cache ? *options.cache : kEmptyCache;
  Scanner s(ctx, hasher, ignorer, options, cache, options.ignoreCache.get());
  if (baseline) {
    // Parents are added up to the root: "a/b" inserts "a/b", "a" and "". Without them the walk
    // would take over "a" from the baseline and never reach "a/b".
    for (const auto& p : *options.recheckPaths) {
      std::string_view path = p;
      while (true) {
        s.recheck.insert(std::string(path));
        if (path.empty()) break;
        path = fastpath::Dir(path);
      }
    }
  }
  size_t previousIgnores = options.ignoreCache ? options.ignoreCache->size() : 0;
  s.newIgnoreCache->reserve(previousIgnores ? previousIgnores : 1024);
  s.deviceID = metadata.DeviceID;
  s.preservesExecutability = found->preservesExecutability;
  s.decomposesUnicode = found->decomposesUnicode;

  base::Result<EntryPtr> content = EntryPtr();
  if (rootFile) {
    // No parent is needed, since it is used only for files that are not yet open.
    content = s.ScanFile("", nullptr, metadata, rootFile);
  } else {
    content = s.ScanDirectory("", nullptr, metadata, rootDirectory, baseline ? baseline->content : nullptr, false);
  }
  if (!content.ok()) return content.error();
  Snapshot snapshot;
  snapshot.content = std::move(*content);
  snapshot.preservesExecutability = s.preservesExecutability;
  snapshot.decomposesUnicode = s.decomposesUnicode;
  snapshot.directories = s.directories;
  snapshot.files = s.files;
  snapshot.symbolicLinks = s.symbolicLinks;
  snapshot.totalFileSize = s.totalFileSize;
  return ScanResult{std::move(snapshot), std::move(s.newCache), std::move(s.newIgnoreCache)};
}

}  // namespace norvak::sync::core
