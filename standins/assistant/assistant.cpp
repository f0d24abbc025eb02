#include "standins/assistant/assistant.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/json_any.h"

namespace norvak::standins::assistant {

using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;
using Any = base::json::Any;

namespace {

std::string line(const Any& chunk) { return "data: " + chunk.dump(); }

base::Error writeAll(netconn::Conn& conn, std::string_view data) {
  auto n = conn.Write(data.data(), data.size());
  return n.ok() ? base::Error() : n.error();
}

}  // namespace

std::string Text(const std::string& piece) {
  return line({{"role", "assistant"}, {"choices", Any::array({{{"delta", {{"content", piece}}}}})}});
}

std::string Fetch(const std::vector<std::string>& names) { return line({{"fetch", names}}); }

std::string FetchProjectStructure() { return line({{"fetch_project_structure", true}}); }

std::string ToolCalls(const std::vector<Call>& calls) {
  Any list = Any::array();
  for (const auto& c : calls) list.push_back({{"id", c.ID}, {"name", c.Name}, {"args", Any::parse(c.ArgsJSON)}});
  return line({{"tool_calls", list}});
}

std::string Write(const std::string& path, const std::string& content) {
  return line({{"write", Any::array({{{"path", path}, {"content", content}}})}});
}

std::string Status(const std::string& text) { return line({{"status", text}}); }

std::string Exec(const std::vector<std::string>& commands) { return line({{"exec", commands}}); }

base::Result<std::unique_ptr<Server>> Server::Start() {
  std::unique_ptr<Server> s(new Server());
  Server* raw = s.get();
  auto tls = httpclient::httptest::StartWithTestCA("Assistant Test CA",
                                                   [raw](const RecordedRequest& r) { return raw->Handle(r); });
  if (!tls.ok()) return tls.error();
  s->server_ = std::move(tls->server);
  s->ca_ = std::move(tls->CAPEM);
  return s;
}

std::string Server::CACertDER() const {
  BIO* bio = BIO_new_mem_buf(ca_.data(), static_cast<int>(ca_.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return "";
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : std::string();
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

base::Error Server::TrustIn(const std::string& certStoreDir) const {
  const std::string dir = certStoreDir + "/Root";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Error::New("creating " + dir + ": " + ec.message());
  std::ofstream out(dir + "/assistant-test-ca.der", std::ios::binary);
  out << CACertDER();
  out.close();
  if (!out) return base::Error::New("writing the CA into " + dir);
  return {};
}

void Server::Script(std::vector<Turn> turns) {
  std::lock_guard g(mu_);
  for (auto& t : turns) turns_.push_back(std::move(t));
}

std::vector<Asked> Server::Requests() const {
  std::lock_guard g(mu_);
  return asked_;
}

Reply Server::Handle(const RecordedRequest& r) {
  if (r.Target != "/ask") return {404, {}, "404 page not found\n"};
  if (r.Method != "POST") return {405, {}, ""};
  Turn turn;
  {
    std::lock_guard g(mu_);
    asked_.push_back({r.Header.Get("Authorization"), r.Header.Get("Norvak-Ai-Thread-Id"), r.Body});
    if (turns_.empty()) return {500, {}, "the script has no turn left"};
    turn = std::move(turns_.front());
    turns_.pop_front();
  }
  if (turn.Status != 200) return {turn.Status, {{"Content-Type", "text/plain"}}, turn.Body};
  Reply reply;
  reply.Raw = [turn = std::move(turn)](netconn::Conn& conn) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n";
    if (!turn.ThreadID.empty()) head += "Norvak-Ai-Thread-Id: " + turn.ThreadID + "\r\n";
    if (!turn.QuestionAnswerID.empty()) head += "Norvak-Ai-Question-Answer-Id: " + turn.QuestionAnswerID + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (writeAll(conn, head)) return;
    for (const auto& l : turn.Lines) {
      if (turn.Pause.count() > 0) std::this_thread::sleep_for(turn.Pause);
      const std::string data = l + "\n";
      if (writeAll(conn, base::Sprintf("%x\r\n", data.size()) + data + "\r\n")) return;
    }
    writeAll(conn, "0\r\n\r\n").IgnoreError();  // the client may have gone; the answer is over either way
  };
  return reply;
}

}  // namespace norvak::standins::assistant
