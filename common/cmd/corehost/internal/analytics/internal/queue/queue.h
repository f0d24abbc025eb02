// The pending queue: the hand-over between the tracker's callers and its one sender, which drains
// everything pushed so far in one batch, one batch at a time.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/loop.h"
#include "common/cmd/corehost/internal/analytics/internal/writecache/writecache.h"

namespace norvak::corehost::analytics::queue {

using writecache::Entry;

class Queue {
 public:
  virtual ~Queue() = default;
  virtual void Push(Entry entry) = 0;
  virtual size_t Size() = 0;
  virtual void Start(std::function<void(std::vector<Entry>)> handler) = 0;
  virtual void Stop() = 0;
};

class queue : public Queue {
 public:
  explicit queue(std::vector<Entry> initial);
  ~queue() override;

  // Never waits; after Stop the entry is kept (it is in the write cache) but not handed out.
  void Push(Entry entry) override;
  size_t Size() override;
  void Start(std::function<void(std::vector<Entry>)> handler) override;
  // The sender finishes its pass in progress and a pending signal, then ends; waited for here.
  void Stop() override;

 private:
  void drainLocked();

  std::mutex m_;
  std::condition_variable drained_;
  std::vector<Entry> queuedEvents_;
  bool signal_ = false;  // the capacity-one signal
  bool stopped_ = false;
  bool draining_ = false;
  std::function<void(std::vector<Entry>)> handler_;
  base::LoopRegistration drain_;
};

std::shared_ptr<Queue> NewQueue(std::vector<Entry> initial);

}  // namespace norvak::corehost::analytics::queue
