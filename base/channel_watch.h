// ChannelWatch: following channels without a thread of one's own.
//
// A follower that would sit in Recv or Select for its whole life registers a waiter with its
// channels and its context instead; the waiter posts the follower's callback to the event loop's
// pool whenever one of the channels changes, so an idle follower holds no thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"

namespace norvak::base {

class [[nodiscard]] ChannelWatch {
 public:
  // What the callback asks for next.
  enum Next {
    kWait,   // call again when a channel changes
    kAgain,  // call again at once (more is ready; a reset in between ends the watch first)
    kEnd,    // never call again
  };

  ChannelWatch() = default;
  // Calls fn on a worker of the event loop's pool, one call at a time: once at the start, then
  // whenever one of channels changes (a value sent or taken, the channel closed), and once ctx
  // is done. fn takes what is ready (TryRecv, TrySelect) and says what it wants next; like a
  // Select loop, it ends the watch (kEnd) once it finds ctx done and has nothing left to take.
  // The watch counts as a receiver on each channel, so an unbuffered channel's TrySend reaches
  // it. `name` is a literal: the worker carries it while fn runs.
  ChannelWatch(const char* name, const Context& ctx, std::vector<detail::ChannelBase*> channels,
               std::function<Next()> fn);
  ChannelWatch(ChannelWatch&&) noexcept = default;
  ChannelWatch& operator=(ChannelWatch&& other) noexcept;
  ChannelWatch(const ChannelWatch&) = delete;
  ChannelWatch& operator=(const ChannelWatch&) = delete;
  ~ChannelWatch() { Reset(); }

  // Ends the watch: once it has returned fn is not running, never runs again, its captures are
  // released and the channels no longer know the watch. Called from fn itself it cannot wait:
  // fn then just never runs again.
  void Reset();
  // Waits for the watch to end by itself (fn returned kEnd), then resets it:
  // Task::Join for a follower. Called from fn itself it resets.
  void Join();
  explicit operator bool() const { return st_ != nullptr; }

  struct State;

 private:
  static void Register(detail::ChannelBase* ch, detail::Waiter* w) { ch->AddWaiter(w, true); }
  static void Unregister(detail::ChannelBase* ch, detail::Waiter* w) { ch->RemoveWaiter(w, true); }
  std::shared_ptr<State> st_;
};

// Follows one channel as `while (auto v = ch.Recv(ctx)) fn(v)` would, on the pool: fn gets each
// value in order, then nullopt once, when the channel is closed and drained or ctx is done
// (values already buffered come first, as with Recv).
template <typename T>
ChannelWatch Follow(const char* name, Channel<T>& ch, const Context& ctx, std::function<void(std::optional<T>)> fn) {
  return ChannelWatch(name, ctx, {&ch}, [&ch, ctx, fn = std::move(fn)]() -> ChannelWatch::Next {
    const bool last = ctx.IsDone();
    bool closed = false;
    std::optional<T> v = ch.TryRecv(&closed);
    if (v) {
      fn(std::move(v));
      return ChannelWatch::kAgain;
    }
    if (!closed && !last) return ChannelWatch::kWait;
    fn(std::nullopt);
    return ChannelWatch::kEnd;
  });
}

}  // namespace norvak::base
