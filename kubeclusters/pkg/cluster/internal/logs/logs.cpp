/*
 * Copies a folder out of a node by running tar there and unpacking its output on the host as it
 * arrives. DumpDir builds the command and hands its output to Untar, which lets libarchive pull
 * the bytes through readCallback. ReadState carries the byte count and the reader's own error past
 * the C interface, so that Untar can tell an empty stream from a broken one and name the real
 * cause. Entries are handled in stream order, and the first failure ends the copy.
 */
#include "kubeclusters/pkg/cluster/internal/logs/logs.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/format.h"
#include "kubeclusters/pkg/errors/errors.h"

namespace norvak::kubeclusters::pkg::cluster::internal::logs {
namespace {

namespace fs = std::filesystem;

// A slash path cleaned as path.Clean does it.
std::string cleanSlashPath(const std::string& p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it. With nothing to remove it is dropped in a rooted path but
      // kept in a relative one: "/a/../../b" gives "/b", "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back("..");
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

// The buffer sits here and not in the callback because libarchive goes on reading from it after
// the callback has returned.
struct ReadState {
  exec::Reader* r;
  char buf[64 * 1024];
  base::Error err;
  size_t total = 0;
};

la_ssize_t readCallback(struct archive*, void* data, const void** out) {
  auto* st = static_cast<ReadState*>(data);
  auto n = st->r->Read(st->buf, sizeof st->buf);
  if (!n.ok()) {
    // Only -1 can pass through libarchive, so the reader's error is kept here for the final
    // message.
    st->err = n.error();
    return -1;
  }
  *out = st->buf;
  st->total += *n;
  return static_cast<la_ssize_t>(*n);
}

// Compares whole path components, so "/d/out2" is not beneath "/d/out". A root written "/d/out/"
// ends in an empty component, which the second condition lets pass. The root itself counts as
// beneath.
bool beneath(const fs::path& root, const fs::path& p) {
  auto r = root.lexically_normal(), q = p.lexically_normal();
  auto [a, b] = std::mismatch(r.begin(), r.end(), q.begin(), q.end());
  return a == r.end() || (std::next(a) == r.end() && a->empty());
}

// The entry's type as the tar header's type flag.
int typeflag(struct archive_entry* e) {
  // Asked first, because a hard link has a type flag of its own whatever its file type says.
  if (archive_entry_hardlink(e)) return '1';
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: return '0';
    case AE_IFLNK: return '2';
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFDIR: return '5';
    case AE_IFIFO: return '6';
    default: return 0;
  }
}

}  // namespace

base::Error Untar(log::Logger& logger, exec::Reader& r, const std::string& dir) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  ReadState st{&r, {}, {}};
  auto fail = [&](const char* what) {
    // The reader's error comes first as the root cause, then libarchive's text, then the caller's
    // word.
    base::Error cause = st.err ? st.err : errors::New(archive_error_string(a.get()) ? archive_error_string(a.get()) : what);
    return errors::Errorf("tar reading error: %v", cause);
  };
  // An empty stream is an empty archive.
  if (archive_read_open(a.get(), &st, nullptr, readCallback, nullptr) != ARCHIVE_OK) {
    return st.total == 0 && !st.err ? base::Error() : fail("open");
  }
  const fs::path root = fs::path(dir).lexically_normal();
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) {
      // Trailing blocks are read to the end, so the writer is never left blocked.
      char drain[16 * 1024];
      for (;;) {
        auto n = r.Read(drain, sizeof drain);
        if (!n.ok()) return n.error();
        if (*n == 0) return {};
      }
    }
    // Results down to ARCHIVE_WARN still give a usable entry. The test for an empty stream is
    // repeated because opening may succeed and the lack of data show only here.
    if (rc < ARCHIVE_WARN) return st.total == 0 && !st.err ? base::Error() : fail("header");
    const std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    // Joining an absolute name discards root, and normalizing folds "..": under "/d/out",
    // "a/../../x" becomes "/d/x". Both then fail the beneath test.
    const fs::path path = (root / name).lexically_normal();
    const mode_t type = archive_entry_filetype(e);
    if (!beneath(root, path) || (type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(e)) {
      logger.Warnf("tar file entry %s contained unsupported file type %v", name, typeflag(e));
      continue;
    }
    // Folders get default permissions, not those of the entry. File entries do not create their
    // parents, so a folder must precede its files in the stream.
    if (type == AE_IFDIR) {
      std::error_code ec;
      if (!fs::exists(path, ec)) {
        fs::create_directories(path, ec);
        if (ec) return errors::Errorf("mkdir %s: %s", path.string(), ec.message());
      }
      continue;
    }
    // Shortened first: an older, longer dump must not leave its tail behind.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, archive_entry_perm(e) & 0777);
    // O_NOFOLLOW makes the open fail here when the last path component is a symbolic link, instead
    // of writing through it.
    if (fd < 0) return errors::WithStack(base::PathErrno("open", path.string(), errno));
    const int64_t want = archive_entry_size(e);
    int64_t wrote = 0;
    base::Error werr;
    char buf[64 * 1024];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) {
        // Leaves werr empty on purpose, so the size comparison after the loop gives the error.
        if (wrote < want && !st.err) break;  // the stream ended inside the entry: reported below
        werr = st.err ? st.err : errors::New(archive_error_string(a.get()) ? archive_error_string(a.get()) : "read");
        break;
      }
      if (n == 0) break;
      exec::FdWriter w(fd);
      if (auto err = w.Write(std::string_view(buf, static_cast<size_t>(n)))) {
        werr = err;
        break;
      }
      wrote += n;
    }
    // A late write error may surface only on close; it must not hide an earlier one.
    if (::close(fd) != 0 && !werr) werr = base::Errno(errno);
    if (werr) return errors::Errorf("error writing to %s: %v", path.string(), werr);
    if (wrote != want) return errors::Errorf("only wrote %d bytes to %s; expected %d", wrote, path.string(), want);
  }
}

base::Error DumpDir(log::Logger& logger, nodes::Node& node, const std::string& nodeDir, const std::string& hostDir) {
  const std::string src = exec::ShellQuote(cleanSlashPath(nodeDir) + "/");
  // Untar skips links, so -h and --hard-dereference make tar send the contents instead. GNU tar's
  // status 1 means that files changed while being read, normal for live logs, and passes as
  // success; higher codes are kept.
  auto cmd = node.Command("sh", {"-c", base::Sprintf("tar --hard-dereference -C %s -chf - . || (r=$?; [ $r -eq 1 ] || exit $r)", src)});
  return exec::RunWithStdoutReader(*cmd, [&](exec::Reader& r) {
    if (auto err = Untar(logger, r, hostDir)) return errors::Errorf("Untarring %q: %v", nodeDir, err);
    return base::Error();
  });
}

}  // namespace norvak::kubeclusters::pkg::cluster::internal::logs
