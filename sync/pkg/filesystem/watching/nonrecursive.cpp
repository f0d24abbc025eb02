/*
 * Watches single paths without their subtrees and keeps the number of native watches bounded.
 * Watch registers a path with the notify watcher and then with the evictor, which drops the oldest
 * path once the limit is passed. Events travel from the notify watcher through a buffered raw
 * channel to a task that forwards just their paths to the consumer. The evictor has no lock, so
 * calls to Watch and Unwatch must not overlap.
 */
#include <cerrno>
#include <list>
#include <unordered_map>

#include "base/task.h"
#include "sync/pkg/filesystem/watching/notify/notify.h"
#include "sync/pkg/filesystem/watching/watching.h"

namespace norvak::sync::filesystem::watching {

const base::Error ErrWatchInternalOverflow = base::Error::New("internal event overflow");
const base::Error ErrWatchTerminated = base::Error::New("watch terminated");

namespace {

constexpr notify::Event kNonRecursiveMask = 0xFCE;

// Least recently watched first; evicting a path removes its native watch.
class Evictor {
 public:
  Evictor(size_t limit, std::function<void(const std::string&)> onEvict) : limit_(limit), onEvict_(std::move(onEvict)) {}
  bool Contains(const std::string& path) const { return index_.count(path) != 0; }
  // Takes the path by value: Add passes order_.front(), and a reference to it would dangle after
  // the erase, before onEvict_ uses it.
  void Remove(std::string path) {
    auto it = index_.find(path);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
    onEvict_(path);
  }
  // The path must not be present already, or order_ would hold it twice; Watch removes it first.
  void Add(const std::string& path) {
    order_.push_back(path);
    index_[path] = std::prev(order_.end());
    while (order_.size() > limit_) Remove(order_.front());
  }

 private:
  size_t limit_;
  std::function<void(const std::string&)> onEvict_;
  std::list<std::string> order_;
  std::unordered_map<std::string, std::list<std::string>::iterator> index_;
};

class nonRecursiveWatcher final : public NonRecursiveWatcher {
 public:
  nonRecursiveWatcher()
      : raw_(kNonRecursiveWatchLimit),
        watch_(notify::NewWatcher(&raw_)),
        evictor_(kNonRecursiveWatchLimit, [this](const std::string& path) {
          if (auto err = watch_->Unwatch(path)) (void)errors_.TrySend(base::Wrap(err, "unwatch error"));
        }) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // Started last, because Run uses ctx_ and the channels.
    run_ = base::Task("nonrecursive-watch", [this] { (void)errors_.TrySend(Run()); });
  }
  ~nonRecursiveWatcher() override { Terminate().IgnoreError(); }  // a destructor has nobody to tell

  base::Channel<base::Error>& Errors() override { return errors_; }
  base::Channel<std::string>& Events() override { return events_; }

  void Watch(const std::string& path) override {
    evictor_.Remove(path);
    if (auto err = watch_->Watch(path, kNonRecursiveMask)) {
      // A path that does not exist is no error; it is just left unwatched.
      if (base::ErrnoOf(err) != ENOENT) (void)errors_.TrySend(base::Wrap(err, "watch error"));
      return;
    }
    evictor_.Add(path);
  }
  void Unwatch(const std::string& path) override { evictor_.Remove(path); }

  base::Error Terminate() override {
    if (terminated_) return {};
    terminated_ = true;
    // Cancelling releases Run from a blocked Recv or Send, so the join can finish.
    cancel_();
    run_.Join();
    return watch_->Close();
  }

 private:
  base::Error Run() {
    while (true) {
      auto e = raw_.Recv(ctx_);
      if (!e) return ctx_.IsDone() ? ErrWatchTerminated : base::Error::New("raw events channel closed");
      if (events_.Send(e->Path(), ctx_)) return ErrWatchTerminated;
    }
  }

  base::Channel<notify::EventInfo> raw_;
  std::unique_ptr<notify::Watcher> watch_;
  Evictor evictor_;
  // Unbuffered, so Run waits for the consumer on each path while new events gather in raw_.
  base::Channel<std::string> events_{0};
  base::Channel<base::Error> errors_{1};
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Task run_;
  bool terminated_ = false;
};

}  // namespace

base::Result<std::unique_ptr<NonRecursiveWatcher>> NewNonRecursiveWatcher() {
  return std::unique_ptr<NonRecursiveWatcher>(std::make_unique<nonRecursiveWatcher>());
}

}  // namespace norvak::sync::filesystem::watching
