#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>

#include "buildengine/api/services/control/control.pb.h"
#include "common/pkg/protosupport/protosupport.h"
#include "common/pkg/protosupport/testing.h"

namespace norvak::buildengine::api::services::control {
namespace {

namespace ps = protosupport;
namespace v1 = tavro::craftmill::v1;
using ps::testing::FromText;
using ps::testing::Hex;
using ps::testing::New;
using ps::testing::Unhex;

std::string Full(const char* type) { return std::string("tavro.craftmill.v1.") + type; }

TEST(ControlMessages, GoldenEncodings) {
  const struct {
    const char* type;
    const char* text;
    const char* hex;
  } cases[] = {
      {"StatusRequest", "Ref: 'abc'", "0A 03 61 62 63"},
      {"UpdateBuildHistoryRequest", "Ref: 'abc' Delete: true", "0A 03 61 62 63 18 01"},
      {"Exporter", "Type: 'abc' Attrs { key: 'k' value: '' }", "0A 03 61 62 63 12 05 0A 01 6B 12 00"},
      {"BuildHistoryRequest", "Limit: -1", "28 FF FF FF FF FF FF FF FF FF 01"},
      {"BuildHistoryRecord", "numWarnings: 3", "98 01 03"},
      {"BuildHistoryRecord", "numTotalSteps: 1 numCompletedSteps: 2 externalError {}", "80 01 01 88 01 02 92 01 00"},
      {"BuildResultInfo", "Results { key: 0 }", "1A 04 08 00 12 00"},
      {"BuildResultInfo", "Results { key: 0 value {} }", "1A 04 08 00 12 00"},
      {"PruneRequest", "", ""},
      {"PruneRequest", "all: false keepDuration: 0", ""},
      {"InfoRequest", "", ""},
      {"UpdateBuildHistoryResponse", "", ""},
      {"PruneRequest", "filter: '' filter: 'a' all: true", "0A 00 0A 01 61 10 01"},
      {"VertexWarning", "detail: '' detail: 'x'", "22 00 22 01 78"},
      {"Vertex", "started {} completed { seconds: 1 nanos: 2 }", "2A 00 32 04 08 01 10 02"},
      {"UsageRecord", "Size: -1", "20 FF FF FF FF FF FF FF FF FF 01"},
      {"BuildHistoryEvent", "type: STARTED record {}", "12 00"},
      {"BuildHistoryEvent", "type: DELETED", "08 02"},
      {"BuildHistoryRecord", "Ref: 'r' error { code: 2 message: 'm' }", "0A 01 72 2A 05 08 02 12 01 6D"},
      {"InfoResponse", "craftmillVersion { version: 'v' }", "0A 03 12 01 76"},
      {"Descriptor", "media_type: 't' size: 3 annotations { key: 'a' value: 'b' }",
       "0A 01 74 18 03 2A 06 0A 01 61 12 01 62"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ps::testing::GoldenFault(Full(c.type), c.text, c.hex), "") << c.type << " {" << c.text << "}";
  }
}

TEST(ControlMessages, UnknownFieldsComeLast) {
  v1::StatusRequest m;
  ASSERT_FALSE(ps::Unmarshal(Unhex("38 01 0A 01 61"), m));
  EXPECT_EQ(m.ref(), "a");
  EXPECT_EQ(Hex(ps::Marshal(m)), "0A 01 61 38 01");
  EXPECT_EQ(ps::Size(m), 5u);

  // Each wire type of an unknown field, and a group with a nested group, is kept byte for byte.
  const char* unknowns[] = {"F8 01 05", "F9 01 01 02 03 04 05 06 07 08", "FA 01 02 61 62",
                            "FB 01 08 01 FB 01 FC 01 FC 01", "FD 01 01 02 03 04"};
  for (const char* hex : unknowns) {
    v1::UsageRecord u;
    ASSERT_FALSE(ps::Unmarshal(Unhex(std::string(hex) + " 0A 01 69"), u)) << hex;
    EXPECT_EQ(Hex(ps::Marshal(u)), "0A 01 69 " + std::string(hex));
  }

  // Reset drops them.
  m.Clear();
  EXPECT_EQ(ps::Size(m), 0u);
}

TEST(ControlMessages, DecodingMerges) {
  auto rec = FromText(Full("BuildHistoryRecord"),
                      "Ref: 'r' Exporters { Type: 't' } FrontendAttrs { key: 'k' value: 'v' } numWarnings: 2");
  const std::string bytes = ps::Marshal(*rec) + "\xF8\x01\x01";
  v1::BuildHistoryRecord twice;
  ASSERT_FALSE(ps::Unmarshal(bytes, twice));
  ASSERT_FALSE(ps::Unmarshal(bytes, twice));
  EXPECT_EQ(twice.exporters_size(), 2);
  EXPECT_EQ(twice.frontendattrs_size(), 1);
  EXPECT_EQ(twice.ref(), "r");
  EXPECT_EQ(twice.numwarnings(), 2);
  EXPECT_EQ(Hex(ps::Marshal(twice)).substr(Hex(ps::Marshal(twice)).size() - 17), "F8 01 01 F8 01 01");

  // A map entry without key lands under 0, a later entry with the same key wins.
  v1::BuildResultInfo info;
  ASSERT_FALSE(ps::Unmarshal(Unhex("1A 05 12 03 12 01 61 1A 07 08 00 12 03 12 01 62"), info));
  ASSERT_EQ(info.results().size(), 1u);
  EXPECT_EQ(info.results().at(0).digest(), "b");

  // A timestamp's own unknown field is gone after re-encoding.
  v1::VertexLog log;
  ASSERT_FALSE(ps::Unmarshal(Unhex("12 05 08 01 F8 01 07"), log));
  EXPECT_EQ(Hex(ps::Marshal(log)), "12 02 08 01");

  // Text that is not UTF-8 is taken as it comes; so are bytes.
  v1::Vertex v;
  ASSERT_FALSE(ps::Unmarshal(Unhex("1A 02 FF FE"), v));
  EXPECT_EQ(v.name(), "\xFF\xFE");

  // An event type without a name keeps its number.
  v1::BuildHistoryEvent e;
  ASSERT_FALSE(ps::Unmarshal(Unhex("08 03"), e));
  EXPECT_EQ(e.type(), 3);
  EXPECT_EQ(ps::EnumString(v1::BuildHistoryEventType_descriptor(), e.type()), "3");
  EXPECT_EQ(ps::EnumString(v1::BuildHistoryEventType_descriptor(), 2), "DELETED");
  EXPECT_EQ(ps::EnumString(v1::BuildHistoryEventType_descriptor(), 7), "7");

  // The RPC status of a record goes through the library's decoder: a second one replaces the
  // first whole, and text that is not UTF-8 is refused there.
  v1::BuildHistoryRecord errs;
  ASSERT_FALSE(ps::Unmarshal(Unhex("2A 05 08 05 12 01 61 2A 03 12 01 62"), errs));
  EXPECT_EQ(errs.error().code(), 0);
  EXPECT_EQ(errs.error().message(), "b");
  v1::BuildHistoryRecord bad_status;
  EXPECT_TRUE(ps::Unmarshal(Unhex("2A 03 12 01 FF"), bad_status));
}

TEST(ControlMessages, DecodedRecords) {
  const struct {
    const char* type;
    const char* hex;
    const char* want;  // text form of the decoded record
  } cases[] = {
      {"BuildHistoryRecord", "32 04 08 05 10 01 32 02 10 07", "CreatedAt { seconds: 5 nanos: 7 }"},
      {"BuildResultInfo", "1A 0B 08 FF FF FF FF FF FF FF FF FF 01", "Results { key: -1 }"},
      {"BuildResultInfo", "1A 04 08 01 08 02", "Results { key: 2 }"},
      {"BuildResultInfo", "1A 06 08 01 12 02 0A 00 1A 07 08 01 12 03 12 01 62",
       "Results { key: 1 value { digest: 'b' } }"},
      {"VertexWarning", "22 01 61 22 00 22 01 62", "detail: ['a', '', 'b']"},
      {"VertexLog", "22 00", ""},
      {"BuildHistoryEvent", "08 FF FF FF FF FF FF FF FF FF 01", "type: -1"},
      {"BuildHistoryEvent", "08 05", "type: 5"},
      {"Descriptor", "0A 01 6D 12 01 64 18 03", "media_type: 'm' digest: 'd' size: 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ps::testing::DecodedFault(Full(c.type), c.hex, c.want), "") << c.type << " " << c.hex;
  }
  // Field 4 is not the descriptor's: it is kept aside.
  EXPECT_EQ(ps::testing::DecodedFault(Full("Descriptor"), "0A 01 6D 22 01 78 2A 06 0A 01 6B 12 01 76",
                                      "media_type: 'm' annotations { key: 'k' value: 'v' }",
                                      [](google::protobuf::Message& m) {
                                        m.GetReflection()->MutableUnknownFields(&m)->AddLengthDelimited(4, "x");
                                      }),
            "");

  // Any well-formed fields given to the two empty messages are kept in order.
  for (const char* type : {"InfoRequest", "UpdateBuildHistoryResponse"}) {
    auto m = New(Full(type));
    ASSERT_FALSE(ps::Unmarshal(Unhex("12 01 61 08 07 0D 01 02 03 04"), *m));
    EXPECT_EQ(Hex(ps::Marshal(*m)), "12 01 61 08 07 0D 01 02 03 04") << type;
  }
}

TEST(ControlMessages, DecodingErrors) {
  const struct {
    const char* type;
    const char* hex;
    const char* error;
  } cases[] = {
      {"UsageRecord", "00", "proto: UsageRecord: illegal tag 0 (wire type 0)"},
      {"UsageRecord", "82 80 80 80 40", "proto: UsageRecord: illegal tag -2147483648 (wire type 2)"},
      {"UsageRecord", "08 00", "proto: wrong wireType = 0 for field ID"},
      {"UsageRecord", "12 00", "proto: wrong wireType = 2 for field Mutable"},
      {"UsageRecord", "0C", "proto: UsageRecord: wiretype end group for non-group"},
      {"PruneRequest", "1A 00", "proto: wrong wireType = 2 for field KeepDuration"},
      {"Descriptor", "08 00", "proto: wrong wireType = 0 for field MediaType"},
      {"InfoResponse", "08 00", "proto: wrong wireType = 0 for field CraftmillVersion"},
      {"Vertex", "40 00", "proto: wrong wireType = 0 for field ProgressGroup"},
      {"BuildHistoryEvent", "0A 00", "proto: wrong wireType = 2 for field Type"},
      {"StatusRequest", "0A 05 61", "unexpected EOF"},
      {"StatusRequest", "0A 80 80 80 80 80 80 80 80 80 01", "proto: negative length found during unmarshaling"},
      {"BuildHistoryRequest", "08 80 80 80 80 80 80 80 80 80 80 01", "proto: integer overflow"},
      {"StatusRequest", "FF 01", "proto: illegal wireType 7"},
      {"StatusRequest", "F4 01", "proto: StatusRequest: wiretype end group for non-group"},
      {"StatusResponse", "0A 02 08 00", "proto: wrong wireType = 0 for field Digest"},
      {"InfoRequest", "0C", "proto: InfoRequest: wiretype end group for non-group"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ps::testing::DecodeError(Full(c.type), c.hex), c.error) << c.type << " " << c.hex;
  }
}

TEST(ControlMessages, CopyAndEquality) {
  auto rec = FromText(Full("BuildHistoryRecord"),
                      "Ref: 'r' FrontendAttrs { key: 'k' value: 'v' } error { code: 1 } CreatedAt { seconds: 5 } "
                      "Results { key: 'linux' value { Results { key: 3 value { digest: 'sha256:ab' } } } }");
  auto copy = ps::Clone(rec.get());
  EXPECT_TRUE(ps::Equal(rec.get(), copy.get()));
  (*static_cast<v1::BuildHistoryRecord*>(copy.get())->mutable_frontendattrs())["x"] = "y";
  EXPECT_FALSE(ps::Equal(rec.get(), copy.get()));
  EXPECT_EQ(static_cast<v1::BuildHistoryRecord*>(rec.get())->frontendattrs_size(), 1);

  const struct {
    const char* type;
    const char* a;
    const char* b;
    bool equal;
  } pairs[] = {
      {"Vertex", "", "started {}", false},
      {"Vertex", "started { seconds: 0 nanos: 0 }", "started {}", true},
      {"BuildHistoryEvent", "", "record {}", false},
      {"Descriptor", "annotations { key: 'a' value: '1' } annotations { key: 'b' value: '2' }",
       "annotations { key: 'b' value: '2' } annotations { key: 'a' value: '1' }", true},
      {"BytesMessage", "data: ''", "", true},
      {"BuildHistoryRecord", "error {}", "", false},
      {"StatusResponse", "vertexes {} vertexes { name: 'a' }", "vertexes { name: 'a' } vertexes {}", false},
  };
  for (const auto& c : pairs) {
    auto a = FromText(Full(c.type), c.a);
    auto b = FromText(Full(c.type), c.b);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ps::Equal(a.get(), b.get()), c.equal) << c.type << " {" << c.a << "} {" << c.b << "}";
  }

  // Unknown fields take part, byte for byte; messages of two types never equal.
  v1::StatusRequest one, other;
  ASSERT_FALSE(ps::Unmarshal(Unhex("38 01"), one));
  ASSERT_FALSE(ps::Unmarshal(Unhex("38 02"), other));
  EXPECT_FALSE(ps::Equal(&one, &other));
  EXPECT_TRUE(ps::Equal(&one, ps::Clone(&one).get()));
  v1::InfoRequest info;
  v1::UpdateBuildHistoryResponse update;
  EXPECT_FALSE(ps::Equal(&info, &update));
  EXPECT_EQ(ps::Clone<v1::StatusRequest>(nullptr), nullptr);
}

TEST(ControlMessages, EveryMessageRoundTrips) {
  const auto messages = ps::testing::MessagesOf(v1::PruneRequest::descriptor()->file()->name());
  for (const auto* d : messages) {
    auto m = New(d->full_name());
    ps::testing::Fill(*m, 0, 3);
    ps::testing::NameEnums(*m);
    EXPECT_EQ(ps::testing::RoundTripFault(*m), "");
  }
}

TEST(ControlMessages, SchemaFile) {
  const google::protobuf::FileDescriptor* f = v1::PruneRequest::descriptor()->file();
  EXPECT_TRUE(f->name().ends_with("api/services/control/control.proto")) << f->name();
  EXPECT_EQ(f->package(), "tavro.craftmill.v1");
  EXPECT_EQ(f->message_type_count(), 27);
  EXPECT_EQ(f->enum_type_count(), 1);
  EXPECT_EQ(v1::PruneRequest::descriptor()->index(), 0);
  EXPECT_EQ(v1::BuildHistoryRecord::descriptor()->index(), 21);
  EXPECT_EQ(v1::Exporter::descriptor()->index(), 26);

  // Every control message reachable by its full name, with its map entries.
  int entries = 0;
  for (int k = 0; k < f->message_type_count(); ++k) {
    for (int n = 0; n < f->message_type(k)->nested_type_count(); ++n) {
      entries += f->message_type(k)->nested_type(n)->options().map_entry() ? 1 : 0;
    }
  }
  EXPECT_EQ(entries, 12);

  const google::protobuf::ServiceDescriptor* s = f->FindServiceByName("Control");
  ASSERT_NE(s, nullptr);
  const struct {
    const char* method;
    bool client_streams;
    bool server_streams;
  } methods[] = {{"DiskUsage", false, false}, {"Prune", false, true},        {"Solve", false, false},
                 {"Status", false, true},     {"Session", true, true},       {"ListWorkers", false, false},
                 {"Info", false, false},      {"ListenBuildHistory", false, true},
                 {"UpdateBuildHistory", false, false}};
  ASSERT_EQ(s->method_count(), 9);
  for (int k = 0; k < 9; ++k) {
    EXPECT_EQ(s->method(k)->name(), methods[k].method);
    EXPECT_EQ(s->method(k)->client_streaming(), methods[k].client_streams) << methods[k].method;
    EXPECT_EQ(s->method(k)->server_streaming(), methods[k].server_streams) << methods[k].method;
  }
}

TEST(ControlMessages, FieldNameJSON) {
  const struct {
    const char* type;
    const char* text;
    const char* json;
  } cases[] = {
      {"StatusResponse", "", "{}"},
      {"BuildHistoryRecord", "error { code: 5 details { type_url: 't' value: '\\001' } }",
       R"({"error":{"code":5,"details":[{"type_url":"t","value":"AQ=="}]}})"},
      {"BuildHistoryRecord", "Ref: 'r' CreatedAt { seconds: 5 } pinned: false error { code: 2 message: 'x' }",
       R"({"Ref":"r","error":{"code":2,"message":"x"},"CreatedAt":{"seconds":5}})"},
      {"Descriptor", "media_type: 'm' size: 9", R"({"media_type":"m","size":9})"},
      {"BuildResultInfo", "Results { key: 10 value {} } Results { key: 2 value {} }",
       R"({"Results":{"10":{},"2":{}}})"},
      {"VertexLog", "msg: '\\377a' stream: 1", R"({"stream":1,"msg":"/2E="})"},
      {"BuildHistoryEvent", "type: COMPLETE record { numTotalSteps: 4 }",
       R"({"type":1,"record":{"numTotalSteps":4}})"},
      {"Exporter", "Type: 'image' Attrs { key: 'b' value: '2' } Attrs { key: 'a' value: '1' }",
       R"({"Type":"image","Attrs":{"a":"1","b":"2"}})"},
  };
  for (const auto& c : cases) {
    auto m = FromText(Full(c.type), c.text);
    ASSERT_NE(m, nullptr) << c.text;
    auto json = ps::MarshalJSON(*m);
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(*json, c.json) << c.type;
  }
}

TEST(ControlMessages, ProtobufJSON) {
  v1::Descriptor d;
  d.set_media_type("application/json");
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(d, &json).ok());
  EXPECT_EQ(json, R"({"mediaType":"application/json"})");
  for (const char* in : {R"({"mediaType":"application/json"})", R"({"media_type":"application/json"})"}) {
    v1::Descriptor back;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(in, &back).ok()) << in;
    EXPECT_TRUE(ps::Equal(&d, &back)) << in;
  }
}

}  // namespace
}  // namespace norvak::buildengine::api::services::control
