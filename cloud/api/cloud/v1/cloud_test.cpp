// The cloud daemon's messages on the wire and in their JSON form.
#include <gtest/gtest.h>

#include "cloud/api/cloud/v1/cloud.pb.h"
#include "cloud/api/daemon/v1/daemon.pb.h"
#include "common/pkg/protosupport/protosupport.h"

namespace norvak::cloud {
namespace {

using protosupport::Marshal;
using protosupport::MarshalJSON;
using protosupport::Unmarshal;

// Takes ints so that tags, lengths, characters and values above 127 can share one list without
// narrowing errors.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Fields at their default value are not written, so a message with nothing set has no bytes, and
// decoding no bytes must yield those defaults.
TEST(CloudMessages, EmptyMessagesAreZeroBytesAndZeroBytesDecode) {
  EXPECT_EQ(Marshal(::cloud::cloud::v1::AccountsRequest()), "");
  EXPECT_EQ(Marshal(::cloud::cloud::v1::CloudStatusRequest()), "");
  EXPECT_EQ(Marshal(::cloud::daemon::v1::DaemonInfoRequest()), "");
  ::cloud::cloud::v1::CloudStatusReply r;
  // Unmarshal returns an error value that tests true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(Unmarshal("", r));
  EXPECT_EQ(r.status(), ::cloud::cloud::v1::STATUS_UNKNOWN);
  EXPECT_EQ(r.sessionid(), "");
  EXPECT_EQ(r.accountname(), "");
  EXPECT_EQ(r.enginestatus(), ::cloud::engine::v1::STATUS_UNKNOWN);
  EXPECT_EQ(r.builderstatus(), ::cloud::builder::v1::STATUS_UNKNOWN);
}

// The status replies number sessionId and accountName the other way round from each other.
TEST(CloudMessages, GoldenBytes) {
  ::cloud::cloud::v1::CloudStatusReply cs;
  cs.set_status(::cloud::cloud::v1::STATUS_ENABLED);
  cs.set_sessionid("s");
  cs.set_accountname("a");
  cs.set_enginestatus(::cloud::engine::v1::STATUS_READY);
  cs.set_builderstatus(::cloud::builder::v1::STATUS_DISCONNECTED);
  // A tag byte is the field number times eight plus the wire type: 0x12 is field 2 with a length
  // before its bytes, 0x20 is field 4 as a varint.
  EXPECT_EQ(Marshal(cs), bytes({0x08, 1, 0x12, 1, 's', 0x1A, 1, 'a', 0x20, 1, 0x28, 2}));
  ::cloud::engine::v1::EngineStatusReply es;
  es.set_accountname("a");
  es.set_sessionid("s");
  // Account name takes field 2 and session id field 3 here; swapping them would still decode,
  // since both are strings, but with the values exchanged.
  EXPECT_EQ(Marshal(es), bytes({0x12, 1, 'a', 0x1A, 1, 's'}));
  ::cloud::builder::v1::BuilderStatusReply bs;
  bs.set_accountname("a");
  bs.set_sessionid("s");
  EXPECT_EQ(Marshal(bs), bytes({0x12, 1, 'a', 0x1A, 1, 's'}));
  ::cloud::daemon::v1::DaemonInfoReply di;
  di.set_logfilepath("l");
  di.set_pid(7);
  di.set_env("e");
  di.set_dataplaneserverstatus(::cloud::daemon::v1::ONLINE);
  // Here 0x42 is field 8 (8 * 8 + 2) and 0x50 is field 10 (10 * 8 + 0).
  EXPECT_EQ(Marshal(di), bytes({0x0A, 1, 'l', 0x20, 7, 0x42, 1, 'e', 0x50, 1}));
  ::cloud::cloud::v1::AccountsReply ar;
  ar.mutable_user()->set_username("u");
  ar.add_orgs()->set_orgname("o");
  // Each nested account is its own three-byte message, 0x22 1 and the name, which is why a length
  // of 3 follows the outer tag.
  EXPECT_EQ(Marshal(ar), bytes({0x0A, 3, 0x22, 1, 'u', 0x12, 3, 0x22, 1, 'o'}));
}

TEST(CloudMessages, DecodingKeepsWhatTheDaemonSent) {
  // An engine status number without a name stays that number, both ways.
  ::cloud::cloud::v1::CloudStatusReply r;
  ASSERT_FALSE(Unmarshal(bytes({0x20, 9}), r));
  EXPECT_EQ(r.enginestatus(), 9);
  EXPECT_EQ(Marshal(r), bytes({0x20, 9}));
  // An account without a state is ready.
  ::cloud::cloud::v1::CloudUser u;
  ASSERT_FALSE(Unmarshal(bytes({0x22, 1, 'u'}), u));
  EXPECT_EQ(u.state(), ::cloud::cloud::v1::READY);
  // Two entries of one key: the later wins.
  ::cloud::daemon::v1::DaemonLogStreamReply l;
  // A map travels as repeated entry messages with the key in field 1 and the value in field 2;
  // each entry here is six bytes long.
  ASSERT_FALSE(Unmarshal(bytes({0x12, 6, 0x0A, 1, 'k', 0x12, 1, '1', 0x12, 6, 0x0A, 1, 'k', 0x12, 1, '2'}), l));
  EXPECT_EQ(l.fields().at("k"), "2");
  // Unknown fields are skipped, not refused.
  ::cloud::cloud::v1::CloudConnectReply c;
  EXPECT_FALSE(Unmarshal(bytes({0x08, 1}), c));
}

TEST(CloudMessages, JSONForms) {
  ::cloud::cloud::v1::AccountsReply noUser;
  noUser.add_orgs()->set_orgname("o");
  ::cloud::cloud::v1::AccountsReply decoded;
  EXPECT_FALSE(Unmarshal(Marshal(noUser), decoded));
  // A missing sub-message must stay missing after a round trip rather than turn into an empty
  // user, or the JSON below would gain a "user" key.
  EXPECT_FALSE(decoded.has_user());
  EXPECT_EQ(*MarshalJSON(decoded), R"({"orgs":[{"orgname":"o"}]})");
  ::cloud::daemon::v1::DaemonInfoReply di;
  di.set_logfilepath("/l");
  di.set_builddate("d");
  di.set_pid(3);
  di.set_apiserverstatus(::cloud::daemon::v1::ONLINE);
  // Enums appear as numbers, not names, and the fields left unset are absent from the object.
  EXPECT_EQ(*MarshalJSON(di), R"({"logFilePath":"/l","buildDate":"d","pid":3,"apiServerStatus":1})");
}

}  // namespace
}  // namespace norvak::cloud
