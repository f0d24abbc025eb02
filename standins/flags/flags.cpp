/*
 * Serves a settable list of feature toggles from a TLS test server. Start ties the request handler
 * to the object, SetToggles and FailNext change what later requests get, and Handle checks path,
 * method, token and body shape in that order before it spends a planned failure or builds the
 * toggle list.
 */
#include "standins/flags/flags.h"

#include "base/json_any.h"

namespace norvak::standins::flags {

using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;

base::Result<std::unique_ptr<Server>> Server::Start(std::string token) {
  std::unique_ptr<Server> s(new Server());
  s->token_ = std::move(token);
  Server* raw = s.get();
  // The handler keeps the bare pointer, which stays valid when the unique_ptr is moved out to the
  // caller.
  auto tls =
      httpclient::httptest::StartWithTestCA("Flags Test CA", [raw](const RecordedRequest& r) { return raw->Handle(r); });
  if (!tls.ok()) return tls.error();
  s->server_ = std::move(tls->server);
  s->ca_ = std::move(tls->CAPEM);
  return s;
}

std::vector<RecordedRequest> Server::Fetches() const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->Requests()) {
    // Only the path is compared, so a recorded request refused for its method, token or body
    // counts too.
    if (r.Target == kPath) out.push_back(r);
  }
  return out;
}

void Server::SetToggles(std::vector<Toggle> toggles) {
  std::lock_guard g(mu_);
  toggles_ = std::move(toggles);
}

void Server::FailNext(int status, int count, std::string body) {
  std::lock_guard g(mu_);
  failStatus_ = status;
  failCount_ = count;
  failBody_ = std::move(body);
}

Reply Server::Handle(const RecordedRequest& r) {
  if (r.Target != kPath) return {404, {}, "404 page not found\n"};
  if (r.Method != "POST") return {405, {}, ""};
  std::lock_guard g(mu_);
  if (r.Header.Get("Authorization") != token_) return {401, {{"Content-Type", "application/json"}}, R"({"message":"unauthorized"})"};
  auto body = base::json::Any::parse(r.Body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("context") || !body["context"].is_object()) {
    return {400, {{"Content-Type", "application/json"}}, R"({"message":"no context"})"};
  }
  // Requests refused above do not use up a failure: after a count of 2, a 401 leaves 2, and the
  // third accepted fetch gets toggles.
  if (failCount_ > 0) {
    --failCount_;
    return {failStatus_, {{"Content-Type", "application/json"}}, failBody_};
  }
  base::json::Any toggles = base::json::Any::array();
  for (const auto& t : toggles_) {
    toggles.push_back({{"name", t.Name},
                       {"enabled", t.Enabled},
                       {"variant", {{"name", t.Variant.empty() ? "disabled" : t.Variant}, {"enabled", !t.Variant.empty()}}},
                       {"impressionData", false}});
  }
  return {200, {{"Content-Type", "application/json"}}, base::json::Any{{"toggles", toggles}}.dump()};
}

}  // namespace norvak::standins::flags
