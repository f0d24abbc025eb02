/*
 * Checks the conversion of errors to gRPC statuses and back, first each direction alone, then a
 * full round trip and the interceptors. No server runs: FromStatus and ToStatus stand at the
 * boundary, so what one side produces is handed straight to the other. The sending tests read the
 * converted error through statusOf, while the receiving ones build a status with hand-written
 * details and look at the message, code, stacks and details that remain after FromGRPC.
 */
#include "buildengine/util/grpcerrors/grpcerrors.h"

#include <gtest/gtest.h>

#include "base/error_stack.h"
#include "buildengine/frontend/gateway/pb/exiterror.h"
#include "buildengine/util/stack/stack.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::buildengine::util::grpcerrors {
namespace {

namespace gw = frontend::gateway::pb;
const base::Context bg = base::Context::Background();

// Fails without ending the test and then returns an empty status, so that the caller's comparisons
// still run and no empty optional is read.
Status statusOf(const base::Error& err) {
  auto [st, found] = AsGRPCStatus(err);
  EXPECT_TRUE(found && st) << err.Message();
  return st ? *st : Status();
}

// Reports a code while also exposing its cause through Unwrap, so a status deeper in the chain can
// still be found. The message is the cause's own, which leaves nothing of this wrapper in the
// expected texts.
struct reportsCode : base::ErrorImpl, CodeError {
  grpc::StatusCode code;
  base::Error cause;
  reportsCode(grpc::StatusCode c, base::Error e) : code(c), cause(std::move(e)) {}
  std::string Message() const override { return cause ? cause.Message() : "reports a code"; }
  base::Error Unwrap() const override { return cause; }
  grpc::StatusCode Code() const override { return code; }
};

TEST(ToGRPC, CodesAndMessages) {
  // Its message already reads "NotFound: no such ref", so the rows that wrap it expect the code's
  // name inside the text. Reporting OK over this status must give Unknown and not drop the error,
  // since the status shows that there was a failure.
  const base::Error notFound = FromStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such ref"));
  struct Case {
    const char* name;
    base::Error err;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"plain", base::Error::New("boom"), grpc::StatusCode::UNKNOWN, "boom"},
      {"internal", base::Wrap(engineclient::errdefs::System(base::Error::New("disk")), "saving"),
       grpc::StatusCode::INTERNAL, "saving: disk"},
      {"canceled", base::Wrap(base::Wrap(base::ErrCanceled, "reading"), "solving"), grpc::StatusCode::CANCELLED,
       "solving: reading: context canceled"},
      {"deadline", base::Wrap(base::ErrDeadlineExceeded, "waiting"), grpc::StatusCode::DEADLINE_EXCEEDED,
       "waiting: context deadline exceeded"},
      {"annotated status", base::Wrap(notFound, "loading"), grpc::StatusCode::NOT_FOUND,
       "loading: NotFound: no such ref"},
      {"own code over a status", base::Error(std::make_shared<reportsCode>(grpc::StatusCode::OK, notFound)),
       grpc::StatusCode::UNKNOWN, "NotFound: no such ref"},
  };
  for (const auto& c : cases) {
    base::Error st = ToGRPC(bg, c.err);
    ASSERT_TRUE(st) << c.name;
    EXPECT_EQ(statusOf(st).code(), static_cast<int>(c.code)) << c.name;
    EXPECT_EQ(statusOf(st).message(), c.message) << c.name;
  }
  // A code of OK without a status is no error at all.
  EXPECT_FALSE(ToGRPC(bg, base::Error(std::make_shared<reportsCode>(grpc::StatusCode::OK, base::Error()))));
  EXPECT_FALSE(ToGRPC(bg, base::Error()));
}

// The value must be JSON text, not the binary form of the message, hence the look at its first
// character and at a quoted field name.
TEST(ToGRPC, LocalStackTravelsAsAJSONDetail) {
  base::Error st = ToGRPC(bg, base::WithStack(base::Error::New("boom")));
  Status s = statusOf(st);
  ASSERT_EQ(s.details_size(), 1);
  EXPECT_EQ(s.details(0).type_url(), "github.com/tavro/craftmill/stack.Stack+json");
  EXPECT_EQ(s.details(0).value().front(), '{');
  EXPECT_NE(s.details(0).value().find("\"frames\""), std::string::npos);
}

TEST(FromGRPC, MessagesOfReceivedCodes) {
  EXPECT_EQ(FromGRPC(FromStatus(grpc::Status(grpc::StatusCode::UNKNOWN, "plain"))).Message(), "plain");
  EXPECT_EQ(FromGRPC(FromStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"))).Message(), "NotFound: gone");
  EXPECT_EQ(FromGRPC(FromStatus(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late"))).Message(),
            "DeadlineExceeded: late");
  // An error that carries no status comes back as it was.
  const base::Error plain = base::Error::New("plain");
  EXPECT_EQ(FromGRPC(plain), plain);
}

// A status as a node sends it, with the given details.
base::Error received(grpc::StatusCode code, const std::string& message,
                     const std::vector<std::pair<std::string, std::string>>& details) {
  Status st;
  st.set_code(static_cast<int>(code));
  st.set_message(message);
  for (const auto& [url, value] : details) {
    auto* a = st.add_details();
    a->set_type_url(url);
    a->set_value(value);
  }
  // The framework's status has no typed details, only a byte string. The whole status is therefore
  // serialized into it, with the code and message repeated inside.
  std::string bytes;
  st.SerializeToString(&bytes);
  return FromStatus(grpc::Status(code, message, bytes));
}

// Sends four details: two stacks, one type that cannot be resolved, and one known message that is
// neither a stack nor a typed error. Each kind has to end up in a different place.
TEST(FromGRPC, RestoresStacksAndKeepsOrDropsOtherDetails) {
  const std::string url = stack::kStackTypeURL;
  Status known;
  known.set_code(3);
  known.set_message("nested");
  std::string knownBytes;
  known.SerializeToString(&knownBytes);
  base::Error err = FromGRPC(received(
      grpc::StatusCode::INVALID_ARGUMENT, "bad",
      {{url, R"({"frames":[{"Name":"a1","File":"a.go","Line":1},{"Name":"z","File":"z.go","Line":9}],"pid":10})"},
       {url, R"({"frames":[{"Name":"b1","File":"b.go","Line":2}],"pid":11})"},
       {"example.com/unknown.Type", "{}"},
       {"type.googleapis.com/google.rpc.Status", knownBytes}}));
  EXPECT_EQ(err.Message(), "InvalidArgument: bad");
  EXPECT_EQ(Code(err), grpc::StatusCode::INVALID_ARGUMENT);
  auto traces = stack::Traces(err);
  std::vector<int> pids;
  for (const auto& t : traces) pids.push_back(t.pid());
  ASSERT_EQ(pids.size(), 3u);  // both of the node's and the receiving call's
  // The node's stacks are looked up by pid, so the test does not depend on the order in which they
  // are restored.
  EXPECT_NE(std::find(pids.begin(), pids.end(), 10), pids.end());
  EXPECT_NE(std::find(pids.begin(), pids.end(), 11), pids.end());
  // The unknown detail is dropped; the known message that is neither stack nor typed stays.
  Status s = statusOf(err);
  ASSERT_EQ(s.details_size(), 1);
  EXPECT_EQ(s.details(0).type_url(), "type.googleapis.com/google.rpc.Status");
}

// The chain going out is 7, then "outer", then 3. Wrapping the parts in the order they were found
// puts 7 on first and 3 around it, so the chain coming back reads 3, then 7.
TEST(Typed, ExitErrorsCrossBothWaysAndNestInReverse) {
  base::Error inner = gw::NewExitError(3, base::Error::New("failed"));
  base::Error both = gw::NewExitError(7, base::Wrap(inner, "outer"));
  base::Error st = ToGRPC(bg, both);
  // Passing through the framework's status makes the details travel as bytes, as they would in a
  // real call.
  base::Error back = FromGRPC(FromStatus(ToStatus(st)));
  auto* outer = base::As<gw::ExitError>(back);
  ASSERT_NE(outer, nullptr);
  // The outermost exit error was walked first, so it is rebuilt innermost.
  EXPECT_EQ(outer->ExitCode, 3u);
  // The search starts below the first match, because starting from the same error would find the
  // same exit error again.
  auto* next = base::As<gw::ExitError>(outer->Unwrap());
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->ExitCode, 7u);
  // The exit codes travel as details only and do not influence the gRPC code, which stays that of
  // a plain error.
  EXPECT_EQ(Code(back), grpc::StatusCode::UNKNOWN);
}

TEST(Interceptors, ServerAnswersWithTheConvertedStatus) {
  grpc::Status st = UnaryServerInterceptor(bg, [] { return base::Wrap(base::ErrCanceled, "stopped"); });
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(st.error_message(), "stopped: context canceled");
  EXPECT_TRUE(UnaryServerInterceptor(bg, [] { return base::Error(); }).ok());
  // The server's answer is returned as the result of the call. The client's message then gains the
  // code's name in front, which the status message itself does not contain.
  base::Error client = UnaryClientInterceptor([&] { return st; });
  EXPECT_EQ(Code(client), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(client.Message(), "Canceled: stopped: context canceled");
}

}  // namespace
}  // namespace norvak::buildengine::util::grpcerrors
