// Follows the user's command-line contexts while the backend runs: which is current and which
// exist, re-read after each burst of changes to config.json or the context store.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "cli/context/store/store.h"

namespace norvak::corehost::clicontext {

struct contextFollower;

// A follower of the current context, registered while this is held: once Reset (or the
// destructor) has returned its function is not running and never runs again. Called from the
// function itself it cannot wait: the function then just never runs again.
class [[nodiscard]] ContextFollow {
 public:
  ContextFollow() = default;
  explicit ContextFollow(std::shared_ptr<contextFollower> f) : f_(std::move(f)) {}
  ContextFollow(ContextFollow&&) noexcept = default;
  ContextFollow& operator=(ContextFollow&& other) noexcept;
  ContextFollow(const ContextFollow&) = delete;
  ContextFollow& operator=(const ContextFollow&) = delete;
  ~ContextFollow() { Reset(); }
  void Reset();
  explicit operator bool() const { return f_ != nullptr; }

 private:
  std::shared_ptr<contextFollower> f_;
};

class Watcher {
 public:
  // The command-line configuration folder (holding config.json and contexts/).
  explicit Watcher(std::string norvakHome, base::Duration coalesce = std::chrono::milliseconds(100));
  base::Error Initialize();
  // Until ctx ends (success) or set-up fails.
  base::Error Run(const base::Context& ctx);
  // Watches from the event loop, holding no thread, until Stop; fails if set-up does.
  base::Error Start(const base::Context& ctx);
  // Once it has returned, nothing of the watch runs any more.
  void Stop();

  struct Contexts {
    std::string current;
    std::vector<cli::context::store::Metadata> contexts;
  };
  base::Result<std::string> WaitForActiveContextChange(const base::Context& ctx, const std::string& name);
  base::Result<Contexts> WaitForContextListChange(const base::Context& ctx, const std::string& name,
                                                  const std::vector<cli::context::store::Metadata>& list);
  std::string GetCurrent() const;
  // WaitForActiveContextChange without a waiting thread: fn gets the current context's name,
  // now when there is one, then after each update that finds another (never ""), one call at a
  // time, from the watcher's own updates.
  ContextFollow FollowActiveContext(std::function<void(const std::string& name)> fn);

  // Whether a path below the folder can change the current context or the list.
  bool isContextPath(const std::string& path) const;

 private:
  void update();
  base::Error syncWatchers(int fd, std::map<std::string, int>& watched);
  template <typename Cond>
  base::Error wait(const base::Context& ctx, Cond cond);
  struct watching;
  void readEvents(watching& w);
  void quiet(watching& w);

  std::string norvakHome_;
  base::Duration coalesce_;
  mutable std::mutex m_;
  std::condition_variable c_;
  std::string current_;
  std::vector<cli::context::store::Metadata> contexts_;
  std::atomic<bool> updated_{false};
  std::mutex startM_;
  std::shared_ptr<watching> watching_;
  std::vector<std::weak_ptr<contextFollower>> followers_;  // under m_
};

// Whether two lists hold the same contexts in the same order (names, metadata and endpoints).
bool sameContexts(const std::vector<cli::context::store::Metadata>& a,
                  const std::vector<cli::context::store::Metadata>& b);

}  // namespace norvak::corehost::clicontext
