/*
 * Follows the engine's event stream over a Unix socket and runs a command some time after a
 * deletion. RunWith connects, hands the response body to decodeEvents and, when the stream ends or
 * the connection fails, pauses and connects again until the context ends. decodeEvents looks
 * events up in a fixed table and passes matches to a delayedAction, whose own thread waits out the
 * delay and runs the command.
 */
#include "osmason/pkg/init/cmd/init/trim/trim.h"

#include <map>
#include <utility>

#include "base/describe.h"
#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/logger/logger.h"

namespace norvak::osmason::init::trim {

BOOST_DESCRIBE_STRUCT(Event, (), (Type, Action))

namespace {

logger::ComponentLogger Log() { return logger::Component("trim"); }

// The key is (Action, Type), the reverse of the order in Event, and must match exactly: (delete,
// image) is listed, (delete, container) is not. The map is never destroyed, so lookups stay valid
// during process exit.
const std::map<std::pair<std::string, std::string>, std::string>& Deletions() {
  static const auto* m = new std::map<std::pair<std::string, std::string>, std::string>{
      {{"delete", "image"}, "An image has been removed: will run the action at least once more"},
      {{"destroy", "container"}, "A container has been removed: will run the action at least once more"},
      {{"destroy", "volume"}, "A volume has been removed: will run the action at least once more"},
      {{"prune", "image"}, "Dangling images have been removed: will run the action at least once more"},
      {{"prune", "container"}, "Stopped containers have been removed: will run the action at least once more"},
      {{"prune", "volume"}, "Unused volumes have been removed: will run the action at least once more"},
      {{"prune", "builder"}, "Dangling build cache has been removed: will run the action at least once more"},
  };
  return *m;
}

// Sleeps d, or less when ctx ends first; false when it ended.
bool Sleep(const base::Context& ctx, base::Duration d) {
  auto [t, cancel] = base::WithTimeout(ctx, d);
  t.Wait();
  cancel();
  return !ctx.IsDone();
}

}  // namespace

std::string Event::String() const { return "Type: " + Type + ", Action: " + Action; }

// worker_ is the last member declared, so the mutex, the condition variable and the flags exist
// before its thread enters Work.
delayedAction::delayedAction(base::Duration delay, std::function<void()> action)
    : delay_(delay), action_(std::move(action)), worker_("trim delayed action", [this] { Work(); }) {
  // A request made right after construction must find the worker waiting.
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return waiting_; });
}

delayedAction::~delayedAction() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  worker_.Join();
}

void delayedAction::AtLeastOnceMore() {
  std::lock_guard<std::mutex> lock(mu_);
  // Taken only by a worker that waits right now; otherwise the pending or running action
  // covers this request.
  if (waiting_ && !signalled_) {
    // waiting_ stays true until the worker wakes, so signalled_ is what makes three quick calls
    // count as one.
    signalled_ = true;
    accepted_++;
    cv_.notify_all();
  }
}

// One round is wait, delay, run. With a delay of 10 s, requests at 0 s, 4 s and 9 s give one run
// at about 10 s: waiting_ is false from the first wake-up until the action has returned.
void delayedAction::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return signalled_ || stop_; });
    waiting_ = false;
    signalled_ = false;
    if (stop_) return;
    // Watches stop_ alone, so no request shortens or restarts the delay, while the destructor cuts
    // it short and the action is skipped.
    if (cv_.wait_for(lock, delay_, [this] { return stop_; })) return;
    lock.unlock();
    action_();
    lock.lock();
  }
}

base::Error decodeEvents(const base::Context& ctx, httpclient::ReadCloser& body, delayedAction& d) {
  base::json::Decoder dec([&body](char* buf, size_t cap) -> base::Result<size_t> {
    auto n = body.Read(buf, cap);
    if (!n.ok() && base::Is(n.error(), base::ErrEOF)) return size_t{0};
    return n;
  });
  Event e;
  for (;;) {
    if (ctx.IsDone()) return ctx.Err();
    // The end of the stream comes back as an error too, so this function has no successful return.
    if (auto err = dec.Decode(e)) {
      if (!ctx.IsDone()) Log().Info("Failed to read event: will retry in 1s");
      return err;
    }
    auto it = Deletions().find({e.Action, e.Type});
    if (it == Deletions().end()) continue;
    Log().Info(it->second);
    d.AtLeastOnceMore();
  }
}

base::Error Run(const base::Context& ctx) { return RunWith(ctx, Options{}); }

base::Error RunWith(const base::Context& ctx, const Options& opts) {
  std::string line = base::Join(opts.command, " ");
  // opts.command must hold at least the program's name. The action borrows ctx, opts and line,
  // which works because d is destroyed first and its destructor waits for a running action.
  delayedAction d(opts.delay, [&] {
    Log().Info("Running ", line);
    base::Command cmd(ctx, opts.command.front(),
                      std::vector<std::string>(opts.command.begin() + 1, opts.command.end()));
    auto [out, err] = cmd.CombinedOutput();
    if (!err) {
      Log().Info(out);
    } else if (base::As<base::ExitError>(err)) {
      Log().Info(line, " failed:");
    } else {
      Log().Infof("Unexpected failure while running: %s: %#v", line, err);
    }
  });
  auto transport = std::make_shared<httpclient::Transport>();
  std::string socket = opts.socket;
  transport->DialContext = [socket](const base::Context& c, const std::string&, const std::string&) {
    return httpclient::NetDialer()(c, "unix", socket);
  };
  httpclient::Client client;
  client.Transport = transport;
  for (;;) {
    auto req = httpclient::NewRequestWithContext(ctx, "GET", "http://norvak/v1.43/events");
    if (!req.ok()) return {};
    auto resp = client.Do(*req);
    if (ctx.IsDone()) {
      if (resp.ok()) (*resp)->Body->Close().IgnoreError();
      return {};
    }
    if (resp.ok()) {
      Log().Info("(Re-)connected to the Norvak daemon");
      auto err = decodeEvents(ctx, *(*resp)->Body, d);
      (*resp)->Body->Close().IgnoreError();
      if (err && !ctx.IsDone()) Log().Info("Failed to read event: will retry in 1s");
    } else {
      Log().Info("Failed to connect to the Norvak engine: will retry in 1s");
    }
    // Reached after a failed connection and after a stream that ended, so an engine that closes at
    // once is not asked again without a pause.
    if (!Sleep(ctx, opts.retry)) return {};
  }
}

}  // namespace norvak::osmason::init::trim
