#include "common/cmd/corehost/internal/analytics/internal/queue/queue.h"

namespace norvak::corehost::analytics::queue {

queue::queue(std::vector<Entry> initial) : queuedEvents_(std::move(initial)), signal_(!queuedEvents_.empty()) {}

queue::~queue() { Stop(); }

void queue::Push(Entry entry) {
  std::lock_guard lock(m_);
  queuedEvents_.push_back(std::move(entry));
  if (!signal_ && !stopped_) {
    signal_ = true;
    cv_.notify_one();
  }
}

size_t queue::Size() {
  std::lock_guard lock(m_);
  return queuedEvents_.size();
}

void queue::Start(std::function<void(std::vector<Entry>)> handler) {
  consumer_ = base::Task("analytics queue", [this, handler = std::move(handler)] {
    std::unique_lock lock(m_);
    while (true) {
      cv_.wait(lock, [&] { return signal_ || stopped_; });
      if (!signal_) return;  // stopped, nothing pending
      signal_ = false;
      std::vector<Entry> batch;
      batch.swap(queuedEvents_);
      lock.unlock();
      handler(std::move(batch));
      lock.lock();
    }
  });
}

void queue::Stop() {
  {
    std::lock_guard lock(m_);
    stopped_ = true;
  }
  cv_.notify_all();
  consumer_.Join();
}

std::shared_ptr<Queue> NewQueue(std::vector<Entry> initial) { return std::make_shared<queue>(std::move(initial)); }

}  // namespace norvak::corehost::analytics::queue
