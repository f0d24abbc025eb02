/*
 * Sends one call through two IPC servers and checks that its spans form a single chain: caller,
 * client to a, server a, client to b, server b. Each parent is compared by span id, and the header
 * seen at the last hop must match the client span that sent it.
 */
#include <mutex>

#include "common/pkg/ipc/ipc_test_util.h"
#include "common/pkg/telemetry/telemetry_testing.h"
#include "common/pkg/telemetry/trace.h"

namespace norvak::ipc {
namespace {

using testing::IPCTest;

TEST_F(IPCTest, CallsCarryTheTraceFromClientToServerAndOn) {
  telemetry::testing::LoopbackTelemetry t;
  // The handler fills traceparent_at_b while serving the request and the test body reads it at the
  // end, so both take this lock.
  std::mutex m;
  std::string traceparent_at_b;
  auto* b = MakeServer("b", "comp-b");
  b->GET("/leaf", [&](Session& s) {
    std::lock_guard lock(m);
    traceparent_at_b = s.Context().RequestHeader().Get("traceparent");
    return s.OK();
  });
  ServePipe(*b, "trace-b");
  auto to_b = NewClient("comp-a", "//./pipe/trace-b", "b");
  auto* a = MakeServer("a", "comp-a");
  a->GET("/branch", [&](Session& s) {
    // Passing on the request's own context makes the call to /leaf a child of the server span; a
    // fresh context would break the chain here.
    if (auto err = to_b->GETWithContext(s.RequestContext(), "/leaf")) return s.Error(err);
    return s.OK();
  });
  ServePipe(*a, "trace-a");
  auto top = NewClient("comp-top", "//./pipe/trace-a", "a");

  auto [ctx, root] = telemetry::NamedSpan(base::Context(), "caller", {.attributes = {{"nd.sample", true}}});
  ASSERT_FALSE(top->GETWithContext(ctx, "/branch"));
  root.End();
  t.Flush();

  auto& r = t.receiver();
  auto client_a = r.WaitSpanNamed("GET ipc/branch");
  auto server_a = r.WaitSpanNamed("GET /branch");
  auto client_b = r.WaitSpanNamed("GET ipc/leaf");
  auto server_b = r.WaitSpanNamed("GET /leaf");
  auto top_span = r.WaitSpanNamed("caller");
  // Joined only for the assertion below, so a missing span is reported beside those that did
  // arrive.
  std::string names;
  for (const auto& s : r.Spans()) names += s.name + "; ";
  ASSERT_TRUE(client_a && server_a && client_b && server_b && top_span) << names;
  EXPECT_EQ(client_a->kind, 3);  // client
  EXPECT_EQ(server_a->kind, 2);  // server
  EXPECT_EQ(client_a->parent_span_id, top_span->span_id);
  EXPECT_EQ(server_a->parent_span_id, client_a->span_id);
  EXPECT_EQ(client_b->parent_span_id, server_a->span_id);
  EXPECT_EQ(server_b->parent_span_id, client_b->span_id);
  for (const auto* s : {&*client_a, &*server_a, &*client_b, &*server_b}) EXPECT_EQ(s->trace_id, top_span->trace_id);
  EXPECT_EQ(client_a->attributes["http.status_code"], "200");
  std::lock_guard lock(m);
  // W3C form: version 00, trace id, id of the sending span, then flags, where 01 means sampled.
  EXPECT_EQ(traceparent_at_b, "00-" + client_b->trace_id + "-" + client_b->span_id + "-01");
}

}  // namespace
}  // namespace norvak::ipc
