// Single-flight groups of the engine client: an expensive operation runs at most once at a time
// per key, for every caller that asks while it runs (base::SingleFlight's context-taking Do),
// with the operation's progress fanned out to each waiting caller's writer and what was written
// before a caller came replayed to it first. A cached group keeps outcomes per key for good.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.h"
#include "buildengine/util/progress/progress.h"

namespace norvak::buildengine::util::flightcontrol {

// "flightcontrol: exceeded retry timeout".
base::Error RetryTimeout();

// The run's progress: the operation's writer (a multi-writer, so that what it derives from its
// context is this one), the latest record of each identifier, and the waiters' writers.
class progressState : public progress::MultiWriter {
 public:
  base::Error Write(const std::string& id, std::shared_ptr<const void> v) override;
  base::Error WriteRawProgress(const progress::ProgressPtr& p) override;
  // Replays the latest records by timestamp, then attaches (or closes, once the run is over).
  void attach(const std::shared_ptr<progress::Writer>& w);
  void detach(const std::shared_ptr<progress::Writer>& w);
  void finish();

 private:
  std::mutex mu_;
  std::map<std::string, progress::ProgressPtr> items_;
  std::vector<std::shared_ptr<progress::Writer>> writers_;
  bool done_ = false;
};

template <typename T>
class Group {
 public:
  base::Result<T> Do(const base::Context& ctx, const std::string& key,
                     std::function<base::Result<T>(const base::Context&)> fn) {
    auto r = flight_.Do(ctx, key, std::move(fn), [] { return std::make_shared<hooks>(); });
    if (!r.ok() && r.error() == base::ErrFlightRetryTimeout) return RetryTimeout();
    return r;
  }

 private:
  struct hooks : base::SingleFlight<T>::Hooks {
    std::shared_ptr<progressState> state = std::make_shared<progressState>();

    base::Context RunContext(const base::Context& shared) override { return progress::WithProgress(shared, state); }
    std::shared_ptr<void> Join(const base::Context& waiter) override {
      auto [w, found, wctx] = progress::NewFromContext(waiter);
      if (!found) return nullptr;
      state->attach(w);
      return w;
    }
    void Leave(const std::shared_ptr<void>& joined) override {
      if (joined) state->detach(std::static_pointer_cast<progress::Writer>(joined));
    }
    void Finished() override { state->finish(); }
  };
  base::SingleFlight<T> flight_;
};

template <typename T>
class CachedGroup {
 public:
  // Failed outcomes are cached too.
  bool CacheError = false;

  base::Result<T> Do(const base::Context& ctx, const std::string& key,
                     std::function<base::Result<T>(const base::Context&)> fn) {
    return g_.Do(ctx, key, [this, key, fn = std::move(fn)](const base::Context& c) -> base::Result<T> {
      {
        std::lock_guard lock(mu_);
        if (auto it = cache_.find(key); it != cache_.end()) {
          if (it->second.ok() || CacheError) return it->second;
        }
      }
      base::Result<T> r = fn(c);
      // A run ended by its cancellation says nothing about the key.
      if (!r.ok() && c.IsDone() && base::Is(r.error(), c.Cause())) return r;
      if (r.ok() || CacheError) {
        std::lock_guard lock(mu_);
        cache_.insert_or_assign(key, r);
      }
      return r;
    });
  }

 private:
  Group<T> g_;
  std::mutex mu_;
  std::map<std::string, base::Result<T>> cache_;
};

}  // namespace norvak::buildengine::util::flightcontrol
