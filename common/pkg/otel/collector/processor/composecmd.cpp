/*
 * Numbers and flags terminal command spans of the "compose" service while the current window has
 * room for them. ProcessTraces picks the resources by service name, and process tests each span
 * and writes the marks. Spans over a limit stay in the batch without marks. The counters and the
 * window's start are shared with Cleanup, which the periodic task calls to open the next window,
 * so both sides take the mutex.
 */
#include "base/format.h"
#include "common/pkg/otel/collector/processor/config.h"
#include "common/pkg/otel/collector/processor/processor.h"

namespace norvak::otel::collector::processor::composecmd {
namespace {

namespace v1 = opentelemetry::proto;

// The first entry wins if a key is repeated. The pointer leads into attrs, so it holds only as
// long as that list is left alone; null means the key is absent.
const v1::common::v1::AnyValue* attribute(const google::protobuf::RepeatedPtrField<v1::common::v1::KeyValue>& attrs,
                                           std::string_view key) {
  for (const auto& kv : attrs) {
    if (kv.key() == key) return &kv.value();
  }
  return nullptr;
}

// Overwrites an entry that already has the key, so a span that arrives with the mark does not end
// up with it twice.
void setAttribute(v1::trace::v1::Span& span, const std::string& key, const v1::common::v1::AnyValue& value) {
  for (auto& kv : *span.mutable_attributes()) {
    if (kv.key() == key) {
      *kv.mutable_value() = value;
      return;
    }
  }
  auto* kv = span.add_attributes();
  kv->set_key(key);
  *kv->mutable_value() = value;
}

base::Time endTime(const v1::trace::v1::Span& span) {
  return base::Time(std::chrono::nanoseconds(static_cast<int64_t>(span.end_time_unix_nano())));
}

}  // namespace

base::Result<Config> ParseConfig(std::string_view yaml) {
  // A key left out keeps the default in Config; with max_commands absent that is 0, and no span is
  // marked.
  auto node = internal::Section(Type, yaml, {"max_commands", "tracking_session_window",
                                             "limit_for_restricted_commands", "restricted_commands"});
  if (!node.ok()) return node.error();
  Config c;
  if (auto v = (*node)["max_commands"]) {
    auto n = internal::Int(v, "max_commands");
    if (!n.ok()) return n.error();
    c.MaxCommands = *n;
  }
  if (auto v = (*node)["tracking_session_window"]) {
    auto d = internal::Duration(v, "tracking_session_window");
    if (!d.ok()) return d.error();
    c.TrackingSessionWindow = *d;
  }
  if (auto v = (*node)["limit_for_restricted_commands"]) {
    auto n = internal::Int(v, "limit_for_restricted_commands");
    if (!n.ok()) return n.error();
    c.LimitForRestrictedCommands = *n;
  }
  if (auto v = (*node)["restricted_commands"]) {
    auto l = internal::Strings(v, "restricted_commands");
    if (!l.ok()) return l.error();
    c.ListOfRestrictedCommands = *l;
  }
  // The window is the ticker's period: without a positive one no window would ever end.
  if (c.TrackingSessionWindow <= base::Duration::zero()) {
    return base::Error::New(base::Sprintf("%s tracking_session_window must be a positive duration: %s", Type,
                                          base::FormatDuration(c.TrackingSessionWindow)));
  }
  return c;
}

// The parameters are moved from by the time lastTick is set, hence this->now(). The initialisers
// also rely on config and now being declared before the members computed from them.
Processor::Processor(const base::Context& ctx, Config config, Clock now)
    : config(std::move(config)), now(std::move(now)), lastTick(this->now()), countLimitedCommands(freshLimits()) {
  // Started last, when the state that Cleanup resets is complete. The callback copies ctx, since
  // the reference may not outlive the constructor.
  cleanup = base::Periodic("compose cmd window", this->config.TrackingSessionWindow, [this, ctx] {
    if (!ctx.IsDone()) Cleanup();
    return this->config.TrackingSessionWindow;
  });
}

// The callback holds a bare pointer to this object, so the task is reset before the members it
// uses are destroyed.
Processor::~Processor() { cleanup.Reset(); }

std::map<std::string, Processor::limitedCommandCount> Processor::freshLimits() const {
  std::map<std::string, limitedCommandCount> out;
  // A command listed twice still gets one entry, and so one limit.
  for (const auto& cmd : config.ListOfRestrictedCommands) out[cmd] = {config.LimitForRestrictedCommands, 0};
  return out;
}

void Processor::Cleanup() {
  // Built before the lock is taken: it reads only the constant config, and spans need not wait for
  // the copying.
  auto fresh = freshLimits();
  std::lock_guard g(mu);
  count = 0;
  lastTick = now();
  countLimitedCommands = std::move(fresh);
}

void Processor::ProcessTraces(Traces& batch) {
  for (auto& rs : *batch.mutable_resource_spans()) {
    const auto* service = attribute(rs.resource().attributes(), "service.name");
    if (!service || !service->has_string_value() || service->string_value() != "compose") continue;
    for (auto& ss : *rs.mutable_scope_spans()) {
      for (auto& span : *ss.mutable_spans()) process(span);
    }
  }
}

// Reads lastTick, so the caller must hold mu. A span that ended exactly at the window's start
// still counts. The name "cli" alone passes, while "cli/" with no command after it does not.
bool Processor::isValidCmdSpan(const v1::trace::v1::Span& span) const {
  if (endTime(span) < lastTick) return false;
  if (!attribute(span.attributes(), "cli.flags")) return false;
  return span.name().starts_with("cli") && span.name() != "cli/";
}

void Processor::process(v1::trace::v1::Span& span) {
  const auto* tty = attribute(span.attributes(), "cli.isatty");
  // Looks only at the span, so spans without a terminal are turned away before the lock.
  if (!tty || !tty->has_bool_value() || !tty->bool_value()) return;
  std::lock_guard g(mu);
  if (!isValidCmdSpan(span)) return;
  if (count >= config.MaxCommands) return;
  std::string cmd = span.name();
  // "cli/ps" becomes "ps", the form in which restricted commands are looked up.
  if (auto at = cmd.find("cli/"); at != std::string::npos) cmd.erase(at, 4);
  if (auto it = countLimitedCommands.find(cmd); it != countLimitedCommands.end()) {
    // With a limit of 10 the tenth "ps" raises the count from 9 to 10 and the eleventh returns
    // here, before it can use up any of the overall count.
    if (it->second.count >= it->second.limit) return;
    ++it->second.count;
  }
  v1::common::v1::AnyValue under, number;
  under.set_bool_value(true);
  // The number is taken before the increment, so a window's marks start at 0; with MaxCommands at
  // 250 the last one is 249.
  number.set_int_value(count);
  setAttribute(span, "under.threshold", under);
  setAttribute(span, "event.count", number);
  ++count;
}

}  // namespace norvak::otel::collector::processor::composecmd
