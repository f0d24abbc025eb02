/*
 * Carries file changes from the OS watcher to the event service over gRPC, in two stages joined by
 * the bounded eventQueue_. FollowEvents widens each event to the paths the follower gives, drops
 * those with a recent write of the file server, and queues the rest; FollowEventQueue takes them
 * out in batches for Write to send. Sync tests the whole route by making a marker directory and
 * waiting until its event has passed the second stage, so both stages must be running for it to
 * succeed. An overflow event makes Write invalidate every watch instead of sending single changes.
 */
#include "common/pkg/grpcfuse/volume/watcher.h"


#include "base/format.h"
#include "base/rand.h"
#include "base/time.h"
#include "common/pkg/grpcfuse/volume/log.h"
#include "platform/filepath.h"
#include "platform/winfs/winfs.h"

namespace norvak::grpcfuse::volume {

namespace winfs = ::norvak::platform::winfs;

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("grpcfuse.volume");
  return log;
}

namespace {

constexpr size_t kBatch = 50;
constexpr auto kEchoDelay = std::chrono::seconds(1);
constexpr auto kSyncTimeout = std::chrono::seconds(5);
constexpr auto kMarkerInterval = std::chrono::milliseconds(100);

int64_t NowNanos() { return base::UnixNano(base::Now()); }

// The defaults describe a path that no longer exists: neither a directory nor a known size.
struct Described {
  bool exists = false, dir = false;
  int64_t size = -1;
};
// Opens with no access rights, which is enough to read attributes, and with backup semantics,
// without which Windows refuses to open a directory. A missing path is a normal answer, since a
// removed file is gone by the time its event is handled; other failures are returned.
base::Result<Described> Describe(const std::string& host_path) {
  auto h = winfs::CreateFile(R"(\\?\)" + host_path, 0, winfs::OPEN_EXISTING, winfs::FILE_FLAG_BACKUP_SEMANTICS);
  if (!h.ok()) {
    uint32_t c = winfs::WinErrorCodeOf(h.error());
    if (c == winfs::ERROR_FILE_NOT_FOUND || c == winfs::ERROR_PATH_NOT_FOUND) return Described{};
    return h.error();
  }
  auto fi = winfs::GetFileInformationByHandle(**h);
  if (!fi.ok()) return fi.error();
  return Described{true, (fi->attributes & winfs::FILE_ATTRIBUTE_DIRECTORY) != 0, static_cast<int64_t>(fi->size)};
}

// The first matching branch decides, so a mask with both FS_CREATE and FS_MODIFY becomes Created.
// A rename arrives as two halves, the old name as Removed and the new one as Created. The path is
// examined now and not when the change happened, so one that has since gone is reported as File,
// with size -1 where a size is sent.
base::Result<pb::EventMessage> CreateEventMessage(const OSEvent& ev) {
  pb::EventMessage m;
  m.set_timestamp(NowNanos());
  for (auto& c : PathComponents(ev.Name)) m.add_path(std::move(c));
  m.set_on(pb::EventMessage::File);
  auto d = Describe(ev.Name);
  if (!d.ok()) return base::Wrap(d.error(), "unable to determine if event pertains to a file or directory");
  if (d->dir) m.set_on(pb::EventMessage::Dir);
  const uint32_t mask = ev.Mask;
  if (mask & FS_CREATE) {
    m.set_action(pb::EventMessage::Created);
  } else if (mask & (FS_DELETE | FS_MOVED_FROM)) {
    m.set_action(pb::EventMessage::Removed);
  } else if (mask & FS_MOVED_TO) {
    m.set_action(pb::EventMessage::Created);
  } else if (mask & FS_ATTRIB) {
    m.set_action(pb::EventMessage::ChangeAttributes);
    m.set_size(d->size);
  } else if (mask & FS_MODIFY) {
    // A directory has no contents to reload, so a change to it is sent as a change of attributes,
    // without a size.
    if (d->dir) {
      m.set_action(pb::EventMessage::ChangeAttributes);
    } else {
      m.set_action(pb::EventMessage::ChangeContents);
      m.set_size(d->size);
    }
  } else {
    return base::Error::New("unexpected file event " + ev.String());
  }
  return m;
}

// A unary call that waits for the virtual machine, given up when ctx ends. The cancel may
// race with the end of the call: it reaches the client context only while the call runs.
template <typename F>
grpc::Status CallUntil(const base::Context& ctx, grpc::ClientContext& cc, F call) {
  struct Guard {
    std::mutex m;
    grpc::ClientContext* cc;
  };
  // Shared with the callback, which may still run after this function has returned; by then cc is
  // null and the callback does nothing.
  auto g = std::make_shared<Guard>();
  g->cc = &cc;
  auto stop = base::AfterFunc(ctx, [g] {
    std::lock_guard lock(g->m);
    if (g->cc) g->cc->TryCancel();
  });
  grpc::Status st = call();
  stop();
  std::lock_guard lock(g->m);
  g->cc = nullptr;
  return st;
}

}  // namespace

// Splits at each backslash and keeps empty parts: "C:\src\a.txt" gives "C:", "src" and "a.txt", a
// trailing backslash adds an empty last part, and an empty path gives one empty part.
std::vector<std::string> PathComponents(const std::string& host_path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = host_path.find('\\', i);
    out.push_back(host_path.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) return out;
    i = j + 1;
  }
}

// Holds the Watcher by shared pointer, so the Watcher lives at least as long as any of its
// watches.
class watch final : public Watch {
 public:
  watch(std::string path, std::shared_ptr<Watcher> w) : path_(std::move(path)), w_(std::move(w)) {}
  const std::string& Path() const override { return path_; }

  pb::Watch GetDebugInfo() override {
    pb::Watch out;
    out.set_path(path_);
    // Blocks for up to kSyncTimeout, so it must run outside m_ and not on the thread that serves
    // the event queue, which has to deliver the marker.
    base::Error err = w_->Sync(base::Context::Background(), path_);
    if (err) Log().Errorf("unable to perform heartbeat on %s: %v", path_, err);
    {
      std::lock_guard lock(m_);
      out.set_numinvalidatealls(numInvalidateAlls_);
    }
    out.set_heartbeatok(!err);
    if (err) out.set_heartbeaterror(err.Message());
    return out;
  }

  void Invalidate() override {
    Log().Infof("invalidating caches for %s", path_);
    const auto start = base::Now();
    {
      std::lock_guard lock(m_);
      // Counts attempts: the number goes up before the call, whether or not the call succeeds.
      ++numInvalidateAlls_;
    }
    pb::EventMessage m;
    m.set_timestamp(NowNanos());
    for (auto& c : PathComponents(path_)) m.add_path(std::move(c));
    m.set_eventslost(true);
    grpc::ClientContext cc;
    WithCallOptions(cc);
    pb::ErrorResponse resp;
    auto event = w_->eventStub();
    // Invalidate has no context of its own, so stopCtx_ is what lets Stop end a call that is still
    // waiting.
    grpc::Status st = event ? CallUntil(w_->stopCtx_, cc, [&] { return event->Write(&cc, m, &resp); })
                            : Watcher::noEventService();
    if (!st.ok()) {
      Log().Errorf("unable to invalidate %s: %v", path_, st.error_message());
      return;
    }
    Log().Infof("invalidating caches for %s took %s", path_, base::FormatDuration(base::Now() - start));
  }

  void Unwatch() override {
    Log().Infof("unwatching path %s", path_);
    if (base::Error err = w_->os_->RemoveWatch(path_)) Log().Errorf("unwatching path %s: %v", path_, err);
  }

 private:
  std::string path_;
  std::shared_ptr<Watcher> w_;
  std::mutex m_;
  int64_t numInvalidateAlls_ = 0;
};

base::Result<std::shared_ptr<Watcher>> Watcher::New(const std::string& event_address, std::unique_ptr<OSWatcher> os) {
  auto addr = ParseAddr(event_address);
  if (!addr.ok()) return base::Wrap(addr.error(), "parsing event-address " + event_address);
  // Only checks that the address can be dialled, so a bad one fails here and not at the first
  // event; eventStub makes the channel later.
  if (auto target = DialTarget(addr->Network(), addr->String()); !target.ok())
    return base::Wrap(target.error(), "unable to connect to the event injection service on " + event_address);
  if (!os) {
    auto made = NewOSWatcher();
    if (!made.ok())
      return base::Wrap(base::Wrap(made.error(), "unable to create OS-level filesystem watcher"), "creating filesystem watcher");
    os = std::move(*made);
  }
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr because WatchPath calls shared_from_this.
  std::shared_ptr<Watcher> w(new Watcher());
  w->eventAddr_ = *addr;
  w->os_ = std::move(os);
  std::tie(w->stopCtx_, w->stop_) = base::WithCancel(base::Context::Background());
  return w;
}

Watcher::~Watcher() { Stop(); }

// The channel is made for the first event: a gRPC channel starts gRPC's own threads (a pool the
// size of the machine), which a volume that no change has touched does not need.
std::shared_ptr<pb::Event::Stub> Watcher::eventStub() {
  std::lock_guard lock(eventM_);
  if (!event_) {
    auto ch = DialGRPC(eventAddr_.Network(), eventAddr_.String());
    if (!ch.ok()) {
      Log().Errorf("unable to connect to the event injection service: %v", ch.error());
      return nullptr;
    }
    event_ = pb::Event::NewStub(*ch);
  }
  return event_;
}

grpc::Status Watcher::noEventService() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no connection to the event injection service");
}

// May be called repeatedly, as the destructor calls it again: stopping_ lets only the first call
// go past the lock. Cancelling comes first, so that calls waiting for the virtual machine give up
// before the watcher and the queue are closed.
void Watcher::Stop() {
  if (stop_) stop_();
  base::LoopRegistration expiry;
  {
    std::lock_guard lock(ignoreM_);
    if (stopping_) return;
    stopping_ = true;
    expiry = std::move(expiry_);
  }
  // Done after ignoreM_ is released, because Expire takes the same lock.
  expiry.Reset();
  os_->Close();
  eventQueue_.Close();
}

void Watcher::SetJunctionFollower(Follower f) {
  std::lock_guard lock(followerM_);
  follower_ = std::move(f);
}

// Each call needs one AfterEndWriting for the same path. Two overlapping writes raise the count to
// 2, and the path stays ignored until both have ended and both delays have passed.
void Watcher::BeforeStartWriting(const std::string& path) {
  std::lock_guard lock(ignoreM_);
  ++ignoreEventsRefcount_[path];
}

void Watcher::AfterEndWriting(const std::string& path) {
  // Events of a write arrive a little after it ends: keep ignoring them for a second.
  std::lock_guard lock(ignoreM_);
  // The count is not lowered here but in Expire, once this entry is due.
  expiries_.emplace_back(std::chrono::steady_clock::now() + kEchoDelay, path);
  if (!stopping_ && !expiryArmed_) armExpiryLocked();
}

// One timer of the event loop for the earliest expiry; every expiry has the same delay, so the
// queue is in order of time.
void Watcher::armExpiryLocked() {
  expiryArmed_ = true;
  expiry_ = base::EventLoop::Process().At("grpcfuse-echo-expiry", expiries_.front().first, [this] { Expire(); });
}

// Lowers the count for each entry that is due, then arms the timer for the next. With writes that
// end at 0 s and 0.4 s, the run at 1 s takes the first entry and sets the timer for 1.4 s.
void Watcher::Expire() {
  std::vector<std::string> unknown;
  {
    std::lock_guard lock(ignoreM_);
    expiryArmed_ = false;
    const auto now = std::chrono::steady_clock::now();
    while (!expiries_.empty() && expiries_.front().first <= now) {
      std::string path = std::move(expiries_.front().second);
      expiries_.pop_front();
      auto it = ignoreEventsRefcount_.find(path);
      if (it == ignoreEventsRefcount_.end()) {
        unknown.push_back(std::move(path));
      } else if (--it->second <= 0) {
        ignoreEventsRefcount_.erase(it);
      }
    }
    if (!stopping_ && !expiries_.empty()) armExpiryLocked();
  }
  for (const auto& path : unknown) Log().Errorf("Unable to decrement refcount for path %s", path);
}

// Compares the exact path string, so callers must spell it as the file server did in
// BeforeStartWriting. When the OS watcher already leaves out own events, the counts are not
// consulted.
bool Watcher::EventOriginatedInVM(const std::string& path) {
  if (os_->IgnoringOwnEvents()) return false;
  std::lock_guard lock(ignoreM_);
  return ignoreEventsRefcount_.count(path) > 0;
}

base::ChannelWatch Watcher::FollowEvents(const base::Context& ctx, WatchesGetter&) {
  return base::Follow<OSEvent>("grpcfuse-watch-events", os_->Event(), ctx, [this, ctx](std::optional<OSEvent> ev) {
    if (!ev) {
      std::lock_guard lock(configM_);
      terminated_ = true;
      return;
    }
    base::LongWork queueing;  // waits while the queue for the virtual machine is full
    Follower follow;
    {
      std::lock_guard lock(followerM_);
      // Copied so that the follower runs without the lock and SetJunctionFollower never waits for
      // it.
      follow = follower_;
    }
    std::vector<std::string> paths = follow ? follow(ev->Name) : std::vector<std::string>{ev->Name};
    // An overflow concerns every watch and not one path, so it is queued once and skips the test
    // for own writes, which could otherwise swallow it.
    if (ev->Mask & FS_Q_OVERFLOW) paths = {ev->Name};
    for (auto& p : paths) {
      if (!(ev->Mask & FS_Q_OVERFLOW) && EventOriginatedInVM(p)) continue;
      // Waits while the queue holds 1000 events, which slows the reading of events instead of
      // losing them. An error means the remaining paths are given up too.
      if (eventQueue_.Send(OSEvent{ev->Mask, ev->Cookie, p}, ctx)) break;
    }
  });
}

// The getter is kept by reference and must outlive the returned ChannelWatch.
base::ChannelWatch Watcher::FollowEventQueue(const base::Context& ctx, WatchesGetter& getter) {
  return base::ChannelWatch("grpcfuse-watch-send", ctx, {&eventQueue_}, [this, ctx, &getter]() {
    if (ctx.IsDone()) return base::ChannelWatch::kEnd;
    bool closed = false;
    auto first = eventQueue_.TryRecv(&closed);
    if (!first) return closed ? base::ChannelWatch::kEnd : base::ChannelWatch::kWait;
    base::LongWork writing;  // waits for the virtual machine's answer
    std::vector<OSEvent> batch{std::move(*first)};
    // Takes what is already queued and never waits to fill a batch: 120 waiting events go out as
    // 50, 50 and 20.
    while (batch.size() < kBatch) {
      auto more = eventQueue_.TryRecv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    Write(ctx, getter, batch);
    // Waiters are woken only after Write has returned, so Sync cannot finish ahead of the call
    // that carried its marker.
    bool anyone;
    {
      std::lock_guard lock(waitingM_);
      anyone = !waitingForEvents_.empty();
    }
    if (anyone) {
      for (const auto& ev : batch) WakeUpWaiter(ev.Name);
    }
    return base::ChannelWatch::kAgain;
  });
}

void Watcher::HandleEvents(const base::Context& ctx, WatchesGetter& getter) { FollowEvents(ctx, getter).Join(); }

void Watcher::ProcessEventQueueForever(const base::Context& ctx, WatchesGetter& getter) {
  FollowEventQueue(ctx, getter).Join();
}

void Watcher::Write(const base::Context& ctx, WatchesGetter& getter, const std::vector<OSEvent>& batch) {
  pb::EventsMessage msg;
  std::vector<std::string> paths;
  for (const auto& ev : batch) {
    if (ev.Mask & FS_Q_OVERFLOW) {
      // Empties the queue, since the flush below covers the changes still in it. The rest of this
      // batch is dropped for the same reason; a Sync whose marker is lost here sees a later one,
      // as the marker is made again and again.
      while (eventQueue_.TryRecv()) {
      }
      FlushAllCaches(getter);
      return;
    }
    auto m = CreateEventMessage(ev);
    if (!m.ok()) {
      Log().Errorf("dropping event %v: %v", ev.String(), m.error());
      continue;
    }
    // Grows in step with the messages, not with the batch. If the second of three events is
    // dropped, errors(1) belongs to the third, and paths[1] names it.
    paths.push_back(ev.Name);
    *msg.add_messages() = std::move(*m);
  }
  // While the virtual machine is away the call waits; say so now and then.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  const auto start = base::Now();
  base::Task reporter("grpcfuse-inject-report", [&] {
    std::unique_lock lock(m);
    while (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }))
      Log().Warnf("unable to inject %d events for %s", batch.size(), base::FormatDuration(base::Now() - start));
  });
  grpc::ClientContext cc;
  WithCallOptions(cc);
  pb::EventsResponse resp;
  auto event = eventStub();
  grpc::Status st = event ? CallUntil(ctx, cc, [&] { return event->WriteMany(&cc, msg, &resp); }) : noEventService();
  {
    // Set under the lock so that the reporter can't miss it between its test and its wait, which
    // would delay Join by up to ten seconds. Join must come before any return, because the
    // reporter uses locals of this function.
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  reporter.Join();
  if (!st.ok()) {
    for (const auto& ev : batch) Log().Errorf("I/O error injecting event on %s: %v", ev.Name, st.error_message());
    return;
  }
  int64_t injected = 0;
  for (int k = 0; k < resp.errors_size(); ++k) {
    const std::string& text = resp.errors(k).error();
    // The answer may hold more errors than messages were sent, hence the bounds check.
    const std::string& path = static_cast<size_t>(k) < paths.size() ? paths[static_cast<size_t>(k)] : "<invalid>";
    if (text.empty()) {
      // A path that the virtual machine reports as not existing counts neither as injected nor as
      // an error.
      ++injected;
    } else if (text != "no such file or directory") {
      AddError(path, text);
    }
  }
  std::lock_guard lock(configM_);
  numInjected_ += injected;
}

void Watcher::FlushAllCaches(WatchesGetter& getter) {
  Log().Warnf("FS_Q_OVERFLOW detected: flushing all caches");
  // Each Invalidate is a blocking call, made one after another and without holding configM_.
  for (auto& w : getter.GetWatches()) w->Invalidate();
  {
    std::lock_guard lock(configM_);
    ++numOverflows_;
  }
  Log().Warnf("FS_Q_OVERFLOW handled: all caches flushed");
}

// A ring of 1024 entries: the 1025th error overwrites the first, while numErrors_ goes on
// counting.
void Watcher::AddError(const std::string& path, const std::string& text) {
  std::lock_guard lock(configM_);
  ++numErrors_;
  auto& e = errors_[nextError_];
  e.set_path(path);
  e.set_error(text);
  nextError_ = (nextError_ + 1) % errors_.size();
}

void Watcher::WakeUpWaiter(const std::string& path) {
  std::lock_guard lock(waitingM_);
  auto it = waitingForEvents_.find(path);
  if (it == waitingForEvents_.end()) return;
  // TrySend does not block, so a waiter that already has its answer can't hold up the event queue.
  if (!it->second->TrySend(base::Error())) Log().Infof("wakeUpWaiter %s: wakeup already in progress", path);
}

base::Error Watcher::Sync(const base::Context& parent, const std::string& dir) {
  auto [ctx, cancel] = base::WithTimeout(parent, kSyncTimeout);
  base::ScopedCancel cancel_on_return(cancel);
  const std::string marker =
      ::norvak::platform::WindowsJoin({dir, base::Sprintf(".grpcfuse.%d", base::RandomInt63())});
  Log().Infof("generating a file event on %s", marker);
  auto slot = std::make_shared<base::Channel<base::Error>>(2);
  {
    std::lock_guard lock(waitingM_);
    if (waitingForEvents_.count(marker)) return base::Error::New("unable to Sync; another waiter exists for path " + marker);
    // Registered before the marker task starts, so that even the first event finds its waiter.
    waitingForEvents_[marker] = slot;
  }
  struct Unregister {
    Watcher* w;
    const std::string& marker;
    ~Unregister() {
      std::lock_guard lock(w->waitingM_);
      w->waitingForEvents_.erase(marker);
    }
  } unregister{this, marker};
  // Makes the marker come and go until the event arrives or time runs out.
  base::Task marker_task("grpcfuse-sync-marker", [ctx = ctx, slot, marker] {
    const std::string lp = R"(\\?\)" + marker;
    while (!ctx.IsDone()) {
      base::Error err = winfs::RemoveDirectory(lp);
      // On the first round there is nothing to remove, so "not found" is expected. Any other
      // failure goes to the waiter at once instead of letting it run into the timeout.
      if (err && winfs::WinErrorCodeOf(err.Unwrap()) != winfs::ERROR_FILE_NOT_FOUND) {
        slot->TrySend(err);
        return;
      }
      if (base::Error made = winfs::CreateDirectory(lp)) {
        slot->TrySend(made);
        return;
      }
      ctx.WaitFor(kMarkerInterval);
    }
    winfs::RemoveDirectory(lp).IgnoreError();
  });
  auto got = slot->Recv(ctx);
  // The marker task loops until the context ends, so without this Join would last for the rest of
  // the five seconds.
  cancel();
  marker_task.Join();
  // No value means that time ran out or the parent context ended; a value with an error comes from
  // the marker task, and an empty error is the wake-up from the event queue.
  if (!got) return base::Error::New("timeout waiting for event on path " + marker);
  if (*got) return base::Wrap(*got, "failed to generate event on path " + marker);
  return {};
}

base::Result<std::shared_ptr<Watch>> Watcher::WatchPath(const std::string& prefix) {
  Log().Infof("watching path %s", prefix);
  if (base::Error err = os_->AddWatch(prefix)) return base::Wrap(err, "unable to watch " + prefix);
  return std::shared_ptr<Watch>(std::make_shared<watch>(prefix, shared_from_this()));
}

pb::WatchDebugInfo Watcher::GetDebugInfo() {
  pb::WatchDebugInfo out;
  {
    std::lock_guard lock(ignoreM_);
    for (const auto& [p, n] : ignoreEventsRefcount_) {
      auto* ie = out.add_ignoreevents();
      ie->set_path(p);
      ie->set_refcount(n);
    }
  }
  {
    std::lock_guard lock(configM_);
    for (size_t i = 0; i < errors_.size(); ++i) {
      // Starts at the slot to be overwritten next, which lists the errors oldest first. With
      // nextError_ at 3 in a full ring, the order is 3 to 1023, then 0 to 2.
      const auto& e = errors_[(nextError_ + i) % errors_.size()];
      if (!e.path().empty() || !e.error().empty()) *out.add_watcherrors() = e;
    }
    out.set_numinjected(numInjected_);
    out.set_numerrors(numErrors_);
    out.set_numignored(numIgnored_);
    out.set_numoverflows(numOverflows_);
    out.set_terminated(terminated_);
  }
  // Carries only a timestamp, with no path or action, and tests the connection alone. The deadline
  // keeps this call from waiting longer than kSyncTimeout.
  pb::EventMessage ping;
  ping.set_timestamp(NowNanos());
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + kSyncTimeout);
  pb::ErrorResponse resp;
  auto event = eventStub();
  grpc::Status st = event ? event->Write(&cc, ping, &resp) : noEventService();
  if (!st.ok()) {
    Log().Errorf("unable to send a no-op event: %v", st.error_message());
  } else if (!resp.error().empty()) {
    Log().Errorf("unable to send a no-op event: %v", resp.error());
  }
  out.set_eventserverpingok(st.ok() && resp.error().empty());
  return out;
}

}  // namespace norvak::grpcfuse::volume
