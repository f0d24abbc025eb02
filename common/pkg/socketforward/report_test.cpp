// A failed negotiation reaches the crash-report service (a loopback stand-in here).
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/pkg/bugsnag/bugsnag.h"
#include "common/pkg/bugsnag/grouping.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/netconn/conn.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "common/pkg/socketforward/session.h"
#include "common/pkg/telemetry/telemetry_testing.h"
#include "common/pkg/telemetry/trace.h"
#include "platform/env_testing.h"

namespace norvak::socketforward {
namespace {

TEST(SessionReport, AFailedNegotiationIsReported) {
  telemetry::testing::LoopbackTelemetry t;
  platform::testing::ScopedFolders folders;
  folders.env().Set("HOME", folders.root() + "/home");
  paths::testing::Reset();
  paths::Init(paths::ModeHost);
  bugsnag::SetDuplicateCacheHooksForTesting({.file = [&] { return folders.root() + "/reports.log"; }});
  auto srv = httpclient::httptest::Server::Start([](const auto&) { return httpclient::httptest::Reply{.Status = 202}; });
  ASSERT_TRUE(srv.ok());
  bugsnag::StartBugsnag(base::Context(), {.endpoint = (*srv)->URL()});

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto vm = std::make_shared<netconn::FdConn>(fds[0], netconn::Addr{"unix", "vm"}, netconn::Addr{"unix", "host"});
  GlobalOpts o;
  o.Addr = "rwc://";
  o.RWC = std::make_shared<netconn::FdConn>(fds[1], netconn::Addr{"unix", "host"}, netconn::Addr{"unix", "vm"});
  vm->Close().IgnoreError();  // the peer goes away before answering
  auto sf = SocketForward::New(o);
  auto [ctx, root] = telemetry::NamedSpan(base::Context(), "forwarder", {.attributes = {{"nd.sample", true}}});
  base::Error err = sf->Run(ctx);
  EXPECT_TRUE(err.Message().find("negotiating services") != std::string::npos) << err.Message();
  bugsnag::Flush();
  auto reqs = (*srv)->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto event = base::json::Any::parse(reqs[0].Body)["events"][0];
  EXPECT_TRUE(event["exceptions"][0]["message"].get<std::string>().starts_with("socketforwarder: negotiation: "));
  EXPECT_EQ(event["severity"], "info");
  // The stream was obtained inside its span, under the caller's.
  root.End();
  t.Flush();
  auto connect = t.receiver().WaitSpanNamed("socketforward_connect");
  auto top = t.receiver().WaitSpanNamed("forwarder");
  ASSERT_TRUE(connect && top);
  EXPECT_EQ(connect->parent_span_id, top->span_id);
  bugsnag::ResetForTesting();
  bugsnag::SetDuplicateCacheHooksForTesting({});
  paths::testing::Reset();
}

}  // namespace
}  // namespace norvak::socketforward
