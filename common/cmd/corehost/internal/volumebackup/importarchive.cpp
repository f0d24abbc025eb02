#include "common/cmd/corehost/internal/volumebackup/importarchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "common/pkg/archive/tar_reader.h"
#include "common/pkg/archive/tar_writer.h"
#include "platform/fd.h"
#include "platform/filepath.h"
#include "platform/winfs/winfs.h"

namespace norvak::corehost::volumebackup {

namespace {

// The name under which an archive may hold a volume's files: when any entry lies under it,
// the volume's files are what is below it.
constexpr std::string_view kArchiveVolumeFolder = "volstow-volume";
// As the kernel does: a walk that meets more links than this is taken to lead out.
constexpr int kMaxHops = 40;
// Rounds of dropping links that lead out: each may make others lead out. Past this many the
// links that climb are all dropped, and no link that is left can climb.
constexpr int kMaxRounds = 16;
// Lines of what was left out that are told one by one; the rest are counted.
constexpr size_t kMaxReported = 100;

using Archive = std::unique_ptr<struct archive, int (*)(struct archive*)>;
using Elements = std::vector<std::string>;
using Links = std::map<std::string, std::string>;

base::Error archiveError(struct archive* a, const char* what) {
  const char* text = archive_error_string(a);
  return base::Errorf("%s: %s", what, text ? text : "unknown error");
}

// An archive being read, with the host file it reads.
struct Reading {
  Archive a{nullptr, archive_read_free};
  std::unique_ptr<platform::winfs::Handle> file;
  struct archive* get() const { return a.get(); }
};

base::Result<Reading> openRead(const std::string& in) {
  namespace winfs = platform::winfs;
  Reading r;
  r.a.reset(archive_read_new());
  // What the helper's tar reads: its formats and the compressions its programs undo; no filter
  // that would start a program of this machine.
  archive_read_support_format_tar(r.get());
  archive_read_support_filter_gzip(r.get());
  archive_read_support_filter_bzip2(r.get());
  archive_read_support_filter_zstd(r.get());
  archive_read_support_filter_xz(r.get());
  // The user's path: a Windows path is read through the host's file API.
  if (platform::WindowsIsAbs(in)) {
    auto h = winfs::CreateFile(in, winfs::GENERIC_READ, winfs::OPEN_EXISTING, 0);
    if (!h.ok()) return base::Wrap(h.error(), "opening " + in);
    r.file = std::move(*h);
    if (archive_read_open_fd(r.get(), r.file->fd(), 1 << 16) != ARCHIVE_OK)
      return archiveError(r.get(), ("opening " + in).c_str());
    return r;
  }
  if (archive_read_open_filename(r.get(), in.c_str(), 1 << 16) != ARCHIVE_OK)
    return archiveError(r.get(), ("opening " + in).c_str());
  return r;
}

// The elements of a name as tar writes it below the folder: leading "/" and "." go as tar
// drops them; none for a name that climbs with "..".
std::optional<Elements> elementsOf(std::string_view name) {
  Elements out;
  for (const auto& e : base::Split(name, "/")) {
    if (e.empty() || e == ".") continue;
    if (e == "..") return std::nullopt;
    out.push_back(e);
  }
  return out;
}

std::string joined(const Elements& e) { return base::Join(e, "/"); }

// Whether walking from the volume's root along from, then along target, following the
// archive's links as the kernel would, ever leaves the volume.
bool leaves(const Elements& from, std::string_view target, const Links& links) {
  if (target.starts_with('/')) return true;
  Elements todo;
  auto push = [&todo](std::string_view path) {
    auto parts = base::Split(path, "/");
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
  };
  push(target);
  for (auto it = from.rbegin(); it != from.rend(); ++it) todo.push_back(*it);
  Elements done;
  int hops = 0;
  while (!todo.empty()) {
    std::string e = std::move(todo.back());
    todo.pop_back();
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (done.empty()) return true;
      done.pop_back();
      continue;
    }
    done.push_back(std::move(e));
    auto link = links.find(joined(done));
    if (link == links.end()) continue;
    if (++hops > kMaxHops || link->second.starts_with('/')) return true;
    done.pop_back();
    push(link->second);
  }
  return false;
}

struct Plan {
  bool strip = false;  // the volume's files are below kArchiveVolumeFolder
  Links kept;          // the symbolic links that stay inside, by their name below the volume
};

// The name of an entry below the volume, or none when it has no place there.
std::optional<Elements> placeOf(const char* name, bool strip) {
  if (!name) return std::nullopt;
  auto e = elementsOf(name);
  if (!e || !strip) return e;
  if (e->empty()) return std::nullopt;
  e->erase(e->begin());
  if (e->empty()) return std::nullopt;
  return e;
}

base::Result<Plan> plan(const std::string& in) {
  auto a = openRead(in);
  if (!a.ok()) return a.error();
  struct Entry {
    std::string name;
    std::optional<std::string> link;
  };
  std::vector<Entry> entries;
  Plan p;
  struct archive_entry* e = nullptr;
  int r;
  while ((r = archive_read_next_header(a->get(), &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    const char* name = archive_entry_pathname(e);
    if (auto el = placeOf(name, false)) {
      if (!el->empty() && el->front() == kArchiveVolumeFolder) p.strip = true;
      const bool symlink = archive_entry_filetype(e) == AE_IFLNK && !archive_entry_hardlink(e);
      const char* target = archive_entry_symlink(e);
      entries.push_back({name, symlink ? std::optional<std::string>(target ? target : "") : std::nullopt});
    }
    if (archive_read_data_skip(a->get()) != ARCHIVE_OK) return archiveError(a->get(), "reading the archive");
  }
  if (r != ARCHIVE_EOF) return archiveError(a->get(), "reading the archive");
  std::map<std::string, int> times;
  Links links;
  for (const auto& entry : entries) {
    auto el = placeOf(entry.name.c_str(), p.strip);
    if (!el) continue;
    const std::string key = joined(*el);
    ++times[key];
    if (entry.link) links[key] = *entry.link;
  }
  // A name that is a link at one time and something else at another is no link to rely on.
  for (auto it = links.begin(); it != links.end();) {
    if (times[it->first] > 1) {
      it = links.erase(it);
    } else {
      ++it;
    }
  }
  // Dropping a link changes where the walks through it lead, so the judgement is made again
  // until it stands.
  for (int round = 0;; ++round) {
    bool changed = false;
    for (auto it = links.begin(); it != links.end();) {
      auto el = *elementsOf(it->first);
      el.pop_back();
      const bool climbs = base::Contains("/" + it->second + "/", "/../");
      if ((round >= kMaxRounds && climbs) || leaves(el, it->second, links)) {
        it = links.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    if (!changed) break;
  }
  p.kept = std::move(links);
  return p;
}

class report {
 public:
  void add(const std::string& name, const char* why) {
    if (lines_.size() < kMaxReported) {
      lines_.push_back(name + ": " + why);
    } else {
      ++more_;
    }
  }
  std::vector<std::string> lines() && {
    if (more_) lines_.push_back(base::Sprintf("and %d more entries", more_));
    return std::move(lines_);
  }

 private:
  std::vector<std::string> lines_;
  size_t more_ = 0;
};

// A sink writing to out, a socket or a file.
archive::TarWriter::Sink sendTo(int out) {
  return [out](std::string_view data) -> base::Error {
    while (!data.empty()) {
      ssize_t put = ::send(out, data.data(), data.size(), MSG_NOSIGNAL);
      if (put < 0 && errno == ENOTSOCK) put = ::write(out, data.data(), data.size());
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return base::Errno(errno);
      data.remove_prefix(static_cast<size_t>(put));
    }
    return {};
  };
}

// The current entry's data, from r to w.
base::Error copyData(struct archive* r, archive::TarWriter& w, std::vector<char>& buf, const char* reading,
                     const char* writing) {
  for (;;) {
    const la_ssize_t n = archive_read_data(r, buf.data(), buf.size());
    if (n < 0) return archiveError(r, reading);
    if (n == 0) return {};
    if (auto err = w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return base::Wrap(err, writing);
  }
}

la_ssize_t readBody(struct archive* a, void* body, const void** buf) {
  auto* in = static_cast<std::pair<httpclient::ReadCloser*, std::vector<char>>*>(body);
  auto n = in->first->Read(in->second.data(), in->second.size());
  if (!n.ok() && base::Is(n.error(), base::ErrEOF)) return 0;
  if (!n.ok()) {
    archive_set_error(a, EIO, "%s", n.error().Message().c_str());
    return -1;
  }
  *buf = in->second.data();
  return static_cast<la_ssize_t>(*n);
}

// The name below folder, moved below the volume's folder of an archive; none elsewhere.
std::optional<std::string> rebased(const char* name, std::string_view folder) {
  if (!name) return std::nullopt;
  auto e = elementsOf(name);
  if (!e || e->empty() || e->front() != folder) return std::nullopt;
  e->front() = std::string(kArchiveVolumeFolder);
  return joined(*e);
}

}  // namespace

base::Error ExtractExportedFolder(httpclient::ReadCloser& in, std::string_view folder, const std::string& out) {
  Archive r(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(r.get());
  std::pair<httpclient::ReadCloser*, std::vector<char>> body{&in, std::vector<char>(1 << 16)};
  if (archive_read_open(r.get(), &body, nullptr, readBody, nullptr) != ARCHIVE_OK)
    return archiveError(r.get(), "reading the container's files");
  platform::Fd outFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!outFd.ok()) return base::PathErrno("open", out, errno);
  archive::TarWriter w(archive::FdSink(outFd.get()));
  const std::string writing = "writing " + out;
  bool found = false;
  std::vector<char> buf(1 << 16);
  struct archive_entry* e = nullptr;
  int got;
  while ((got = archive_read_next_header(r.get(), &e)) == ARCHIVE_OK || got == ARCHIVE_WARN) {
    auto name = rebased(archive_entry_pathname(e), folder);
    const char* hard = archive_entry_hardlink(e);
    auto linkTo = hard ? rebased(hard, folder) : std::nullopt;
    if (!name || (hard && !linkTo)) {
      if (archive_read_data_skip(r.get()) != ARCHIVE_OK) return archiveError(r.get(), "reading the container's files");
      continue;
    }
    found = true;
    archive::TarHeader h = archive::HeaderOfEntry(e);
    h.name = *name;
    if (linkTo) h.linkname = *linkTo;
    if (auto err = w.WriteHeader(h)) return base::Wrap(err, writing);
    if (auto err = copyData(r.get(), w, buf, "reading the container's files", writing.c_str())) return err;
  }
  if (got != ARCHIVE_EOF) return archiveError(r.get(), "reading the container's files");
  if (auto err = w.Close()) return base::Wrap(err, writing);
  if (outFd.Close() != 0) return base::PathErrno("close", out, errno);
  if (!found) return base::Errorf("the image holds no folder /%s", folder);
  return {};
}

base::Result<std::vector<std::string>> CleanImportArchive(const std::string& in, int out, std::string_view folder) {
  auto p = plan(in);
  if (!p.ok()) return p.error();
  auto a = openRead(in);
  if (!a.ok()) return a.error();
  archive::TarWriter w(sendTo(out));
  constexpr const char* kWriting = "writing the volume's archive";
  auto under = [&folder](const std::string& name) {
    if (folder.empty()) return name;
    return name == "." ? std::string(folder) : std::string(folder) + "/" + name;
  };
  report left;
  std::set<std::string> written;
  std::vector<char> buf(1 << 16);
  struct archive_entry* e = nullptr;
  int r;
  while ((r = archive_read_next_header(a->get(), &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    const char* raw = archive_entry_pathname(e);
    const std::string shown = raw ? raw : "";
    auto place = placeOf(raw, p->strip);
    // The folder that holds the volume's files has no place of its own, and goes unsaid.
    if (!place && raw && elementsOf(raw)) {
      if (archive_read_data_skip(a->get()) != ARCHIVE_OK) return archiveError(a->get(), "reading the archive");
      continue;
    }
    const auto type = archive_entry_filetype(e);
    const char* hard = archive_entry_hardlink(e);
    std::optional<Elements> linkTo = hard ? placeOf(hard, p->strip) : std::nullopt;
    const char* why = [&]() -> const char* {
      if (!place) return "a name that climbs out of the volume";
      if (hard) {
        const bool inside = linkTo && written.contains(joined(*linkTo)) && !leaves({}, joined(*linkTo), p->kept);
        return inside ? nullptr : "a hard link to no entry of the volume";
      }
      if (type == AE_IFBLK || type == AE_IFCHR) return "a device node";
      if (type == AE_IFLNK) return p->kept.contains(joined(*place)) ? nullptr : "a link that leads out of the volume";
      if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFIFO) return "an entry of a kind a volume does not hold";
      return nullptr;
    }();
    if (why) {
      left.add(shown, why);
      if (archive_read_data_skip(a->get()) != ARCHIVE_OK) return archiveError(a->get(), "reading the archive");
      continue;
    }
    const std::string name = place->empty() ? "." : joined(*place);
    // Only what a tar header says is written: extended attributes (capabilities among them),
    // access lists and file flags, which would give a file what its bits do not, stay behind,
    // and the data is copied whole, holes as zeros.
    archive::TarHeader h = archive::HeaderOfEntry(e);
    h.name = under(name);
    if (linkTo) h.linkname = under(joined(*linkTo));
    // Set-ID bits make a program run as its owner, root here; a folder's set-group ID only
    // hands its group to what is made in it.
    const mode_t setID = type == AE_IFDIR ? S_ISUID : S_ISUID | S_ISGID;
    h.mode &= ~setID;
    if (auto err = w.WriteHeader(h)) return base::Wrap(err, kWriting);
    if (auto err = copyData(a->get(), w, buf, "reading the archive", kWriting)) return err;
    written.insert(name);
  }
  if (r != ARCHIVE_EOF) return archiveError(a->get(), "reading the archive");
  if (auto err = w.Close()) return base::Wrap(err, kWriting);
  return std::move(left).lines();
}

}  // namespace norvak::corehost::volumebackup
