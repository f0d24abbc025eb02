/*
 * Draws build status records in cycles on one display task per printer, each cycle with its own
 * queue. NewPrinter starts the task and returns once the first cycle is set up; Write then hands
 * records to the current queue, and Wait or Pause closes that queue and blocks until the drawing
 * has ended. After a Pause the task parks until Unpause or the destructor wakes it. The flags that
 * callers and the task share are guarded by mu_ and signalled through cv_, while log sources and
 * build refs have locks of their own.
 */
#include <cstdlib>
#include <set>

#include <xxhash.h>

#include "buildplugin/util/logutil/logutil.h"
#include "buildplugin/util/progress/progress.h"
#include "common/pkg/logger/logger.h"

namespace norvak::buildplugin::util::progress {

base::Result<std::shared_ptr<Printer>> NewPrinter(const base::Context& ctx, std::shared_ptr<progressui::Writer> out,
                                                  std::string mode, const std::vector<PrinterOpt>& opts) {
  printerOpts po;
  for (const auto& o : opts) o(po);
  if (const char* v = std::getenv("CRAFTMILL_PROGRESS"); v && *v && mode == "auto") mode = v;
  auto d = progressui::NewDisplay(out, mode, po.displayOpts);
  if (!d.ok()) return d.error();
  std::shared_ptr<Printer> p(new Printer());
  p->ctx_ = ctx;
  p->out_ = std::move(out);
  p->mode_ = std::move(mode);
  p->opts_ = std::move(po);
  // Starts only after the fields that run reads without a lock are filled. The task holds a raw
  // pointer, since a shared one would keep the printer alive and its destructor, which ends the
  // task, would not run.
  p->task_ = std::thread([raw = p.get(), disp = *d]() mutable { raw->run(std::move(disp)); });
  std::unique_lock held(p->mu_);
  p->cv_.wait(held, [&] { return p->cycle_ > 0; });
  return p;
}

Printer::~Printer() {
  {
    std::unique_lock held(mu_);
    stopping_ = true;
    closeCycle(held);
    cv_.notify_all();
  }
  if (task_.joinable()) task_.join();
}

void Printer::run(progressui::Display d) {
  for (;;) {
    auto queue = std::make_shared<progressui::StatusQueue>(0);
    {
      std::lock_guard held(mu_);
      status_ = queue;
      done_ = false;
      closed_ = false;
    }
    {
      std::lock_guard held(logMu_);
      logSourceMap_.clear();
    }
    // Paused before cycle_ rises, so a line logged right after NewPrinter or Unpause returns is
    // already held.
    auto resume = logutil::Pause(logger::ProcessLogger());
    {
      std::lock_guard held(mu_);
      ++cycle_;
      cv_.notify_all();
    }
    auto r = d.UpdateFrom(ctx_, *queue);
    // A display that stopped taking records (its context ended) must not leave writers waiting.
    queue->Close();
    {
      std::lock_guard held(mu_);
      if (r.ok()) {
        warnings_ = std::move(*r);
        err_ = {};
      } else {
        warnings_.clear();
        err_ = r.error();
      }
    }
    // Comes before done_ is set, so the held log lines are out by the time Wait returns.
    resume();
    {
      std::lock_guard held(mu_);
      done_ = true;
      cv_.notify_all();
    }
    if (opts_.onclose) opts_.onclose();
    std::unique_lock held(mu_);
    if (!pauseRequested_ || stopping_) break;
    cv_.wait(held, [&] { return unpaused_ || stopping_; });
    if (stopping_) break;
    pauseRequested_ = false;
    unpaused_ = false;
    held.unlock();
    auto next = progressui::NewDisplay(out_, mode_, opts_.displayOpts);
    held.lock();
    if (!next.ok()) {
      // The printer ends with the failure as its error; Unpause must not wait for a cycle.
      err_ = next.error();
      break;
    }
    held.unlock();
    d = *next;
  }
  std::lock_guard held(mu_);
  finished_ = true;
  cv_.notify_all();
}

// The lock parameter only shows that the caller holds mu_. closed_ keeps a second Wait, or the
// destructor after one, from closing the queue again through here.
void Printer::closeCycle(std::unique_lock<std::mutex>&) {
  if (closed_ || !status_) return;
  closed_ = true;
  status_->Close();
}

base::Error Printer::Wait() {
  std::unique_lock held(mu_);
  closeCycle(held);
  cv_.wait(held, [&] { return done_; });
  return err_;
}

bool Printer::IsDone() {
  std::lock_guard held(mu_);
  return done_;
}

base::Error Printer::Pause() {
  {
    std::lock_guard held(mu_);
    // Set before the queue closes: otherwise the task could finish drawing, see no request and end
    // for good.
    pauseRequested_ = true;
  }
  return Wait();
}

void Printer::Unpause() {
  std::unique_lock held(mu_);
  const uint64_t before = cycle_;
  unpaused_ = true;
  cv_.notify_all();
  // finished_ covers a task that has ended or could not build its next display, where cycle_ would
  // not rise any more.
  cv_.wait(held, [&] { return cycle_ > before || finished_; });
}

void Printer::Write(StatusPtr st) {
  std::shared_ptr<progressui::StatusQueue> q;
  {
    std::lock_guard held(mu_);
    // Send can block until the display takes the record, so only the pointer is copied under the
    // lock; Wait needs mu_ to close the queue.
    q = status_;
  }
  // A record written outside a drawing cycle has no one to take it.
  if (q) q->Send(std::move(st)).IgnoreError();
}

std::vector<progressui::Warning> Printer::Warnings() {
  std::lock_guard held(mu_);
  return dedupWarnings(warnings_);
}

bool Printer::ValidateLogSource(const std::string& dgst, LogSource src) {
  std::lock_guard held(logMu_);
  auto [it, added] = logSourceMap_.try_emplace(dgst, src);
  return added || it->second == src;
}

void Printer::ClearLogSource(LogSource src) {
  std::lock_guard held(logMu_);
  std::erase_if(logSourceMap_, [&](const auto& kv) { return kv.second == src; });
}

void Printer::WriteBuildRef(const std::string& target, const std::string& ref) {
  std::lock_guard held(buildRefsMu_);
  if (!buildRefs_) buildRefs_.emplace();
  (*buildRefs_)[target] = ref;
}

namespace {

// Everything of a warning but its vertex and its source's definition, each part length-framed
// so that no two different warnings give the same bytes.
std::optional<uint64_t> warningKey(const client::VertexWarning& w) {
  std::string b;
  auto put = [&](std::string_view s) {
    const uint64_t n = s.size();
    // The length goes in front: "ab", "c" and "a", "bc" join to the same text, but their lengths
    // are 2 and 1 against 1 and 2.
    b.append(reinterpret_cast<const char*>(&n), sizeof n);
    b.append(s);
  };
  put(std::to_string(w.Level));
  put(w.Short);
  put(std::to_string(w.Detail.size()));
  for (auto d : w.Detail) put(d);
  put(w.URL);
  if (w.SourceInfo) {
    ::pb::SourceInfo si = *w.SourceInfo;
    si.clear_definition();
    std::string out;
    if (!si.SerializeToString(&out)) return std::nullopt;
    put(out);
  } else {
    put("");
  }
  put(std::to_string(w.Range.size()));
  for (const auto* r : w.Range) {
    std::string out;
    if (r && !r->SerializeToString(&out)) return std::nullopt;
    put(out);
  }
  return XXH3_64bits(b.data(), b.size());
}

}  // namespace

// Keeps the first warning of each key, in input order; an entry with no VertexWarning or no key is
// left out.
std::vector<progressui::Warning> dedupWarnings(const std::vector<progressui::Warning>& in) {
  std::set<uint64_t> seen;
  std::vector<progressui::Warning> out;
  for (const auto& w : in) {
    if (!w.VertexWarning) continue;
    auto key = warningKey(*w.VertexWarning);
    if (!key) continue;
    if (seen.insert(*key).second) out.push_back(w);
  }
  return out;
}

}  // namespace norvak::buildplugin::util::progress
