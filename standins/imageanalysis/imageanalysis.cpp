/*
 * Answers GraphQL POSTs with one stored status and body and keeps each of them for a test to
 * examine. Start chooses plain HTTP or TLS, and from then on reply shares the stored answer and
 * the question list with Answer and Questions under one mutex.
 */
#include "standins/imageanalysis/imageanalysis.h"

#include "base/describe.h"
#include "base/json.h"

namespace norvak::standins::imageanalysis {

// This stands outside the unnamed namespace because Boost.Describe looks a description up in the
// namespace of its type.
BOOST_DESCRIBE_STRUCT(Variables, (), (context, diffIds))

namespace {
struct wireQuery {
  std::string query;
  Variables variables;
};
BOOST_DESCRIBE_STRUCT(wireQuery, (), (query, variables))
}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  std::unique_ptr<Server> s(new Server());
  auto handler = [raw = s.get()](const httpclient::httptest::RecordedRequest& r) { return raw->reply(r); };
  if (options.tlsAuthority.empty()) {
    auto http = httpclient::httptest::Server::Start(handler);
    if (!http.ok()) return http.error();
    s->http_ = std::move(*http);
  } else {
    auto tls = httpclient::httptest::StartWithTestCA(options.tlsAuthority, handler);
    if (!tls.ok()) return tls.error();
    s->http_ = std::move(tls->server);
    s->ca_ = std::move(tls->CAPEM);
  }
  return s;
}

Server::~Server() { Close(); }

std::string Server::URL() const { return http_->URL(); }

void Server::Answer(int status, std::string body) {
  std::lock_guard l(m_);
  status_ = status;
  answer_ = std::move(body);
}

std::vector<Question> Server::Questions() const {
  std::lock_guard l(m_);
  return questions_;
}

void Server::Close() {
  // The check lets the destructor run on an object that Start drops before it has a server.
  if (http_) http_->Close();
}

httpclient::httptest::Reply Server::reply(const httpclient::httptest::RecordedRequest& r) {
  if (r.Method != "POST" || r.Target != "/v1/graphql") return {404, {}, ""};
  Question q;
  q.target = r.Target;
  q.feature = r.Header.Get("X-Norvak-Feature");
  q.contentType = r.Header.Get("Content-Type");
  q.body = r.Body;
  wireQuery wire;
  // Unmarshal returns an error, so the negation means success. A body that does not fit is still
  // kept, as raw text with decoded false.
  if (!base::json::Unmarshal(r.Body, wire)) {
    q.decoded = true;
    q.query = std::move(wire.query);
    q.variables = std::move(wire.variables);
  }
  std::lock_guard l(m_);
  questions_.push_back(std::move(q));
  return {status_, {{"Content-Type", "application/json"}}, answer_};
}

}  // namespace norvak::standins::imageanalysis
