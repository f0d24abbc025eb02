#include "buildengine/util/flightcontrol/flightcontrol.h"

#include <chrono>

namespace norvak::buildengine::util::flightcontrol {

base::Error RetryTimeout() { return base::Wrap(base::ErrFlightRetryTimeout, "flightcontrol"); }

base::Error progressState::Write(const std::string& id, std::shared_ptr<const void> v) {
  auto p = std::make_shared<progress::Progress>();
  p->ID = id;
  p->Timestamp = std::chrono::system_clock::now();
  p->Sys = std::move(v);
  return WriteRawProgress(p);
}

base::Error progressState::WriteRawProgress(const progress::ProgressPtr& p) {
  std::lock_guard lock(mu_);
  for (const auto& w : writers_) {
    if (auto* raw = dynamic_cast<progress::rawProgressWriter*>(w.get())) {
      raw->WriteRawProgress(p).IgnoreError();  // one waiter's writer does not stop the others'
    }
  }
  items_[p->ID] = p;
  return {};
}

void progressState::attach(const std::shared_ptr<progress::Writer>& w) {
  auto* raw = dynamic_cast<progress::rawProgressWriter*>(w.get());
  if (!raw) return;
  std::lock_guard lock(mu_);
  std::vector<progress::ProgressPtr> seen;
  for (const auto& [id, p] : items_) seen.push_back(p);
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a->Timestamp < b->Timestamp; });
  for (const auto& p : seen) raw->WriteRawProgress(p).IgnoreError();  // the replay is best effort
  if (done_) {
    w->Close().IgnoreError();  // the run is over: the writer gets no more
    return;
  }
  writers_.push_back(w);
}

void progressState::detach(const std::shared_ptr<progress::Writer>& w) {
  std::lock_guard lock(mu_);
  auto it = std::find(writers_.begin(), writers_.end(), w);
  if (it == writers_.end()) return;
  (*it)->Close().IgnoreError();  // a writer of a waiter that left
  writers_.erase(it);
}

void progressState::finish() {
  std::vector<std::shared_ptr<progress::Writer>> writers;
  {
    std::lock_guard lock(mu_);
    done_ = true;
    writers.swap(writers_);
  }
  for (const auto& w : writers) w->Close().IgnoreError();  // the stream of the run has ended
}

}  // namespace norvak::buildengine::util::flightcontrol
