// The event ring: the last 100 backend events with running numbers, for the route /events and
// for readers that wait for news.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "common/cmd/corehost/internal/events/dispatcher.h"

namespace norvak::corehost::events {

using ID = uint64_t;

class Logger : public EventListener {
 public:
  static constexpr size_t kSlots = 100;

  base::Error HandleEvent(Event event) override;
  // Every stored event, oldest first.
  std::vector<Event> Log();
  struct Batch {
    std::vector<Event> Events;
    ID Next = 0;  // the number the next event will get
  };
  // The stored events numbered n or higher; waits while there is nothing newer than n, until
  // ctx ends (then ctx's error).
  base::Result<Batch> Next(const base::Context& ctx, ID n);

 private:
  struct entry {
    Event event;
    ID id = 0;
  };
  std::vector<Event> CollectLocked(std::optional<ID> from) const;

  std::array<std::optional<entry>, kSlots> ring_;
  size_t pos_ = 0;  // the slot written next (the oldest once wrapped)
  ID next_ = 0;
  std::mutex lock_;
  std::condition_variable cond_;
};

// Creates the ring and subscribes it to the dispatcher.
std::shared_ptr<Logger> NewLogger(Dispatcher& d);

}  // namespace norvak::corehost::events
