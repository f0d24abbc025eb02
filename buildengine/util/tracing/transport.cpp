#include "base/format.h"
#include "base/no_destructor.h"
#include "buildengine/util/tracing/tracing.h"

namespace norvak::buildengine::util::tracing {

namespace {

class tracedTransport final : public httpclient::RoundTripper {
 public:
  // Without a base, the library's default transport as it is at each request: a program may
  // set that after this one was made.
  explicit tracedTransport(std::shared_ptr<httpclient::RoundTripper> base) : base_(std::move(base)) {}

  base::Result<httpclient::ResponsePtr> RoundTrip(const httpclient::RequestPtr& req) override {
    auto base = base_ ? base_ : httpclient::DefaultTransport();
    telemetry::SpanOptions o;
    o.kind = telemetry::SpanKind::Client;
    o.attributes = {{"http.request.method", req->Method}, {"server.address", req->URL.Hostname()}};
    auto [ctx, span] = telemetry::StartSpan(req->Ctx, base::Sprintf("HTTP %s", req->Method), std::move(o));
    // The caller's request stays as it was given: it may be sent again, by a retry of its own.
    auto out = std::make_shared<httpclient::Request>(*req);
    telemetry::Inject(ctx, [&out](std::string_view k, std::string v) { out->Header.Set(k, std::move(v)); });
    auto resp = base->RoundTrip(out);
    if (!resp.ok()) {
      span.RecordError(resp.error());
      span.SetStatus(telemetry::StatusCode::Error, resp.error().Message());
    } else {
      span.SetAttributes({{"http.response.status_code", static_cast<int64_t>((*resp)->StatusCode)}});
      if ((*resp)->StatusCode >= 400) span.SetStatus(telemetry::StatusCode::Error, (*resp)->Status);
    }
    span.End();
    return resp;
  }

 private:
  std::shared_ptr<httpclient::RoundTripper> base_;
};

}  // namespace

std::shared_ptr<httpclient::RoundTripper> NewTransport(std::shared_ptr<httpclient::RoundTripper> base) {
  return std::make_shared<tracedTransport>(std::move(base));
}

std::shared_ptr<httpclient::RoundTripper> DefaultTransport() {
  static base::NoDestructor<std::shared_ptr<httpclient::RoundTripper>> t(std::make_shared<tracedTransport>(nullptr));
  return *t;
}

}  // namespace norvak::buildengine::util::tracing
