/*
 * Decides whether usage events may be sent and makes senders wait while sign-in is required. The
 * constructor closes the latch and subscribes to settings changes. A change that shows a signed-in
 * user clears the opt-out and opens the latch, while Unlock alone opens it with the opt-out still
 * set.
 */
#include "common/cmd/corehost/internal/analytics/tracking/optout/optout.h"

#include "common/pkg/logger/logger.h"

namespace norvak::corehost::analytics::tracking::optout {

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("optout");
  return l;
}

}  // namespace

optOutTierValidation::optOutTierValidation(SettingsView view) : settings_(std::move(view)) {
  // Logged is not looked at here: with MustLogIn set the gate starts locked even for a signed-in
  // user, until a change arrives with Logged true.
  if (!settings_.get().MustLogIn) return;
  isOptOut_ = true;
  locked_ = true;
  closed_ = true;
  log().Info("analytics sending locked");
  link_->self = this;
  settings_.onChange([link = link_](const settings&, const settings& now) {
    std::lock_guard l(link->m);
    if (!now.Logged || !link->self) return;
    link->self->isOptOut_ = false;  // before the latch opens, so that a task passing it sees it cleared
    link->self->Unlock();
  });
}

optOutTierValidation::~optOutTierValidation() {
  // Waits out a callback running under the same mutex; later ones find self null.
  std::lock_guard l(link_->m);
  link_->self = nullptr;
}

bool optOutTierValidation::IsOptOutLazy() { return !settings_.get().AnalyticsEnabled; }

bool optOutTierValidation::IsOptOut() {
  {
    std::unique_lock lock(m_);
    opened_.wait(lock, [&] { return !closed_; });
  }
  return isOptOut_ || !settings_.get().AnalyticsEnabled;
}

void optOutTierValidation::Unlock() {
  bool expected = true;
  if (!locked_.compare_exchange_strong(expected, false)) return;
  {
    // Changed under m_, or a waiter between its check and its sleep could miss the notification.
    std::lock_guard lock(m_);
    closed_ = false;
  }
  opened_.notify_all();
  log().Info("analytics sending unlocked");
}

std::shared_ptr<OptOutTierValidation> NewOptOutTierValidation(SettingsView view) {
  return std::make_shared<optOutTierValidation>(std::move(view));
}

}  // namespace norvak::corehost::analytics::tracking::optout
