/*
 * Keeps the current context's name and the context list in step with the files below norvakHome_,
 * and hands changes to waiters and followers. Start places inotify watches, reads the files once
 * and then registers with the event loop. From there an event goes through readEvents to a
 * coalescing timer, on to quiet, which refreshes the watches, and then to update, which publishes
 * under m_. Waiters sleep on c_ and recheck their condition after each publication, while
 * followers are called once m_ is free. A follower's mu is taken before m_, so nothing may call
 * deliver while holding m_.
 */
#include "common/cmd/corehost/internal/clicontext/watcher.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/loop.h"
#include "cli/command/defaultcontext.h"
#include "common/cmd/corehost/internal/clicontext/logging.h"
#include "cli/config/config.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"
#include "platform/filepath.h"

namespace norvak::corehost::clicontext {

namespace {

namespace fs = std::filesystem;
namespace store = cli::context::store;

using internal::errs;
using internal::log;

// IN_MOVED_TO is needed beside the write events because a file replaced by renaming another over
// it is never written in place. The two SELF events report the watched folder itself going away.
constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                             IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;

}  // namespace

// A context that fails to marshal counts as a difference, so a waiter is released with the new
// state rather than left asleep on a comparison that cannot be made.
bool sameContexts(const std::vector<store::Metadata>& a, const std::vector<store::Metadata>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = store::MarshalMetadata(a[i]), y = store::MarshalMetadata(b[i]);
    if (!x.ok() || !y.ok() || *x != *y) return false;
  }
  return true;
}

Watcher::Watcher(std::string norvakHome, base::Duration coalesce)
    : norvakHome_(platform::Clean(norvakHome)), coalesce_(coalesce) {}

// Needed before Start when the folder may not exist: syncWatchers drops paths it cannot stat, so
// without the folder there would be nothing to watch.
base::Error Watcher::Initialize() {
  if (auto err = platform::MkdirAll(norvakHome_, 0755)) return errs().Wrap(err, "creating directory " + norvakHome_);
  return {};
}

// Works on the text of the path alone, so a deleted file is judged like an existing one. Each
// leading part of contexts/meta/<64 characters>/meta.json is accepted, so contexts/meta passes
// with two parts, while contexts/tls fails at index 1. The null in kShape is never compared, as
// index 2 is tested by length.
bool Watcher::isContextPath(const std::string& path) const {
  std::string rel = fs::path(path).lexically_relative(norvakHome_).string();
  if (rel.empty() || rel == "." || rel.starts_with("..")) return false;
  if (rel == "config.json") return true;
  std::vector<std::string> parts;
  for (auto& p : fs::path(rel)) parts.push_back(p.string());
  static const char* kShape[] = {"contexts", "meta", nullptr, "meta.json"};
  if (parts.size() > 4) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i == 2 ? parts[i].size() != 64 : parts[i] != kShape[i]) return false;
  }
  return true;
}

// Brings the watches in line with the folders that exist now. It repeats until a pass adds
// nothing, because a subfolder made after the listing but before its parent was watched would
// raise no event. With three new folders, the first pass adds three and the second finds none and
// returns.
base::Error Watcher::syncWatchers(int fd, std::map<std::string, int>& watched) {
  for (;;) {
    std::vector<std::string> wanted{norvakHome_, norvakHome_ + "/contexts", norvakHome_ + "/contexts/meta"};
    std::error_code ec;
    if (fs::is_directory(wanted.back(), ec)) {
      for (fs::directory_iterator it(wanted.back(), ec), end; !ec && it != end; it.increment(ec)) {
        if (isContextPath(it->path().string())) wanted.push_back(it->path().string());
      }
      // The folder vanishing during the listing is an ordinary change, not a failure.
      if (ec && ec != std::errc::no_such_file_or_directory) {
        return errs().Wrap(base::PathErrno("open", wanted[2], ec.value()), "reading context meta dir");
      }
    }
    std::erase_if(wanted, [](const std::string& p) {
      struct stat st {};
      return ::stat(p.c_str(), &st) != 0;
    });
    bool added = false;
    for (auto& p : wanted) {
      if (watched.contains(p)) continue;
      int wd = ::inotify_add_watch(fd, p.c_str(), kEvents | IN_ONLYDIR);
      if (wd < 0) {
        // The folder went away between the stat above and this call.
        if (errno == ENOENT) continue;
        return errs().Wrap(base::PathErrno("inotify_add_watch", p, errno), "adding watch path");
      }
      watched[p] = wd;
      added = true;
    }
    for (auto it = watched.begin(); it != watched.end();) {
      if (std::find(wanted.begin(), wanted.end(), it->first) != wanted.end()) {
        ++it;
        continue;
      }
      // A watch the kernel already dropped (its folder is gone) answers EINVAL: no error.
      if (::inotify_rm_watch(fd, it->second) != 0 && errno != EINVAL) {
        return errs().Wrap(base::PathErrno("inotify_rm_watch", it->first, errno), "removing watch path");
      }
      it = watched.erase(it);
    }
    if (!added) return {};
  }
}

namespace {
// The follower whose function runs on this thread, so that its own reset does not wait for it.
thread_local const contextFollower* runningFollower = nullptr;
}  // namespace

// Shared state of one follow. The ContextFollow owns it and the watcher keeps a weak reference, so
// a dropped follow expires from the watcher's list.
struct contextFollower {
  // Held through each call of fn: one call at a time, and a reset waits for the one running.
  std::mutex mu;
  bool live = true;
  // The name last handed to fn; an update that leaves the name as it was is not delivered again.
  std::string last;
  std::function<void(const std::string&)> fn;
  Watcher* watcher = nullptr;

  // The watcher's current name is read under mu, so that a slower delivery never hands on a
  // name older than one already given.
  void deliver() {
    std::lock_guard l(mu);
    if (!live) return;
    const std::string name = watcher->GetCurrent();
    if (name.empty() || name == last) return;
    last = name;
    runningFollower = this;
    fn(name);
    runningFollower = nullptr;
  }
};

ContextFollow& ContextFollow::operator=(ContextFollow&& other) noexcept {
  if (this != &other) {
    // The follow held until now is ended first, which may wait for its running function.
    Reset();
    f_ = std::move(other.f_);
  }
  return *this;
}

void ContextFollow::Reset() {
  auto f = std::move(f_);
  if (!f) return;
  std::unique_lock l(f->mu, std::try_to_lock);
  // Failing to take it, either another call runs (wait for it) or fn resets its own follow.
  if (!l.owns_lock()) {
    if (runningFollower == f.get()) {
      f->live = false;
      return;
    }
    l.lock();
  }
  f->live = false;
  f->fn = nullptr;
}

// The follower is listed before its first delivery, so an update in between is not missed; if both
// deliver the same name, last stops the second. Before the first update the name is empty and fn
// is not called yet.
ContextFollow Watcher::FollowActiveContext(std::function<void(const std::string& name)> fn) {
  auto f = std::make_shared<contextFollower>();
  f->fn = std::move(fn);
  f->watcher = this;
  {
    std::lock_guard l(m_);
    std::erase_if(followers_, [](const std::weak_ptr<contextFollower>& w) { return w.expired(); });
    followers_.push_back(f);
  }
  f->deliver();
  return ContextFollow(f);
}

// Files are read without m_, so readers are not held up by the disk, and name and list are then
// replaced together. A failed listing still publishes the name, with an empty list.
void Watcher::update() {
  auto [file, loadErr] = cli::config::Load(norvakHome_);
  loadErr.IgnoreError();  // the record as far as it was read, as the command line would use it
  std::string current = file.CurrentContext.empty() ? std::string(cli::command::DefaultContextName) : file.CurrentContext;
  auto config = cli::command::DefaultContextStoreConfig();
  cli::command::ContextStoreWithDefault contexts(store::New(platform::Join(norvakHome_, "contexts"), config),
                                                 [config] { return cli::command::ResolveDefaultContext({}, config); });
  auto list = contexts.List();
  // Strong references keep each follower alive through its delivery, which has to wait until m_ is
  // released because deliver calls GetCurrent.
  std::vector<std::shared_ptr<contextFollower>> followers;
  {
    std::lock_guard l(m_);
    current_ = current;
    if (!list.ok()) {
      log().Errorf("listing contexts from norvak cli: %v", list.error());
      contexts_.clear();
    } else {
      contexts_ = std::move(*list);
    }
    updated_ = true;
    c_.notify_all();
    for (auto& w : followers_) {
      if (auto f = w.lock()) followers.push_back(std::move(f));
    }
  }
  for (auto& f : followers) f->deliver();
}

struct Watcher::watching {
  int fd = -1;
  std::mutex mu;
  std::map<std::string, int> watched;
  base::LoopRegistration events, timer;
};

base::Error Watcher::Run(const base::Context& ctx) {
  if (auto err = Start(ctx)) return err;
  ctx.Wait();
  Stop();
  return {};
}

base::Error Watcher::Start(const base::Context&) {
  Stop();  // a second start replaces the first
  auto w = std::make_shared<watching>();
  w->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->fd < 0) return base::PathErrno("inotify_init1", norvakHome_, errno);
  // Watches come before the first read: a change made during that read stays queued on the
  // descriptor and is handled once the loop has it.
  if (auto err = syncWatchers(w->fd, w->watched)) {
    ::close(w->fd);
    return err;
  }
  update();
  log().Infof("current norvak context: %s", GetCurrent());
  {
    // Held while registering, so a callback that fires at once waits until events is assigned.
    std::lock_guard l(w->mu);
    w->events = base::EventLoop::Process().WatchFd("cli context watcher", w->fd, base::kLoopReadable,
                                                   [this, raw = w.get()](uint32_t) { readEvents(*raw); });
  }
  std::lock_guard l(startM_);
  watching_ = std::move(w);
  return {};
}

void Watcher::Stop() {
  std::shared_ptr<watching> w;
  {
    std::lock_guard l(startM_);
    w = std::move(watching_);
  }
  if (!w) return;
  // Moved out under the lock but reset outside it, as a callback may be waiting for that lock. The
  // descriptor is closed after both resets because the callbacks use it.
  base::LoopRegistration events, timer;
  {
    std::lock_guard l(w->mu);
    events = std::move(w->events);
    timer = std::move(w->timer);
  }
  events.Reset();
  timer.Reset();
  ::close(w->fd);
}

void Watcher::readEvents(watching& w) {
  std::map<int, std::string> byWd;
  // Declared before the lock guard, so it is destroyed after the guard has released the mutex.
  base::LoopRegistration replaced;
  std::lock_guard l(w.mu);
  for (auto& [p, wd] : w.watched) byWd[wd] = p;
  bool changed = false;
  alignas(struct inotify_event) char buf[16384];
  ssize_t len;
  while ((len = ::read(w.fd, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + len;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + ev->len;
      // The kernel's queue overflowed and events were lost, so a change is assumed.
      if (ev->mask & IN_Q_OVERFLOW) {
        changed = true;
        continue;
      }
      auto dir = byWd.find(ev->wd);
      if (dir == byWd.end()) continue;
      std::string path = ev->len ? dir->second + "/" + ev->name : dir->second;
      if (isContextPath(path)) changed = true;
    }
  }
  if (len < 0 && errno != EAGAIN && errno != EINTR) log().Errorf("norvak config watcher error: %v", base::Errno(errno));
  if (!changed) return;
  // Every strobe restarts the wait: a burst gives one update after its last change. The timer
  // replaced is released after the lock, since its callback may be waiting for it.
  replaced = std::move(w.timer);
  w.timer = base::EventLoop::Process().After("cli context watcher", coalesce_, [this, raw = &w] { quiet(*raw); });
}

// Watches are refreshed before the files are read, as in Start. A failed refresh is logged and the
// update still runs.
void Watcher::quiet(watching& w) {
  base::Error err;
  {
    std::lock_guard l(w.mu);
    err = syncWatchers(w.fd, w.watched);
  }
  if (err) log().Errorf("syncing watchers: %v", err);
  update();
}

// The condition is tested under m_ and ahead of the context, so a result already there is returned
// even when the context has ended. The waker takes m_ before notifying; otherwise its signal could
// fall between the IsDone test and the wait and be lost.
template <typename Cond>
base::Error Watcher::wait(const base::Context& parent, Cond cond) {
  auto [ctx, cancel] = base::WithCancel(parent);
  auto waker = base::AfterFunc(ctx, [this] {
    std::lock_guard l(m_);
    c_.notify_all();
  });
  std::unique_lock l(m_);
  for (;;) {
    if (cond()) return {};
    if (ctx.IsDone()) return ctx.Err();
    c_.wait(l);
  }
}

base::Result<std::string> Watcher::WaitForActiveContextChange(const base::Context& ctx, const std::string& name) {
  std::string got;
  auto err = wait(ctx, [&] {
    if (current_.empty() || current_ == name) return false;
    got = current_;
    return true;
  });
  if (err) return err;
  return got;
}

// Before the first update the state is an empty name and an empty list, so passing both waits for
// the first real state.
base::Result<Watcher::Contexts> Watcher::WaitForContextListChange(const base::Context& ctx, const std::string& name,
                                                                  const std::vector<store::Metadata>& list) {
  Contexts got;
  auto err = wait(ctx, [&] {
    if (current_ == name && sameContexts(contexts_, list)) return false;
    got = {current_, contexts_};
    return true;
  });
  if (err) return err;
  return got;
}

std::string Watcher::GetCurrent() const {
  std::lock_guard l(m_);
  return current_;
}

}  // namespace norvak::corehost::clicontext
