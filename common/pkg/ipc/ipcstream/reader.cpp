/*
 * Takes a stream's events from an input queue and keeps a bounded history, from which callers read
 * the newest event, wait for a later one or subscribe to what follows. The dispatch callback
 * records each event under m_, updates the connection status from "ipc" markers and offers the
 * event to waiters and subscribers. A separate gate holds LastEvent back until the stream is
 * "ready" or the caller's context ends.
 */
#include <algorithm>

#include "base/channel_watch.h"
#include "common/pkg/ipc/ipcstream/ipcstream.h"
#include "common/pkg/ipc/ipcstream/log.h"

namespace norvak::ipc::ipcstream {
namespace {

Event ContextClosed(const base::Context& ctx) {
  Event e = NewEvent(kSourceIPC, kStatusContextClosed);
  e.Content = ctx.Err().Message();
  return e;
}

class Reader final : public EventsReader {
 public:
  Reader(std::string client, std::string path)
      : client_(std::move(client)), path_(std::move(path)), ch_(std::make_shared<base::Channel<Event>>(kQueueSize)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    close_ctx_ = ctx;
    close_.Reset(cancel);
    // Started in the constructor's body, when every field is initialised, because the callback
    // uses them through this.
    dispatch_ = base::Follow<Event>("ipcstream reader", *ch_, close_ctx_, [this](std::optional<Event> e) {
      if (e) Process(*e);
    });
  }
  // The callback uses this object, so it must be finished before the fields go. Cancelling first
  // lets the join return.
  ~Reader() override {
    close_.Cancel();
    dispatch_.Join();
  }

  std::shared_ptr<base::Channel<Event>> Input() { return ch_; }
  base::Context CloseSignal() { return close_ctx_; }

  // Callers already waiting in WaitEventAfter get the newest non-marker event of the history,
  // while later calls get the closed event. Subscriber queues are left open.
  base::Error Close() override {
    std::lock_guard lock(m_);
    closed_ = NewEvent(kSourceIPC, kStatusClosed);
    close_.Cancel();
    Event latest = LatestLocked();
    for (auto& w : wait_chans_) Offer(*w, latest);
    wait_chans_.clear();
    return {};
  }

  void CloseChan(const std::shared_ptr<base::Channel<Event>>& ch) override {
    std::lock_guard lock(m_);
    auto it = std::find(reader_chans_.begin(), reader_chans_.end(), ch);
    if (it == reader_chans_.end()) return;
    // Removal and closing share one hold of m_, so Process cannot offer an event to a queue closed
    // here.
    reader_chans_.erase(it);
    ch->Close();
  }

  Status ConnectionStatus() override {
    std::lock_guard lock(m_);
    return closed_ ? Status(kStatusClosed) : conn_status_;
  }

  Event LastEvent(const base::Context& ctx) override {
    {
      std::unique_lock lock(gate_m_);
      if (!ready_) {
        Log().Warnf("LastEvent: waiting for server to sync %s", path_);
        // The condition variable knows nothing of the context, so its end must notify. Taking
        // gate_m_ first keeps the notification from falling between the predicate's check and the
        // sleep.
        auto stop_wake = base::AfterFuncScoped(ctx, [this] {
          std::lock_guard l(gate_m_);
          gate_cv_.notify_all();
        });
        gate_cv_.wait(lock, [&] { return ready_ || ctx.IsDone(); });
        // The callback locks gate_m_ itself, so the mutex is let go here in case stop_wake has to
        // wait for a callback in progress.
        lock.unlock();
        stop_wake();
        lock.lock();
        if (!ready_) {
          // The caller gave up: count as ready until the status next leaves "ready".
          ready_ = true;
          gate_cv_.notify_all();
          return ContextClosed(ctx);
        }
        Log().Infof("LastEvent: %s server sync completed", path_);
      }
    }
    std::lock_guard lock(m_);
    return LatestLocked();
  }

  std::vector<Event> List() override {
    std::lock_guard lock(m_);
    return {history_.begin(), history_.end()};
  }

  std::shared_ptr<base::Channel<Event>> NewChan() override {
    std::lock_guard lock(m_);
    auto ch = std::make_shared<base::Channel<Event>>(kQueueSize);
    // After Close, the new queue holds just the closed event and is not registered, so CloseChan
    // ignores it.
    if (closed_) {
      ch->TrySend(*closed_);
      return ch;
    }
    reader_chans_.push_back(ch);
    return ch;
  }

  Event WaitEventAfter(const base::Context& ctx, const Event& after) override {
    auto waiter = std::make_shared<base::Channel<Event>>(1);
    {
      std::lock_guard lock(m_);
      if (closed_) return *closed_;
      const Event* candidate = nullptr;
      // Walks back from the newest event and keeps the oldest one still after the given event.
      // With A, B, C in the history and A given, C and then B become the candidate, A stops the
      // walk, and B is returned.
      for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
        if (it->Source == kSourceIPC) continue;
        if (it->IsBefore(after) || it->ID == after.ID) break;
        candidate = &*it;
      }
      if (candidate) return *candidate;
      // Registered under the same lock as the search, so no event can slip in between the two
      // unseen.
      wait_chans_.push_back(waiter);
    }
    if (ctx.IsDone()) return ContextClosed(ctx);
    // What arrives after the caller gave up stays in the waiter's own buffer and goes with it.
    if (auto e = waiter->Recv(ctx)) return *e;
    return ContextClosed(ctx);
  }

 private:
  void Process(const Event& e) {
    std::lock_guard lock(m_);
    history_.push_back(e);
    if (history_.size() > kHistorySize) history_.pop_front();
    if (e.Source == kSourceIPC) {
      Status old = conn_status_;
      conn_status_ = e.Status;
      // A new connection replays the server's history, so the old entries go, or they would appear
      // twice.
      if (e.Status == kStatusConnecting) history_ = {e};
      std::lock_guard gate(gate_m_);
      if (old != kStatusReady && e.Status == kStatusReady && !ready_) {
        ready_ = true;
        gate_cv_.notify_all();
      } else if (old == kStatusReady && e.Status != kStatusReady && ready_) {
        ready_ = false;
      }
    } else {
      // Waiters are served once and forgotten, and markers do not reach them; subscribers get both
      // kinds.
      for (auto& w : wait_chans_) Offer(*w, e);
      wait_chans_.clear();
    }
    for (auto& r : reader_chans_) Offer(*r, e);
  }

  // Must not block, as callers hold m_. A subscriber with 128 unread events loses the next one,
  // and the others are unaffected.
  void Offer(base::Channel<Event>& ch, const Event& e) {
    if (!ch.TrySend(e)) Log().Warnf("%s event dropped: %v", client_, e.String());
  }

  Event LatestLocked() const {
    for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
      if (it->Source != kSourceIPC) return *it;
    }
    return NoEventReceived();
  }

  const std::string client_;
  const std::string path_;
  std::shared_ptr<base::Channel<Event>> ch_;
  base::Context close_ctx_;
  base::ScopedCancel close_;

  std::mutex m_;  // guards every field below except the readiness gate
  Status conn_status_ = kStatusInit;
  std::vector<std::shared_ptr<base::Channel<Event>>> wait_chans_;
  std::vector<std::shared_ptr<base::Channel<Event>>> reader_chans_;
  std::optional<Event> closed_;
  std::deque<Event> history_;

  // The readiness gate; taken after m_ by the dispatch task, never held while waiting for m_.
  std::mutex gate_m_;
  std::condition_variable gate_cv_;
  bool ready_ = false;

  base::ChannelWatch dispatch_;
};

}  // namespace

NewEventsReaderResult NewEventsReader(const std::string& client, const std::string& path) {
  auto reader = std::make_shared<Reader>(client, path);
  return {reader, reader->Input(), reader->CloseSignal()};
}

}  // namespace norvak::ipc::ipcstream
