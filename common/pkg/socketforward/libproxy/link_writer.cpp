// The link's writing end: frames of concurrent senders gathered into few vectored writes.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/loop.h"
#include "common/pkg/socketforward/libproxy/mux_internal.h"

namespace norvak::socketforward::libproxy {

namespace {

// Payload copies of senders that did not wait: bounded in bytes (beyond it senders wait for
// the writer) and a few kept for reuse.
constexpr size_t kMaxCopied = 4 << 20;
constexpr size_t kMinCopy = 64 << 10;
constexpr size_t kSpareCopies = 16;
constexpr size_t kMaxSpareCopy = 256 << 10;

}  // namespace

void MuxCore::EnqueueLocked(const Frame& f, const void* payload, size_t n, Slot* slot, std::shared_ptr<Slot> keep) {
  AppendEvent(Event{.type = Event::Send, .frame = f});
  queue_.push_back(Outgoing{.head = {}, .payload = payload, .n = n, .slot = slot, .keep = std::move(keep), .frame = f});
  f.AppendTo(queue_.back().head);
}

// Writes everything queued, including what other senders add meanwhile, in as few
// vectored writes as the queue allows.
void MuxCore::FlushLocked(std::unique_lock<std::mutex>& lk, bool handOn) {
  flushing_ = true;
  for (bool wrote = false; !queue_.empty(); wrote = true) {
    if (handOn && wrote) {
      // The writer's turn stays taken until the worker has it, so no sender waits unseen.
      HandFlushToPoolLocked();
      return;
    }
    batch_.swap(queue_);
    lk.unlock();
    iov_.clear();
    base::Error err;
    for (auto& o : batch_) {
      iov_.push_back({o.head.data(), o.head.size()});
      if (o.pipe >= 0) {
        // The frames before it go out first; then its head and payload in one piece, so that
        // the peer wakes once for the frame.
        iov_.pop_back();
        if (!iov_.empty()) err = conn_->Writev(iov_.data(), static_cast<int>(iov_.size()));
        iov_.clear();
        if (!err) err = SpliceFrame(o.head, o.pipe, o.n);
        if (err) {
          // Part of a frame may be out, or left in a pipe to lead the next: the link is out
          // of step for good.
          conn_->Close().IgnoreError();
          break;
        }
      } else if (o.n > 0) {
        iov_.push_back({const_cast<void*>(o.payload), o.n});
      }
    }
    if (!err && !iov_.empty()) err = conn_->Writev(iov_.data(), static_cast<int>(iov_.size()));
    lk.lock();
    if (err && !failed_) failed_ = err;
    for (auto& o : batch_) {
      if (o.copy.data) {
        copied_ -= o.n;
        if (spare_copies_.size() < kSpareCopies && o.copy.cap <= kMaxSpareCopy) {
          spare_copies_.push_back(std::move(o.copy));
        }
      }
      if (!o.slot) continue;
      if (err) o.slot->err = base::Errorf("flushing frame %s: %w", o.frame.String(), err);
      o.slot->done = true;
      if (o.slot->waiting) wake_.push_back(std::move(o.keep));
    }
    batch_.clear();
    if (wake_.empty()) continue;
    // Outside the lock, which a woken sender takes at once; the shared slots outlive a
    // sender that has already gone.
    lk.unlock();
    for (auto& slot : wake_) slot->cv.notify_one();
    wake_.clear();
    lk.lock();
  }
  flushing_ = false;
}

base::Error MuxCore::Send(const Frame& f, const void* payload, size_t n, const base::Context* ctx) {
  std::unique_lock lk(write_mu_);
  // A thread waits for one frame at a time, so its slot is reused from send to send, unless
  // it may stop waiting early (a context without payload): a late outcome then goes to a
  // slot of its own.
  const bool may_leave = ctx && payload == nullptr && flushing_;
  thread_local const std::shared_ptr<Slot> own = std::make_shared<Slot>();
  std::shared_ptr<Slot> shared = may_leave ? std::make_shared<Slot>() : own;
  Slot* slot = shared.get();
  slot->Reset();
  EnqueueLocked(f, payload, n, slot, shared);
  if (!flushing_) {
    FlushLocked(lk);
    return slot->err;
  }
  // Another sender is writing and takes our frame along with its own.
  slot->waiting = true;
  if (!may_leave) {
    slot->cv.wait(lk, [&] { return slot->done; });
    return slot->err;
  }
  lk.unlock();
  const uint64_t reg = base::detail::OnDone(*ctx, [weak = self_, shared] {
    if (auto core = weak.lock()) {
      std::lock_guard l(core->write_mu_);
      shared->cv.notify_all();
    }
  });
  lk.lock();
  slot->cv.wait(lk, [&] { return slot->done || ctx->IsDone(); });
  base::Error err = slot->done ? slot->err : ctx->Err();
  lk.unlock();
  if (reg != 0) base::detail::RemoveOnDone(*ctx, reg);
  return err;
}

void MuxCore::EnqueueCopyLocked(std::unique_lock<std::mutex>& lk, const Frame& f, const void* payload, size_t n) {
  Copy copy;
  for (size_t i = spare_copies_.size(); i-- > 0;) {
    if (spare_copies_[i].cap >= n) {
      copy = std::move(spare_copies_[i]);
      spare_copies_.erase(spare_copies_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  copied_ += n;
  lk.unlock();
  // The copy is made outside the lock, so that the writer and other senders go on.
  if (n > 0) {
    if (copy.cap < n) copy = Copy{std::unique_ptr<char[]>(new char[std::max(n, kMinCopy)]), std::max(n, kMinCopy)};
    std::memcpy(copy.data.get(), payload, n);
  }
  lk.lock();
  EnqueueLocked(f, copy.data.get(), n, nullptr);
  queue_.back().copy = std::move(copy);
}

base::Error MuxCore::SendQueued(const Frame& f, const void* payload, size_t n) {
  std::unique_lock lk(write_mu_);
  if (failed_) return base::Errorf("flushing frame %s: %w", f.String(), failed_);
  if (!flushing_ || copied_ + n > kMaxCopied) {
    lk.unlock();
    return Send(f, payload, n);
  }
  EnqueueCopyLocked(lk, f, payload, n);
  // The writer may have finished while the payload was copied.
  if (!flushing_) FlushLocked(lk);
  if (failed_) return base::Errorf("flushing frame %s: %w", f.String(), failed_);
  return {};
}

base::Error MuxCore::SpliceFrame(const std::string& head, int pipe_r, size_t n) {
  if (head_w_ < 0 && !head_refused_) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      head_r_ = fds[0];
      head_w_ = fds[1];
      // Room for a head and a whole payload pipe (a sender's pipe holds at most a window),
      // each piece in a slot of its own.
      head_refused_ = ::fcntl(head_w_, F_SETPIPE_SZ, 1 << 20) < (1 << 20);
    } else {
      head_refused_ = true;
    }
  }
  if (head_refused_) {
    iovec iov{const_cast<char*>(head.data()), head.size()};
    if (auto err = conn_->Writev(&iov, 1)) return err;
    return conn_->SpliceOut(pipe_r, n);
  }
  // The pipe is empty between frames; it takes a head at once, and the payload after it.
  ssize_t r = ::write(head_w_, head.data(), head.size());
  for (size_t moved = 0; r > 0 && moved < n; moved += static_cast<size_t>(r)) {
    r = ::splice(pipe_r, nullptr, head_w_, nullptr, n - moved, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  }
  if (r <= 0) return r == 0 ? base::ErrUnexpectedEOF : base::Errno(errno);
  return conn_->SpliceOut(head_r_, head.size() + n);
}

base::Error MuxCore::SendSpliced(const Frame& f, int pipe_r, size_t n) {
  std::unique_lock lk(write_mu_);
  if (failed_) return base::Errorf("flushing frame %s: %w", f.String(), failed_);
  thread_local const std::shared_ptr<Slot> own = std::make_shared<Slot>();
  Slot* slot = own.get();
  slot->Reset();
  EnqueueLocked(f, nullptr, n, slot, own);
  queue_.back().pipe = pipe_r;
  if (!flushing_) {
    FlushLocked(lk);
    return slot->err;
  }
  // The writer splices it with its batch; the pipe is ours again once it has.
  slot->waiting = true;
  slot->cv.wait(lk, [&] { return slot->done; });
  return slot->err;
}

MuxCore::RoomSend MuxCore::SendSplicedIfRoom(const std::function<base::Result<size_t>()>& fill,
                                             const std::function<Frame(size_t)>& frame, int pipe_r) {
  std::unique_lock lk(write_mu_);
  if (failed_ || flushing_ || !conn_->WritableNow()) return {};
  // The writer's turn, taken before the payload is read: a sender that comes meanwhile queues
  // behind this frame and is written with it.
  flushing_ = true;
  lk.unlock();
  auto got = fill();
  lk.lock();
  RoomSend out{.room = true};
  if (!got.ok()) {
    out.err = got.error();
  } else if (*got > 0) {
    out.n = *got;
    EnqueueLocked(frame(*got), nullptr, *got, nullptr);
    queue_.back().pipe = pipe_r;
  }
  FlushLocked(lk, true);
  if (out.n > 0 && failed_) out.err = failed_;
  return out;
}

std::optional<base::Error> MuxCore::SendQueuedIfRoom(const Frame& f, const void* payload, size_t n) {
  std::unique_lock lk(write_mu_);
  if (failed_) return base::Errorf("flushing frame %s: %w", f.String(), failed_);
  if (!flushing_) {
    if (!conn_->WritableNow()) return std::nullopt;
    // The payload goes out in this first write, while it is still the caller's.
    EnqueueLocked(f, payload, n, nullptr);
    FlushLocked(lk, true);
    if (failed_) return base::Errorf("flushing frame %s: %w", f.String(), failed_);
    return base::Error{};
  }
  if (copied_ + n > kMaxCopied) return std::nullopt;
  EnqueueCopyLocked(lk, f, payload, n);
  // The writer may have finished while the payload was copied: the copy then goes out from
  // the pool, as the rest of a batch does.
  if (!flushing_) HandFlushToPoolLocked();
  return base::Error{};
}

void MuxCore::HandFlushToPoolLocked() {
  flushing_ = true;
  base::detail::RunOnPool("mux flush", [weak = self_] {
    if (auto core = weak.lock()) {
      std::unique_lock l(core->write_mu_);
      core->FlushLocked(l);
    }
  });
}

base::Error MuxCore::SendNeverWait(const Frame& f) {
  std::unique_lock lk(write_mu_);
  if (failed_) return base::Errorf("flushing frame %s: %w", f.String(), failed_);
  EnqueueLocked(f, nullptr, 0, nullptr);
  if (flushing_) return {};
  if (conn_->WritableNow()) {
    FlushLocked(lk, true);
  } else {
    HandFlushToPoolLocked();
  }
  return {};
}

void MuxCore::SendNoWait(const Frame& f) {
  std::unique_lock lk(write_mu_);
  EnqueueLocked(f, nullptr, 0, nullptr);
  if (!flushing_) FlushLocked(lk);
}

bool MuxCore::SendIfRoom(const Frame& f) {
  std::unique_lock lk(write_mu_);
  if (failed_) return false;
  if (!flushing_ && !conn_->WritableNow()) return false;
  EnqueueLocked(f, nullptr, 0, nullptr);
  if (!flushing_) FlushLocked(lk, true);
  return true;
}

}  // namespace norvak::socketforward::libproxy
