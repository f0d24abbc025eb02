// The receiving half. What the peer sends decides names, links and modes inside the
// destination and nothing outside it: each name is a clean relative one (DecodePacket), each
// folder an entry is made in is opened by the kernel beneath the destination (a link that
// would leave it fails), the entry itself is made by its single name in that folder and never
// through a link, and an entry already there is replaced, never written through.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <dirent.h>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/format.h"
#include "base/task.h"
#include "buildengine/session/dirsync/batch.h"
#include "buildengine/session/dirsync/dirsync.h"
#include "platform/beneath.h"

namespace norvak::buildengine::session::dirsync {

namespace {

struct fd {
  int n = -1;
  fd() = default;
  explicit fd(int v) : n(v) {}
  fd(const fd&) = delete;
  fd& operator=(const fd&) = delete;
  fd(fd&& o) noexcept : n(o.n) { o.n = -1; }
  fd& operator=(fd&& o) noexcept {
    reset();
    n = o.n;
    o.n = -1;
    return *this;
  }
  ~fd() { reset(); }
  void reset() {
    if (n >= 0) ::close(n);
    n = -1;
  }
};

std::pair<std::string, std::string> split(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

timespec toTime(int64_t ns) {
  timespec t;
  t.tv_sec = ns / 1000000000;
  t.tv_nsec = ns % 1000000000;
  if (t.tv_nsec < 0) {
    t.tv_nsec += 1000000000;
    t.tv_sec -= 1;
  }
  return t;
}

// A file whose bytes were asked for. It is made when they come, unless a hard link to it
// needed it at the listing.
struct wantedFile {
  Stat st;
  bool made = false;
};

// Files are written by this many tasks, each taking every kWriters-th file whole: making
// and writing a small file costs more than reading it from the stream.
constexpr size_t kWriters = 4;

class receiver {
 public:
  receiver(Stream& s, std::string dest, const ReceiveOpt& opt)
      : s_(s), in_(s), out_(s), dest_(std::move(dest)), opt_(opt) {}

  base::Error Run(const base::Context& ctx) {
    root_ = fd(::open(dest_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_.n < 0) return base::PathErrno("open", dest_, errno);
    if (auto err = listing(ctx)) return err;
    if (auto err = contents(ctx)) return err;
    // A folder's time is set last: making its entries changed it.
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      if (auto err = finish(*it, -1)) return err;
    }
    if (!opt_.merge) {
      if (auto err = prune(root_.n, "")) return err;
    }
    if (opt_.progress) opt_.progress(received_, true);
    return {};
  }

  // Tells the sender why the transfer stopped.
  void Fail(const base::Error& err) {
    Packet e;
    e.set_type(Packet::ERR);
    e.set_data(err.Message());
    s_.Send(e).IgnoreError();  // the sender may have gone; the error is ours to return
  }

 private:
  base::Error listing(const base::Context& ctx) {
    Packet* p;
    for (;;) {
      if (auto err = ctx.Err()) return err;
      if (auto err = recv(p)) return err;
      if (p->type() != Packet::STAT) {
        return base::Errorf("unexpected packet of type %s in the listing", Packet::PacketType_Name(p->type()));
      }
      if (!p->has_stat()) break;
      Stat& st = *p->mutable_stat();
      // Checked here too: a stream need not have decoded its packets with DecodePacket.
      if (auto err = CheckPath(st.path())) return err;
      if (opt_.filter && !opt_.filter(st)) continue;
      if (!seen_.insert(st.path()).second) return base::Errorf("entry %q sent twice", st.path());
      if (auto err = make(st)) return err;
      if (S_ISREG(st.mode()) && st.linkname().empty() && st.size() > 0) {
        Packet& req = out_.Add();
        req.set_type(Packet::REQ);
        req.set_id(p->id());
        if (auto err = out_.Added()) return err;
        wanted_.push_back(p->id());
        auto& w = files_[p->id()];
        w.st = std::move(st);
        unmade_[w.st.path()] = &w;
      }
    }
    // Sent with the last requests, before the sender's answers are read.
    out_.Add().set_type(Packet::FIN);
    return out_.Added();
  }

  // The files' bytes are written by a task of their own, in the order they came, while the next
  // packets are read: a file's writes then never hold up the stream. Whatever has arrived is
  // written before the transfer ends, however it ends.
  class fileWriter {
   public:
    explicit fileWriter(receiver& r) : r_(r), t_("file writer", [this] { run(); }) {}
    ~fileWriter() { Close().IgnoreError(); }

    // Queues one DATA packet's bytes for f (empty: the file's end); waits while much is queued.
    // False once writing has failed (Close says why).
    bool Push(const wantedFile& f, std::string data) {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return queued_ < kQueued || failed_; });
      if (failed_) return false;
      queued_ += data.size();
      q_.push_back({&f, std::move(data)});
      if (idle_) work_.notify_one();
      return true;
    }
    // Writes what is queued and ends the task; the first failure.
    base::Error Close() {
      {
        std::lock_guard lock(mu_);
        closed_ = true;
        work_.notify_one();
      }
      t_.Join();
      return err_;
    }

   private:
    static constexpr size_t kQueued = (8 << 20) / kWriters;
    struct piece {
      const wantedFile* f;
      std::string data;
    };

    void run() {
      std::deque<piece> batch;
      for (;;) {
        {
          std::unique_lock lock(mu_);
          idle_ = true;
          work_.wait(lock, [&] { return !q_.empty() || closed_; });
          idle_ = false;
          if (q_.empty()) return;
          batch.swap(q_);
        }
        size_t done = 0;
        base::Error err;
        for (auto& p : batch) {
          done += p.data.size();
          if (!err) err = write(*p.f, p.data);
        }
        batch.clear();
        std::lock_guard lock(mu_);
        queued_ -= done;
        if (err && !failed_) {
          failed_ = true;
          err_ = err;
        }
        room_.notify_all();
        if (failed_) {
          q_.clear();  // nothing more is written; Push refuses from now on
          return;
        }
      }
    }

    base::Error write(const wantedFile& f, const std::string& d) {
      const Stat& st = f.st;
      if (file_.n < 0) {
        if (auto err = open(f)) return err;
      }
      if (d.empty()) {
        auto err = r_.finish(st, file_.n);
        file_.reset();
        return err;
      }
      for (size_t off = 0; off < d.size();) {
        ssize_t n = ::write(file_.n, d.data() + off, d.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::PathErrno("write", r_.shown(st.path()), errno);
        off += static_cast<size_t>(n);
      }
      return {};
    }

    // The file's entry, made with its first bytes (one call, where making it at the listing and
    // opening it here took three), or opened when a hard link made it at the listing. No step
    // may be a link.
    base::Error open(const wantedFile& f) {
      const Stat& st = f.st;
      if (!f.made) {
        file_ = fd(platform::OpenBeneath(r_.root_.n, st.path(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600,
                                         RESOLVE_NO_SYMLINKS));
        if (file_.n >= 0) return {};
        if (errno != EEXIST) return base::PathErrno("open", r_.shown(st.path()), errno);
        // What holds the name is replaced, never written through.
        auto [dir, name] = split(st.path());
        fd holder;
        int d = r_.root_.n;
        if (!dir.empty()) {
          holder = fd(platform::OpenBeneath(r_.root_.n, dir, O_PATH | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS));
          if (holder.n < 0) return base::PathErrno("open", r_.shown(dir), errno);
          d = holder.n;
        }
        return r_.replacing(d, name, st.path(), "open", [&] {
          file_ = fd(::openat(d, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
          return file_.n < 0 ? -1 : 0;
        });
      }
      // Not opened with O_TRUNC: ext4 takes a truncation to nothing for a file being replaced
      // and writes its data out at the close, once per file; one that is not empty now is cut
      // here instead.
      file_ = fd(platform::OpenBeneath(r_.root_.n, st.path(), O_WRONLY | O_NOFOLLOW, 0, RESOLVE_NO_SYMLINKS));
      if (file_.n < 0) return base::PathErrno("open", r_.shown(st.path()), errno);
      struct stat now;
      if (::fstat(file_.n, &now) != 0) return base::PathErrno("stat", r_.shown(st.path()), errno);
      if (now.st_size != 0 && ::ftruncate(file_.n, 0) != 0) return base::PathErrno("truncate", r_.shown(st.path()), errno);
      return {};
    }

    receiver& r_;
    fd file_;
    std::mutex mu_;
    std::condition_variable work_, room_;
    std::deque<piece> q_;
    size_t queued_ = 0;
    bool idle_ = false, closed_ = false, failed_ = false;
    base::Error err_;
    base::Task t_;  // last: it starts once the rest is made
  };

  base::Error contents(const base::Context& ctx) {
    std::array<std::optional<fileWriter>, kWriters> writers;
    for (auto& w : writers) w.emplace(*this);
    size_t nth = 0;  // files begun
    auto end = [&](base::Error err) {
      for (auto& w : writers) {
        auto werr = w->Close();
        if (!err) err = werr;
      }
      return err;
    };
    Packet* p;
    for (;;) {
      if (auto err = ctx.Err()) return end(err);
      if (auto err = recv(p)) return end(err);
      if (p->type() == Packet::FIN) {
        if (!wanted_.empty()) return end(base::Errorf("transfer ended before entry %d was sent", int(wanted_.front())));
        return end({});
      }
      if (p->type() != Packet::DATA) {
        return end(base::Errorf("unexpected packet of type %s after the listing", Packet::PacketType_Name(p->type())));
      }
      if (wanted_.empty() || p->id() != wanted_.front()) {
        return end(base::Errorf("data of entry %d, which was not asked for next", static_cast<int>(p->id())));
      }
      const wantedFile& f = files_[p->id()];
      const size_t n = p->data().size();
      if (!writers[nth % kWriters]->Push(f, std::move(*p->mutable_data()))) return end({});
      p->mutable_data()->clear();
      if (n == 0) {
        wanted_.pop_front();
        ++nth;
        continue;
      }
      received_ += static_cast<int64_t>(n);
      if (opt_.progress) opt_.progress(received_, false);
    }
  }

  // The next packet; what we gathered for the sender goes before we wait for it.
  base::Error recv(Packet*& p) {
    auto err = in_.Next(p, [this] { return out_.Flush(); });
    if (base::Is(err, base::ErrEOF)) return base::ErrUnexpectedEOF;
    if (err) return err;
    if (p->type() == Packet::ERR) return base::Errorf("sender failed: %s", p->data());
    return {};
  }

  std::string shown(const std::string& rel) const { return dest_ + "/" + rel; }

  // The folder an entry is made in, opened beneath the destination; the last one is kept, as
  // entries come folder by folder.
  base::Result<int> parent(const std::string& dir) {
    if (dir.empty()) return root_.n;
    if (parentFd_.n >= 0 && parentPath_ == dir) return parentFd_.n;
    parentFd_ = fd(platform::OpenBeneath(root_.n, dir, O_PATH | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS));
    if (parentFd_.n < 0) {
      parentPath_.clear();
      return base::PathErrno("open", shown(dir), errno);
    }
    parentPath_ = dir;
    return parentFd_.n;
  }

  // Runs mk, and once more after removing what holds the name (merge mode keeps no old entry
  // of another kind, and never writes through one).
  template <typename F>
  base::Error replacing(int dirfd, const std::string& name, const std::string& rel, const char* op, F mk) {
    if (mk() == 0) return {};
    if (errno != EEXIST) return base::PathErrno(op, shown(rel), errno);
    if (auto err = platform::RemoveAllAt(dirfd, name, shown(rel))) return err;
    if (mk() == 0) return {};
    return base::PathErrno(op, shown(rel), errno);
  }

  // An empty regular file at rel, replacing what held the name.
  base::Result<fd> makeEmpty(const std::string& rel) {
    auto [dir, name] = split(rel);
    auto pfd = parent(dir);
    if (!pfd.ok()) return pfd.error();
    fd f;
    auto err = replacing(*pfd, name, rel, "open", [&, d = *pfd] {
      f = fd(::openat(d, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      return f.n < 0 ? -1 : 0;
    });
    if (err) return err;
    return f;
  }

  // A regular file with bytes to come is left to the writer, which makes it with them.
  base::Error make(const Stat& st) {
    const mode_t type = st.mode() & S_IFMT;
    if (type == S_IFREG && !st.linkname().empty()) {
      if (auto err = CheckPath(st.linkname())) return err;
      if (!seen_.count(st.linkname())) return base::Errorf("hard link %q to %q, which was not sent", st.path(), st.linkname());
      // A link needs its target now, though the target's bytes come later.
      if (auto it = unmade_.find(st.linkname()); it != unmade_.end()) {
        auto made = makeEmpty(st.linkname());
        if (!made.ok()) return made.error();
        it->second->made = true;
        unmade_.erase(it);
      }
    }
    auto [dir, name] = split(st.path());
    // Beneath a file not made yet nothing can be made: the file would replace it.
    for (size_t at = dir.find('/'); !unmade_.empty() && !dir.empty(); at = dir.find('/', at + 1)) {
      if (std::string above = dir.substr(0, at); unmade_.count(above)) return base::PathErrno("open", shown(above), ENOTDIR);
      if (at == std::string::npos) break;
    }
    auto pfd = parent(dir);
    if (!pfd.ok()) return pfd.error();
    int d = *pfd;
    const char* n = name.c_str();
    if (type == S_IFDIR) {
      if (::mkdirat(d, n, 0700) != 0) {
        if (errno != EEXIST) return base::PathErrno("mkdir", shown(st.path()), errno);
        struct stat old;
        if (::fstatat(d, n, &old, AT_SYMLINK_NOFOLLOW) != 0) return base::PathErrno("lstat", shown(st.path()), errno);
        if (!S_ISDIR(old.st_mode)) {
          if (auto err = platform::RemoveAllAt(d, name, shown(st.path()))) return err;
          if (::mkdirat(d, n, 0700) != 0) return base::PathErrno("mkdir", shown(st.path()), errno);
        }
      }
      dirs_.push_back(st);
      return {};
    }
    if (type == S_IFREG && !st.linkname().empty()) {
      fd src(platform::OpenBeneath(root_.n, st.linkname(), O_PATH | O_NOFOLLOW, 0, RESOLVE_NO_SYMLINKS));
      if (src.n < 0) return base::PathErrno("open", shown(st.linkname()), errno);
      return replacing(d, name, st.path(), "link", [&] {
        if (::linkat(src.n, "", d, n, AT_EMPTY_PATH) == 0) return 0;
        if (errno != EPERM && errno != ENOENT) return -1;
        // Without the right to link by descriptor, through its name in /proc.
        std::string via = "/proc/self/fd/" + std::to_string(src.n);
        return ::linkat(AT_FDCWD, via.c_str(), d, n, AT_SYMLINK_FOLLOW);
      });
    }
    if (type == S_IFREG) {
      if (st.size() > 0) return {};
      auto f = makeEmpty(st.path());
      if (!f.ok()) return f.error();
      return finish(st, f->n);
    }
    base::Error err;
    if (type == S_IFLNK) {
      err = replacing(d, name, st.path(), "symlink", [&] { return ::symlinkat(st.linkname().c_str(), d, n); });
    } else if (type == S_IFIFO || type == S_IFCHR || type == S_IFBLK) {
      dev_t dev = makedev(static_cast<unsigned>(st.devmajor()), static_cast<unsigned>(st.devminor()));
      err = replacing(d, name, st.path(), "mknod", [&] { return ::mknodat(d, n, type | 0600, dev); });
    } else {
      return base::Errorf("entry %q of unsupported type %o", st.path(), static_cast<unsigned>(type));
    }
    if (err) return err;
    return finish(st, -1);
  }

  // Owner, mode and time, through file when it is open, else by name in its folder (never
  // following a link).
  base::Error finish(const Stat& st, int file) {
    int d = -1;
    std::string name;
    if (file < 0) {
      auto [dir, base] = split(st.path());
      auto pfd = parent(dir);
      if (!pfd.ok()) return pfd.error();
      d = *pfd;
      name = base;
    }
    const bool link = (st.mode() & S_IFMT) == S_IFLNK;
    int rc = file >= 0 ? ::fchown(file, st.uid(), st.gid())
                       : ::fchownat(d, name.c_str(), st.uid(), st.gid(), AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return base::PathErrno("chown", shown(st.path()), errno);
    if (!link) {
      rc = file >= 0 ? ::fchmod(file, st.mode() & 07777) : ::fchmodat(d, name.c_str(), st.mode() & 07777, 0);
      if (rc != 0) return base::PathErrno("chmod", shown(st.path()), errno);
    }
    timespec times[2] = {toTime(st.modtime()), toTime(st.modtime())};
    rc = file >= 0 ? ::futimens(file, times) : ::utimensat(d, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return base::PathErrno("utimes", shown(st.path()), errno);
    return {};
  }

  // Removes what the destination holds and the stream did not name.
  base::Error prune(int dirfd, const std::string& prefix) {
    int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return base::PathErrno("open", shown(prefix), errno);
    DIR* dp = ::fdopendir(dup);
    if (!dp) {
      ::close(dup);
      return base::PathErrno("fdopendir", shown(prefix), errno);
    }
    std::vector<std::string> names;
    while (auto* e = ::readdir(dp)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(dp);
    for (const auto& n : names) {
      std::string rel = prefix.empty() ? n : prefix + "/" + n;
      if (!seen_.count(rel)) {
        if (auto err = platform::RemoveAllAt(dirfd, n, shown(rel))) return err;
        continue;
      }
      fd sub(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.n < 0) continue;  // not a folder
      if (auto err = prune(sub.n, rel)) return err;
    }
    return {};
  }

  Stream& s_;
  batchReceiver in_;
  batchSender out_;
  std::string dest_;
  const ReceiveOpt& opt_;
  fd root_;
  fd parentFd_;
  std::string parentPath_;
  std::set<std::string> seen_;
  std::deque<uint32_t> wanted_;
  // The files whose bytes were asked for, and those of them not made yet, by name.
  std::map<uint32_t, wantedFile> files_;
  std::unordered_map<std::string, wantedFile*> unmade_;
  std::vector<Stat> dirs_;
  int64_t received_ = 0;
};

}  // namespace

base::Error Receive(const base::Context& ctx, Stream& s, const std::string& dest, const ReceiveOpt& opt) {
  receiver r(s, dest, opt);
  auto err = r.Run(ctx);
  if (err) r.Fail(err);
  return err;
}

}  // namespace norvak::buildengine::session::dirsync
