// The cluster calls' version gates and decoded answers, checked on a fixture engine.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "engineclient/client/client.h"
#include "engineclient/client/client_testing.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::engineclient::client {
namespace {

using testing::Fixture;
using testing::JSONReply;
using testing::PathOf;
using testing::RecordedRequest;

const base::Context kBg = base::Context::Background();

// Secrets need 1.25 and configs 1.30; the gate names the feature and sends nothing.
TEST(SwarmOps, SecretAndConfigVersionGates) {
  using Op = std::function<base::Error(Client&)>;
  // Inspect returns a record and an error together, so its error is taken from the second place;
  // list and create hold theirs in the result. The "x" is a valid identifier, needed because
  // identifiers are checked before the version and an empty one would hide the gate.
  const std::pair<std::string, Op> secrets[] = {
      {"secret list", [](Client& c) { return c.SecretList(kBg, {}).error(); }},
      {"secret create", [](Client& c) { return c.SecretCreate(kBg, {}).error(); }},
      {"secret inspect", [](Client& c) { return std::get<1>(c.SecretInspectWithRaw(kBg, "x")); }},
      {"secret update", [](Client& c) { return c.SecretUpdate(kBg, "x", {}, {}); }},
      {"secret remove", [](Client& c) { return c.SecretRemove(kBg, "x"); }},
  };
  const std::pair<std::string, Op> configs[] = {
      {"config list", [](Client& c) { return c.ConfigList(kBg, {}).error(); }},
      {"config create", [](Client& c) { return c.ConfigCreate(kBg, {}).error(); }},
      {"config inspect", [](Client& c) { return std::get<1>(c.ConfigInspectWithRaw(kBg, "x")); }},
      {"config update", [](Client& c) { return c.ConfigUpdate(kBg, "x", {}, {}); }},
      {"config remove", [](Client& c) { return c.ConfigRemove(kBg, "x"); }},
  };
  // A get is answered with an array, which suits the list calls. Inspect is a get as well, but the
  // test does not look at its decoded record.
  auto handler = [](const RecordedRequest& r) { return JSONReply(200, r.Method == "GET" ? "[]" : "{}"); };
  for (const auto& [feature, op] : secrets) {
    SCOPED_TRACE(feature);
    // 1.24 is just below what secrets need, so all five calls must stop at the gate.
    Fixture old(handler, {WithVersion("1.24")});
    ASSERT_TRUE(old.client);
    base::Error err = op(*old.client);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "\"" + feature + "\" requires API version 1.25, but the Norvak daemon API version is 1.24");
    // An error alone would not prove the gate, since a refused request fails too. The empty record
    // shows that the call stopped before sending.
    EXPECT_TRUE(old.Requests().empty());
    // 1.29 is enough for secrets and too low for configs. Using it here and for the configs below
    // shows that the two families have separate minimums.
    Fixture ok(handler, {WithVersion("1.29")});
    ASSERT_TRUE(ok.client);
    // The outcome is dropped on purpose, because the canned answer need not decode into the call's
    // type. What counts is that one request went out.
    op(*ok.client).IgnoreError();
    EXPECT_EQ(ok.Requests().size(), 1u);
  }
  for (const auto& [feature, op] : configs) {
    SCOPED_TRACE(feature);
    // The highest version below 1.30, so a gate that was set too low would let the call through.
    Fixture old(handler, {WithVersion("1.29")});
    ASSERT_TRUE(old.client);
    base::Error err = op(*old.client);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "\"" + feature + "\" requires API version 1.30, but the Norvak daemon API version is 1.29");
    EXPECT_TRUE(old.Requests().empty());
  }
}

// Answers are decoded; inspect calls keep the raw bytes also when they do not decode; 404 is not found.
TEST(SwarmOps, Answers) {
  // Answers by path, including the version prefix, so a call that built another path would get the
  // plain "{}" and fail its checks below.
  Fixture f([](const RecordedRequest& r) {
    const std::string path = PathOf(r);
    // The body is a JSON string with its quotes. SwarmInit decodes it, so the caller gets node-1
    // without them.
    if (path == "/v1.48/swarm/init") return JSONReply(200, "\"node-1\"");
    if (path == "/v1.48/swarm/unlockkey") return JSONReply(200, R"({"UnlockKey":"SWMKEY-1"})");
    if (path == "/v1.48/nodes/bad") return JSONReply(200, "not json");
    if (path == "/v1.48/nodes/n1") return JSONReply(200, R"({"ID":"n1","Version":{"Index":9}})");
    if (path == "/v1.48/tasks") return JSONReply(200, R"([{"ID":"t1"},{"ID":"t2"}])");
    if (path == "/v1.48/secrets/create") return JSONReply(201, R"({"ID":"sec"})");
    if (path == "/v1.48/services/missing") return JSONReply(404, R"({"message":"service missing not found"})");
    return JSONReply(200, "{}");
  }, {WithVersion("1.48")});
  ASSERT_TRUE(f.client);
  Client& c = *f.client;

  base::Result<std::string> id = c.SwarmInit(kBg, {});
  // Has to stop the test on failure, because the next line reads the value out of the result.
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, "node-1");
  auto key = c.SwarmGetUnlockKey(kBg);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->UnlockKey, "SWMKEY-1");
  auto [node_got, node_err] = c.NodeInspectWithRaw(kBg, "n1");
  EXPECT_FALSE(node_err);
  EXPECT_EQ(node_got.record.ID, "n1");
  EXPECT_EQ(node_got.record.Version.Index, 9u);
  // The raw text must equal the body exactly, not a new encoding of the record.
  EXPECT_EQ(node_got.raw, R"({"ID":"n1","Version":{"Index":9}})");
  // The request itself succeeds here and only the decoding fails. The caller gets an error and can
  // still look at what the engine sent.
  auto [bad_got, bad_err] = c.NodeInspectWithRaw(kBg, "bad");
  EXPECT_TRUE(bad_err);
  EXPECT_EQ(bad_got.raw, "not json");
  auto tasks = c.TaskList(kBg, {});
  ASSERT_TRUE(tasks.ok());
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[1].ID, "t2");
  // The fixture answers this one with 201 instead of 200, so a success check limited to 200 would
  // fail here.
  auto secret = c.SecretCreate(kBg, {});
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(secret->ID, "sec");
  auto [service_got, missing] = c.ServiceInspectWithRaw(kBg, "missing", {});
  ASSERT_TRUE(missing);
  // The class of the error and its text are checked separately: the status decides the first, and
  // the second carries the engine's message behind a fixed prefix.
  EXPECT_TRUE(errdefs::IsNotFound(missing)) << missing.Message();
  EXPECT_EQ(missing.Message(), "Error response from daemon: service missing not found");
  // Unlike the answer that did not decode, an error answer leaves the raw half empty; its text is
  // found in the error instead.
  EXPECT_TRUE(service_got.raw.empty());
}

}  // namespace
}  // namespace norvak::engineclient::client
