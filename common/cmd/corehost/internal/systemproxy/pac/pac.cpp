/*
 * Turns a PAC script's address and a target URL into a list of proxy URLs. Resolve takes the
 * script from the cache or fetches it, waits for a free evaluator slot, hands target, host and
 * script to a child process and translates what the child prints. One time limit, started before
 * the fetch, covers all these steps. The mutex guards the cached scripts and the count of running
 * evaluators, and is held neither during a fetch nor while a child runs.
 */
#include "common/cmd/corehost/internal/systemproxy/pac/pac.h"

#include <algorithm>

#include "base/error.h"
#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/url.h"
#include "common/pkg/httpclient/httpclient.h"

namespace norvak::corehost::systemproxy::pac {
namespace {

// Larger scripts are refused rather than held: real ones are a few kilobytes.
constexpr size_t kScriptLimit = 1 << 20;
// An answer longer than this is not one FindProxyForURL gave.
constexpr size_t kAnswerLimit = 64 * 1024;

// One "<length>:<bytes>" field off the front of `in`.
std::optional<std::string> takeField(std::string_view& in) {
  size_t colon = in.find(':');
  // At most ten digits are taken, so the length stays below 10,000,000,000 and cannot overflow a
  // 64-bit size_t.
  if (colon == std::string_view::npos || colon == 0 || colon > 10) return std::nullopt;
  size_t n = 0;
  for (char c : in.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  in.remove_prefix(colon + 1);
  // Checked before the copy because substr would quietly return a shorter field. By now `in` has
  // lost its length prefix, so a caller cannot retry after a failure.
  if (n > in.size()) return std::nullopt;
  std::string field(in.substr(0, n));
  in.remove_prefix(n);
  return field;
}

}  // namespace

std::vector<std::string> proxiesFromAnswer(std::string_view answer) {
  std::vector<std::string> out;
  for (const std::string& raw : base::Split(answer, ";")) {
    std::string_view entry = base::TrimSpace(raw);
    size_t blank = entry.find_first_of(" \t");
    if (blank == std::string_view::npos) continue;  // DIRECT, or nothing
    std::string_view kind = entry.substr(0, blank);
    std::string_view where = base::TrimSpace(entry.substr(blank));
    // These characters would change what the URL means: "user@a:1" would gain a user name and
    // "a:1/x" a path.
    if (where.empty() || where.find_first_of(" \t/@") != std::string_view::npos) continue;
    const char* scheme = nullptr;
    if (base::EqualFold(kind, "PROXY")) {
      scheme = "http";
    } else if (base::EqualFold(kind, "HTTPS")) {
      scheme = "https";
    } else if (base::EqualFold(kind, "SOCKS") || base::EqualFold(kind, "SOCKS5")) {
      scheme = "socks5";
    } else {
      continue;
    }
    out.push_back(base::Sprintf("%s://%s", scheme, where));
  }
  return out;
}

std::string evaluatorInput(std::string_view target, std::string_view host, std::string_view script) {
  return base::Sprintf("%d:%s%d:%s", target.size(), target, host.size(), host) + std::string(script);
}

base::Result<evaluatorRequest> parseEvaluatorInput(std::string_view in) {
  evaluatorRequest r;
  auto target = takeField(in);
  // Tried only after the target was read, so the one check below covers a failure of either field.
  auto host = target ? takeField(in) : std::nullopt;
  if (!host) return base::Error::New("malformed evaluator request");
  r.target = std::move(*target);
  r.host = std::move(*host);
  r.script = std::string(in);
  return r;
}

base::Result<std::string> fetchScript(const base::Context& ctx, const std::string& url) {
  auto req = httpclient::NewRequestWithContext(ctx, "GET", url);
  if (!req.ok()) return req.error();
  httpclient::Client client;
  auto direct = std::make_shared<httpclient::Transport>();
  direct->DisableKeepAlives = true;
  client.Transport = direct;
  auto resp = client.Do(*req);
  if (!resp.ok()) return base::Errorf("fetching proxy auto-configuration script: %w", resp.error());
  auto& r = **resp;
  // One byte beyond the limit is asked for, so that a script of exactly 1 MiB can be told from a
  // larger one.
  auto body = httpclient::ReadAtMost(*r.Body, kScriptLimit + 1);
  r.Body->Close().IgnoreError();
  // Judged before the body's own error, so a bad status is reported even when its body could not
  // be read.
  if (r.StatusCode != 200) {
    return base::Errorf("fetching proxy auto-configuration script %s: status %d", url, r.StatusCode);
  }
  if (!body.ok()) return base::Errorf("reading proxy auto-configuration script: %w", body.error());
  if (body->size() > kScriptLimit) return base::Errorf("proxy auto-configuration script %s is too large", url);
  return std::move(*body);
}

Resolver::Resolver(Options options) : options_(std::move(options)) {}

// Locks m_ itself, so a caller must not hold it. An expired entry stays in the map until a later
// fetch replaces it.
std::optional<std::string> Resolver::kept(const std::string& url) {
  std::lock_guard l(m_);
  auto it = scripts_.find(url);
  if (it != scripts_.end() && base::Now() - it->second.fetched < options_.keepScript) return it->second.text;
  return std::nullopt;
}

base::Result<std::string> Resolver::script(const base::Context& ctx, const std::string& url) {
  if (auto text = kept(url)) return std::move(*text);
  // The lookups of a start come together: one request for the script serves them all.
  for (int attempt = 0;; ++attempt) {
    // Tells this lookup's own failed fetch, which is returned at once, from a failure shared with
    // another lookup, which earns one retry.
    bool ran = false;
    auto text = flights_.Do(url, [&]() -> base::Result<std::string> {
      ran = true;
      if (auto text = kept(url)) return std::move(*text);  // a flight that just ended kept it
      // Fetched outside the lock: one slow server holds up only the lookups that need it.
      auto fetched = options_.fetch(ctx, url);
      if (!fetched.ok()) return fetched.error();
      std::lock_guard l(m_);
      scripts_[url] = cached{*fetched, base::Now()};
      return fetched;
    });
    // Another lookup's failed fetch is asked again, once, by this one.
    if (text.ok() || ran || attempt > 0) return text;
  }
}

base::Result<std::string> Resolver::Resolve(std::string_view pacURL, std::string_view target) {
  // Also what makes front() and begin() + 1 valid further down.
  if (options_.evaluator.empty()) return base::Error::New("no proxy auto-configuration evaluator");
  auto parsed = base::ParseURL(target);
  if (!parsed.ok()) return base::Errorf("parsing target %s: %w", target, parsed.error());
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), options_.timeout);
  auto text = script(ctx, std::string(pacURL));
  if (!text.ok()) {
    cancel();
    return text.error();
  }
  {
    std::unique_lock l(m_);
    // A limit of zero or less counts as one, as otherwise no lookup could ever start. The wait
    // ends at the same limit as the fetch before it, so a slow fetch leaves less time for a turn.
    if (!evaluatorDone_.wait_until(l, deadline, [&] { return evaluators_ < std::max(options_.maxEvaluators, 1); })) {
      cancel();
      return base::Errorf("timeout waiting to get proxy status for %s", target);
    }
    ++evaluators_;
  }
  // Gives the slot back on every return from here on, failed starts included. It is declared
  // before the child, so it is destroyed after it. The notification comes after the unlock, so the
  // woken lookup need not wait for the mutex again.
  struct evaluatorSlot {
    Resolver& r;
    ~evaluatorSlot() {
      {
        std::lock_guard l(r.m_);
        --r.evaluators_;
      }
      r.evaluatorDone_.notify_one();
    }
  } slot{*this};
  std::vector<std::string> args(options_.evaluator.begin() + 1, options_.evaluator.end());
  base::Command child(ctx, options_.evaluator.front(), args);
  std::string out, errText;
  child.Stdout = base::Stdio::Capture(&out);
  child.Stderr = base::Stdio::Capture(&errText);
  auto in = child.StdinPipe();
  if (!in.ok()) {
    cancel();
    return in.error();
  }
  if (base::Error err = child.Start()) {
    cancel();
    return base::Errorf("starting proxy auto-configuration evaluator: %w", err);
  }
  // A child that dies before it read everything makes this fail; Wait says why.
  (*in)->Write(evaluatorInput(target, parsed->Hostname(), *text)).IgnoreError();
  (*in)->Close().IgnoreError();
  // The child reads until end of file, so standard input has to be closed before this wait or both
  // sides would sit until the time limit.
  base::Error err = child.Wait();
  // Read before cancel(), so that the cancelling itself cannot pass for a timeout.
  const bool timedOut = static_cast<bool>(ctx.Err());
  cancel();
  // Comes before the check of err: a child killed at the limit fails Wait too, and the timeout is
  // the real reason.
  if (timedOut) return base::Errorf("timeout waiting to get proxy status for %s", target);
  if (err) {
    // Only the first 512 bytes of the child's error output go into the message, however much a
    // script made the engine print.
    std::string why(base::TrimSpace(errText.substr(0, 512)));
    return base::Errorf("running proxy auto-configuration script for %s: %w%s", target, err,
                        why.empty() ? std::string() : ": " + why);
  }
  if (out.size() > kAnswerLimit) return base::Errorf("proxy auto-configuration answer for %s is too long", target);
  return base::Join(proxiesFromAnswer(out), ";");
}

}  // namespace norvak::corehost::systemproxy::pac
