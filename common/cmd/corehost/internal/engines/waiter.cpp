/*
 * Waits until the Norvak API answers or something makes further waiting pointless. A probe task
 * runs beside the caller and delivers its result over a channel, and a select loop watches that
 * channel together with socket forwarder errors, the end of the machine and the end of the wait
 * itself. Whichever fires first decides the return value, except that empty forwarder events only
 * restart the loop. On every way out after the probe starts, the wait context is cancelled and the
 * probe is joined.
 */
#include "base/task.h"
#include "common/cmd/corehost/internal/engines/engines.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/logger/logger.h"

namespace norvak::corehost::engines {
namespace {
const errordef::Helper errs = errordef::NewHelper("engines", {});
logger::ComponentLogger log() { return logger::Component("engines"); }

// A channel closed when ctx ends, for selecting on a context beside other channels.
struct DoneChannel {
  // The callback holds its own shared reference to the channel, so closing it stays valid whatever
  // happens to this object. ch must be declared before stop, whose initializer copies it.
  explicit DoneChannel(const base::Context& ctx)
      : ch(std::make_shared<base::Channel<int>>()), stop(base::AfterFunc(ctx, [c = ch] { c->Close(); })) {}
  std::shared_ptr<base::Channel<int>> ch;
  base::AfterFuncRegistration stop;
};
// Whether the wait ended by its own limit rather than by its caller; logs it when so.
bool timedOut(const base::Context& ctx, const base::Context& waitCtx) {
  // A deadline counts as this wait's own limit only while the caller's context is still live.
  if (!base::Is(waitCtx.Err(), base::ErrDeadlineExceeded) || ctx.IsDone()) return false;
  log().Infof("waitForNorvakApiToBeReady: timeout reached");
  return true;
}
}  // namespace

base::Error ApiWaiter::WaitReady(const base::Context& ctx, const base::Context& machineCtx,
                                 const engine::ContainerMode& mode,
                                 const std::function<base::Error()>& machineGroupWait) {
  // Tested before ctx so that a machine that has ended is reported through its own group, even if
  // the caller was cancelled too.
  if (machineCtx.IsDone()) return machineGroupWait();
  if (ctx.IsDone()) return ctx.Err();
  auto [waitCtx, cancelWait] = base::WithTimeout(ctx, timeout_);
  base::ScopedCancel endWait(cancelWait);

  // Room for one value lets the probe send and finish when nobody receives any more; otherwise the
  // join on exit could hang.
  auto result = std::make_shared<base::Channel<base::Error>>(1);
  base::Task probe("norvak API probe", [deps = deps_, waitCtx = waitCtx, mode, result] {
    result->Send(deps->WaitForNorvakd(waitCtx, mode)).IgnoreError();
    result->Close();
  });
  // The probe ends with the wait context; joining it must follow the cancel above.
  struct Joiner {
    base::Task& t;
    base::ScopedCancel& c;
    // Locals are destroyed in reverse order, so this runs before probe and endWait go. Joining
    // without the cancel could block until the timeout, since the probe may still be polling.
    ~Joiner() {
      c.Cancel();
      t.Join();
    }
  } joiner{probe, endWait};

  log().Infof("waiting for Norvak API to be ready");
  std::shared_ptr<base::Channel<base::Error>> forwarderErrors = deps_->Errors(mode);
  // Nothing is ever sent here, so a select on it never fires; it fills the forwarder slot when
  // there is no error queue.
  base::Channel<base::Error> never;
  base::Channel<base::Error>* fwd = forwarderErrors ? forwarderErrors.get() : &never;
  DoneChannel machineDone(machineCtx);
  DoneChannel waitDone(waitCtx);

  while (true) {
    std::optional<base::Error> probed;
    bool gotProbe = false;
    std::optional<base::Error> fwdErr;
    // The returned index follows the order of the list: 0 probe, 1 forwarder, 2 machine, 3 end of
    // the wait. The background context leaves cancellation to the channels.
    int which = base::Select(base::Context::Background(),
                             {base::SelectCase::Recv<base::Error>(*result,
                                                                   [&](std::optional<base::Error> v) {
                                                                     gotProbe = true;
                                                                     probed = std::move(v);
                                                                   }),
                              base::SelectCase::Recv<base::Error>(*fwd, [&](std::optional<base::Error> v) { fwdErr = std::move(v); }),
                              base::SelectCase::Recv(*machineDone.ch), base::SelectCase::Recv(*waitDone.ch)});
    switch (which) {
      case 0: {
        base::Error err = probed.value_or(base::Error{});
        bool cancelled = base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
        // Comes before the test of err, so an error caused by the ending context is not reported
        // as an API failure.
        if (waitCtx.IsDone() || cancelled) {
          // The probe gives up quietly when its context ends; a time-out must still read as one.
          if (timedOut(ctx, waitCtx)) return waitCtx.Err();
          log().Infof("waitForNorvakApiToBeReady: context was cancelled");
          return {};
        }
        if (err) {
          log().Warnf("waitForNorvakApiToBeReady: error received while waiting for Norvak API: %v", err);
          return errs.Wrap(err, "waitForNorvakApiToBeReady: error receiverd while waiting for Norvak API");
        }
        log().Infof("waitForNorvakApiToBeReady: Norvak API is ready");
        return {};
      }
      case 1:
        // A missing value means the queue was closed, a null error means nothing went wrong; the
        // wait goes on in both cases.
        if (!fwdErr || !*fwdErr) {
          if (!fwdErr) fwd = &never;  // a closed queue would fire forever and cannot deliver again
          continue;
        }
        // Once the wait is over, a forwarder error is taken as part of the shutdown.
        if (waitCtx.IsDone()) {
          log().Infof("waitForNorvakApiToBeReady: context was cancelled");
          return {};
        }
        return errs.Wrap(*fwdErr, "waitForNorvakApiToBeReady: socket forwarder died");
      case 2:
        log().Infof("waitForNorvakApiToBeReady: hypervisor context was cancelled, hypervisor may have crashed");
        return machineGroupWait();
      default:
        (void)timedOut(ctx, waitCtx);
        return waitCtx.Err();
    }
  }
}

}  // namespace norvak::corehost::engines
