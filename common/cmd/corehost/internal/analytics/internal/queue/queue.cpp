#include "common/cmd/corehost/internal/analytics/internal/queue/queue.h"

namespace norvak::corehost::analytics::queue {

queue::queue(std::vector<Entry> initial) : queuedEvents_(std::move(initial)), signal_(!queuedEvents_.empty()) {}

queue::~queue() { Stop(); }

void queue::Push(Entry entry) {
  std::lock_guard lock(m_);
  queuedEvents_.push_back(std::move(entry));
  if (!signal_ && !stopped_) {
    signal_ = true;
    drainLocked();
  }
}

size_t queue::Size() {
  std::lock_guard lock(m_);
  return queuedEvents_.size();
}

void queue::Start(std::function<void(std::vector<Entry>)> handler) {
  std::lock_guard lock(m_);
  handler_ = std::move(handler);
  if (signal_) drainLocked();
}

// The drain runs on a worker of the event loop's pool only while there is something to send: an
// idle queue holds no thread.
void queue::drainLocked() {
  if (!handler_ || draining_) return;
  draining_ = true;
  drain_ = base::EventLoop::Process().Post("analytics queue", [this] {
    // Sending waits for the service, for as long as it takes to answer.
    base::LongWork sending;
    std::unique_lock lock(m_);
    while (signal_) {
      signal_ = false;
      std::vector<Entry> batch;
      batch.swap(queuedEvents_);
      lock.unlock();
      handler_(std::move(batch));
      lock.lock();
    }
    draining_ = false;
    drained_.notify_all();
  });
}

void queue::Stop() {
  base::LoopRegistration drain;
  {
    std::unique_lock lock(m_);
    stopped_ = true;
    drained_.wait(lock, [this] { return !draining_; });
    drain = std::move(drain_);
  }
  drain.Reset();
}

std::shared_ptr<Queue> NewQueue(std::vector<Entry> initial) { return std::make_shared<queue>(std::move(initial)); }

}  // namespace norvak::corehost::analytics::queue
