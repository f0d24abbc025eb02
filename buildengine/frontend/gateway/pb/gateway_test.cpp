/*
 * Pins the gateway's messages to exact bytes, texts and error strings, then checks the schema, the
 * capability list and the exit error. The message tests are mostly tables: a loop builds or
 * decodes a message by its type name, and the text after << tells which row failed. GoldenFault,
 * DecodedFault and RoundTripFault describe what went wrong, so an empty string is a pass.
 * Unmarshal and Register return an error that tests true on failure, which is why success reads as
 * ASSERT_FALSE or EXPECT_FALSE. Messages are local to their test, while the capability list and
 * the type URL registry belong to the whole process.
 */
#include <gtest/gtest.h>

#include "buildengine/frontend/gateway/pb/caps.h"
#include "buildengine/frontend/gateway/pb/exiterror.h"
#include "buildengine/frontend/gateway/pb/gateway.pb.h"
#include "buildengine/util/typeurl/typeurl.h"
#include "common/pkg/protosupport/protosupport.h"
#include "common/pkg/protosupport/testing.h"

namespace norvak::buildengine::frontend::gateway::pb {
namespace {

namespace ps = protosupport;
namespace fe = tavro::craftmill::v1::frontend;
using ps::testing::FromText;
using ps::testing::Hex;
using ps::testing::New;
using ps::testing::Unhex;

// The tables hold short type names; lookup by name needs the proto package in front, so "Ref"
// becomes "tavro.craftmill.v1.frontend.Ref".
std::string Full(const char* type) { return std::string("tavro.craftmill.v1.frontend.") + type; }

// Field order is part of what is pinned. In the Result row with metadata and ref, 52 is field 10
// and 1A is field 3: the map is written first although its number is higher, because ref belongs
// to the oneof.
TEST(GatewayMessages, GoldenEncodings) {
  const struct {
    const char* type;
    const char* text;
    // An empty string means the message encodes to no bytes, as for a plain field at its default
    // (Code: 0). A chosen oneof member or a present submessage is written even when empty, so ref
    // {} gives 1A 00. A negative int32 is sign-extended to 64 bits, hence the ten varint bytes of
    // ResolverType: -1.
    const char* hex;
  } cases[] = {
      // Results: the chosen member comes after the other fields.
      {"Result", "", ""},
      {"ReturnRequest", "", ""},
      {"ReturnResponse", "", ""},
      {"Result", "refDeprecated: ''", "0A 00"},
      {"Result", "ref {}", "1A 00"},
      {"Result", "metadata { key: 'k' value: 'v' } ref { id: 'x' }", "52 06 0A 01 6B 12 01 76 1A 03 0A 01 78"},
      {"Result", "attestations { key: 'a' value {} }", "62 05 0A 01 61 12 00"},
      {"RefMap", "refs { key: '' value {} }", "0A 04 0A 00 12 00"},
      {"Ref", "def {}", "12 00"},
      {"ReturnRequest", "result { refDeprecated: 'r' } error { code: 3 }", "0A 03 0A 01 72 12 02 08 03"},
      {"Attestation", "kind: Bundle path: 'p' inTotoSubjects { kind: Raw digest: 'd' }",
       "08 01 22 01 70 32 05 08 01 12 01 64"},
      // Resolution.
      {"ResolveImageConfigRequest", "ResolverType: 1", "28 01"},
      {"ResolveImageConfigRequest", "ResolverType: -1", "28 FF FF FF FF FF FF FF FF FF 01"},
      {"ResolveImageConfigRequest", "SourcePolicies {}", "42 00"},
      {"ResolveSourceMetaResponse", "Image {}", "12 00"},
      {"ResolveSourceMetaRequest", "LogName: 'l' ResolveMode: 'm' SourcePolicies { version: 2 }",
       "1A 01 6C 22 01 6D 42 02 08 02"},
      // Solve and evaluate.
      {"SolveRequest", "Final: true", "50 01"},
      {"SolveRequest", "Frontend: 'f' Final: true", "12 01 66 50 01"},
      {"CacheOptionsEntry", "Type: 't' Attrs { key: 'k' value: 'v' }", "0A 01 74 12 06 0A 01 6B 12 01 76"},
      {"SolveRequest", "FrontendOpt { key: 'a' value: '' }", "1A 05 0A 01 61 12 00"},
      {"SolveRequest", "FrontendInputs { key: 'x' value {} }", "6A 05 0A 01 78 12 00"},
      {"SolveRequest", "CacheImports {}", "62 00"},
      {"SolveRequest", "Definition {}", "0A 00"},
      {"SolveResponse", "ref: 'r' result {}", "0A 01 72 1A 00"},
      // File access.
      {"ReadFileRequest", "Range {}", "1A 00"},
      {"FileRange", "Offset: -1 Length: 2", "08 FF FF FF FF FF FF FF FF FF 01 10 02"},
      {"StatFileResponse", "stat { path: 'a' mode: 4294967295 xattrs { key: 'k' value: '' } }",
       "0A 10 0A 01 61 10 FF FF FF FF 0F 52 05 0A 01 6B 12 00"},
      // Inputs, ping.
      {"InputsRequest", "", ""},
      {"InputsResponse", "Definitions { key: 'a' value {} }", "0A 05 0A 01 61 12 00"},
      {"PongResponse", "FrontendAPICaps { ID: 'x' Enabled: true }", "0A 05 0A 01 78 10 01"},
      {"PongResponse", "LLBCaps {}", "12 00"},
      // Warnings and containers.
      {"WarnRequest", "digest: 'd' level: 1 detail: '' url: 'u'", "0A 01 64 10 01 22 00 2A 01 75"},
      {"NewContainerRequest", "ContainerID: 'c' Network: NONE platform {} constraints {}", "0A 01 63 18 02 22 00 2A 00"},
      {"ReleaseContainerRequest", "ContainerID: 'c'", "0A 01 63"},
      // Processes.
      {"ExecMessage", "ProcessID: 'p' Init { ContainerID: 'c' Fds: [0, 1, 2] Tty: true }",
       "0A 01 70 12 0A 0A 01 63 1A 03 00 01 02 20 01"},
      {"ExecMessage", "Done {}", "3A 00"},
      {"ExecMessage", "Started {}", "2A 00"},
      {"InitMessage", "Fds: 300", "1A 02 AC 02"},
      {"InitMessage", "Security: -1", "28 FF FF FF FF FF FF FF FF FF 01"},
      {"InitMessage", "secretenv {}", "32 00"},
      {"ExitMessage", "Code: 0", ""},
      {"ExitMessage", "Code: 1", "08 01"},
      {"ExitMessage", "Error {}", "12 00"},
      {"FdMessage", "Fd: 0 EOF: true", "10 01"},
      {"FdMessage", "Fd: 1 Data: 'hi'", "08 01 1A 02 68 69"},
      {"ResizeMessage", "Rows: 24 Cols: 80", "08 18 10 50"},
      {"SignalMessage", "Name: 'SIGINT'", "0A 06 53 49 47 49 4E 54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ps::testing::GoldenFault(Full(c.type), c.text, c.hex), "") << c.type << " {" << c.text << "}";
  }
}

// Repeated records of the same oneof member merge, but a different member in between discards what
// was gathered. Protobuf peers may split a message this way, so the decoder has to get it right
// even though our encoder writes one record per member.
TEST(GatewayMessages, OneofMembersMergeOnlyWithTheirOwnKind) {
  const struct {
    const char* type;
    // Raw wire bytes, often in an order or form the encoder would not produce. In 28 85 80 80 80
    // 10 the varint is 5 + (16 << 28), that is 4294967301; its low 32 bits leave 5. The
    // ExitMessage row holds exactly 1 << 32, so its code becomes 0 and the expected text is empty.
    const char* hex;
    const char* want;  // text form of the decoded record
  } cases[] = {
      // ref {id a}, then refs {}: the member changes kind.
      {"Result", "1A 03 0A 01 61 22 00", "refs {}"},
      // ref {id a}, then ref {def {}}: one merged member.
      {"Result", "1A 03 0A 01 61 1A 02 12 00", "ref { id: 'a' def {} }"},
      // ref, refDeprecated, ref: the last alone.
      {"Result", "1A 03 0A 01 61 0A 01 64 1A 03 0A 01 62", "ref { id: 'b' }"},
      // A metadata record between two refs does not stop them merging.
      {"Result", "1A 03 0A 01 61 52 05 0A 01 6B 12 00 1A 02 12 00",
       "ref { id: 'a' def {} } metadata { key: 'k' value: '' }"},
      {"ExecMessage", "12 03 0A 01 61 12 02 18 01", "Init { ContainerID: 'a' Fds: 1 }"},
      {"ExecMessage", "12 03 0A 01 61 1A 02 10 01", "File { EOF: true }"},
      {"ExecMessage", "1A 02 08 01 22 02 08 01 1A 02 08 02", "File { Fd: 2 }"},
      // Fds packed, unpacked and mixed.
      {"InitMessage", "1A 03 00 01 02", "Fds: [0, 1, 2]"},
      {"InitMessage", "18 00 18 01 18 02", "Fds: [0, 1, 2]"},
      {"InitMessage", "18 00 1A 02 01 02", "Fds: [0, 1, 2]"},
      // 32-bit fields keep the low bits of a longer varint.
      {"ExitMessage", "08 80 80 80 80 10", ""},
      {"ResolveImageConfigRequest", "28 85 80 80 80 10", "ResolverType: 5"},
      // The second status replaces the first whole; two results merge.
      {"ExitMessage", "12 05 08 05 12 01 61 12 03 12 01 62", "Error { message: 'b' }"},
      {"ReturnRequest", "12 02 08 05 12 03 12 01 62", "error { message: 'b' }"},
      {"ReturnRequest", "0A 04 52 02 0A 00 0A 03 0A 01 72", "result { refDeprecated: 'r' metadata { key: '' value: '' } }"},
      // Map entries: a key without value, a value without key, a later duplicate.
      {"Result", "52 03 0A 01 6B", "metadata { key: 'k' value: '' }"},
      {"Result", "52 03 12 01 76", "metadata { key: '' value: 'v' }"},
      {"Result", "52 06 0A 01 6B 12 01 31 52 06 0A 01 6B 12 01 32", "metadata { key: 'k' value: '2' }"},
      {"InputsResponse", "0A 07 0A 01 61 12 00 12 00", "Definitions { key: 'a' value {} }"},
      {"ResolveImageConfigResponse", "12 00", ""},
      {"FdMessage", "1A 00", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ps::testing::DecodedFault(Full(c.type), c.hex, c.want), "") << c.type << " " << c.hex;
  }

  // A member whose decoding fails leaves the chosen one in place.
  fe::Result r;
  // Chooses ref with id "a" as the state that the next call must not disturb.
  ASSERT_FALSE(ps::Unmarshal(Unhex("1A 03 0A 01 61"), r));
  // Field 4 (refs) announces two bytes, and inside them a field of length 5 has nothing behind it.
  // Decoding into the same r must fail without switching the oneof to refs or dropping the ref
  // decoded before.
  EXPECT_TRUE(ps::Unmarshal(Unhex("22 02 0A 05"), r));
  EXPECT_EQ(r.ref().id(), "a");
}

// Fields the schema does not know must survive a decode and encode, so that a relay between
// differing schemas loses nothing. They go after the known ones whatever their number: in 20 01 50
// 01 the unknown field 4 arrives first, yet it is written behind field 10 as 50 01 20 01.
TEST(GatewayMessages, UnknownFieldsAreKeptAndWrittenLast) {
  const struct {
    const char* type;
    const char* hex;
    const char* encoded;
  } cases[] = {
      {"PingRequest", "08 01", "08 01"},
      {"ReturnResponse", "0A 01 61 10 05", "0A 01 61 10 05"},
      {"StartedMessage", "08 01", "08 01"},
      {"ResolveSourceMetaRequest", "28 01 1A 01 6C", "1A 01 6C 28 01"},
      {"SolveResponse", "12 01 78 1A 00 0A 01 72", "0A 01 72 1A 00 12 01 78"},
      {"SolveRequest", "20 01 50 01", "50 01 20 01"},
  };
  for (const auto& c : cases) {
    auto m = New(Full(c.type));
    // Stops the test on a decoding error, since encoding a half-read message would prove nothing.
    ASSERT_FALSE(ps::Unmarshal(Unhex(c.hex), *m)) << c.type;
    EXPECT_EQ(Hex(ps::Marshal(*m)), c.encoded) << c.type;
    // The copy differs from the original in its unknown fields alone, so the inequality below
    // shows that Equal takes them into account.
    auto stripped = ps::Clone(m.get());
    stripped->GetReflection()->MutableUnknownFields(stripped.get())->Clear();
    EXPECT_FALSE(ps::Equal(m.get(), stripped.get())) << c.type;
  }
}

// The error texts are compared whole, so a change of wording in the decoder breaks this test. A
// mismatched wire type is reported from the tag alone, before any payload is read: a lone 18 is
// enough for the Ref error. A fault in a nested message names the inner field, as Mode does for
// ReadDirResponse.
TEST(GatewayMessages, DecodingErrors) {
  const struct {
    const char* type;
    const char* hex;
    // In the row 82 80 80 80 40 the tag varint is 2 + (64 << 28) = 17179869186, printed in full as
    // the wire type. Shifted right by three it is 2147483648, which wraps to -2147483648 as a
    // signed 32-bit field number. The WarnRequest length sets only bit 63, hence a negative
    // length.
    const char* error;
  } cases[] = {
      {"Result", "18", "proto: wrong wireType = 0 for field Ref"},
      {"Result", "00", "proto: Result: illegal tag 0 (wire type 0)"},
      {"Result", "0C", "proto: Result: wiretype end group for non-group"},
      {"Result", "82 80 80 80 40", "proto: Result: illegal tag -2147483648 (wire type 17179869186)"},
      {"Result", "52 02 0A 05 0A 01 6B", "unexpected EOF"},
      {"Ref", "10 00", "proto: wrong wireType = 0 for field Def"},
      {"ResolveImageConfigRequest", "2A 00", "proto: wrong wireType = 2 for field ResolverType"},
      {"SolveRequest", "2A 00", "proto: wrong wireType = 2 for field AllowResultReturn"},
      {"SolveResponse", "08 00", "proto: wrong wireType = 0 for field Ref"},
      {"ReadDirResponse", "0A 02 12 00", "proto: wrong wireType = 2 for field Mode"},
      {"StatFileResponse", "08 00", "proto: wrong wireType = 0 for field Stat"},
      {"ReadDirResponse", "08 00", "proto: wrong wireType = 0 for field Entries"},
      {"InputsRequest", "0C", "proto: InputsRequest: wiretype end group for non-group"},
      {"InputsResponse", "00", "proto: InputsResponse: illegal tag 0 (wire type 0)"},
      {"PongResponse", "18 00", "proto: wrong wireType = 0 for field Workers"},
      {"PongResponse", "10 00", "proto: wrong wireType = 0 for field LLBCaps"},
      {"ExecMessage", "10", "proto: wrong wireType = 0 for field Init"},
      {"InitMessage", "19", "proto: wrong wireType = 1 for field Fds"},
      {"InitMessage", "22", "proto: wrong wireType = 2 for field Tty"},
      {"InitMessage", "30 00", "proto: wrong wireType = 0 for field Secretenv"},
      {"InitMessage", "1A 01 80", "unexpected EOF"},
      {"ExitMessage", "00", "proto: ExitMessage: illegal tag 0 (wire type 0)"},
      {"FdMessage", "12 00", "proto: wrong wireType = 2 for field EOF"},
      {"DoneMessage", "0C", "proto: DoneMessage: wiretype end group for non-group"},
      {"Attestation", "3A 00 2A 00 08", "unexpected EOF"},
      {"InTotoSubject", "08 80 80 80 80 80 80 80 80 80 80 01", "proto: integer overflow"},
      {"WarnRequest", "1A 80 80 80 80 80 80 80 80 80 01", "proto: negative length found during unmarshaling"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ps::testing::DecodeError(Full(c.type), c.hex), c.error) << c.type << " " << c.hex;
  }
}

// Presence counts for submessages and oneof members: an empty one differs from an absent one. A
// plain field has no presence, so Data: '' equals an unset Data. The order of fields in the text
// does not matter.
TEST(GatewayMessages, Equality) {
  const struct {
    const char* type;
    const char* a;
    const char* b;
    bool equal;
  } pairs[] = {
      {"Result", "refDeprecated: ''", "", false},
      {"Result", "ref {}", "refs {}", false},
      {"Result", "metadata {}", "", false},  // an entry with empty key and value is still an entry
      {"Ref", "def {}", "", false},
      {"ReturnRequest", "result {}", "", false},
      {"ExitMessage", "Error {}", "", false},
      {"InitMessage", "Meta {}", "", false},
      {"ExecMessage", "Done {}", "", false},
      {"ExecMessage", "Done {}", "Started {}", false},
      {"ExecMessage", "ProcessID: 'p' Done {}", "Done {} ProcessID: 'p'", true},
      {"FdMessage", "Data: ''", "", true},
  };
  for (const auto& c : pairs) {
    auto a = FromText(Full(c.type), c.a);
    auto b = FromText(Full(c.type), c.b);
    // Without this stop, a row that yields no message would go on to the comparison.
    ASSERT_NE(a, nullptr) << c.a;
    ASSERT_NE(b, nullptr) << c.b;
    EXPECT_EQ(ps::Equal(a.get(), b.get()), c.equal) << c.type << " {" << c.a << "} {" << c.b << "}";
  }
  // Both messages are empty and encode to the same zero bytes, yet messages of different types
  // must not be equal.
  fe::PingRequest ping;
  fe::InputsRequest inputs;
  EXPECT_FALSE(ps::Equal(&ping, &inputs));
}

TEST(GatewayMessages, EveryMessageRoundTrips) {
  const auto messages = ps::testing::MessagesOf(fe::Result::descriptor()->file()->name());
  // Keeps the loop from passing on an empty or shortened list. A message added to the schema needs
  // this number raised.
  EXPECT_EQ(messages.size(), 44u);
  for (const auto* d : messages) {
    // Every member of a oneof in turn.
    for (int member = 0; member < 7; ++member) {
      auto m = New(d->full_name());
      ps::testing::Fill(*m, member, 3);
      ps::testing::NameEnums(*m);
      EXPECT_EQ(ps::testing::RoundTripFault(*m), "") << "member " << member;
      // Without a real oneof there are no members to go through, so one pass is enough. Real
      // oneofs leave out the synthetic ones that protobuf makes for optional fields. A oneof with
      // more than seven members would need a higher loop bound.
      if (d->real_oneof_decl_count() == 0) break;
    }
  }
}

TEST(GatewayMessages, SchemaFile) {
  const google::protobuf::FileDescriptor* f = fe::Result::descriptor()->file();
  EXPECT_TRUE(f->name().ends_with("frontend/gateway/pb/gateway.proto")) << f->name();
  EXPECT_EQ(f->enum_type_count(), 2);
  // The index is the message's place in the schema file, and these four samples catch shifts
  // between them. A message inserted at place 20 would leave SolveRequest at 16 but move
  // EvaluateResponse to 28.
  EXPECT_EQ(fe::SolveRequest::descriptor()->index(), 16);
  EXPECT_EQ(fe::EvaluateResponse::descriptor()->index(), 27);
  EXPECT_EQ(fe::WarnRequest::descriptor()->index(), 30);
  EXPECT_EQ(fe::SignalMessage::descriptor()->index(), 43);
  EXPECT_EQ(ps::EnumString(fe::AttestationKind_descriptor(), 1), "Bundle");
  EXPECT_EQ(ps::EnumString(fe::InTotoSubjectKind_descriptor(), 0), "Self");

  const google::protobuf::ServiceDescriptor* s = f->FindServiceByName("LLBBridge");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->method_count(), 14);
  for (int k = 0; k < s->method_count(); ++k) {
    // ExecProcess alone streams, and in both directions. Comparing both flags with the same value
    // also catches a method that streams only one way.
    const bool streams = s->method(k)->name() == "ExecProcess";
    EXPECT_EQ(s->method(k)->client_streaming(), streams) << s->method(k)->name();
    EXPECT_EQ(s->method(k)->server_streaming(), streams) << s->method(k)->name();
  }
}

TEST(GatewayCaps, TheListOfCapabilities) {
  const auto& records = Caps().Records();
  // The service test expects the same 24 from a Ping, so a new capability changes both numbers.
  EXPECT_EQ(records.size(), 24u);
  const util::apicaps::Cap* inline_return = Caps().Get("solve.inlinereturn");
  ASSERT_NE(inline_return, nullptr);
  EXPECT_TRUE(inline_return->Enabled);
  EXPECT_TRUE(inline_return->Deprecated);
  EXPECT_EQ(inline_return->Status, util::apicaps::CapStatus::Experimental);
  ASSERT_NE(Caps().Get("solve.base"), nullptr);
  // The readable name may be empty; a capability is found by its identifier alone.
  EXPECT_EQ(Caps().Get("solve.base")->Name, "");
  ASSERT_NE(Caps().Get("statfile"), nullptr);
  EXPECT_EQ(Caps().Get("statfile")->Name, "stat a file");
  for (const auto& [id, cap] : records) {
    EXPECT_TRUE(cap.Enabled) << id;
    // Holds for the whole list: the flag must be set on solve.inlinereturn and clear on the
    // others. Deprecating another capability means changing this line.
    EXPECT_EQ(cap.Deprecated, id == "solve.inlinereturn") << id;
    EXPECT_EQ(cap.Status, util::apicaps::CapStatus::Experimental) << id;
  }
}

TEST(GatewayExitError, TextCodeAndDetail) {
  // An empty error as the cause makes Message fall back to the code.
  base::Error bare = NewExitError(137, {});
  EXPECT_EQ(bare.Message(), "exit code: 137");
  // The pointer refers to the error held by bare and is used again further down, so bare has to
  // stay alive until then.
  auto* exit = base::As<ExitError>(bare);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->ToProto().code(), 137u);
  EXPECT_FALSE(exit->ToProto().has_error());

  const base::Error cause = base::Error::New("process failed");
  base::Error wrapped = NewExitError(2, cause);
  EXPECT_EQ(wrapped.Message(), "process failed");
  EXPECT_EQ(wrapped.Unwrap(), cause);
  // The cause sits two layers down, under the added text and the exit error; the search reaches it
  // through ExitError's Unwrap.
  EXPECT_TRUE(base::Is(base::Wrap(wrapped, "running"), cause));

  ExitMessage msg;
  msg.set_code(2);
  // A status that must not show up again: WrapError takes only the code from the message, and the
  // text comes from the error passed beside it.
  msg.mutable_error()->set_message("ignored");
  base::Error rebuilt = WrapError(msg, cause);
  ASSERT_NE(base::As<ExitError>(rebuilt), nullptr);
  EXPECT_EQ(base::As<ExitError>(rebuilt)->ExitCode, 2u);
  EXPECT_EQ(rebuilt.Message(), "process failed");
  // With no error passed, the text is built from the code, still not from the message's own
  // status.
  EXPECT_EQ(WrapError(msg, {}).Message(), "exit code: 2");

  // The detail's JSON form and its type URL.
  EXPECT_EQ(*ps::MarshalJSON(exit->ToProto()), R"({"Code":137})");
  // Code 0 is the field's default and is left out of the JSON, so a detail without "Code" stands
  // for exit code 0.
  EXPECT_EQ(*ps::MarshalJSON(ExitError(0, {}).ToProto()), "{}");
  EXPECT_EQ(*ps::MarshalJSON(msg), R"({"Code":2,"Error":{"message":"ignored"}})");
  // This and the next check run before the explicit registration below, so they pass only if the
  // type was registered at start-up. Moving that call above them would hide a lost start-up
  // registration.
  EXPECT_EQ(util::typeurl::URLOf(ExitMessage::descriptor()), kExitMessageTypeURL);
  EXPECT_EQ(util::typeurl::TypeOf(kExitMessageTypeURL), ExitMessage::descriptor());
  EXPECT_FALSE(RegisterExitMessage());
  // The same pair may be registered again, but a second URL for a type that already has one is
  // refused.
  EXPECT_TRUE(util::typeurl::Register(ExitMessage::descriptor(), "elsewhere/gatewayapi.ExitMessage+json"));
}

}  // namespace
}  // namespace norvak::buildengine::frontend::gateway::pb
