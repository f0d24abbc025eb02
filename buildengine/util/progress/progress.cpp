/*
 * Carries progress records from writers to a reader within the process, and fans them out through
 * multi-writers. A context holds a writer; FromContext derives a new one from it, whose records go
 * into the reader's map of pending records, where Read collects them in batches. The pending map
 * and the set of open writers are guarded by the reader's mutex, and each change that could let a
 * waiting Read go on notifies its condition variable. The stream ends only after the pipe is
 * cancelled, the registered writers are closed and the pending records are taken, so a derived
 * writer has to be closed.
 */
#include "buildengine/util/progress/progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/format.h"
#include "base/panic.h"

namespace norvak::buildengine::util::progress {

namespace {

// The address is the key under which the context stores the writer; the value is not used.
const char kProgressKey = 0;

class progressReader;

// Holds the reader by shared pointer, which keeps the pipe alive while a writer exists. The reader
// keeps only the writer's address in return, so the two do not own each other.
class progressWriter : public Writer, public rawProgressWriter {
 public:
  progressWriter(std::shared_ptr<progressReader> r, std::shared_ptr<const Meta> meta)
      : reader(std::move(r)), meta(std::move(meta)) {}
  base::Error Write(const std::string& id, std::shared_ptr<const void> v) override;
  base::Error WriteRawProgress(const ProgressPtr& p) override;
  base::Error Close() override;

  std::atomic<bool> done{false};
  std::shared_ptr<progressReader> reader;
  std::shared_ptr<const Meta> meta;
};

// Must be owned by a shared pointer, because newWriter hands shared_from_this to the writers it
// makes.
class progressReader : public Reader, public std::enable_shared_from_this<progressReader> {
 public:
  base::Result<std::vector<ProgressPtr>> Read(const base::Context& ctx) override {
    // Wakes this call when the caller's context ends; the pipe's own end wakes it through the
    // watch made with the pipe.
    auto wake = base::AfterFuncScoped(ctx, [this] { broadcast(); });
    // Locked after the wake is registered, since broadcast takes the same mutex and would block if
    // it ran on this thread with the lock held.
    std::unique_lock lock(mu);
    for (;;) {
      // Tested before the pending records, so a read whose context has ended takes nothing and
      // leaves them for the next read.
      if (ctx.IsDone()) return ctx.Cause();
      if (!dirty.empty()) {
        std::map<std::string, ProgressPtr> taken;
        // The swap empties the pending map in one step under the lock; copying and sorting then
        // run without holding up the writers.
        taken.swap(dirty);
        lock.unlock();
        std::vector<ProgressPtr> out;
        out.reserve(taken.size());
        for (auto& [id, p] : taken) out.push_back(std::move(p));
        // The map yields records by identifier, so they are put in time order here. Records with
        // equal timestamps come in no fixed order.
        std::sort(out.begin(), out.end(),
                  [](const ProgressPtr& a, const ProgressPtr& b) { return a->Timestamp < b->Timestamp; });
        return out;
      }
      // Reached only with nothing pending, so the last records are delivered before the end is
      // reported.
      if (pipeCtx.IsDone() && writers.empty()) return base::ErrEOF;
      cond.wait(lock);
    }
  }

  // Takes the mutex so that the notification cannot fall between Read's checks and its wait, where
  // it would be lost.
  void broadcast() {
    std::lock_guard lock(mu);
    cond.notify_all();
  }
  void store(const ProgressPtr& p) {
    std::lock_guard lock(mu);
    // The record stored last wins, whatever its timestamp: "a" at 300 followed by "a" at 100
    // leaves the one at 100.
    dirty[p->ID] = p;
    cond.notify_all();
  }
  std::shared_ptr<progressWriter> newWriter(const std::shared_ptr<const Meta>& parentMeta) {
    auto w = std::make_shared<progressWriter>(shared_from_this(), std::make_shared<Meta>(*parentMeta));
    std::lock_guard lock(mu);
    // A writer derived after the end writes, but does not hold the stream open.
    if (!pipeCtx.IsDone()) writers.insert(w.get());
    return w;
  }
  void closeWriter(progressWriter* w) {
    {
      // The lock ends with this inner block because broadcast locks the same mutex, which is not
      // recursive.
      std::lock_guard lock(mu);
      writers.erase(w);
    }
    broadcast();
  }

  base::Context pipeCtx;
  std::mutex mu;
  std::condition_variable cond;
  // Addresses of the open derived writers, used only to tell whether any remain and never
  // dereferenced.
  std::set<progressWriter*> writers;
  std::map<std::string, ProgressPtr> dirty;
};

base::Error progressWriter::Write(const std::string& id, std::shared_ptr<const void> v) {
  if (done) return base::Errorf("writing %s to closed progress writer", id);
  auto p = std::make_shared<Progress>();
  p->ID = id;
  p->Timestamp = std::chrono::system_clock::now();
  p->Sys = std::move(v);
  // The map is shared with the writer, not copied. That works because mergeMeta puts a new map in
  // the record and does not alter the old one.
  p->meta = meta;
  reader->store(p);
  return {};
}

base::Error progressWriter::WriteRawProgress(const ProgressPtr& p) {
  mergeMeta(*p, meta);
  reader->store(p);
  return {};
}

base::Error progressWriter::Close() {
  // Closing a second time is harmless here: erasing an address that is gone does nothing.
  reader->closeWriter(this);
  done = true;
  return {};
}

// What the context carries under the progress key.
std::shared_ptr<Writer> carried(const base::Context& ctx) {
  const std::any* v = ctx.Value(&kProgressKey);
  if (!v) return nullptr;
  // Matches only a value stored as exactly shared_ptr<Writer>. WithProgress takes that type, so a
  // pointer to a derived class is converted before it is stored.
  auto* w = std::any_cast<std::shared_ptr<Writer>>(v);
  return w ? *w : nullptr;
}

class noOpWriter : public Writer {
 public:
  base::Error Write(const std::string&, std::shared_ptr<const void>) override { return {}; }
  base::Error Close() override { return {}; }
};

}  // namespace

// Returns null both for a record without metadata and for a missing key. The pointer leads into
// the record's current map, which mergeMeta may replace.
const std::any* Progress::GetMeta(const std::string& key) const {
  if (!meta) return nullptr;
  auto it = meta->find(key);
  return it == meta->end() ? nullptr : &it->second;
}

void mergeMeta(Progress& p, const std::shared_ptr<const Meta>& writerMeta) {
  if (!writerMeta || writerMeta->empty()) return;
  auto merged = std::make_shared<Meta>(p.meta ? *p.meta : Meta());
  for (const auto& [k, v] : *writerMeta) merged->emplace(k, v);  // the record's own entries win
  p.meta = std::move(merged);
}

std::tuple<std::shared_ptr<Reader>, base::Context, base::CancelCauseFunc> NewContext(const base::Context& ctx) {
  // Based on the background context, so the end of the caller's ctx does not end the pipe; the
  // returned cancel does.
  auto [pipeCtx, cancel] = base::WithCancelCause(base::Context::Background());
  auto r = std::make_shared<progressReader>();
  r->pipeCtx = pipeCtx;
  // The watch belongs to the pipe's context, which ends with it.
  std::weak_ptr<progressReader> weak = r;
  base::AfterFuncOfContext(pipeCtx, [weak] {
    if (auto reader = weak.lock()) reader->broadcast();
  });
  // Made directly and not through newWriter, so it is not counted among the open writers and needs
  // no Close for the stream to end.
  auto root = std::make_shared<progressWriter>(r, std::make_shared<Meta>());
  return {r, WithProgress(ctx, root), cancel};
}

base::Context WithProgress(const base::Context& ctx, std::shared_ptr<Writer> w) {
  return base::WithValue(ctx, &kProgressKey, std::move(w));
}

WriterFactory FromContext(const base::Context& ctx, std::vector<WriterOption> opts) {
  std::shared_ptr<Writer> v = carried(ctx);
  return [v, opts = std::move(opts)](const base::Context& c) -> std::tuple<std::shared_ptr<Writer>, bool, base::Context> {
    // With no writer in the context v is null; both casts then give null and the dropping writer
    // is returned. Options are applied to newly derived writers only.
    if (auto* pw = dynamic_cast<progressWriter*>(v.get())) {
      std::shared_ptr<Writer> w = pw->reader->newWriter(pw->meta);
      for (const auto& o : opts) o(*w);
      return {w, true, WithProgress(c, w)};
    }
    if (dynamic_cast<MultiWriter*>(v.get())) return {v, true, c};
    return {std::make_shared<noOpWriter>(), false, c};
  };
}

std::tuple<std::shared_ptr<Writer>, bool, base::Context> NewFromContext(const base::Context& ctx,
                                                                        std::vector<WriterOption> opts) {
  return FromContext(ctx, std::move(opts))(ctx);
}

std::shared_ptr<MultiWriter> NewMultiWriter() { return std::make_shared<MultiWriter>(); }

// Looks at the direct writers first, then descends into nested multi-writers, locking each one on
// the way down.
bool MultiWriter::contains(const rawProgressWriter* w) {
  std::lock_guard lock(mu_);
  for (const auto& [raw, writer] : writers_) {
    if (raw == w) return true;
  }
  for (const auto& [raw, writer] : writers_) {
    if (auto* m = dynamic_cast<MultiWriter*>(raw); m && m->contains(w)) return true;
  }
  return false;
}

void MultiWriter::Add(const std::shared_ptr<Writer>& w) {
  auto* raw = dynamic_cast<rawProgressWriter*>(w.get());
  if (!raw) return;
  // If A already feeds B, adding A to B is refused here. Otherwise a record would come back to a
  // multi-writer whose mutex is still held by writeRaw.
  if (auto* m = dynamic_cast<MultiWriter*>(raw); m && m->contains(this)) {
    base::ThrowPanic("multiwriter loop detected");
  }
  // Held over both the replay and the joining, so a record written meanwhile is neither missed by
  // the new writer nor sent to it twice.
  std::lock_guard lock(mu_);
  std::vector<ProgressPtr> history = items_;
  std::sort(history.begin(), history.end(),
            [](const ProgressPtr& a, const ProgressPtr& b) { return a->Timestamp < b->Timestamp; });
  for (const auto& p : history) raw->WriteRawProgress(p).IgnoreError();  // replay errors do not stop the join
  writers_[raw] = w;
}

void MultiWriter::Delete(const std::shared_ptr<Writer>& w) {
  auto* raw = dynamic_cast<rawProgressWriter*>(w.get());
  if (!raw) return;
  std::lock_guard lock(mu_);
  writers_.erase(raw);
}

base::Error MultiWriter::Write(const std::string& id, std::shared_ptr<const void> v) {
  auto p = std::make_shared<Progress>();
  p->ID = id;
  p->Timestamp = std::chrono::system_clock::now();
  p->Sys = std::move(v);
  p->meta = meta_;
  return writeRaw(p);
}

base::Error MultiWriter::WriteRawProgress(const ProgressPtr& p) {
  mergeMeta(*p, meta_);
  return writeRaw(p);
}

base::Error MultiWriter::writeRaw(const ProgressPtr& p) {
  std::lock_guard lock(mu_);
  // Kept before the fan-out, so a record is there for later joiners even if a writer fails. The
  // first failure ends the loop.
  items_.push_back(p);
  for (const auto& [raw, writer] : writers_) {
    if (auto err = raw->WriteRawProgress(p)) return err;
  }
  return {};
}

}  // namespace norvak::buildengine::util::progress
