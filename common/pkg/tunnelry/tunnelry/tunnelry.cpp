/*
 * Manages port forwards by sending HTTP requests over a Unix socket to the service that holds
 * them. Records travel as JSON through one client, whose transport dials the configured socket
 * path whatever host the URL names. Once a response arrives, its body is closed before the call
 * returns, and a status other than 200 becomes an error. Exposing treats 400 specially: its body
 * is decoded into an ExposeError, so that callers can tell a refusal by the service from other
 * failures.
 */
#include "common/pkg/tunnelry/tunnelry/tunnelry.h"

#include <cstdio>

#include "base/format.h"
#include "base/json.h"
#include "base/no_destructor.h"
#include "common/pkg/httpclient/httpclient.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/socket/socket.h"

namespace norvak::tunnelry {

namespace {

// Built on first use and never destroyed, so it can still be used while other statics are being
// torn down.
const logger::ComponentLogger& Log() {
  static base::NoDestructor<logger::ComponentLogger> log(logger::Component("client"));
  return *log;
}

// The host is only there to make a complete URL; the dialer ignores it, so it is never resolved.
constexpr std::string_view kBaseURL = "http://unix";
// Far above the forwards a machine publishes (a record is a few hundred bytes).
constexpr size_t kMaxListBytes = 16 << 20;

// The error text Go's ExposeError carries in its JSON form.
struct exposeErrorBody {
  std::string Message;
};
// Maps the member Message to the lower-case JSON key "message".
BOOST_DESCRIBE_STRUCT(exposeErrorBody, (), (Message))
NORVAK_TAGS(exposeErrorBody, {"Message", R"(json:"message")"})

base::Error unexpectedStatus(std::string_view path, int status) {
  return base::Error::New(base::Sprintf("%s returned unexpected status: %d", path, status));
}

class httpClient : public Client {
 public:
  httpClient(std::string path, base::Duration timeout) {
    auto tr = std::make_shared<httpclient::Transport>();
    // The lambda owns its copy of the path, as it outlives the constructor. The network and
    // address arguments are unnamed because every connection goes to this one socket.
    tr->DialContext = [path = std::move(path)](const base::Context& ctx, const std::string&,
                                               const std::string&) -> base::Result<std::unique_ptr<netconn::Conn>> {
      auto c = socket::DialUnixContext(ctx, path);
      if (!c.ok()) return c.error();
      return httpclient::NewSocketConn(std::move(*c));
    };
    client_.Transport = tr;
    client_.Timeout = timeout;
  }

  base::Error DumpState(const base::Context&, logger::Writer& w) override {
    auto resp = send("GET", "/forwards/dump", nullptr);
    if (!resp.ok()) {
      std::printf("GET failed with %s\n", resp.error().Message().c_str());
      return resp.error();
    }
    auto& r = **resp;
    base::Error err;
    // The body of a failed answer is not copied, so w receives nothing but dump text.
    if (r.StatusCode != 200) {
      err = unexpectedStatus("/forwards/dump", r.StatusCode);
    } else {
      // Copies in pieces of at most 32 KiB, so the dump is never held in memory whole. After an
      // error midway, w keeps the pieces already written.
      char buf[32 * 1024];
      for (;;) {
        auto n = r.Body->Read(buf, sizeof(buf));
        if (!n.ok()) {
          // End of file is the normal way out and leaves err empty; other read errors are
          // returned.
          if (!base::Is(n.error(), base::ErrEOF)) err = n.error();
          break;
        }
        auto [written, werr] = w.Write(std::string_view(buf, *n));
        if (werr) {
          err = werr;
          break;
        }
      }
    }
    r.Body->Close().IgnoreError();  // the answer is done with
    return err;
  }

  base::Error Expose(const base::Context&, const Record& f) override { return expose("/forwards/expose", f); }
  base::Error ExposeVolatile(const base::Context&, const Record& f) override {
    return expose("/forwards/expose-volatile", f);
  }

  base::Error FlushVolatile(const base::Context&) override {
    constexpr std::string_view path = "/forwards/flush-volatile";
    // Builds its request here instead of through send, so that a failure to create it and a
    // failure to perform it are logged apart.
    auto req = httpclient::NewRequestWithContext(base::Context::Background(), "DELETE", std::string(kBaseURL) + std::string(path));
    if (!req.ok()) {
      Log().Errorf("failed to create request: %v", req.error());
      return req.error();
    }
    auto resp = client_.Do(*req);
    if (!resp.ok()) {
      Log().Errorf("DELETE failed with %v", resp.error());
      return resp.error();
    }
    return finish(**resp, path);
  }

  base::Result<std::vector<Record>> ListExposed(const base::Context&) override {
    constexpr std::string_view path = "/forwards/list";
    auto resp = send("GET", path, nullptr);
    if (!resp.ok()) {
      std::printf("GET failed with %s\n", resp.error().Message().c_str());
      return resp.error();
    }
    auto& r = **resp;
    // finish closes the body on this path; the success path closes it after reading.
    if (r.StatusCode != 200) return finish(r, path);
    // The service's list is bounded: a runaway answer is an error, not a memory hog.
    auto body = httpclient::ReadAtMost(*r.Body, kMaxListBytes + 1);
    r.Body->Close().IgnoreError();  // read to the end or failed: either way done
    if (!body.ok()) return body.error();
    // The read allows one byte above the limit so that an oversized answer shows: 16777216 bytes
    // pass, 16777217 are refused rather than parsed as a cut-off list.
    if (body->size() > kMaxListBytes) return base::Errorf("%s answer exceeds %d bytes", path, kMaxListBytes);
    return DecodeList(*body);
  }

  base::Error Unexpose(const base::Context&, const Record& f) override {
    constexpr std::string_view path = "/forwards/unexpose";
    auto body = EncodeRecord(f);
    // A record that does not encode fails here, before any request is made.
    if (!body.ok()) return body.error();
    auto resp = send("DELETE", path, &*body);
    if (!resp.ok()) return resp.error();
    return finish(**resp, path);
  }

 private:
  // A null body sends no content and no Content-Type. The status is not examined here: a caller
  // that gets a response must check it and close the body.
  base::Result<httpclient::ResponsePtr> send(std::string_view method, std::string_view path, const std::string* body) {
    auto req = httpclient::NewRequestWithContext(base::Context::Background(), method,
                                                 std::string(kBaseURL) + std::string(path),
                                                 body ? httpclient::StringBody(*body) : nullptr);
    if (!req.ok()) return req.error();
    if (body) (*req)->Header.Set("Content-Type", "application/json");
    return client_.Do(*req);
  }

  // Closes the answer: success on 200, the unexpected status otherwise.
  static base::Error finish(httpclient::Response& r, std::string_view path) {
    // Closes before looking at the status, so both outcomes release the body.
    r.Body->Close().IgnoreError();  // nothing more is read
    if (r.StatusCode == 200) return {};
    return unexpectedStatus(path, r.StatusCode);
  }

  // Shared by the lasting and the volatile form, which differ only in path. A 400 carries the
  // service's reason and goes to DecodeExposeError; finish judges any other status.
  base::Error expose(std::string_view path, const Record& f) {
    auto body = EncodeRecord(f);
    if (!body.ok()) return body.error();
    auto resp = send("PUT", path, &*body);
    if (!resp.ok()) return resp.error();
    auto& r = **resp;
    if (r.StatusCode != 400) return finish(r, path);
    // A bounded read: the reason of a refusal is one short message.
    auto text = httpclient::ReadAtMost(*r.Body, 1 << 20);
    r.Body->Close().IgnoreError();  // done with the answer
    if (!text.ok()) return text.error();
    // An error on both branches: the decoded refusal, or the decoding failure if the body is not
    // the expected JSON. A 400 is therefore never taken for success.
    return DecodeExposeError(*text);
  }

  httpclient::Client client_;
};

}  // namespace

base::Error NewExposeError(std::string message) { return base::Error(std::make_shared<ExposeError>(std::move(message))); }

const ExposeError* AsExposeError(const base::Error& err) { return base::As<ExposeError>(err); }

// Two minutes is the default timeout; NewClientWithTimeout takes another.
std::shared_ptr<Client> NewClient(std::string path) { return NewClientWithTimeout(std::move(path), std::chrono::seconds(120)); }

std::shared_ptr<Client> NewClientWithTimeout(std::string path, base::Duration timeout) {
  return std::make_shared<httpClient>(std::move(path), timeout);
}

base::Result<std::vector<Record>> DecodeList(std::string_view body) {
  std::vector<Record> out;
  // A decoding error fails the whole list; records decoded before it are not returned.
  if (auto err = base::json::Unmarshal(body, out)) return err;
  return out;
}

base::Error DecodeExposeError(std::string_view body) {
  exposeErrorBody e;
  if (auto err = base::json::Unmarshal(body, e)) return err;
  return NewExposeError(std::move(e.Message));
}

base::Result<std::string> EncodeRecord(const Record& f) {
  auto out = base::json::Marshal(f);
  if (!out.ok()) return out.error();
  // JSON allows whitespace after a value, so encoded records can still be joined with commas into
  // a list that DecodeList reads.
  return *out + "\n";
}

}  // namespace norvak::tunnelry
