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

base::json::Any Object(const Properties& p) {
  base::json::Any out = base::json::Any::object();
  for (const auto& [k, v] : p) out[k] = v;
  return out;
}

}  // namespace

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

void Client::Hand(base::json::Any record) {
  std::lock_guard lock(mu_);
  if (closed_ || records_.size() >= options_.max_waiting) return;
  records_.push_back(std::move(record));
  cv_.notify_one();
}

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

base::Error Client::Identify(const std::string& id, const Properties& traits) {
  Hand({{"event", "identify"},
        {"event_timestamp", Millis(base::Now())},
        {"source", "desktop"},
        {"properties", {{"event", Object(traits)}, {"event_uuid", id}, {"desktop_instance_uuid", paths::UserID()}}}});
  return {};
}

base::Error Client::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  return {};
}

void Client::Start(const base::Context& ctx) {
  auto stop = base::AfterFuncScoped(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::vector<base::json::Any> batch;
  auto next_tick = std::chrono::steady_clock::now() + options_.flush_interval;
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait_until(lock, next_tick, [&] { return ctx.IsDone() || closed_ || !records_.empty(); });
    if (ctx.IsDone()) break;  // the unsent batch stays in the write cache
    while (!records_.empty()) {
      batch.push_back(std::move(records_.front()));
      records_.pop_front();
      log().Debugf("queued record: %s - (%d/%d)", batch.back()["event"].get<std::string>(),
                   static_cast<int>(batch.size()), static_cast<int>(options_.batch_size));
      if (batch.size() >= options_.batch_size) {
        lock.unlock();
        if (auto err = processBatch(batch)) log().Warnf("failed to send batch: %v", err);
        batch.clear();
        lock.lock();
      }
    }
    if (closed_) {
      lock.unlock();
      if (!batch.empty()) {
        if (auto err = processBatch(batch)) log().Warnf("failed to send batch: %v", err);
      }
      stop();
      return;
    }
    if (std::chrono::steady_clock::now() >= next_tick) {
      next_tick = std::chrono::steady_clock::now() + options_.flush_interval;
      if (batch.empty()) {
        log().Debug("time interval reached, no batch to process");
        continue;
      }
      log().Debugf("time interval reached, processing batch (%d)", static_cast<int>(batch.size()));
      lock.unlock();
      if (auto err = processBatch(batch)) log().Warnf("failed to send batch: %v", err);
      batch.clear();
      lock.lock();
    }
  }
  lock.unlock();
  stop();
}

base::Error Client::processBatch(std::vector<base::json::Any>& batch) {
  const base::Time start = base::Now();
  base::json::Any doc = {{"Records", batch}};
  std::vector<std::string> ids;
  for (const auto& r : batch) ids.push_back(r["properties"]["event_uuid"].get<std::string>());
  log().Infof("sending %d records", static_cast<int>(batch.size()));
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
  if (resp->StatusCode != 200) {
    base::Error failed = base::Errorf("failed to send message: %d", resp->StatusCode);
    if (cb_) {
      for (const auto& id : ids) cb_->Failure(id, failed);
    }
    return failed;
  }
  writecache::ConfirmAll(cb_.get(), ids);
  log().Infof("sent message %s (%dms)", resp->Status,
              std::chrono::duration_cast<std::chrono::milliseconds>(base::Now() - start).count());
  return {};
}

}  // namespace norvak::corehost::analytics::tracking::internal::pelvor
