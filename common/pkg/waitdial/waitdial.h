// The dial of a Unix socket that another program makes later (the VM's socket forwarder once
// its session is up, init's descriptor socket): it waits for the socket to be made and to
// listen, for as long as the context allows, instead of failing at once.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace norvak::waitdial {

struct Options {
  // What a failure calls the socket ("dialing NAME: ..."); empty: its path.
  std::string name;
  // Told at most once a second while the socket is missing or refuses.
  std::function<void()> waiting;
  // Told of the connection, with the time since the wait began.
  std::function<void(base::Duration)> connected;
  // A refusal is tried again after a short pause: a listener that binds and then listens makes
  // no change a watch of the folder sees. One whose listener sets the socket's mode once it
  // listens (platform::ListenUnix does) is woken by that change and needs no pause.
  bool pauseAfterRefusal = true;
};

namespace detail {
// Calls attempt (one dial; its failure, none once connected) again on every change in the
// socket's folder, and after a refusal a short pause if options ask for it, until it connects, it fails with
// anything but "no such file" or "connection refused", or ctx ends (its error).
base::Error Wait(const base::Context& ctx, const std::string& socket_path, const std::function<base::Error()>& attempt,
                 const Options& options);
}  // namespace detail

// Dials with dial(ctx) until the Unix socket at socket_path is there and listens: its folder is
// made (0755) and watched. The first dial is the caller's: callers differ in which of its
// failures are worth a wait.
template <class Dial>
auto WaitAndDial(const base::Context& ctx, const std::string& socket_path, Dial&& dial, const Options& options = {})
    -> decltype(dial(ctx)) {
  decltype(dial(ctx)) got = base::Error::New("not dialled");
  auto attempt = [&]() -> base::Error {
    got = dial(ctx);
    return got.ok() ? base::Error() : got.error();
  };
  if (auto err = detail::Wait(ctx, socket_path, attempt, options)) return err;
  return got;
}

}  // namespace norvak::waitdial
