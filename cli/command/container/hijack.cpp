/*
 * Joins the user's streams to one hijacked attach connection. stream() sets the terminal to raw
 * mode through setupInput, settles the detach keys, then starts one task that copies the
 * connection to the output streams and one that copies the input to the connection. The tasks
 * report over one-slot channels, and stream() makes the first report its result, waiting on for
 * the output when only the input has ended. Tasks and stream() share one restore function that
 * acts once, so whichever finishes first gives the terminal back.
 */
#include <poll.h>

#include <mutex>

#include "base/format.h"
#include "base/task.h"
#include "cli/command/container/start.h"
#include "cli/term/escape.h"
#include "common/pkg/logger/logger.h"
#include "engineclient/stdcopy/stdcopy.h"

namespace norvak::cli::command::container {
namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("container");
  return l;
}

// Reads the terminal only once it has input, so that the end of the run (ctx) stops the read.
base::Partial<size_t> readInput(const base::Context& ctx, streams::In& in, char* p, size_t n) {
  pollfd fds[2] = {{in.FD(), POLLIN, 0}, {ctx.DoneFd(), POLLIN, 0}};
  for (;;) {
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {0, base::Errno(errno)};
    // The context is looked at before the input, so when both are ready the pending keys stay
    // unread and the caller gets the context's error.
    if (fds[1].revents != 0) return {0, ctx.Err()};
    auto got = in.Read(p, n);
    if (!got.ok()) return {0, got.error()};
    if (*got == 0) return {0, base::ErrEOF};
    return {*got, {}};
  }
}

// Write may take only part of the buffer: with n = 10 and a first write of 4, the next call gets p
// + 4 and 6 bytes.
base::Error writeAll(netconn::Conn& conn, const char* p, size_t n) {
  while (n > 0) {
    auto w = conn.Write(p, n);
    if (!w.ok()) return w.error();
    p += *w;
    n -= *w;
  }
  return {};
}

}  // namespace

base::Result<std::function<void()>> hijackedIOStreamer::setupInput() {
  // Without input or without a terminal there is no mode to change, and the caller gets a function
  // that does nothing, which it can call untested.
  if (!input_ || !tty_) return std::function<void()>([] {});
  if (base::Error err = streams_.In().SetRawTerminal()) {
    return base::Errorf("unable to set IO streams as raw terminal: %s", err);
  }
  if (base::Error err = streams_.Out().SetRawTerminal()) {
    return base::Errorf("unable to set IO streams as raw terminal: %s", err);
  }
  // The flag is shared because the returned function is copied into both tasks and the guard in
  // stream(); every copy has to see the same flag.
  auto once = std::make_shared<std::once_flag>();
  Streams* s = &streams_;
  return std::function<void()>([once, s] {
    std::call_once(*once, [s] {
      s->In().RestoreTerminal();
      s->Out().RestoreTerminal();
    });
  });
}

base::Error hijackedIOStreamer::stream(const base::Context& ctx) {
  auto restore = setupInput();
  if (!restore.ok()) return base::Errorf("unable to setup input stream: %s", restore.error());
  std::function<void()> restoreInput = *restore;
  struct atEnd {
    std::function<void()> f;
    ~atEnd() { f(); }
  } restoreAtEnd{restoreInput};

  escapeKeys_ = std::string(kDefaultEscapeKeys);
  if (!detachKeys_.empty()) {
    auto keys = term::ToBytes(detachKeys_);
    if (keys.ok()) {
      escapeKeys_ = *keys;
    } else {
      log().Warnf("invalid detach escape keys, using default: %s", keys.error());
    }
  }

  auto outputDone = std::make_shared<base::Channel<base::Error>>(1);
  auto inputDone = std::make_shared<base::Channel<int>>(1);
  auto detached = std::make_shared<base::Channel<base::Error>>(1);
  // The tasks can outlive this call, so they capture the shared response and copies of the
  // settings, not this object.
  auto resp = resp_;
  Streams* s = &streams_;
  const bool tty = tty_;

  if (output_ || error_) {
    base::ProcessTasks().Go("attach-output", [resp, s, tty, restoreInput, outputDone](const base::Context&) {
      base::Error err;
      auto reader = [resp](char* buf, size_t n) -> base::Result<size_t> { return resp->Reader.Read(buf, n); };
      if (tty) {
        char buf[32 * 1024];
        for (;;) {
          auto n = reader(buf, sizeof buf);
          if (!n.ok()) {
            if (!base::Is(n.error(), base::ErrEOF)) err = n.error();
            break;
          }
          if (base::Error w = s->Out().Write(std::string_view(buf, *n))) {
            err = w;
            break;
          }
        }
        // The input task may still be waiting for a key when the container's output closes, so the
        // terminal is restored from here too.
        restoreInput();
      } else {
        auto writer = [](streams::Out& o) {
          return [&o](std::string_view d) -> base::Result<size_t> {
            if (base::Error e = o.Write(d)) return e;
            return d.size();
          };
        };
        err = engineclient::stdcopy::StdCopy(writer(s->Out()), writer(s->Err()), reader).err;
      }
      log().Debugf("[hijack] End of stdout");
      if (err) log().Debugf("Error receiveStdout: %s", err);
      outputDone->TrySend(err);
    });
  }

  const std::string keys = escapeKeys_;
  const bool input = input_;
  base::ProcessTasks().Go("attach-input", [resp, s, input, keys, restoreInput, inputDone, detached,
                                           ctx](const base::Context&) {
    if (input) {
      term::EscapeProxy proxy(keys, [&](char* p, size_t n) { return readInput(ctx, s->In(), p, n); });
      base::Error copyErr;
      char buf[32 * 1024];
      for (;;) {
        auto [n, err] = proxy.Read(buf, sizeof buf);
        // One Read can return bytes together with an error, so the bytes are sent before the error
        // is looked at.
        if (n > 0) {
          if (base::Error w = writeAll(*resp->Conn, buf, n)) {
            copyErr = w;
            break;
          }
        }
        if (err) {
          if (!base::Is(err, base::ErrEOF)) copyErr = err;
          break;
        }
      }
      restoreInput();
      log().Debugf("[hijack] End of stdin");
      // A detach leaves before CloseWrite, so no end of input is sent, and inputDone stays open so
      // that only the detached queue reports.
      if (base::Is(copyErr, term::EscapeError())) {
        detached->TrySend(copyErr);
        return;
      }
      if (copyErr) log().Debugf("Error sendStdin: %s", copyErr);
    }
    if (base::Error err = resp->CloseWrite()) log().Debugf("Couldn't send EOF: %s", err);
    inputDone->Close();
  });

  std::optional<base::Error> out;
  std::optional<base::Error> det;
  bool inputEnded = false;
  std::vector<base::SelectCase> cases = {
      base::SelectCase::Recv<base::Error>(*outputDone, [&](auto e) { out = e.value_or(base::Error()); }),
      base::SelectCase::Recv<int>(*inputDone, [&](auto) { inputEnded = true; }),
      base::SelectCase::Recv<base::Error>(*detached, [&](auto e) { det = e.value_or(base::Error()); }),
  };
  if (base::Select(ctx, cases) < 0) return ctx.Err();
  if (out) return *out;
  if (det) return *det;
  if (!output_ && !error_) return {};
  // Only the input has ended here, and the output may still be coming: a program that sorts its
  // input, for example, prints after that input closes.
  if (base::Select(ctx, {base::SelectCase::Recv<base::Error>(
                            *outputDone, [&](auto e) { out = e.value_or(base::Error()); })}) < 0) {
    return ctx.Err();
  }
  return out.value_or(base::Error());
}

}  // namespace norvak::cli::command::container
