// The remote-build daemon's API: package-less method paths, and its messages carrying the
// resource records in their own binary and JSON forms.
#include <gtest/gtest.h>

#include "cadenza/pkg/daemon/api/cadenza-daemon.grpc.pb.h"
#include "cadenza/pkg/daemon/api/cadenza-daemon.pb.h"
#include "common/pkg/protosupport/protosupport.h"
#include "common/pkg/protosupport/testing.h"

namespace norvak::cadenza::daemon::api {
namespace {

using protosupport::testing::Hex;

TEST(CadenzaDaemonAPI, MethodPathsNameTheBareService) {
  const google::protobuf::FileDescriptor* file = ::DaemonInfoReply::descriptor()->file();
  EXPECT_EQ(file->package(), "");
  std::vector<std::string> paths;
  int methods = 0;
  for (int s = 0; s < file->service_count(); ++s) {
    for (int m = 0; m < file->service(s)->method_count(); ++m, ++methods) {
      const auto* method = file->service(s)->method(m);
      paths.push_back("/" + file->service(s)->full_name() + "/" + method->name());
    }
  }
  EXPECT_EQ(methods, 23);
  EXPECT_EQ(paths.front(), "/Daemon/DaemonStop");
  EXPECT_EQ(paths[8], "/CloudEngines/CloudEngineWatch");
  EXPECT_EQ(paths.back(), "/Organization/OrganizationList");
  EXPECT_EQ(file->message_type_count(), 49);
  EXPECT_EQ(file->enum_type_count(), 6);
}

TEST(CadenzaDaemonAPI, MessagesCarryTheRecordsInTheirOwnForms) {
  ::CloudEngineWatchResponse r;
  r.mutable_change()->set_eventtype(::ENGINE_EVENT_TYPE_DELETE);
  r.mutable_change()->mutable_oldengine()->mutable_spec()->set_user("u");
  const std::string bytes = protosupport::Marshal(r);
  // The engine inside writes every field of its own, empty or not.
  EXPECT_EQ(Hex(bytes.substr(0, 8)), "0A 61 08 02 12 5D 0A 10");
  ::CloudEngineWatchResponse back;
  ASSERT_FALSE(protosupport::Unmarshal(bytes, back));
  EXPECT_EQ(back.change().oldengine().spec().user(), "u");
  EXPECT_FALSE(back.change().has_newengine());
  auto json = protosupport::MarshalJSON(back);
  ASSERT_TRUE(json.ok());
  EXPECT_TRUE(json->starts_with(R"({"change":{"eventType":2,"oldEngine":{"metadata":{"creationTimestamp":null},)")) << *json;
  // A share's port and a request's zero fields.
  ::CloudEngineShareCreateRequest req;
  req.set_enginename("e");
  EXPECT_EQ(Hex(protosupport::Marshal(req)), "0A 01 65");
  EXPECT_EQ(*protosupport::MarshalJSON(req), R"({"engineName":"e"})");
}

}  // namespace
}  // namespace norvak::cadenza::daemon::api
