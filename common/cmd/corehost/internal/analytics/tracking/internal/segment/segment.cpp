/*
 * Queues events and identify messages, posts them as JSON batches and retries the failed ones.
 * Callers only append to pending_ under mu_; a full batch, the interval timer or Close() starts a
 * pass, and sending_ keeps it to one pass at a time. Within a pass send() takes batches from
 * nextBatchLocked(), gives up the lock for attempt(), and either goes on or returns with a
 * back-off timer set that calls it again for the same batch. Delivered track messages are
 * confirmed to the write cache, abandoned ones reported as failures. Close() makes the pass a
 * closing one and waits until the queue is empty.
 */
#include "common/cmd/corehost/internal/analytics/tracking/internal/segment/segment.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/version/version.h"

namespace norvak::corehost::analytics::tracking::internal::segment {

namespace {

const logger::ComponentLogger& log() {
  static const logger::ComponentLogger l = logger::Component("segment");
  return l;
}

// Turns three bytes into four characters and pads a tail of one or two bytes with '='. For "key:"
// the first three bytes give "a2V5"; the lone ':' (0x3A) gives index 14, 'O', then index 32, 'g',
// and two pads.
std::string Base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for an input shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep a byte above 0x7F from being sign-extended over its neighbours where char is
    // signed.
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(t[(v >> s) & 63]);
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// Starts from an explicit object, so that an empty map is still sent as an object.
base::json::Any ToObject(const Properties& p) {
  base::json::Any out = base::json::Any::object();
  for (const auto& [k, v] : p) out[k] = v;
  return out;
}

std::string Millis(base::Time t) {
  // RFC 3339 with milliseconds, as the service reads it.
  std::string s = base::FormatRFC3339NanoFixed(t);  // 2006-01-02T15:04:05.000000000Z
  // 23 characters reach to the third fractional digit, so the time is cut and not rounded:
  // 07:00:00.123456000Z becomes 07:00:00.123Z. This relies on the fixed width of the input.
  return s.substr(0, 23) + "Z";
}

}  // namespace

// A mode that cannot be determined is an error and not a fallback to one of the keys, so no events
// go out under the wrong one.
base::Result<std::string> Token() {
  auto dev = version::IsDevMode();
  if (!dev.ok()) return base::Wrap(dev.error(), "checking dev mode");
  return std::string(*dev ? NORVAK_SEGMENT_DEV_KEY : NORVAK_SEGMENT_RELEASE_KEY);
}

Segment::Segment(std::string endpoint, std::string key, std::shared_ptr<writecache::Callback> cb, Options options)
    : url_((endpoint.empty() ? std::string(kDefaultEndpoint) : endpoint) + "/v1/batch"),
      key_(std::move(key)),
      cb_(std::move(cb)),
      options_(std::move(options)) {
  http_.Transport = options_.transport;
  http_.Timeout = options_.request_timeout;
  // With a very short interval tick() could run before timer_ is assigned here; holding mu_ makes
  // it wait, so the timer it sets is not overwritten by this older one.
  std::lock_guard lock(mu_);
  timer_ = base::EventLoop::Process().After("segment client", options_.interval, [this] { tick(); });
}

// Timers and posted sends capture this, so they have to end before the members go. After an
// explicit Close() the call returns at once.
Segment::~Segment() { Close().IgnoreError(); }

base::Error Segment::Enqueue(message m) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Error::New("client is closed");
  // Counts only what is queued; the messages of the batch being sent have already left pending_.
  if (pending_.size() >= options_.max_pending) {
    // Kept in the write cache; sent again at the next start.
    return base::Error::New("too many messages waiting to be sent");
  }
  pending_.push_back(std::move(m));
  // At or above the size, since the queue can grow past it while a pass is busy; the call then
  // does nothing.
  if (pending_.size() >= options_.batch_size) sendLocked();
  return {};
}

base::Error Segment::SendEvent(const std::string& name, const std::string& id, const Properties& properties,
                               const Properties& context) {
  message m;
  m.id = id;
  // Only messages marked so are confirmed or reported as failed by their id.
  m.track = true;
  base::json::Any ctx = ToObject(context);
  // Replaces any "library" entry the event's own context brought along.
  ctx["library"] = {{"name", "norvak-analytics"}, {"version", std::string(version::kAppVersion)}};
  m.body = {{"type", "track"},
            {"event", name},
            {"messageId", id},
            {"userId", paths::UserID()},
            {"timestamp", Millis(ParseTimestamp(properties))},
            {"properties", ToObject(properties)},
            {"context", std::move(ctx)}};
  return Enqueue(std::move(m));
}

// The track flag stays false, so the id given here never reaches the write cache's callback.
base::Error Segment::Identify(const std::string& id, const Properties& traits) {
  message m;
  m.id = id;
  m.body = {{"type", "identify"},
            {"messageId", id},
            {"userId", paths::UserID()},
            {"timestamp", Millis(base::Now())},
            {"traits", ToObject(traits)}};
  return Enqueue(std::move(m));
}

// The timer fires once, so each tick sets the next. closed_ is read under the lock Close() sets it
// under, so no timer is added after Close() has taken the last one. With nothing queued the pass
// ends without a request.
void Segment::tick() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  sendLocked();
  timer_ = base::EventLoop::Process().After("segment client", options_.interval, [this] { tick(); });
}

// Sending runs on a worker of the event loop's pool while there is something to send, and the
// back-off between attempts is a timer: between the ticks of the interval, and while the
// service is retried later, the client holds no thread.
void Segment::sendLocked() {
  // Also true while a batch waits out its back-off. The pass under way takes further full batches
  // itself, and a smaller rest waits for a later tick.
  if (sending_) return;
  sending_ = true;
  // Tells send() that a fresh pass begins, as against a return from a back-off.
  pass_new_ = true;
  send_ = base::EventLoop::Process().Post("segment client", [this] { send(); });
}

std::optional<Segment::Batch> Segment::nextBatchLocked() {
  for (;;) {
    // The first batch of a pass may be of any size, later ones must be full unless the client is
    // closing. With a batch size of 100 and 250 messages held, an ordinary pass sends 100 and 100
    // and leaves 50; a closing pass sends the 50 too.
    if (!pending_.empty() && (pass_closing_ || !pass_sent_ || pending_.size() >= options_.batch_size)) {
      Batch batch;
      while (!pending_.empty() && batch.messages.size() < options_.batch_size) {
        batch.messages.push_back(std::move(pending_.front()));
        pending_.pop_front();
      }
      batch.closing = pass_closing_;
      batch.attempts = pass_closing_ ? 1 : options_.max_attempts;
      pass_sent_ = true;
      return batch;
    }
    // A closing pass gets here only once pending_ is empty, so sent_ means that nothing is left in
    // the queue.
    if (pass_closing_) {
      sent_ = true;
      return std::nullopt;
    }
    if (!closed_) return std::nullopt;
    // Closed meanwhile: one more pass sends the rest as a closing client does.
    pass_closing_ = true;
    pass_sent_ = false;
  }
}

// Runs a pass or resumes one: a batch_ still set from the previous call is tried again before a
// new one is taken. mu_ is released only around attempt(), so callers can queue messages while a
// request is out.
void Segment::send() {
  base::LongWork posting;  // waits for the service
  std::unique_lock lock(mu_);
  if (std::exchange(pass_new_, false)) {
    // A close before the send ran makes its pass a closing one.
    pass_closing_ = closed_;
    pass_sent_ = false;
  }
  for (;;) {
    if (!batch_) {
      batch_ = nextBatchLocked();
      if (!batch_) break;
    } else if (closed_) {
      // A close ends the back-off: this attempt is then the last, as a closing client makes one.
      batch_->attempts = std::min(batch_->attempts, batch_->attempt + 1);
    }
    lock.unlock();
    const bool done = attempt(*batch_);
    lock.lock();
    if (done) {
      batch_.reset();
      continue;
    }
    // batch_ is still set, so the next round lowers its limit as above and tries it at once.
    if (closed_) continue;  // no back-off for a closed client
    // Doubles from the base and stops growing at 64 times it: with 500 ms the waits are 0.5, 1, 2,
    // 4, 8, 16 and 32 s, then 32 s each. Ten attempts therefore wait 127.5 s in all.
    const auto backoff = options_.retry_backoff * (1 << std::min(batch_->attempt - 1, 6));
    // sending_ stays true over the wait, which keeps a tick or a full batch from starting a second
    // pass.
    retry_ = base::EventLoop::Process().After("segment client", backoff, [this] { send(); });
    return;
  }
  sending_ = false;
  cv_.notify_all();
}

bool Segment::attempt(Batch& batch) {
  // Built once, so each retry posts the same bytes, and "sentAt" keeps the time of the first
  // attempt.
  if (batch.body.empty()) {
    base::json::Any list = base::json::Any::array();
    for (const auto& m : batch.messages) list.push_back(m.body);
    base::json::Any doc = {{"batch", std::move(list)}, {"sentAt", Millis(base::Now())}};
    batch.body = doc.dump();
  }
  ++batch.attempt;
  bool retry = false;
  auto req = httpclient::NewRequestWithContext(base::Context::Background(), "POST", url_,
                                               httpclient::StringBody(batch.body));
  // A request that cannot be built would fail the same way again; retry stays false and the batch
  // is given up.
  if (!req.ok()) {
    batch.last = req.error();
  } else {
    (*req)->Header.Set("Content-Type", "application/json");
    (*req)->Header.Set("User-Agent", "norvak-analytics/" + std::string(version::kAppVersion));
    (*req)->Header.Set("Authorization", "Basic " + Base64(key_ + ":"));
    auto resp = http_.Do(*req);
    if (!resp.ok()) {
      batch.last = resp.error();
      retry = true;
    } else {
      httpclient::ReadAll(*(*resp)->Body).IgnoreError();  // drained for the connection's reuse; the status decides
      (*resp)->Body->Close().IgnoreError();
      int code = (*resp)->StatusCode;
      if (code >= 200 && code < 300) {
        Logf(base::Sprintf("response %d for %d messages", code, static_cast<int>(batch.messages.size())));
        std::vector<std::string> delivered;
        for (const auto& m : batch.messages) {
          if (m.track) delivered.push_back(m.id);
        }
        writecache::ConfirmAll(cb_.get(), delivered);
        return true;
      }
      batch.last = base::Errorf("%d %s", code, httpclient::StatusText(code));
      retry = code >= 500 || code == 429;  // else the service refuses it: sending again will not help
    }
  }
  // attempt already counts the try just made, so the tenth of ten is not below the limit and falls
  // through to the drop.
  if (retry && batch.attempt < batch.attempts) return false;
  // Errorf() filters on this wording, so a change here has to be matched in its list.
  Errorf(base::Sprintf("%d messages dropped because they failed to be sent %s: %v",
                       static_cast<int>(batch.messages.size()),
                       batch.closing ? std::string("and the client was closed")
                                     : base::Sprintf("after %d attempts", batch.attempts),
                       batch.last));
  if (cb_) {
    for (const auto& m : batch.messages) {
      if (m.track) cb_->Failure(m.id, batch.last);
    }
  }
  return true;
}

// The registrations are moved out under mu_ but reset without it: tick() and send() take mu_
// themselves, and a reset waiting for one of them would otherwise deadlock.
base::Error Segment::Close() {
  base::LoopRegistration timer, sending, retry;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    // Does nothing if a pass is under way; that pass finds closed_ set and turns into the closing
    // one.
    sendLocked();
    timer = std::move(timer_);
    retry = std::move(retry_);
  }
  timer.Reset();
  // A back-off still to run ends now: the batch's next attempt is its last.
  if (retry.Reset()) {
    std::lock_guard lock(mu_);
    send_ = base::EventLoop::Process().Post("segment client", [this] { send(); });
  }
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return sent_ && !sending_; });
    sending = std::move(send_);
    retry = std::move(retry_);
  }
  sending.Reset();
  retry.Reset();
  return {};
}

void Segment::Logf(const std::string& message) {
  if (message.starts_with("buffer")) return;
  log().Info(message);
}

// Matches anywhere in the text, so leading counts and addresses do not matter. The attempt count
// is literal: 10 is the default limit, and drops after another number are logged.
void Segment::Errorf(const std::string& message) {
  // Outages of the service or of the unattended-mode redirect are expected; the events stay
  // in the write cache for the next start.
  static const char* kQuiet[] = {
      "connection refused",
      "no such host",
      "awaiting headers",
      "messages dropped because they failed to be sent and the client was closed",
      "messages dropped because they failed to be sent after 10 attempts",
      "getaddrinfow",
  };
  for (const char* q : kQuiet) {
    if (message.find(q) != std::string::npos) return;
  }
  log().Error(message);
}

base::Result<std::unique_ptr<Segment>> NewSegment(const std::string& endpoint,
                                                  std::shared_ptr<writecache::Callback> cb, Options options) {
  // A missing key is reported before a client exists, so no timer has been started yet.
  auto key = Token();
  if (!key.ok()) return key.error();
  return std::make_unique<Segment>(endpoint, *key, std::move(cb), std::move(options));
}

}  // namespace norvak::corehost::analytics::tracking::internal::segment
