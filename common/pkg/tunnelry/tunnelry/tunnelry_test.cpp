/*
 * Runs the port service client against an HTTP server on a Unix socket that gives one canned
 * reply, and checks both what goes over the wire and how a status and body turn into a result or
 * an error. The fixture's serve has to come before client_ is used, since it sets up the socket
 * path, the server and the client together. TearDown closes the server and removes the socket;
 * tests also call it themselves when they need to serve another reply. The last tests cover a
 * stalled service and a socket that does not exist.
 */
#include "common/pkg/tunnelry/tunnelry/tunnelry.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/pkg/httpclient/httptest/server.h"

namespace norvak::tunnelry {
namespace {

using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;

// Keeps what is written, so that a test can compare the whole dump.
class discard : public logger::Writer {
 public:
  base::Partial<size_t> Write(std::string_view p) override {
    out.append(p);
    return {p.size(), {}};
  }
  std::string out;
};

// A port service on a Unix socket answering every request with one reply.
class PortService : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side off each other's socket. Within one
  // process the path is the same for each call, so an earlier server must be torn down first.
  void serve(Reply reply) {
    path_ = std::filesystem::temp_directory_path() / ("tunnelry-api-" + std::to_string(::getpid()) + ".sock");
    auto s = httpclient::httptest::Server::Start([reply](const RecordedRequest&) { return reply; },
                                                 {.unix_path = path_.string()});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    client_ = NewClient("unix://" + path_.string());
  }
  void TearDown() override {
    // Runs again after a test that has called it by hand, so Close must bear a second call;
    // removing a path that is already gone is no error.
    if (server_) server_->Close();
    std::filesystem::remove(path_);
  }

  std::filesystem::path path_;
  std::unique_ptr<httpclient::httptest::Server> server_;
  std::shared_ptr<Client> client_;
};

const Record kRecord{.Annotation = "norvak-containers/abc<&>", .InIp = "127.0.0.1", .InPort = 80,
                     .Mode = backend::ports::kIPv4Only, .OutIp = "0.0.0.0", .OutPort = 8080, .Proto = "tcp"};

TEST_F(PortService, RequestsCarryTheRecord) {
  serve({.Status = 200});
  ASSERT_FALSE(client_->Expose(base::Context::Background(), kRecord));
  ASSERT_FALSE(client_->Unexpose(base::Context::Background(), kRecord));
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Method, "PUT");
  EXPECT_EQ(reqs[0].Target, "/forwards/expose");
  EXPECT_EQ(reqs[1].Method, "DELETE");
  EXPECT_EQ(reqs[1].Target, "/forwards/unexpose");
  EXPECT_EQ(reqs[0].Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Body,
            R"({"annotation":"norvak-containers/abc\u003c\u0026\u003e","in_ip":"127.0.0.1","in_port":80,)"
            R"("mode":"IPv4-only","out_ip":"0.0.0.0","out_port":8080,"proto":"tcp"})"
            "\n");
  // Brackets around the sent body make it a list of one, so the decoder must undo the escaping and
  // read the mode's text form back into an equal record.
  auto back = DecodeList("[" + reqs[0].Body + "]");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)[0], kRecord);
}

TEST_F(PortService, Answers) {
  struct Case {
    std::string name;
    Reply reply;
    std::function<base::Error(Client&)> call;
    std::string want;  // the error's text; empty: success
    bool expose_error = false;
  };
  auto expose = [](Client& c) { return c.Expose(base::Context::Background(), kRecord); };
  auto unexpose = [](Client& c) { return c.Unexpose(base::Context::Background(), kRecord); };
  auto flush = [](Client& c) { return c.FlushVolatile(base::Context::Background()); };
  // Keeps only the error, which is empty on success, so that listing fits the same call type as
  // the others.
  auto list = [](Client& c) { return c.ListExposed(base::Context::Background()).error(); };
  const Case cases[] = {
      {"refused expose", {.Status = 400, .Body = R"({"message":"port 80 is in use"})"}, expose, "port 80 is in use", true},
      {"refusal that is no JSON", {.Status = 400, .Body = "oops"}, expose, "", false},
      {"unexpose gets 400", {.Status = 400, .Body = R"({"message":"x"})"}, unexpose,
       "/forwards/unexpose returned unexpected status: 400"},
      {"service without the volatile routes", {.Status = 404}, flush,
       "/forwards/flush-volatile returned unexpected status: 404"},
      {"list fails", {.Status = 500}, list, "/forwards/list returned unexpected status: 500"},
      {"list of nothing", {.Status = 200, .Body = "[]"}, list, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.reply);
    auto err = c.call(*client_);
    // Must fail without being an ExposeError, and its text is left open; its empty want would
    // otherwise be read as success by the next branch.
    if (c.name == "refusal that is no JSON") {
      ASSERT_TRUE(err);
      EXPECT_EQ(AsExposeError(err), nullptr) << err.Message();
    } else if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.want);
      EXPECT_EQ(AsExposeError(err) != nullptr, c.expose_error);
    }
    // The next round binds the same socket path.
    TearDown();
  }
}

TEST_F(PortService, ListAndDump) {
  // The mode is the number 1 here and the text "IPv4-only" in the request test; both stand for
  // kIPv4Only.
  serve({.Status = 200, .Body = R"([{"proto":"udp","mode":1,"out_port":53,"in_ip":"10.0.0.2","in_port":53}])"});
  auto l = client_->ListExposed(base::Context::Background());
  ASSERT_TRUE(l.ok()) << l.error().Message();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].Mode, backend::ports::kIPv4Only);
  EXPECT_EQ((*l)[0].InIp, "10.0.0.2");
  discard w;
  ASSERT_FALSE(client_->DumpState(base::Context::Background(), w));
  // The dump is the service's answer byte for byte, with its key order and numeric mode, not a
  // re-encoding of the decoded records.
  EXPECT_EQ(w.out, R"([{"proto":"udp","mode":1,"out_port":53,"in_ip":"10.0.0.2","in_port":53}])");

  // A list answer beyond any real machine's is refused rather than held.
  TearDown();
  // Leading spaces are valid JSON, so 17 MiB of them before an empty list leave the size as the
  // only ground for refusal.
  serve({.Status = 200, .Body = std::string(17 << 20, ' ') + "[]"});
  auto big = client_->ListExposed(base::Context::Background());
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().Message().find("/forwards/list answer exceeds"), std::string::npos) << big.error().Message();
}

TEST_F(PortService, SlowServiceTimesOut) {
  // A service slower than the client's timeout: the stall is what is tested.
  serve({.Status = 200, .Raw = [](netconn::Conn&) { ::sleep(1); }});
  // 200 ms against a stall of one second. The context below can be cancelled but has no deadline,
  // so the timeout can only come from the client.
  auto c = NewClientWithTimeout("unix://" + path_.string(), std::chrono::milliseconds(200));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto err = c->Expose(ctx, kRecord);
  ASSERT_TRUE(err);
  EXPECT_TRUE(httpclient::IsTimeout(err)) << err.Message();
}

TEST(PortServiceAbsent, MissingSocketIsNoSuchFile) {
  // The third slash begins the absolute path. ENOENT must survive in the error, because the
  // control tells an absent service from a failing one by it.
  auto c = NewClient("unix:///nonexistent/tunnelry.sock");
  auto err = c->Expose(base::Context::Background(), kRecord);
  ASSERT_TRUE(err);
  EXPECT_EQ(base::ErrnoOf(err), ENOENT) << err.Message();
}

}  // namespace
}  // namespace norvak::tunnelry
