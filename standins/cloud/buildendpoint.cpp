#include "standins/cloud/buildendpoint.h"

#include <stdlib.h>

#include <filesystem>
#include <set>

#include <grpcpp/grpcpp.h>

#include "buildengine/api/services/control/control.grpc.pb.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/httpclient/tls.h"
#include "platform/conn.h"

namespace norvak::standins::cloud {
namespace {

namespace v1 = tavro::craftmill::v1;

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The request metadata every call of the service's clients carries.
constexpr const char* kRequiredMetadata[] = {"millctl-version", "user-context", "user-platform", "host-info",
                                             "environment"};

// gRPC sends a message as it is when compressing would not make it smaller, as with an empty
// request: only messages of this size and more must arrive compressed.
constexpr uint32_t kCompressible = 64;

// Copies from one connection to the other until the source ends, then ends the destination's
// sending side; seen gets every chunk first.
void pump(netconn::Conn& from, netconn::Conn& to, const std::function<void(std::string_view)>& seen) {
  char buf[32 << 10];
  for (;;) {
    auto n = from.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    if (seen) seen(std::string_view(buf, *n));
    if (!to.Write(buf, *n).ok()) break;
  }
  to.CloseWrite().IgnoreError();  // the other side may be gone already
}

// Follows a client's HTTP/2 frames and tells, for each stream's first request message, whether
// it came compressed (the flag byte in front of every gRPC message) and its length as sent.
class h2Scanner {
 public:
  explicit h2Scanner(std::function<void(bool compressed, uint32_t size)> first) : first_(std::move(first)) {}
  void feed(std::string_view p) {
    buf_.append(p);
    size_t at = 0;
    if (!prefaceSkipped_) {
      if (buf_.size() < kH2Preface.size()) return;
      at = kH2Preface.size();
      prefaceSkipped_ = true;
    }
    while (buf_.size() - at >= 9) {
      const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + at);
      const size_t len = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
      if (buf_.size() - at < 9 + len) break;
      const uint32_t stream = ((uint32_t{h[5]} & 0x7f) << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8];
      if (h[3] == 0 && len > 0 && !seen_.count(stream)) {  // DATA
        const size_t pad = (h[4] & 0x8) ? 1 : 0;
        if (len >= pad + 5) {
          seen_.insert(stream);
          const unsigned char* m = h + 9 + pad;
          first_(m[0] == 1, (uint32_t{m[1]} << 24) | (uint32_t{m[2]} << 16) | (uint32_t{m[3]} << 8) | m[4]);
        }
      }
      at += 9 + len;
    }
    buf_.erase(0, at);
  }

 private:
  std::function<void(bool, uint32_t)> first_;
  std::string buf_;
  bool prefaceSkipped_ = false;
  std::set<uint32_t> seen_;
};

std::string h2Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f += static_cast<char>(payload.size() >> 16);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size());
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>(stream >> shift);
  f.append(payload);
  return f;
}

// A header field as a literal without indexing whose name is the static table's entry `index`,
// its value not Huffman-coded (values here are shorter than 127 bytes).
std::string hpackLiteral(uint8_t index, std::string_view value) {
  std::string out;
  if (index < 15) {
    out += static_cast<char>(index);
  } else {
    out += '\x0f';
    out += static_cast<char>(index - 15);
  }
  out += static_cast<char>(value.size());
  out.append(value);
  return out;
}

constexpr uint8_t kH2Headers = 1, kH2Settings = 4, kH2GoAway = 7;
constexpr uint8_t kH2EndStream = 1, kH2Ack = 1, kH2EndHeaders = 4;
constexpr uint8_t kHpackStatus = 8, kHpackRetryAfter = 53;

// Reads the rest of what the client sends until it closes, so that closing does not reset a
// connection whose answer the client has not read yet.
void drain(netconn::Conn& c) {
  c.CloseWrite().IgnoreError();  // the client may be gone already
  c.SetReadDeadline(base::Now() + std::chrono::seconds(10)).IgnoreError();  // a client that never closes
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return;
  }
}

}  // namespace

// The node behind the endpoint: it answers the control calls the drivers make of an idle node,
// once a call has shown its right to.
class BuildEndpoint::Node final : public v1::Control::Service {
 public:
  explicit Node(BuildEndpoint& e) : e_(e) {}

  grpc::Status ListWorkers(grpc::ServerContext* ctx, const v1::ListWorkersRequest*, v1::ListWorkersResponse* out) override {
    if (auto st = admit(ctx, "ListWorkers"); !st.ok()) return st;
    auto* w = out->add_record();
    w->set_id("cloud-worker");
    auto* p = w->add_platforms();
    p->set_os("linux");
    p->set_architecture("amd64");
    return grpc::Status::OK;
  }
  grpc::Status Info(grpc::ServerContext* ctx, const v1::InfoRequest*, v1::InfoResponse* out) override {
    if (auto st = admit(ctx, "Info"); !st.ok()) return st;
    out->mutable_craftmillversion()->set_version("v0.cloud");
    return grpc::Status::OK;
  }

  // Whether each request message seen came compressed, and its size, in arrival order.
  std::vector<std::pair<bool, uint32_t>> requests;

 private:
  grpc::Status admit(grpc::ServerContext* ctx, const std::string& method) {
    BuildCall call;
    call.Method = "/tavro.craftmill.v1.Control/" + method;
    for (const auto& [k, v] : ctx->client_metadata()) call.Metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    std::lock_guard held(e_.mu_);
    if (!requests.empty()) {
      std::tie(call.Compressed, call.RequestSize) = requests.front();
      requests.erase(requests.begin());
    }
    auto auth = call.Metadata.find("authorization");
    grpc::Status st = grpc::Status::OK;
    if (auth == call.Metadata.end() || !auth->second.starts_with("Bearer ") ||
        !e_.options_.Admits(auth->second.substr(7), e_.options_.Builder)) {
      st = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid bearer token");
    } else if (!call.Compressed && call.RequestSize >= kCompressible) {
      st = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "requests must be gzip-compressed");
    } else {
      for (const char* key : kRequiredMetadata) {
        if (!call.Metadata.contains(key)) st = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string("missing ") + key);
      }
    }
    call.Refused = st.error_message();
    e_.calls_.push_back(std::move(call));
    return st;
  }

  BuildEndpoint& e_;
};

base::Result<std::unique_ptr<BuildEndpoint>> BuildEndpoint::Start(Options options) {
  std::unique_ptr<BuildEndpoint> e(new BuildEndpoint());
  e->options_ = std::move(options);
  std::tie(e->ctx_, e->stop_) = base::WithCancel(base::Context::Background());
  char tmpl[] = "/tmp/norvak-cloud-node-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return base::Errno(errno);
  e->dir_ = tmpl;
  e->nodeSocket_ = e->dir_ + "/node.sock";
  e->node_ = std::make_unique<Node>(*e);
  grpc::ServerBuilder b;
  b.AddListeningPort("unix:" + e->nodeSocket_, grpc::InsecureServerCredentials());
  b.RegisterService(e->node_.get());
  e->server_ = b.BuildAndStart();
  if (!e->server_) return base::Error::New("cannot start the build endpoint's node");
  auto l = platform::ListenTCP("127.0.0.1:0");
  if (!l.ok()) return l.error();
  e->listener_ = std::move(*l);
  const std::string addr = e->listener_->Addr().String();
  e->port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  e->accept_ = std::thread([raw = e.get()] { raw->acceptLoop(); });
  return e;
}

BuildEndpoint::~BuildEndpoint() { Close(); }

void BuildEndpoint::Close() {
  {
    std::lock_guard held(mu_);
    if (closed_) return;
    closed_ = true;
    if (stop_) stop_();
    for (auto& c : conns_) c->Close().IgnoreError();  // cut: the endpoint goes away
  }
  if (listener_) listener_->Close().IgnoreError();  // wakes the accepting task
  if (accept_.joinable()) accept_.join();
  for (auto& t : threads_) t.join();
  if (server_) server_->Shutdown();
  std::error_code ignored;  // a folder left in /tmp is no failure of the stand-in
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

void BuildEndpoint::FailNext(int status, int count, int retryAfter) {
  std::lock_guard held(mu_);
  for (int i = 0; i < count; ++i) failures_.emplace_back(status, retryAfter);
}

std::vector<Refusal> BuildEndpoint::Refusals() const {
  std::lock_guard held(mu_);
  return refusals_;
}

void BuildEndpoint::refuse(netconn::Conn& conn, bool grpcConn, std::string head, int status, int retryAfter) {
  Refusal refusal{.GRPC = grpcConn, .Status = status};
  const std::string retry = retryAfter >= 0 ? std::to_string(retryAfter) : "";
  auto record = [&] {
    std::lock_guard held(mu_);
    refusals_.push_back(refusal);
  };
  char buf[16 << 10];
  if (!grpcConn) {
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 << 10) {
      auto n = conn.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      head.append(buf, *n);
    }
    refusal.RequestLine = head.substr(0, head.find("\r\n"));
    record();
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + httpclient::StatusText(status) +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n";
    if (!retry.empty()) answer += "Retry-After: " + retry + "\r\n";
    answer += "\r\n";
    if (conn.Write(answer.data(), answer.size()).ok()) drain(conn);
    return;
  }
  // gRPC: the server's settings, then the client's first stream answered with the status alone
  // and the connection given up after it.
  std::string out = h2Frame(kH2Settings, 0, 0, "");
  if (!conn.Write(out.data(), out.size()).ok()) return;
  std::string frames;
  for (;;) {
    auto n = conn.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return;
    frames.append(buf, *n);
    uint32_t stream = 0;
    size_t at = 0;
    out.clear();
    while (frames.size() - at >= 9) {
      const auto* h = reinterpret_cast<const unsigned char*>(frames.data() + at);
      const size_t len = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
      if (frames.size() - at < 9 + len) break;
      if (h[3] == kH2Settings && !(h[4] & kH2Ack)) out += h2Frame(kH2Settings, kH2Ack, 0, "");
      if (h[3] == kH2Headers && stream == 0) {
        stream = ((uint32_t{h[5]} & 0x7f) << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8];
      }
      at += 9 + len;
    }
    frames.erase(0, at);
    if (stream != 0) {
      std::string block = hpackLiteral(kHpackStatus, std::to_string(status));
      if (!retry.empty()) block += hpackLiteral(kHpackRetryAfter, retry);
      out += h2Frame(kH2Headers, kH2EndStream | kH2EndHeaders, stream, block);
      std::string away(8, '\0');
      for (int i = 0; i < 4; ++i) away[i] = static_cast<char>(stream >> (24 - 8 * i));
      out += h2Frame(kH2GoAway, 0, 0, away);
      record();
      if (conn.Write(out.data(), out.size()).ok()) drain(conn);
      return;
    }
    if (!out.empty() && !conn.Write(out.data(), out.size()).ok()) return;
  }
}

std::vector<BuildCall> BuildEndpoint::Calls() const {
  std::lock_guard held(mu_);
  return calls_;
}

void BuildEndpoint::acceptLoop() {
  for (;;) {
    auto c = listener_->Accept(base::Context::Background());
    if (!c.ok()) return;
    std::lock_guard held(mu_);
    if (closed_) return;
    threads_.emplace_back([this, conn = std::move(*c)]() mutable { serve(std::move(conn)); });
  }
}

void BuildEndpoint::serve(std::unique_ptr<netconn::Conn> raw) {
  httpclient::TLSConfig cfg;
  auto pair = httpclient::X509KeyPair(options_.CertPEM, options_.KeyPEM);
  if (!pair.ok()) return;
  cfg.Certificates.push_back(*pair);
  cfg.NextProtos = {"h2", "http/1.1"};
  // Close ends a handshake that waits through the endpoint's context.
  auto tls = httpclient::ServerHandshake(ctx_, std::move(raw), cfg);
  if (!tls.ok()) return;
  std::shared_ptr<netconn::Conn> conn(std::move(*tls));
  {
    std::lock_guard held(mu_);
    if (closed_) return;
    conns_.push_back(conn);
  }
  std::string head;
  while (head.size() < kH2Preface.size()) {
    char b[64];
    auto n = conn->Read(b, std::min(sizeof b, kH2Preface.size() - head.size()));
    if (!n.ok() || *n == 0) break;
    head.append(b, *n);
    if (!std::string_view(kH2Preface).starts_with(head)) break;
  }
  const bool grpcConn = head == kH2Preface;
  int failStatus = 0, failRetryAfter = -1;
  {
    std::lock_guard held(mu_);
    if (!failures_.empty()) {
      std::tie(failStatus, failRetryAfter) = failures_.front();
      failures_.pop_front();
    }
  }
  if (failStatus != 0) {
    refuse(*conn, grpcConn, std::move(head), failStatus, failRetryAfter);
    conn->Close().IgnoreError();  // answered
    return;
  }
  auto up = grpcConn ? platform::DialUnix(ctx_, nodeSocket_) : platform::DialTCP(ctx_, options_.RegistryHost);
  if (!up.ok()) return;
  std::shared_ptr<netconn::Conn> upstream(std::move(*up));
  {
    std::lock_guard held(mu_);
    conns_.push_back(upstream);
  }
  std::function<void(std::string_view)> seen;
  auto scanner = std::make_shared<h2Scanner>([this](bool compressed, uint32_t size) {
    std::lock_guard held(mu_);
    node_->requests.emplace_back(compressed, size);
  });
  if (grpcConn) {
    seen = [scanner](std::string_view p) { scanner->feed(p); };
    seen(head);
  }
  if (!upstream->Write(head.data(), head.size()).ok()) return;
  std::thread back([&] { pump(*upstream, *conn, nullptr); });
  pump(*conn, *upstream, seen);
  back.join();
  conn->Close().IgnoreError();  // both ways ended
  upstream->Close().IgnoreError();
}

}  // namespace norvak::standins::cloud
