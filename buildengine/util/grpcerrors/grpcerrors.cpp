/*
 * Carries errors across gRPC calls without losing their stacks and exit errors. On the way out,
 * ToGRPC settles one code and message for the error chain and packs the typed parts as status
 * details, and ToStatus serializes the whole status into the call's error details. On the way in,
 * FromStatus reads those bytes and FromGRPC wraps the rebuilt parts round a status error. The
 * interceptors apply these steps round a call or a handler.
 */
#include "buildengine/util/grpcerrors/grpcerrors.h"

#include <cstdlib>
#include <cstdio>
#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/format.h"
#include "base/rpc_code.h"
#include "buildengine/frontend/gateway/pb/exiterror.h"
#include "buildengine/util/engineutil/engineutil.h"
#include "buildengine/util/stack/stack.h"
#include "buildengine/util/typeurl/typeurl.h"
#include "common/pkg/protosupport/protosupport.h"

namespace norvak::buildengine::util::grpcerrors {

namespace gw = frontend::gateway::pb;

namespace {

// Registered before the first conversion, whichever package converts first.
void registerDetails() {
  // A function-local static is initialized once even when threads race. Both directions need it
  // first, as withDetails looks up a type's URL and unpack looks up the type of a URL.
  static const bool done = [] {
    stack::RegisterStack().IgnoreError();  // a second registration under the same URL is no fault
    gw::RegisterExitMessage().IgnoreError();
    return true;
  }();
  (void)done;
}

Status newStatus(grpc::StatusCode code, std::string message) {
  Status st;
  st.set_code(static_cast<int32_t>(code));
  st.set_message(std::move(message));
  return st;
}

// The framework's own mapping of context errors.
grpc::StatusCode contextCode(const base::Error& err) {
  if (base::Is(err, base::ErrCanceled)) return grpc::StatusCode::CANCELLED;
  if (base::Is(err, base::ErrDeadlineExceeded)) return grpc::StatusCode::DEADLINE_EXCEEDED;
  return grpc::StatusCode::UNKNOWN;
}

// The factory keeps ownership of the prototype, so callers call New() on it and own only the
// result.
const google::protobuf::Message* prototype(const google::protobuf::Descriptor* d) {
  return google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
}

// The detail unpacked: a registered URL from its JSON form, any other as the binary form of a
// message this process knows.
std::unique_ptr<google::protobuf::Message> unpack(const google::protobuf::Any& any) {
  if (const auto* d = typeurl::TypeOf(any.type_url())) {
    std::unique_ptr<google::protobuf::Message> m(prototype(d)->New());
    // The parser returns an error, so a true result means the value could not be read.
    if (protosupport::UnmarshalJSON(any.value(), *m)) return nullptr;
    return m;
  }
  std::string_view name = any.type_url();
  // "example/pkg.Type" leaves "pkg.Type"; a URL without a slash is looked up whole.
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(name));
  if (!d) return nullptr;
  std::unique_ptr<google::protobuf::Message> m(prototype(d)->New());
  if (protosupport::Unmarshal(any.value(), *m)) return nullptr;
  return m;
}

// Goes from the outermost error inward along Unwrap; an empty error is not visited at all.
void each(const base::Error& err, const std::function<void(const base::Error&)>& visit) {
  for (base::Error e = err; e; e = e.Unwrap()) visit(e);
}

}  // namespace

std::string CodeName(grpc::StatusCode code) { return base::RPCCodeName(static_cast<int>(code)); }

std::string grpcStatusError::Message() const {
  const auto code = static_cast<grpc::StatusCode>(st_.code());
  // UNKNOWN would tell the reader nothing, so the text then stands alone.
  if (code == grpc::StatusCode::OK || code == grpc::StatusCode::UNKNOWN) return st_.message();
  return CodeName(code) + ": " + st_.message();
}

base::Error FromStatus(const grpc::Status& st) {
  if (st.ok()) return {};
  Status out;
  // The details travel as the whole status; without them the code and message are all there is.
  if (st.error_details().empty() || protosupport::Unmarshal(st.error_details(), out)) {
    out = newStatus(st.error_code(), st.error_message());
  }
  // The code and message of the call itself win over those inside the serialized status, which
  // therefore adds only its details.
  out.set_code(static_cast<int32_t>(st.error_code()));
  out.set_message(st.error_message());
  return base::Error(std::make_shared<grpcStatusError>(std::move(out)));
}

grpc::Status ToStatus(const base::Error& err) {
  if (!err) return grpc::Status::OK;
  auto [st, found] = AsGRPCStatus(err);
  // Without a carried status there are no details to send, only the code found in the chain and
  // the message.
  if (!found || !st) return grpc::Status(static_cast<grpc::StatusCode>(Code(err)), err.Message());
  if (st->code() == 0) return grpc::Status::OK;
  // The third argument is the whole status, not just its details, because FromStatus parses it as
  // one.
  return grpc::Status(static_cast<grpc::StatusCode>(st->code()), st->message(), protosupport::Marshal(*st));
}

// The order of the tests decides the code. An internal error comes first, whatever code it
// carries; then this link's own code or status; then the same for its cause, so the outer link
// wins. Context errors are looked at only on the innermost link: a plain wrapper round
// base::ErrCanceled gives CANCELLED, but a NOT_FOUND status round it gives NOT_FOUND.
grpc::StatusCode Code(const base::Error& err) {
  if (engineutil::IsInternal(err)) {
    return engineutil::IsResourceExhausted(err) ? grpc::StatusCode::RESOURCE_EXHAUSTED : grpc::StatusCode::INTERNAL;
  }
  if (auto* c = dynamic_cast<const CodeError*>(err.get())) return c->Code();
  if (auto* s = dynamic_cast<const StatusCarrier*>(err.get())) {
    auto st = s->GRPCStatus();
    return st ? static_cast<grpc::StatusCode>(st->code()) : grpc::StatusCode::OK;
  }
  if (base::Error cause = err.Unwrap()) return Code(cause);
  return contextCode(err);
}

// The flag says whether the search succeeded, not whether there is a status: an empty error gives
// true with nullopt, and so does a carrier that has none. Callers must test both. The outermost
// carrier ends the search.
std::pair<std::optional<Status>, bool> AsGRPCStatus(const base::Error& err) {
  if (!err) return {std::nullopt, true};
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (auto* s = dynamic_cast<const StatusCarrier*>(e.get())) return {s->GRPCStatus(), true};
  }
  return {std::nullopt, false};
}

// Works on a copy and stops at the first detail that cannot be written, so a caller gets all the
// details that have a type name or none of them.
base::Result<Status> withDetails(const base::Context& ctx, const Status& st,
                                 const std::vector<const google::protobuf::Message*>& details) {
  if (st.code() == 0) return base::Error::New("no error details for status with code OK");
  Status out = st;
  for (const auto* d : details) {
    std::string url = typeurl::URLOf(d->GetDescriptor());
    if (url.empty()) url = d->GetDescriptor()->full_name();
    if (url.empty()) {
      engineutil::G(ctx).Warnf("ignoring typed error %T: not registered", d->GetDescriptor()->full_name());
      continue;
    }
    auto json = protosupport::MarshalJSON(*d);
    if (!json.ok()) return json.error();
    auto* any = out.add_details();
    // For a registered URL the value is JSON, which is the form unpack expects there.
    any->set_type_url(url);
    any->set_value(*json);
  }
  return out;
}

base::Error ToGRPC(const base::Context& ctx, const base::Error& err) {
  registerDetails();
  if (!err) return {};
  const grpc::StatusCode code = Code(err);
  auto [found, ok] = AsGRPCStatus(err);
  Status st = (ok && found) ? *found : newStatus(code, err.Message());
  // Code sees outer links that the carried status does not know: a CodeError of UNAVAILABLE round
  // a NOT_FOUND status gives UNAVAILABLE. Where the two differ and Code says OK, UNKNOWN is used,
  // so that the error does not turn into success.
  if (static_cast<grpc::StatusCode>(st.code()) != code) {
    st.set_code(static_cast<int32_t>(code == grpc::StatusCode::OK ? grpc::StatusCode::UNKNOWN : code));
  }
  if (err.Message() != st.message()) st.set_message(err.Message());

  std::vector<stack::Stack> stacks = stack::Traces(err);
  std::vector<gw::ExitMessage> typed;
  each(err, [&](const base::Error& e) {
    if (auto* exit = dynamic_cast<const gw::ExitError*>(e.get())) typed.push_back(exit->ToProto());
  });
  // These point into stacks and typed, so neither vector may grow or go away until withDetails has
  // returned.
  std::vector<const google::protobuf::Message*> details;
  for (const auto& s : stacks) details.push_back(&s);
  for (const auto& t : typed) details.push_back(&t);
  if (!details.empty()) {
    // If packing fails, the status goes on without the added details: the code and message matter
    // more.
    if (auto with = withDetails(ctx, st, details); with.ok()) st = std::move(*with);
  }
  // Zero is left only when the chain's code and the status's code are both OK.
  // UnaryServerInterceptor watches for this empty result.
  if (st.code() == 0) return {};
  return base::Error(std::make_shared<grpcStatusError>(std::move(st)));
}

__attribute__((noinline)) base::Error FromGRPC(const base::Error& err) {
  registerDetails();
  if (!err) return {};
  // Only the outermost error is examined. One that carries no status is returned as it came.
  auto* carrier = dynamic_cast<const StatusCarrier*>(err.get());
  auto received = carrier ? carrier->GRPCStatus() : std::nullopt;
  if (!received) return err;

  // Starts without details: the typed ones become wrappers below, and only those of other types
  // are copied back, so ToGRPC does not send a stack or exit twice.
  Status st = newStatus(static_cast<grpc::StatusCode>(received->code()), received->message());
  std::vector<stack::Stack> stacks;
  std::vector<gw::ExitMessage> typed;
  for (const auto& any : received->details()) {
    auto m = unpack(any);
    // A detail of an unknown type or with unreadable bytes is dropped, and the rest of the error
    // survives.
    if (!m) continue;
    if (auto* s = dynamic_cast<stack::Stack*>(m.get())) {
      stacks.push_back(std::move(*s));
    } else if (auto* exit = dynamic_cast<gw::ExitMessage*>(m.get())) {
      typed.push_back(std::move(*exit));
    } else {
      *st.add_details() = any;
    }
  }
  // The status is moved away here, so its details must be complete. Stacks then go directly round
  // it and exit errors outside them.
  base::Error out(std::make_shared<grpcStatusError>(std::move(st)));
  for (auto& s : stacks) out = stack::Wrap(std::move(out), std::move(s));
  for (const auto& t : typed) out = gw::WrapError(t, std::move(out));
  stack::Helper();
  return stack::Enable(std::move(out));
}

__attribute__((noinline)) base::Error UnaryClientInterceptor(const std::function<grpc::Status()>& invoke) {
  // An OK status gives an empty error in FromStatus, which FromGRPC passes on as empty.
  base::Error err = FromGRPC(FromStatus(invoke()));
  if (err) stack::Helper();
  return err;
}

__attribute__((noinline)) base::Error StreamClientInterceptor(const base::Context& ctx,
                                                              const std::function<base::Error()>& open) {
  // Only the error of opening the stream passes through here.
  base::Error err = open();
  if (err) stack::Helper();
  return ToGRPC(ctx, err);
}

__attribute__((noinline)) grpc::Status UnaryServerInterceptor(const base::Context& ctx,
                                                              const std::function<base::Error()>& handler) {
  base::Error err = handler();
  if (!err) return grpc::Status::OK;
  stack::Helper();
  base::Error converted = ToGRPC(ctx, err);
  // The handler failed, yet the conversion came back empty, as it does when the code and the
  // carried status both say OK.
  if (!converted) {
    base::Error invalid = base::WrapErrors("invalid grpc error conversion: " + err.Message(), {err});
    const char* panic = std::getenv("CRAFTMILL_DEBUG_PANIC_ON_ERROR");
    // Only the exact value "1" raises the panic; otherwise the message goes to stderr and the call
    // returns a status.
    if (panic && std::string_view(panic) == "1") base::ThrowPanic(invalid);
    std::fprintf(stderr, "%s\n", invalid.Message().c_str());
    return grpc::Status(static_cast<grpc::StatusCode>(Code(err)), err.Message());
  }
  return ToStatus(converted);
}

__attribute__((noinline)) grpc::Status StreamServerInterceptor(const base::Context& ctx,
                                                               const std::function<base::Error()>& handler) {
  // An empty handler result stays empty through ToGRPC and becomes OK in ToStatus, so success
  // needs no branch of its own.
  base::Error converted = ToGRPC(ctx, handler());
  if (converted) stack::Helper();
  return ToStatus(converted);
}

}  // namespace norvak::buildengine::util::grpcerrors
