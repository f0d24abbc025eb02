/*
 * Applies a list of changes to the content below a synchronization root and returns, for each
 * change, the entry taken to be in place afterwards, together with the problems met. A file
 * replacing a file is swapped in place; any other change removes the old content and creates the
 * new only if nothing of the old remains. Paths are walked from the root through open directory
 * handles, and existing files and links are checked against what is expected before they are
 * touched. File content comes from the provider and is moved in by rename, or by copying when it
 * lies on another device. A single Transitioner gathers the outcome of all changes, which are
 * applied in the order given.
 */
#include "sync/pkg/synchronization/core/transition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sync/pkg/synchronization/core/fastpath/fastpath.h"
#include "sync/pkg/synchronization/core/unicode.h"

namespace norvak::sync::core {

// The text names both causes because a filesystem that ignores case reports EEXIST for a name that
// differs only in case.
const base::Error ErrCaseConflictsOrExists =
    base::WrapErrors("case conflict or file already exists", {base::Errno(EEXIST)});

namespace {

using filesystem::Directory;
using filesystem::Mode;

const base::Error ErrTransitionCancelled = base::Error::New("transition cancelled");
constexpr size_t kBufferSize = 32768;
constexpr uint64_t kCancellationCheckInterval = 1024;

bool Missing(const base::Error& err) { return base::IsNotExist(err) || base::ErrnoOf(err) == ENOENT; }
bool Exists(const base::Error& err) { return base::ErrnoOf(err) == EEXIST; }
bool CrossDevice(const base::Error& err) { return base::ErrnoOf(err) == EXDEV; }
// Only EEXIST is replaced; any other error passes through unchanged.
base::Error ExistsAsConflict(base::Error err) { return Exists(err) ? ErrCaseConflictsOrExists : err; }

// Whoever may read may also execute afterwards: 0644 becomes 0755, 0640 becomes 0750 and 0600
// becomes 0700.
Mode MarkExecutableForReaders(Mode m) {
  if (m & 0400) m |= 0100;
  if (m & 0040) m |= 0010;
  if (m & 0004) m |= 0001;
  return m;
}

// Holds the state of one Transition call. Problems found anywhere in the recursion go straight
// into out, while the methods return only what became of their own entry.
class Transitioner {
 public:
  Transitioner(const base::Context& ctx, const std::string& root, const Cache& cache, const TransitionOptions& options,
               Provider& provider)
      : ctx_(ctx), root_(root), cache_(cache), options_(options), provider_(provider) {}

  TransitionResult out;

  bool Cancelled() const { return ctx_.IsDone(); }

  void RecordProblem(const std::string& path, std::string message) { out.problems.push_back({path, std::move(message)}); }

  // An open directory and a name inside it. Later steps work on this pair instead of resolving the
  // full path again.
  struct Parent {
    std::unique_ptr<Directory> directory;
    std::string leaf;
  };

  // Finds the directory that holds path, and fails if a component is missing or spelled
  // differently on disk. Removals and swaps set requireLeaf because their target must already
  // exist; creation does not.
  base::Result<Parent> WalkToParent(const std::string& path, bool requireLeaf) {
    if (path.empty()) {
      // The empty path means the root itself, so the directory holding the root is opened.
      // "/srv/data" gives "/srv" and "data", "/data" gives "/" and "data", and a plain "data"
      // gives "." and "data". A root ending in a slash leaves no name and is refused. The leaf is
      // not looked up here, whatever requireLeaf says.
      auto slash = root_.rfind('/');
      std::string leaf = slash == std::string::npos ? root_ : root_.substr(slash + 1);
      if (leaf.empty()) return base::Error::New("root path is a filesystem root");
      std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : root_.substr(0, slash);
      auto d = filesystem::OpenDirectory(parent, true);
      if (!d.ok()) return base::Wrap(d.error(), "unable to open synchronization root parent directory");
      return Parent{std::move(d->first), leaf};
    }
    auto d = filesystem::OpenDirectory(root_, false);
    if (!d.ok()) return base::Wrap(d.error(), "unable to open synchronization root");
    std::unique_ptr<Directory> current = std::move(d->first);
    std::string_view rest = path;
    // For "a/b/c" this opens a, then b inside it, and leaves "c" as the rest.
    for (size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
      std::string component(rest.substr(0, slash));
      // Opening alone would not be enough: a filesystem that ignores case would open "docs" when
      // asked for "Docs". The name is therefore looked for in the directory listing first.
      auto exists = NameExists(component, *current);
      if (!exists.ok()) return base::Wrap(exists.error(), "unable to verify parent path casing");
      if (!*exists) return base::Error::New("parent path does not exist or has incorrect casing");
      auto next = current->OpenDirectory(component);
      if (!next.ok()) return base::Wrap(next.error(), "unable to open parent component");
      current = std::move(*next);
    }
    std::string leaf(rest);
    if (requireLeaf) {
      auto exists = NameExists(leaf, *current);
      if (!exists.ok()) return base::Wrap(exists.error(), "unable to verify path leaf name casing");
      if (!*exists) return base::Error::New("leaf name does not exist or has incorrect casing");
    }
    return Parent{std::move(current), leaf};
  }

  // Reads the whole listing on each call, so the cost grows with the size of the directory. With
  // recomposeUnicode, a name stored in decomposed form also matches its composed spelling.
  base::Result<bool> NameExists(const std::string& name, Directory& d) {
    auto names = d.ReadContentNames();
    if (!names.ok()) return base::Wrap(names.error(), "unable to read directory contents");
    for (const auto& n : *names) {
      if (n == name) return true;
      if (options_.recomposeUnicode && ComposeNFC(n) == name) return true;
    }
    return false;
  }

  // Decides without reading the file's content. The metadata on disk must equal the cache entry,
  // down to the nanoseconds and the file ID, and the cached digest must equal the one the change
  // expects. A path without a cache entry is refused, since nothing then shows what the file held.
  base::Error EnsureExpectedFile(Directory& parent, const std::string& leaf, const std::string& path,
                                 const Entry& expected) {
    auto it = cache_.entries().find(path);
    if (it == cache_.entries().end()) return base::Error::New("unable to find cache information for path");
    const CacheEntry& cached = it->second;
    auto m = parent.ReadContentMetadata(leaf);
    if (!m.ok()) return base::Wrap(m.error(), "unable to grab file statistics");
    if (m->Mode != cached.mode() || m->ModificationTime.tv_sec != cached.modificationtime().seconds() ||
        m->ModificationTime.tv_nsec != cached.modificationtime().nanos() || m->Size != cached.size() ||
        m->FileID != cached.fileid() || cached.digest() != expected.digest.value_or(""))
      return base::Error::New("modification detected");
    return {};
  }

  // Links are compared by reading the target itself, with no use of the cache. In portable mode
  // the target is normalized first, so a link that has stopped being portable fails here too.
  base::Error EnsureExpectedSymbolicLink(Directory& parent, const std::string& leaf, const std::string& path,
                                         const Entry& expected) {
    auto target = parent.ReadSymbolicLink(leaf);
    if (!target.ok()) return base::Wrap(target.error(), "unable to read symbolic link target");
    std::string t = std::move(*target);
    if (options_.symbolicLinkMode == SymbolicLinkMode::Portable) {
      auto n = NormalizeSymbolicLinkAndEnsurePortable(path, t);
      if (!n.ok()) return base::Wrap(n.error(), "unable to normalize target in portable mode");
      t = std::move(*n);
    }
    if (t != expected.target) return base::Error::New("symbolic link target does not match expected");
    return {};
  }

  base::Error RemoveFile(Directory& parent, const std::string& leaf, const std::string& path, const Entry& expected) {
    if (auto err = EnsureExpectedFile(parent, leaf, path, expected)) return base::Wrap(err, "unable to validate existing file");
    return parent.RemoveFile(leaf);
  }

  base::Error RemoveSymbolicLink(Directory& parent, const std::string& leaf, const std::string& path,
                                 const Entry& expected) {
    if (options_.symbolicLinkMode == SymbolicLinkMode::Ignore)
      return base::Error::New("symbolic link removal requested with symbolic links ignored");
    if (auto err = EnsureExpectedSymbolicLink(parent, leaf, path, expected))
      return base::Wrap(err, "unable to validate existing symbolic link");
    return parent.RemoveSymbolicLink(leaf);
  }

  // expected belongs to this call (a structure copy) and is trimmed to what remains.
  bool RemoveDirectory(Directory& parent, const std::string& name, const std::string& path, Entry& expected) {
    // Works from what is on disk, not from the expected entry, so content that nobody expected is
    // noticed. Returns true only if the directory itself is gone; otherwise expected describes
    // what is left.
    auto opened = parent.OpenDirectory(name);
    if (!opened.ok()) {
      RecordProblem(path, "unable to open directory: " + opened.error().Message());
      return false;
    }
    auto& directory = **opened;
    auto contents = directory.ReadContents();
    if (!contents.ok()) {
      RecordProblem(path, "unable to read directory contents: " + contents.error().Message());
      return false;
    }
    // These stay apart because they affect the result differently: all three keep the directory on
    // disk, but unknown content alone does not keep any expected children in the result.
    bool stopped = false, unknown = false, failed = false;
    std::string prefix = fastpath::Joinable(path);
    for (const auto& content : *contents) {
      if (Cancelled()) {
        RecordProblem(path, "transition cancelled");
        stopped = true;
        break;
      }
      // The composed name is used for the lookup and for reported paths, while the filesystem
      // calls below keep using the name exactly as it is on disk.
      std::string childName = options_.recomposeUnicode ? ComposeNFC(content.Name) : content.Name;
      std::string childPath = prefix + childName;
      const EntryPtr* child = nullptr;
      if (expected.contents) {
        auto it = expected.contents->find(childName);
        if (it != expected.contents->end()) child = &it->second;
      }
      // Unknown content is left alone, but the loop goes on so that the known siblings are still
      // removed.
      if (!child || !*child) {
        RecordProblem(childPath, "unknown content encountered on disk");
        unknown = true;
        continue;
      }
      bool removed = false;
      switch ((*child)->kind) {
        case EntryKind::File:
          if (auto err = RemoveFile(directory, content.Name, childPath, **child)) {
            RecordProblem(childPath, "unable to remove file: " + err.Message());
          } else {
            removed = true;
          }
          break;
        case EntryKind::SymbolicLink:
          if (auto err = RemoveSymbolicLink(directory, content.Name, childPath, **child)) {
            RecordProblem(childPath, "unable to remove symbolic link: " + err.Message());
          } else {
            removed = true;
          }
          break;
        case EntryKind::Directory:
          // The recursion trims the nested entry in place. The cast depends on the structure copy
          // having its own directory entries; trimming shared ones would alter the caller's
          // change.
          removed = RemoveDirectory(directory, content.Name, childPath, const_cast<Entry&>(**child));
          break;
        default:
          RecordProblem(childPath, "unknown entry type found in removal target");
          break;
      }
      if (removed) {
        // child points into this map, so the erase has to come after its last use.
        expected.contents->erase(childName);
      } else {
        failed = true;
      }
    }
    // For a directory with a known file f and an unknown file g, f is removed, g is reported and
    // the contents are dropped here. The caller then gets back a directory without children.
    if (!stopped && !failed) expected.contents.reset();
    directory.Close().IgnoreError();  // only read from; what was removed is already recorded
    if (stopped || unknown || failed) return false;
    if (auto err = parent.RemoveDirectory(name)) {
      RecordProblem(path, "unable to remove directory: " + err.Message());
      return false;
    }
    return true;
  }

  // Returns what is left of old, so null means that the path is free and creation may follow. A
  // file or link that could not be removed comes back as it was, a directory as its trimmed copy.
  EntryPtr Remove(const std::string& path, const EntryPtr& old) {
    if (!old) return nullptr;
    auto parent = WalkToParent(path, true);
    if (!parent.ok()) {
      RecordProblem(path, "unable to walk to transition root: " + parent.error().Message());
      return old;
    }
    Directory& d = *parent->directory;
    switch (old->kind) {
      case EntryKind::Directory: {
        // old is shared with the caller's change, so the trimming is done on a copy.
        auto copy = Copy(old.get(), EntryCopyBehavior::DirectoryStructure);
        if (RemoveDirectory(d, parent->leaf, path, *copy)) return nullptr;
        return copy;
      }
      case EntryKind::File:
        if (auto err = RemoveFile(d, parent->leaf, path, *old)) {
          RecordProblem(path, "unable to remove file: " + err.Message());
          return old;
        }
        return nullptr;
      case EntryKind::SymbolicLink:
        if (auto err = RemoveSymbolicLink(d, parent->leaf, path, *old)) {
          RecordProblem(path, "unable to remove symbolic link: " + err.Message());
          return old;
        }
        return nullptr;
      default:
        RecordProblem(path, "removal requested for unknown entry type");
        return old;
    }
  }

  base::Error MoveStagedFileIntoPlace(const std::string& path, const Entry& target, Directory& parent,
                                      const std::string& leaf, bool replace) {
    // The mode and owner are set while the file is still staged, so it never appears under its
    // final name with the wrong permissions.
    Mode mode = options_.defaultFileMode;
    if (target.executable) mode = MarkExecutableForReaders(mode);
    auto staged = provider_.Provide(path, target.digest.value_or(""));
    if (!staged.ok()) return base::Wrap(staged.error(), "unable to compute staged file path");
    const auto* ownership = options_.defaultOwnership ? &*options_.defaultOwnership : nullptr;
    if (auto err = filesystem::SetPermissionsByPath(*staged, ownership, mode)) {
      // Besides the error for this path, the flag tells the caller that staged content was gone.
      if (Missing(err)) out.providerMissingFiles = true;
      return base::Wrap(err, "unable to set staged file permissions");
    }
    // Nothing but staging touches the staged file, and a rename keeps what a scan compares.
    struct stat st;
    // Taken after the permissions are set, so the recorded mode is the final one, and before the
    // rename, after which the staged path no longer names the file. If this fails the move still
    // goes ahead, but no cache entry is recorded.
    const bool statted = ::lstat(staged->c_str(), &st) == 0 && S_ISREG(st.st_mode);
    auto err = filesystem::Rename(nullptr, *staged, &parent, leaf, replace);
    if (!err) {
      if (statted && target.digest && !target.digest->empty()) {
        // Gives the next scan an entry newer than its cache, so it can reuse the digest without
        // reading the file again.
        CacheEntry& ce = (*out.placed.mutable_entries())[path];
        ce.set_mode(st.st_mode);
        ce.mutable_modificationtime()->set_seconds(st.st_mtim.tv_sec);
        ce.mutable_modificationtime()->set_nanos(static_cast<int32_t>(st.st_mtim.tv_nsec));
        ce.set_size(static_cast<uint64_t>(st.st_size));
        ce.set_fileid(st.st_ino);
        ce.set_digest(*target.digest);
      }
      return {};
    }
    // A rename cannot cross filesystems and reports EXDEV; only that error leads on to the copy.
    if (!CrossDevice(err)) {
      if (Missing(err)) out.providerMissingFiles = true;
      return base::Wrap(ExistsAsConflict(err), "unable to relocate staged file");
    }
    return CopyAcrossDevices(*staged, parent, leaf, replace, ownership, mode);
  }

  base::Error CopyAcrossDevices(const std::string& staged, Directory& parent, const std::string& leaf, bool replace,
                                const filesystem::OwnershipSpecification* ownership, Mode mode) {
    // The content is copied to a temporary file in the target directory, so the last step is a
    // rename within one directory and a half-written file never carries the final name. No entry
    // is added to out.placed on this way.
    int in = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      auto err = base::Errno(errno);
      if (Missing(err)) out.providerMissingFiles = true;
      return base::Wrap(err, "unable to open staged file");
    }
    auto temporary = parent.CreateTemporaryFile(".syncwright-temporary-cross-device-rename");
    if (!temporary.ok()) {
      ::close(in);
      return base::Wrap(temporary.error(), "unable to create temporary file for cross-device rename");
    }
    // On a failed copy the temporary file goes; the copy's error is the one reported.
    auto discard = [&] { parent.RemoveFile(temporary->name).IgnoreError(); };
    base::Error copyErr;
    uint64_t writes = 0;
    while (true) {
      ssize_t n = ::read(in, buffer_.data(), buffer_.size());
      if (n < 0) {
        // A signal interrupted the read before any data arrived, so it is simply tried again.
        if (errno == EINTR) continue;
        copyErr = base::Errno(errno);
        break;
      }
      if (n == 0) break;
      // Checks for cancellation on every 1025th read, which with full 32768-byte buffers is about
      // every 32 MiB.
      if (++writes % (kCancellationCheckInterval + 1) == 0 && Cancelled()) {
        copyErr = ErrTransitionCancelled;
        break;
      }
      auto w = temporary->file->Write(buffer_.data(), static_cast<size_t>(n));
      if (w.err) {
        copyErr = w.err;
        break;
      }
    }
    ::close(in);
    auto closeErr = temporary->file->Close();
    // Closing can report a write error that was held back until then, so it counts as a failed
    // copy unless an earlier error already stands.
    if (!copyErr && closeErr) copyErr = closeErr;
    if (copyErr) {
      discard();
      // Cancellation is returned bare, without the text about a failed copy.
      if (copyErr == ErrTransitionCancelled) return ErrTransitionCancelled;
      return base::Wrap(copyErr, "unable to copy file contents");
    }
    if (auto err = parent.SetPermissions(temporary->name, ownership, mode)) {
      discard();
      return base::Wrap(err, "unable to set intermediate file permissions");
    }
    if (auto err = filesystem::Rename(&parent, temporary->name, &parent, leaf, replace)) {
      discard();
      return base::Wrap(ExistsAsConflict(err), "unable to relocate intermediate file");
    }
    (void)::unlink(staged.c_str());
    return {};
  }

  // Both ways of swapping start from the same check of the existing file, so a file edited since
  // the scan is neither overwritten nor given a new mode.
  base::Error SwapFile(const std::string& path, const Entry& old, const Entry& now) {
    auto parent = WalkToParent(path, true);
    if (!parent.ok()) return base::Wrap(parent.error(), "unable to walk to transition root");
    Directory& d = *parent->directory;
    if (auto err = EnsureExpectedFile(d, parent->leaf, path, old)) return base::Wrap(err, "unable to validate existing file");
    // With equal digests only the mode and owner need to change, and no staged file is asked for.
    // TransitionDependencies leaves out the same case, so the two conditions must stay in step.
    if (old.digest.value_or("") == now.digest.value_or("")) {
      Mode mode = options_.defaultFileMode;
      if (now.executable) mode = MarkExecutableForReaders(mode);
      const auto* ownership = options_.defaultOwnership ? &*options_.defaultOwnership : nullptr;
      if (auto err = d.SetPermissions(parent->leaf, ownership, mode))
        return base::Wrap(err, "unable to change file permissions");
      return {};
    }
    return MoveStagedFileIntoPlace(path, now, d, parent->leaf, true);
  }

  base::Error CreateSymbolicLink(Directory& parent, const std::string& leaf, const std::string& path,
                                 const Entry& target) {
    if (options_.symbolicLinkMode == SymbolicLinkMode::Ignore)
      return base::Error::New("symbolic link creation requested with symbolic links ignored");
    if (options_.symbolicLinkMode == SymbolicLinkMode::Portable) {
      // A target is refused before anything is created if it is not portable or if normalizing
      // would change it. For a link at the top of the root "../x" fails, while for a/l it passes.
      auto n = NormalizeSymbolicLinkAndEnsurePortable(path, target.target);
      if (!n.ok() || *n != target.target)
        return base::Error::New("symbolic link was not in normalized form or was not portable");
    }
    if (auto err = parent.CreateSymbolicLink(leaf, target.target)) return ExistsAsConflict(err);
    // Links carry no permission bits of their own on Linux: only the owner is set.
    if (options_.defaultOwnership) {
      const auto& o = *options_.defaultOwnership;
      // Without AT_SYMLINK_NOFOLLOW the owner of the file the link points to would change instead.
      if (::fchownat(parent.Descriptor(), leaf.c_str(), static_cast<uid_t>(o.ownerID), static_cast<gid_t>(o.groupID),
                     AT_SYMLINK_NOFOLLOW) != 0)
        return base::Wrap(base::Errno(errno), "unable to set symbolic link permissions");
    }
    return {};
  }

  // Returns null only if the directory could not be made. Otherwise the result lists just the
  // children that were created, and one that fails does not hold up its siblings.
  EntryPtr CreateDirectory(Directory& parent, const std::string& leaf, const std::string& path, const Entry& target) {
    if (auto err = parent.CreateDirectory(leaf)) {
      RecordProblem(path, "unable to create directory: " + ExistsAsConflict(err).Message());
      return nullptr;
    }
    // Starts without children and gains them one by one, so that a partial creation is reported as
    // it stands.
    auto result = Copy(&target, EntryCopyBehavior::WithoutContents);
    const auto* ownership = options_.defaultOwnership ? &*options_.defaultOwnership : nullptr;
    // Set before any child is made, so the default directory mode has to leave this process able
    // to open the directory and write in it.
    if (auto err = parent.SetPermissions(leaf, ownership, options_.defaultDirectoryMode)) {
      RecordProblem(path, "unable to set directory permissions: " + err.Message());
      return result;
    }
    if (!target.HasChildren()) return result;
    result->contents.emplace();
    auto opened = parent.OpenDirectory(leaf);
    if (!opened.ok()) {
      RecordProblem(path, "unable to open new directory: " + opened.error().Message());
      // Nothing was created inside, so the result goes back to a directory without contents.
      result->contents.reset();
      return result;
    }
    Directory& d = **opened;
    std::string prefix = fastpath::Joinable(path);
    for (const auto& [name, child] : *target.contents) {
      if (Cancelled()) {
        RecordProblem(path, "transition cancelled");
        // Leaves the loop but keeps the children made so far in the result.
        break;
      }
      std::string childPath = prefix + name;
      switch (child->kind) {
        case EntryKind::Directory:
          // A nested directory that was only partly filled is still added, with the children it
          // did get.
          if (auto created = CreateDirectory(d, name, childPath, *child)) result->contents->emplace(name, created);
          break;
        case EntryKind::File:
          // replace is false here: a name that already exists must show up as a conflict, not be
          // overwritten.
          if (auto err = MoveStagedFileIntoPlace(childPath, *child, d, name, false)) {
            RecordProblem(childPath, "unable to create file: " + err.Message());
          } else {
            result->contents->emplace(name, child);
          }
          break;
        case EntryKind::SymbolicLink:
          if (auto err = CreateSymbolicLink(d, name, childPath, *child)) {
            RecordProblem(childPath, "unable to create symbolic link: " + err.Message());
          } else {
            result->contents->emplace(name, child);
          }
          break;
        default:
          RecordProblem(childPath, "creation requested for unknown entry type");
          break;
      }
    }
    d.Close().IgnoreError();  // only read from; the entries made are the result
    return result;
  }

  // A null target is a plain removal, and null is then the correct result. The leaf is not
  // required to exist, and one that does is reported by the creating call itself.
  EntryPtr Create(const std::string& path, const EntryPtr& target) {
    if (!target) return nullptr;
    auto parent = WalkToParent(path, false);
    if (!parent.ok()) {
      RecordProblem(path, "unable to walk to transition root parent: " + parent.error().Message());
      return nullptr;
    }
    Directory& d = *parent->directory;
    switch (target->kind) {
      case EntryKind::Directory:
        return CreateDirectory(d, parent->leaf, path, *target);
      case EntryKind::File:
        if (auto err = MoveStagedFileIntoPlace(path, *target, d, parent->leaf, false)) {
          RecordProblem(path, "unable to create file: " + err.Message());
          return nullptr;
        }
        return target;
      case EntryKind::SymbolicLink:
        if (auto err = CreateSymbolicLink(d, parent->leaf, path, *target)) {
          RecordProblem(path, "unable to create symbolic link: " + err.Message());
          return nullptr;
        }
        return target;
      default:
        RecordProblem(path, "creation requested for unknown entry type");
        return nullptr;
    }
  }

 private:
  // These references are not owned, so the caller's objects have to live as long as the
  // Transitioner; Transition keeps it as a local for that reason.
  const base::Context& ctx_;
  const std::string& root_;
  const Cache& cache_;
  const TransitionOptions& options_;
  Provider& provider_;
  // Allocated once and shared by all copies across devices, which run one after another.
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kBufferSize);
};

bool IsFile(const EntryPtr& e) { return e && e->kind == EntryKind::File; }

}  // namespace

// Pushes exactly one result per change, so the results line up with the changes by index.
TransitionResult Transition(const base::Context& ctx, const std::string& root, const std::vector<Change>& changes,
                            const Cache& cache, const TransitionOptions& options, Provider& provider) {
  Transitioner t(ctx, root, cache, options, provider);
  t.out.results.reserve(changes.size());
  for (const auto& change : changes) {
    // The remaining changes are still gone through after a cancellation, each keeping its old
    // entry and recording a problem of its own.
    if (t.Cancelled()) {
      t.out.results.push_back(change.old);
      t.RecordProblem(change.path, "transition cancelled");
      continue;
    }
    // Replacing a file by a file skips removal, so the path is not left empty in between and a
    // failure keeps the old file as the result.
    if (IsFile(change.old) && IsFile(change.new_)) {
      if (auto err = t.SwapFile(change.path, *change.old, *change.new_)) {
        t.out.results.push_back(change.old);
        t.RecordProblem(change.path, "unable to swap file: " + err.Message());
      } else {
        t.out.results.push_back(change.new_);
      }
      continue;
    }
    // If anything of the old content remains, it becomes the result and the new content is not
    // attempted. A directory that should turn into a file but holds unknown content thus stays a
    // directory.
    if (auto remaining = t.Remove(change.path, change.old)) {
      t.out.results.push_back(std::move(remaining));
      continue;
    }
    // Reached with the path free, either because the removal succeeded or because there was no old
    // entry.
    t.out.results.push_back(t.Create(change.path, change.new_));
  }
  return std::move(t.out);
}

// Lists the files whose content must be staged before Transition runs. paths and digests are
// parallel, so equal indices belong together, and a digest needed at two paths appears twice.
StagingDependencies TransitionDependencies(const std::vector<Change>& changes) {
  StagingDependencies deps;
  for (const auto& change : changes) {
    // Here only the executable bit can differ, which SwapFile settles without any staged content.
    if (IsFile(change.old) && IsFile(change.new_) && change.old->digest.value_or("") == change.new_->digest.value_or(""))
      continue;
    Walk(
        change.new_, change.path,
        [&](const std::string& path, const EntryPtr& e) {
          if (e && e->kind == EntryKind::File) {
            deps.paths.push_back(path);
            deps.digests.push_back(e->digest.value_or(""));
          }
        },
        false);
  }
  return deps;
}

}  // namespace norvak::sync::core
