/*
 * Sends usage events in batches as JSON over HTTP. SendEvent and Identify build records that wait
 * in a queue; they go out when a batch is full, when the flush interval passes, or at Close. Each
 * batch leaves the queue before it is posted, and its outcome goes to the callback by event
 * identifier, so the write cache knows what to keep. One mutex guards the queue and the state, a
 * second one lets a single sender run at a time.
 */
#include "common/cmd/corehost/internal/analytics/tracking/internal/pelvor/pelvor.h"

#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/version/version.h"

namespace norvak::corehost::analytics::tracking::internal::pelvor {

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("pelvor");
  return l;
}

int64_t Millis(base::Time t) { return base::UnixNano(t) / 1000000; }

// Starting from an explicit object makes an empty map come out as {} and not as null.
base::json::Any Object(const Properties& p) {
  base::json::Any out = base::json::Any::object();
  for (const auto& [k, v] : p) out[k] = v;
  return out;
}

}  // namespace

// A given endpoint replaces only the address; the key still follows the dev mode. When the mode
// cannot be determined, production applies.
Client::Client(std::string endpoint, std::shared_ptr<writecache::Callback> cb, Options options)
    : cb_(std::move(cb)), options_(std::move(options)) {
  auto dev = version::IsDevMode();
  bool staging = dev.ok() && *dev;
  if (!endpoint.empty()) {
    url_ = std::move(endpoint);
  } else {
    url_ = staging ? std::string(NORVAK_PELVOR_STAGING_URL) + "/v1/track"
                   : std::string(NORVAK_PELVOR_PRODUCTION_URL) + "/events/v1/track";
  }
  apiKey_ = staging ? NORVAK_PELVOR_STAGING_KEY : NORVAK_PELVOR_PRODUCTION_KEY;
  http_.Transport = options_.transport;
}

Client::~Client() { stopSending(); }

void Client::Hand(base::json::Any record) {
  std::lock_guard lock(mu_);
  // A record refused here, after Close or with max_waiting already queued, gets no outcome through
  // the callback.
  if (closed_ || records_.size() >= options_.max_waiting) return;
  records_.push_back(std::move(record));
  log().Debugf("queued record: %s - (%d/%d)", records_.back()["event"].get<std::string>(),
               static_cast<int>(records_.size()), static_cast<int>(options_.batch_size));
  sendFullLocked();
}

// The caller holds mu_. A set full_ means a send is posted but has not begun, so at most one waits
// in the loop. With batch_size 20, the 20th record posts it.
void Client::sendFullLocked() {
  if (!started_ || closed_ || ctx_.IsDone() || full_ || records_.size() < options_.batch_size) return;
  full_ = base::EventLoop::Process().Post("event-tracking send", [this] {
    {
      base::LoopRegistration mine;  // this run's own: released from within, it does not wait
      std::lock_guard lock(mu_);
      // Emptying full_ as the run begins lets records that arrive during a long request post the
      // next send. The registration is released after the lock, being declared before it.
      mine = std::move(full_);
    }
    send(false);
  });
}

// Holds sendM_ throughout but mu_ only while taking a batch, so events can be queued during a
// request. With 45 records and batch_size 20, send(false) sends 20 and 20 and leaves 5; send(true)
// sends those 5 as well.
void Client::send(bool all) {
  // An answer may take long: the worker does not count against the pool's bound meanwhile.
  base::LongWork sending;
  std::lock_guard one(sendM_);
  for (;;) {
    std::vector<base::json::Any> batch;
    {
      std::lock_guard lock(mu_);
      // The context's end stops the sending as soon as it is seen here, not once its loop
      // callback has stopped the timer: what waits then stays in the write cache.
      if (ctx_.IsDone() || records_.empty() || (!all && records_.size() < options_.batch_size)) return;
      while (!records_.empty() && batch.size() < options_.batch_size) {
        batch.push_back(std::move(records_.front()));
        records_.pop_front();
      }
    }
    if (all) log().Debugf("time interval reached, processing batch (%d)", static_cast<int>(batch.size()));
    // A failed batch is not put back into the queue, and the loop goes on with the next one.
    if (auto err = processBatch(batch)) log().Warnf("failed to send batch: %v", err);
  }
}

void Client::stopSending() {
  base::Periodic tick;
  base::LoopRegistration full, end;
  {
    // The registrations are moved out under the lock and released without it: a send being waited
    // for needs mu_ itself, and holding it here would deadlock. A repeated call finds them empty.
    std::lock_guard lock(mu_);
    tick = std::move(tick_);
    full = std::move(full_);
    end = std::move(end_);
  }
  // Each waits for a send in progress; the end's own callback does not wait for itself.
  tick.Reset();
  full.Reset();
  end.Reset();
}

void Client::Start(const base::Context& ctx) {
  auto& loop = base::EventLoop::Process();
  {
    std::lock_guard lock(mu_);
    // Works once: a second Start, or one after Close, changes nothing. Records handed over earlier
    // have been waiting in the queue.
    if (closed_ || started_) return;
    started_ = true;
    ctx_ = ctx;
    tick_ = base::Periodic("event-tracking flush", options_.flush_interval, [this] {
      send(true);
      return options_.flush_interval;
    });
    // The unsent batch stays in the write cache.
    end_ = loop.WhenDone("event-tracking stop", ctx, [this] { stopSending(); });
    // What came before the start and fills a batch goes now.
    sendFullLocked();
  }
}

// Splits the properties: a key that also occurs in the context is left out of the event part, so
// with os in both, os appears only under context. The time is read from the full set before that
// split matters. Success means only that the record was handed over; delivery is told through the
// callback.
base::Error Client::SendEvent(const std::string& name, const std::string& id, const Properties& properties,
                              const Properties& context) {
  Properties event;
  for (const auto& [k, v] : properties) {
    if (!context.count(k)) event[k] = v;
  }
  Hand({{"event", name},
        {"event_timestamp", Millis(ParseTimestamp(properties))},
        {"source", "desktop"},
        {"properties",
         {{"context", Object(context)},
          {"event", Object(event)},
          {"event_uuid", id},
          {"desktop_instance_uuid", paths::UserID()}}}});
  return {};
}

// The identifier travels as event_uuid like that of an event, so processBatch reports its outcome
// the same way.
base::Error Client::Identify(const std::string& id, const Properties& traits) {
  Hand({{"event", "identify"},
        {"event_timestamp", Millis(base::Now())},
        {"source", "desktop"},
        {"properties", {{"event", Object(traits)}, {"event_uuid", id}, {"desktop_instance_uuid", paths::UserID()}}}});
  return {};
}

base::Error Client::Close() {
  bool sendRest;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    // Set before anything is stopped, so no record is added and no new send is posted while the
    // rest is drained.
    closed_ = true;
    // A client never started, or whose context has ended, sends nothing more at Close.
    sendRest = started_ && !ctx_.IsDone();
  }
  stopSending();
  // Comes after stopSending, which has waited for sends in progress, so this one takes whatever
  // they left.
  if (sendRest) send(true);
  return {};
}

base::Error Client::processBatch(std::vector<base::json::Any>& batch) {
  const base::Time start = base::Now();
  base::json::Any doc = {{"Records", batch}};
  std::vector<std::string> ids;
  for (const auto& r : batch) ids.push_back(r["properties"]["event_uuid"].get<std::string>());
  log().Infof("sending %d records", static_cast<int>(batch.size()));
  // The background context lets a request under way finish even when the client's own context
  // ends.
  auto req = httpclient::NewRequestWithContext(base::Context::Background(), "POST", url_,
                                               httpclient::StringBody(doc.dump()));
  base::Error err;
  httpclient::ResponsePtr resp;
  if (!req.ok()) {
    err = req.error();
  } else {
    (*req)->Header.Set("Content-Type", "application/json");
    (*req)->Header.Set("X-API-KEY", apiKey_);
    auto r = http_.Do(*req);
    if (!r.ok()) err = r.error();
    else resp = *r;
  }
  if (err) {
    if (cb_) {
      for (const auto& id : ids) cb_->Failure(id, err);
    }
    return err;
  }
  auto body = httpclient::ReadAll(*resp->Body);
  resp->Body->Close().IgnoreError();
  if (!body.ok()) return body.error();
  // Only 200 confirms delivery; another success code such as 202 counts as a failure and leaves
  // the events unconfirmed.
  if (resp->StatusCode != 200) {
    base::Error failed = base::Errorf("failed to send message: %d", resp->StatusCode);
    if (cb_) {
      for (const auto& id : ids) cb_->Failure(id, failed);
    }
    return failed;
  }
  // Confirms the batch in one call: one by one, 20 events would mean 20 rewrites of the cache
  // file.
  writecache::ConfirmAll(cb_.get(), ids);
  log().Infof("sent message %s (%dms)", resp->Status,
              std::chrono::duration_cast<std::chrono::milliseconds>(base::Now() - start).count());
  return {};
}

}  // namespace norvak::corehost::analytics::tracking::internal::pelvor
