// The sending half: the tree is listed whole first (so the peer can ask for files while the
// listing still travels), then the files asked for are sent in the order asked, small ones
// gathered in batches. Requests are read on a task of their own, so that a peer that asks
// while it is sent to never waits on us.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "buildengine/session/dirsync/batch.h"
#include "buildengine/session/dirsync/dirsync.h"
#include "common/pkg/patternmatcher/patternmatcher.h"
#include "platform/beneath.h"

namespace norvak::buildengine::session::dirsync {

namespace {

namespace stdfs = std::filesystem;

// The read that looks for a file's end once its listed size has been read.
constexpr size_t kEndProbe = 4 << 10;

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// A followed path whose components are links is kept with what they point at, so that the
// peer gets a link together with its target: every link met while the path is resolved
// beneath the root, and the path it resolves to. A link that leaves the root, or a chain of
// more than 40, ends the resolution there.
std::vector<std::string> followedTargets(int rootfd, const std::string& path) {
  std::vector<std::string> out;
  std::vector<std::string> todo;
  for (const auto& part : stdfs::path(path).lexically_normal().relative_path()) todo.push_back(part.string());
  std::reverse(todo.begin(), todo.end());
  std::string done;
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (done.empty()) return out;  // above the root
      auto slash = done.rfind('/');
      done = slash == std::string::npos ? "" : done.substr(0, slash);
      continue;
    }
    std::string next = done.empty() ? part : done + "/" + part;
    struct stat st;
    if (::fstatat(rootfd, next.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return out;
    if (!S_ISLNK(st.st_mode)) {
      done = next;
      continue;
    }
    if (++hops > 40) return out;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(rootfd, next.c_str(), target.data(), target.size());
    if (n < 0) return out;
    target.resize(static_cast<size_t>(n));
    out.push_back(next);
    // The rest of the path follows the link's target, read against its own folder (or the
    // root, for an absolute one).
    if (!target.empty() && target[0] == '/') done.clear();
    std::vector<std::string> parts;
    for (const auto& t : stdfs::path(target).relative_path()) parts.push_back(t.string());
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  }
  if (!done.empty()) out.push_back(done);
  return out;
}

class walker {
 public:
  walker(const FS& fs) : fs_(fs) {}

  base::Error Init(int rootfd) {
    if (!fs_.excludes.empty()) {
      auto m = patternmatcher::PatternMatcher::New(fs_.excludes);
      if (!m.ok()) return m.error();
      excludes_ = std::move(*m);
      haveExcludes_ = true;
    }
    std::vector<std::string> inc = fs_.includes;
    for (const auto& p : fs_.followPaths) {
      inc.push_back(p);
      for (auto& t : followedTargets(rootfd, p)) inc.push_back(std::move(t));
    }
    if (!inc.empty()) {
      auto m = patternmatcher::PatternMatcher::New(inc);
      if (!m.ok()) return m.error();
      includes_ = std::move(*m);
      haveIncludes_ = true;
    }
    return {};
  }

  // Every kept entry below dirfd, in order.
  base::Error Walk(int dirfd, const std::string& prefix, std::vector<Stat>& out) {
    int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return base::PathErrno("open", fs_.root + "/" + prefix, errno);
    DIR* d = ::fdopendir(dup);
    if (!d) {
      ::close(dup);
      return base::PathErrno("fdopendir", fs_.root + "/" + prefix, errno);
    }
    std::vector<std::string> names;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string rel = prefix.empty() ? n : prefix + "/" + n;
      struct stat st;
      if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed while listed
        return base::PathErrno("lstat", fs_.root + "/" + rel, errno);
      }
      bool isDir = S_ISDIR(st.st_mode);
      auto keep = kept(rel, isDir);
      if (!keep.ok()) return keep.error();
      if (*keep == verdict::skip) continue;
      Stat s;
      s.set_path(rel);
      s.set_mode(st.st_mode);
      s.set_uid(st.st_uid);
      s.set_gid(st.st_gid);
      s.set_modtime(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
      if (S_ISREG(st.st_mode)) {
        s.set_size(st.st_size);
        if (st.st_nlink > 1) {
          auto [it, fresh] = inodes_.try_emplace({st.st_dev, st.st_ino}, rel);
          if (!fresh) {
            s.set_linkname(it->second);
            s.set_size(0);
          }
        }
      } else if (S_ISLNK(st.st_mode)) {
        std::string target(PATH_MAX, '\0');
        ssize_t n2 = ::readlinkat(dirfd, n.c_str(), target.data(), target.size());
        if (n2 < 0) return base::PathErrno("readlink", fs_.root + "/" + rel, errno);
        target.resize(static_cast<size_t>(n2));
        s.set_linkname(target);
      } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        s.set_devmajor(major(st.st_rdev));
        s.set_devminor(minor(st.st_rdev));
      } else if (!S_ISDIR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        continue;  // sockets have no content a peer can use
      }
      bool pass = true;
      for (const auto& f : fs_.filters) {
        if (!f(s)) {
          pass = false;
          break;
        }
      }
      if (!pass) continue;
      size_t at = out.size();
      if (*keep == verdict::entry) out.push_back(s);
      if (!isDir) continue;
      int sub = ::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return base::PathErrno("open", fs_.root + "/" + rel, errno);
      fdCloser c{sub};
      if (auto err = Walk(sub, rel, out)) return err;
      // A folder kept only for what it holds is sent when it holds something.
      if (*keep == verdict::ifHolding && out.size() > at) out.insert(out.begin() + static_cast<long>(at), s);
    }
    return {};
  }

 private:
  enum class verdict { entry, ifHolding, skip };

  base::Result<verdict> kept(const std::string& rel, bool isDir) {
    verdict v = verdict::entry;
    if (haveIncludes_) {
      auto m = includes_.MatchesOrParentMatches(rel);
      if (!m.ok()) return m.error();
      // A folder the patterns do not name may still hold entries they do.
      if (!*m) {
        if (!isDir) return verdict::skip;
        v = verdict::ifHolding;
      }
    }
    if (haveExcludes_) {
      auto m = excludes_.MatchesOrParentMatches(rel);
      if (!m.ok()) return m.error();
      if (*m) {
        // An excluded folder may still hold entries a "!" pattern takes back.
        if (isDir && excludes_.Exclusions()) return verdict::ifHolding;
        return verdict::skip;
      }
    }
    return v;
  }

  const FS& fs_;
  patternmatcher::PatternMatcher excludes_, includes_;
  bool haveExcludes_ = false, haveIncludes_ = false;
  std::map<std::pair<dev_t, ino_t>, std::string> inodes_;
};

// The requests of the peer, read on their own task.
class requests {
 public:
  void Push(const std::vector<uint32_t>& ids) {
    if (ids.empty()) return;
    std::lock_guard lock(mu_);
    ids_.insert(ids_.end(), ids.begin(), ids.end());
    cv_.notify_one();
  }
  void End(base::Error err) {
    std::lock_guard lock(mu_);
    ended_ = true;
    err_ = std::move(err);
    cv_.notify_one();
  }
  // The next request; false when the peer asked for nothing more (err_ says why). Before it
  // waits for one, beforeWait runs (outside the lock); its failure ends the requests.
  bool Next(uint32_t& id, base::Error& err, const std::function<base::Error()>& beforeWait) {
    std::unique_lock lock(mu_);
    if (ids_.empty() && !ended_) {
      lock.unlock();
      if (auto ferr = beforeWait()) {
        err = ferr;
        return false;
      }
      lock.lock();
    }
    cv_.wait(lock, [&] { return !ids_.empty() || ended_; });
    if (!ids_.empty()) {
      id = ids_.front();
      ids_.pop_front();
      return true;
    }
    err = err_;
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint32_t> ids_;
  bool ended_ = false;
  base::Error err_;
};

base::Error sendFile(const base::Context& ctx, batchSender& out, int rootfd, const std::string& root, const Stat& st,
                     uint32_t id, std::string& buf, int64_t& sent, const ProgressFunc& progress) {
  int fd = platform::OpenBeneath(rootfd, st.path(), O_RDONLY | O_NOFOLLOW, 0, RESOLVE_NO_SYMLINKS);
  if (fd < 0) return base::PathErrno("open", root + "/" + st.path(), errno);
  fdCloser c{fd};
  Packet p;
  p.set_type(Packet::DATA);
  p.set_id(id);
  // Each read asks for what the listing said is left, not a whole piece: growing the buffer
  // fills it with zeros first, a piece's worth twice for every small file. A file that grew
  // since it was listed is read on to its end.
  int64_t left = st.size();
  bool grew = false;
  for (;;) {
    if (auto err = ctx.Err()) return err;
    const size_t want = left > 0 ? static_cast<size_t>(std::min<int64_t>(left, kDataPiece))
                                 : (grew ? kDataPiece : kEndProbe);
    buf.resize(want);
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathErrno("read", root + "/" + st.path(), errno);
    buf.resize(static_cast<size_t>(n));
    if (left <= 0 && n > 0) grew = true;
    left -= n;
    // The end of the file goes as a packet without data.
    base::Error err;
    if (buf.size() <= kInlinePiece) {
      Packet& q = out.Add();
      q.set_type(Packet::DATA);
      q.set_id(id);
      q.set_data(buf);
      err = out.Added();
    } else {
      p.mutable_data()->swap(buf);
      err = out.SendAlone(p);
      p.mutable_data()->swap(buf);
    }
    if (err) return err;
    if (n == 0) return {};
    sent += n;
    if (progress) progress(sent, false);
  }
}

}  // namespace

base::Error Send(const base::Context& ctx, Stream& s, const FS& fs, const ProgressFunc& progress) {
  int rootfd = ::open(fs.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) return base::PathErrno("open", fs.root, errno);
  fdCloser c{rootfd};
  walker w(fs);
  if (auto err = w.Init(rootfd)) return err;
  std::vector<Stat> entries;
  if (auto err = w.Walk(rootfd, "", entries)) return err;

  requests reqs;
  std::thread reader([&] {
    batchReceiver in(s);
    // A batch's requests are handed over together, when the next message must be read.
    std::vector<uint32_t> asked;
    auto handOver = [&] {
      reqs.Push(asked);
      asked.clear();
      return base::Error();
    };
    Packet* p;
    for (;;) {
      auto err = in.Next(p, handOver);
      if (err) {
        handOver().IgnoreError();  // hands over only; cannot fail
        reqs.End(base::Is(err, base::ErrEOF) ? base::ErrUnexpectedEOF : err);
        return;
      }
      if (p->type() == Packet::REQ) {
        asked.push_back(p->id());
        continue;
      }
      handOver().IgnoreError();  // hands over only; cannot fail
      switch (p->type()) {
        case Packet::FIN:
          reqs.End({});
          return;
        case Packet::ERR:
          reqs.End(base::Errorf("receiver failed: %s", p->data()));
          return;
        default:
          reqs.End(base::Errorf("unexpected packet of type %s from the receiver", Packet::PacketType_Name(p->type())));
          return;
      }
    }
  });
  auto failed = [&](base::Error err) {
    Packet e;
    e.set_type(Packet::ERR);
    e.set_data(err.Message());
    s.Send(e).IgnoreError();  // the peer may have gone; the error is ours to return
    s.Abort();
    reader.join();
    return err;
  };

  batchSender out(s);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (auto err = ctx.Err()) return failed(err);
    Packet& p = out.Add();
    p.set_type(Packet::STAT);
    p.set_id(static_cast<uint32_t>(i));
    *p.mutable_stat() = entries[i];
    if (auto err = out.Added()) return failed(err);
  }
  out.Add().set_type(Packet::STAT);
  if (auto err = out.Flush()) return failed(err);

  std::string buf;
  int64_t sent = 0;
  uint32_t id;
  base::Error why;
  // What was gathered goes before we wait: the peer may be waiting for it to ask for more.
  base::Error flushErr;
  auto flush = [&] {
    flushErr = out.Flush();
    return flushErr;
  };
  while (reqs.Next(id, why, flush)) {
    if (id >= entries.size() || !S_ISREG(entries[id].mode()) || !entries[id].linkname().empty()) {
      return failed(base::Errorf("invalid request for entry %d", static_cast<int>(id)));
    }
    if (auto err = sendFile(ctx, out, rootfd, fs.root, entries[id], id, buf, sent, progress)) return failed(err);
  }
  if (flushErr) return failed(flushErr);
  reader.join();
  if (why) return why;
  out.Add().set_type(Packet::FIN);
  if (auto err = out.Flush()) return err;
  if (progress) progress(sent, true);
  return {};
}

}  // namespace norvak::buildengine::session::dirsync
