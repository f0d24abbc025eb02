// Jobs of one owner on the workers of the process's event loop, joined together: what a
// TaskGroup does with a thread per task, without a thread start per job (a thread start costs
// tens of microseconds on an idle machine and milliseconds on a loaded one, where a hand-off
// per connection made every new connection wait for one).
#pragma once

#include <functional>
#include <list>
#include <mutex>

#include "base/loop.h"

namespace norvak::base {

class PoolGroup {
 public:
  PoolGroup() = default;
  ~PoolGroup() { Stop(); }
  PoolGroup(const PoolGroup&) = delete;
  PoolGroup& operator=(const PoolGroup&) = delete;

  // Runs fn on a worker as a PoolJob: it always runs, and may take as long as it likes (a
  // stream) without counting against the pool's bound. `name` is a literal.
  void Go(const char* name, std::function<void()> fn);
  // Waits for every job started before it; jobs started after it are waited for by the next.
  void Stop();

 private:
  struct job {
    bool done = false;  // under mu_: joining it costs no wait
    PoolJob run;        // last: joined before the flag it sets goes
  };
  std::mutex mu_;
  std::list<job> jobs_;
};

}  // namespace norvak::base
