/*
 * Puts a tar stream of one source at a destination path, with the outcome chosen by what already
 * stands there. CopyTo drives it: the destination is resolved through its links, the two sides
 * together pick the folder to extract into, and the stream is wrapped in a renaming filter when
 * the entry must take the destination's name. Untar then writes the result. The filter runs in a
 * task of its own and feeds a pipe, so a fault in the source shows up as a read error during
 * extraction. Closing the archive afterwards is what ends that task.
 */
#include "common/pkg/archive/extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/format.h"
#include "common/pkg/archive/tar_reader.h"
#include "common/pkg/archive/tar_writer.h"
#include "common/pkg/archive/task_body.h"
#include "platform/filepath.h"

namespace norvak::archive {
namespace {

// Links followed at most when the destination is one.
constexpr int kMaxSymlinkIter = 10;

bool hasTrailingSeparator(std::string_view p) { return !p.empty() && p.back() == '/'; }
bool specifiesCurrentDir(std::string_view p) { return platform::Base(p) == "."; }
// Both "x/" and "x/." can only mean a directory, while a plain "x" leaves it open.
bool assertsDirectory(std::string_view p) { return hasTrailingSeparator(p) || specifiesCurrentDir(p); }

// The content as it is, with a close that leaves it open: the caller of the copy owns it.
class Unclosed : public httpclient::ReadCloser {
 public:
  explicit Unclosed(httpclient::Body in) : in_(std::move(in)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return in_->Read(buf, n); }
  base::Error Close() override { return {}; }

 private:
  httpclient::Body in_;
};

// The rebased archive, entry by entry.
base::Error rebase(httpclient::ReadCloser& content, const std::string& oldBase, const std::string& newBase,
                   httpclient::PipeWriter& out) {
  TarWriter tw([&out](std::string_view bytes) -> base::Error {
    auto n = out.Write(bytes);
    return n.ok() ? base::Error() : n.error();
  });
  auto replaceFirst = [](std::string& s, const std::string& from, const std::string& to) {
    // The search is not tied to the start of the name and only the first hit changes: with
    // "templates" and "out", "templates/sub/templates" becomes "out/sub/templates". An empty from
    // matches at 0, which puts to in front.
    auto at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
  };
  TarReader tr(content);
  for (;;) {
    auto h = tr.Next();
    if (!h.ok()) {
      if (base::Is(h.error(), base::ErrEOF)) break;
      return h.error();
    }
    replaceFirst(h->name, oldBase, newBase);
    // A hard link names another entry of the same archive, so its target must follow the renaming.
    // A symbolic link's target is a path on disk and stays as it is.
    if (h->Type() == kTypeLink) replaceFirst(h->linkname, oldBase, newBase);
    if (auto err = tw.WriteHeader(*h)) return err;
    for (;;) {
      auto b = tr.ReadBlock();
      if (!b.ok()) {
        if (base::Is(b.error(), base::ErrEOF)) break;
        return b.error();
      }
      if (auto err = tw.Write(b->data)) return err;
    }
  }
  return tw.Close();
}

}  // namespace

std::pair<std::string, std::string> SplitPathDirEntry(std::string_view path) {
  std::string cleaned = platform::Clean(path);
  // Clean drops a final ".", so it is put back: "a/b/." splits into "a/b" and ".", where "a/b/"
  // gives "a" and "b".
  if (specifiesCurrentDir(path)) cleaned += "/.";
  return {platform::Dir(cleaned), platform::Base(cleaned)};
}

base::Result<CopyInfo> CopyInfoDestinationPath(std::string_view given) {
  const std::string original(given);
  std::string path = original;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) return CopyInfo{path, true, S_ISDIR(st.st_mode), ""};
  int lerr = errno;
  bool exists = false;
  if (::lstat(path.c_str(), &st) == 0) {
    exists = true;
    for (int n = 0; S_ISLNK(st.st_mode); n++) {
      // The test comes before the read, with n starting at 0, so n = 0 to 10 lets eleven links be
      // read; a path that is still a link at n = 11 fails.
      if (n > kMaxSymlinkIter) return base::Error::New("too many symlinks in " + original);
      char buf[PATH_MAX];
      ssize_t k = ::readlink(path.c_str(), buf, sizeof buf);
      if (k < 0) return base::PathErrno("readlink", path, errno);
      std::string target(buf, static_cast<size_t>(k));
      // A relative target counts from the folder that holds the link, not from the working
      // directory.
      if (!target.starts_with("/")) target = platform::Join(SplitPathDirEntry(path).first, target);
      path = target;
      // A dangling link is no error: path now names the missing target, which the copy will create
      // if its parent is a directory.
      if (::lstat(path.c_str(), &st) != 0) {
        lerr = errno;
        exists = false;
        break;
      }
    }
  }
  if (!exists) {
    // A parent that is a file says ENOTDIR here; the check of the parent below names it.
    if (lerr != ENOENT && lerr != ENOTDIR) return base::PathErrno("lstat", path, lerr);
    const std::string parent = SplitPathDirEntry(path).first;
    struct stat pst;
    if (::stat(parent.c_str(), &pst) != 0) return base::PathErrno("stat", parent, errno);
    if (!S_ISDIR(pst.st_mode)) return ErrNotDirectory;
    return CopyInfo{path, false, false, ""};
  }
  return CopyInfo{path, true, S_ISDIR(st.st_mode), ""};
}

base::Result<std::pair<std::string, httpclient::Body>> PrepareArchiveCopy(httpclient::Body content,
                                                                          const CopyInfo& srcInfo,
                                                                          const CopyInfo& dstInfo) {
  auto [dstDir, dstBase] = SplitPathDirEntry(dstInfo.Path);
  std::string srcBase = SplitPathDirEntry(srcInfo.Path).second;
  if (!srcInfo.RebaseName.empty()) srcBase = srcInfo.RebaseName;
  using Out = std::pair<std::string, httpclient::Body>;
  // Inside an existing directory the entry keeps its own name, so nothing is renamed.
  if (dstInfo.Exists && dstInfo.IsDir) return Out{dstInfo.Path, std::make_shared<Unclosed>(std::move(content))};
  if (dstInfo.Exists && srcInfo.IsDir) return ErrCannotCopyDir;
  if (!dstInfo.Exists && !srcInfo.IsDir && assertsDirectory(dstInfo.Path)) return ErrDirNotExists;
  // For "/templates" copied to a missing "D/new", extraction goes to "D" and "templates/a.yaml"
  // arrives as "new/a.yaml".
  return Out{dstDir, RebaseArchiveEntries(std::move(content), srcBase, dstBase)};
}

httpclient::Body RebaseArchiveEntries(httpclient::Body content, std::string oldBase, std::string newBase) {
  // A root as the old base would make every name lose its first separator.
  if (oldBase == "/") oldBase.clear();
  return std::make_shared<TaskBody>(
      [content = std::move(content), oldBase = std::move(oldBase), newBase = std::move(newBase)](
          httpclient::PipeWriter& out) { return rebase(*content, oldBase, newBase, out); });
}

base::Error CopyTo(httpclient::Body content, const CopyInfo& srcInfo, std::string_view dstPath) {
  auto dstInfo = CopyInfoDestinationPath(dstPath);
  if (!dstInfo.ok()) return dstInfo.error();
  auto prepared = PrepareArchiveCopy(std::move(content), srcInfo, *dstInfo);
  if (!prepared.ok()) return prepared.error();
  auto& [dstDir, archive] = *prepared;
  TarOptions options;
  options.NoLchown = true;
  // The checks above cover only the top entry; this also refuses a clash further down, such as a
  // folder "sub" over an existing file "sub".
  options.NoOverwriteDirNonDir = true;
  base::Error err = Untar(archive, dstDir, &options);
  // The archive is closed even after a failed extraction, whose error takes precedence over the
  // one from closing.
  if (base::Error cerr = archive->Close(); cerr && !err) err = cerr;
  return err;
}

}  // namespace norvak::archive
