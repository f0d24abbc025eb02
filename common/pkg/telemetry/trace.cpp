/*
 * Starts spans, carries them in a Context and converts their identity to and from traceparent
 * text. A start takes its parent from the context, asks the provider's sampler, and stores the new
 * handle with its span context under one key, where later starts and Inject find them. Copies of a
 * sampled span's handle share one mutex-guarded record, which End moves to the provider. An
 * unsampled span has no record but still carries identifiers, so its children and outgoing calls
 * stay in the same trace.
 */
#include "common/pkg/telemetry/trace.h"

#include <cstdlib>
#include <cstring>
#include <random>

#include "base/format.h"
#include "common/pkg/telemetry/provider.h"

namespace norvak::telemetry {

namespace internal {

// Shared by the copies of one handle. The mutex guards record and ended; once ended is set the
// record has been moved out and must not be touched. The provider pointer is weak, so an open span
// does not keep its provider alive, and it is set before the data is shared, so it is read without
// the lock.
struct SpanData {
  std::mutex mu;
  SpanRecord record;
  bool ended = false;
  std::weak_ptr<TracerProvider> provider;
};

namespace {

// splitmix64 per thread, seeded once from the system's random source: identifiers must be
// unique, not secret, and this is on the path of every span.
uint64_t NextRandom() {
  // Two 32-bit draws fill the 64-bit seed. Each thread has its own state, so no lock is needed.
  thread_local uint64_t state = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void PutU64(uint8_t* out, uint64_t v) {
  // Big-endian: the low byte goes to out[7] first, so 0x0102 ends as out[6] = 1, out[7] = 2.
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}

}  // namespace

TraceID NewTraceID() {
  TraceID id{};
  // All zeros means an invalid identifier to IsValid, so such a draw is repeated.
  do {
    PutU64(id.data(), NextRandom());
    PutU64(id.data() + 8, NextRandom());
  } while (id == TraceID{});
  return id;
}

SpanID NewSpanID() {
  SpanID id{};
  do PutU64(id.data(), NextRandom());
  while (id == SpanID{});
  return id;
}

}  // namespace internal

namespace {

// The context value: the span a context carries, or only a remote parent's span context.
const char kSpanKey = 0;
// For a remote parent the span is an empty handle and only the context is filled, so parent
// lookups must read context, not span.
struct CarriedSpan {
  Span span;
  SpanContext context;
};

const CarriedSpan* Carried(const base::Context& ctx) {
  // The key is the address of kSpanKey; its value plays no part.
  const std::any* v = ctx.Value(&kSpanKey);
  return v ? std::any_cast<CarriedSpan>(v) : nullptr;
}

int64_t NowNanos() { return base::UnixNano(base::Now()); }

}  // namespace

bool SpanContext::IsValid() const { return trace_id != TraceID{} && span_id != SpanID{}; }

bool TracingEnabled() { return internal::g_tracing_on.load(std::memory_order_relaxed); }

std::pair<base::Context, Span> StartSpan(const base::Context& ctx, std::string name, SpanOptions options) {
  if (!internal::g_tracing_on.load(std::memory_order_relaxed)) return {ctx, Span()};
  auto provider = internal::CurrentTracerProvider();
  // The flag and the provider are read separately, so the provider can be null even after the flag
  // was seen on.
  if (!provider) return {ctx, Span()};
  return internal::StartSpanOn(provider, ctx, std::move(name), std::move(options));
}

std::pair<base::Context, Span> internal::StartSpanOn(const std::shared_ptr<TracerProvider>& provider,
                                                     const base::Context& ctx, std::string name,
                                                     SpanOptions options) {
  const CarriedSpan* carried = options.new_root ? nullptr : Carried(ctx);
  // An invalid carried context counts as no parent, and the span then begins a new trace.
  const SpanContext* parent = carried && carried->context.IsValid() ? &carried->context : nullptr;
  SpanContext sc;
  sc.trace_id = parent ? parent->trace_id : internal::NewTraceID();
  sc.span_id = internal::NewSpanID();
  // The sampler must see the attributes before they are moved into the record below.
  bool sampled = provider->sampler().ShouldSample(parent, sc.trace_id, options.attributes);
  sc.flags = sampled ? 1 : 0;

  Span span;
  if (sampled) {
    auto data = std::make_shared<internal::SpanData>();
    data->provider = provider;
    auto& r = data->record;
    r.context = sc;
    if (parent) {
      r.parent = parent->span_id;
      r.has_parent = true;
    }
    r.name = std::move(name);
    r.kind = options.kind;
    r.start = options.start ? base::UnixNano(*options.start) : NowNanos();
    for (auto& a : options.attributes) {
      if (a.Valid()) r.attributes.push_back(std::move(a));
    }
    r.links = std::move(options.links);
    span = Span(std::move(data), sc);
  } else {
    // Not recording, yet Context() still returns the identifiers, with the sampled bit clear.
    span = Span(nullptr, sc);
  }
  return {base::WithValue(ctx, &kSpanKey, CarriedSpan{span, sc}), span};
}

void Span::SetAttributes(Attributes attributes) {
  if (!data_) return;
  std::lock_guard lock(data_->mu);
  if (data_->ended) return;
  for (auto& a : attributes) {
    if (!a.Valid()) continue;
    bool replaced = false;
    // The last value of a key wins, also within one call: a=1 followed by a=2 leaves a single a=2.
    for (auto& have : data_->record.attributes) {
      if (have.key == a.key) {
        have.value = std::move(a.value);
        replaced = true;
        break;
      }
    }
    if (!replaced) data_->record.attributes.push_back(std::move(a));
  }
}

void Span::AddEvent(std::string name, Attributes attributes) {
  if (!data_) return;
  std::erase_if(attributes, [](const Attribute& a) { return !a.Valid(); });
  std::lock_guard lock(data_->mu);
  if (data_->ended) return;
  data_->record.events.push_back({NowNanos(), std::move(name), std::move(attributes)});
}

void Span::RecordError(const base::Error& err) {
  if (!data_ || !err) return;
  // AddEvent takes the mutex itself, so it must not be held here.
  AddEvent("exception", {{"exception.type", std::string("error")}, {"exception.message", err.Message()}});
}

void Span::SetStatus(StatusCode code, std::string message) {
  if (!data_) return;
  std::lock_guard lock(data_->mu);
  if (data_->ended) return;
  data_->record.status = code;
  // Only an Error keeps its message; a later Ok also clears the text of an earlier Error.
  data_->record.status_message = code == StatusCode::Error ? std::move(message) : std::string();
}

void Span::SetName(std::string name) {
  if (!data_) return;
  std::lock_guard lock(data_->mu);
  if (!data_->ended) data_->record.name = std::move(name);
}

void Span::End(std::optional<base::Time> end) {
  if (!data_) return;
  internal::SpanRecord record;
  std::shared_ptr<internal::TracerProvider> provider;
  {
    std::lock_guard lock(data_->mu);
    if (data_->ended) return;
    data_->ended = true;
    data_->record.end = end ? base::UnixNano(*end) : NowNanos();
    // The record is moved out under the lock but handed over after its release, so OnEnd runs
    // without the span's mutex held. If the provider is already gone, the record is dropped.
    record = std::move(data_->record);
    provider = data_->provider.lock();
  }
  if (provider) provider->OnEnd(std::move(record));
}

TracerProvider TracerProviderOf(const Span& span) {
  return span.data_ ? TracerProvider(span.data_->provider.lock()) : TracerProvider();
}

std::pair<base::Context, Span> TracerProvider::Start(const base::Context& ctx, std::string name,
                                                     SpanOptions options) const {
  if (!p_) return {ctx, Span()};
  return internal::StartSpanOn(p_, ctx, std::move(name), std::move(options));
}

Span SpanFromContext(const base::Context& ctx) {
  const CarriedSpan* c = Carried(ctx);
  // Under a remote parent this is an empty handle, although SpanContextFromContext still returns
  // the parent's identifiers.
  return c ? c->span : Span();
}

SpanContext SpanContextFromContext(const base::Context& ctx) {
  const CarriedSpan* c = Carried(ctx);
  return c ? c->context : SpanContext();
}

base::Context ContextWithRemoteSpanContext(const base::Context& ctx, const SpanContext& sc) {
  // An invalid context changes nothing: a span that ctx already carries remains the parent.
  if (!sc.IsValid()) return ctx;
  SpanContext remote = sc;
  remote.remote = true;
  return base::WithValue(ctx, &kSpanKey, CarriedSpan{Span(), remote});
}

base::Error Error(Span& span, base::Error err, std::string_view message) {
  if (!err) return err;
  // Wrapping comes first so that the recorded event has the same text as the returned error.
  if (!message.empty()) err = base::Wrap(err, message);
  span.RecordError(err);
  return err;
}

namespace {

void AppendHex(std::string& out, const uint8_t* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
}

// Needs exactly 2 * n digits. On false, out may already be partly written, so callers must discard
// it.
bool ParseHex(std::string_view text, uint8_t* out, size_t n) {
  if (text.size() != n * 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // the format allows lower case only
  };
  for (size_t i = 0; i < n; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For "4b", hi is 4 and lo is 11, giving 4 * 16 + 11 = 75.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

std::string MarshalToTraceParent(const base::Context& ctx) {
  SpanContext sc = SpanContextFromContext(ctx);
  if (!sc.IsValid()) return "";
  std::string out = "00-";
  AppendHex(out, sc.trace_id.data(), sc.trace_id.size());
  out.push_back('-');
  AppendHex(out, sc.span_id.data(), sc.span_id.size());
  out.push_back('-');
  // A sampled span ends in "01"; the whole text is 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters.
  AppendHex(out, &sc.flags, 1);
  return out;
}

std::optional<SpanContext> ParseTraceParent(std::string_view text) {
  // version "-" trace-id "-" parent-id "-" flags; later versions may append fields.
  if (text.size() < 55 || text[2] != '-' || text[35] != '-' || text[52] != '-') return std::nullopt;
  uint8_t version = 0;
  if (!ParseHex(text.substr(0, 2), &version, 1) || version == 0xff) return std::nullopt;
  // Version 0 is exactly 55 characters; a higher version may be longer, but only with a dash at
  // offset 55 before the extra fields.
  if (version == 0 && text.size() != 55) return std::nullopt;
  if (text.size() > 55 && text[55] != '-') return std::nullopt;
  SpanContext sc;
  if (!ParseHex(text.substr(3, 32), sc.trace_id.data(), 16) || !ParseHex(text.substr(36, 16), sc.span_id.data(), 8) ||
      !ParseHex(text.substr(53, 2), &sc.flags, 1)) {
    return std::nullopt;
  }
  if (!sc.IsValid()) return std::nullopt;
  // Only the sampled bit is kept: flags "03" become 1 and are passed on as "01".
  sc.flags &= 1;
  sc.remote = true;
  return sc;
}

void Inject(const base::Context& ctx, const std::function<void(std::string_view key, std::string value)>& set) {
  std::string tp = MarshalToTraceParent(ctx);
  if (!tp.empty()) set(kTraceParentHeader, std::move(tp));
}

base::Context Extract(const base::Context& ctx, const std::function<std::string(std::string_view key)>& get) {
  auto sc = ParseTraceParent(get(kTraceParentHeader));
  return sc ? ContextWithRemoteSpanContext(ctx, *sc) : ctx;
}

}  // namespace norvak::telemetry
