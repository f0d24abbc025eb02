// A failed negotiation reaches the crash-report service (a loopback stand-in here).
#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/pkg/bugsnag/bugsnag_testing.h"
#include "platform/netconn/conn.h"
#include "common/pkg/socketforward/session.h"
#include "common/pkg/telemetry/telemetry_testing.h"
#include "common/pkg/telemetry/trace.h"

namespace norvak::socketforward {
namespace {

TEST(SessionReport, AFailedNegotiationIsReported) {
  telemetry::testing::LoopbackTelemetry t;
  bugsnag::testing::LoopbackReports reports;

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
  auto events = reports.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0]["exceptions"][0]["message"].get<std::string>().starts_with("socketforwarder: negotiation: "));
  EXPECT_EQ(events[0]["severity"], "info");
  // The stream was obtained inside its span, under the caller's.
  root.End();
  t.Flush();
  auto connect = t.receiver().WaitSpanNamed("socketforward_connect");
  auto top = t.receiver().WaitSpanNamed("forwarder");
  ASSERT_TRUE(connect && top);
  EXPECT_EQ(connect->parent_span_id, top->span_id);
}

}  // namespace
}  // namespace norvak::socketforward
