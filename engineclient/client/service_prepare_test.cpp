// What a service's create and update make of its spec before they send it: the image's pin and
// platforms, a plug-in runtime, the bind options of the engine's version.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "engineclient/client/client.h"
#include "engineclient/client/client_testing.h"

namespace norvak::engineclient::client {
namespace {

namespace swarm = api::types::swarm;

using testing::Fixture;
using testing::JSONReply;
using testing::PathOf;
using testing::RecordedRequest;

const base::Context kBg = base::Context::Background();

// Create and update tag the image, pin it through the registry when asked, record its platforms
// and turn a failed registry query into a warning after the engine's own.
TEST(SwarmOps, ServicePreparation) {
  // Built with the full 64 hexadecimal digits of a SHA-256, because the code parses the pinned
  // reference again and would drop a malformed digest.
  const std::string digest = "sha256:" + std::string(64, 'c');
  // The answer lists "arm" and "ARM" to show that the comparison ignores case; both are recorded
  // with an empty architecture. "arm64" is a different name and has to come through unchanged.
  const std::string distribution =
      R"({"Descriptor":{"mediaType":"m","digest":")" + digest +
      R"(","size":1},"Platforms":[{"architecture":"arm","os":"linux"},{"architecture":"ARM","os":"linux"},)"
      R"({"architecture":"arm64","os":"linux"}]})";
  // Repeats the expected warning in full instead of calling the code's own function, so a change
  // in its wording or line breaks fails the test.
  auto warning = [](const std::string& image) {
    return "image " + image + " could not be accessed on a registry to record\nits digest. Each node will access " +
           image + " independently,\npossibly leading to different nodes running different\nversions of the image.\n";
  };
  // One row is one call. The first fields are the input, the want_ fields what the sent request
  // and the returned warnings must show. The string "engine" in want_warnings is the warning the
  // fixture answers with.
  struct Case {
    std::string name;
    std::string version;
    std::string image;
    bool update;
    bool query;
    std::string registry_status_body;  // "" = the registry query fails (404)
    std::string want_image;
    std::vector<std::string> want_arch;  // platforms recorded, none when empty
    std::vector<std::string> want_warnings;
    std::string want_version_header;  // "" = absent
  };
  // The rows vary one thing at a time: no query, a good query, an image with a digest, a failed
  // query, an image that does not parse, and versions below 1.30. In the 1.29 row with a query the
  // registry body is a good one, yet a warning is expected, which shows that the fixture's answer
  // was never used.
  const Case cases[] = {
      {"create tags without querying", "1.48", "web", false, false, "", "web:latest", {}, {"engine"}, ""},
      {"create pins and records platforms", "1.48", "web", false, true, distribution, "web:latest@" + digest,
       {"", "", "arm64"}, {"engine"}, ""},
      {"a digest is kept, platforms still recorded", "1.48", "web@" + digest, true, true, distribution,
       "web@" + digest, {"", "", "arm64"}, {"engine"}, ""},
      {"registry failure becomes a warning after the engine's", "1.48", "web", true, true, "", "web:latest", {},
       {"engine", warning("web:latest")}, ""},
      {"an empty image is named empty in the warning", "1.48", "", false, true, "", "", {},
       {"engine", warning("")}, ""},
      {"before 1.30 the version header goes out and the registry is not asked", "1.29", "web", false, true,
       distribution, "web:latest", {}, {"engine", warning("web:latest")}, "1.29"},
      {"update before 1.30 sends the version header", "1.29", "web", true, false, "", "web:latest", {}, {"engine"},
       "1.29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Serves both requests a call can make. The registry query is recognised by its path; anything
    // else is taken as the create or update and gets an identifier and one warning, so that the
    // order of the two warnings can be checked.
    Fixture f([&](const RecordedRequest& r) {
      if (base::Contains(r.Target, "/distribution/")) {
        if (c.registry_status_body.empty()) return JSONReply(404, R"({"message":"no registry"})");
        return JSONReply(200, c.registry_status_body);
      }
      return JSONReply(200, R"({"ID":"svc","Warnings":["engine"]})");
    }, {WithVersion(c.version)});
    ASSERT_TRUE(f.client);
    swarm::ServiceSpec spec;
    spec.TaskTemplate.ContainerSpec.emplace();
    spec.TaskTemplate.ContainerSpec->Image = c.image;
    // Declared outside the branches because create and update return different response types. The
    // shared checks below need just the warnings and the error.
    std::optional<std::vector<std::string>> warnings;
    base::Error err;
    if (c.update) {
      swarm::ServiceUpdateOptions o;
      o.QueryRegistry = c.query;
      o.EncodedRegistryAuth = "creds";
      auto [resp, e] = f.client->ServiceUpdate(kBg, "svc", {1}, spec, o);
      warnings = resp.Warnings;
      err = e;
    } else {
      // The options are given in field order: the encoded credentials, then whether to query the
      // registry.
      auto [resp, e] = f.client->ServiceCreate(kBg, spec, {"creds", c.query});
      warnings = resp.Warnings;
      err = e;
      if (!e) {
        EXPECT_EQ(resp.ID, "svc");
      }
    }
    // Even the rows with a failed registry query must succeed, since that failure is a warning and
    // not an error.
    ASSERT_FALSE(err) << err.Message();
    // A missing list and an empty one count as the same here. The comparison covers order too, so
    // the registry's warning has to follow "engine".
    EXPECT_EQ(warnings.value_or(std::vector<std::string>{}), c.want_warnings);
    auto reqs = f.Requests();
    ASSERT_FALSE(reqs.empty());
    // The registry query, when there is one, goes out before the service call, so the last request
    // is the one that carries the spec.
    const RecordedRequest& sent = reqs.back();
    EXPECT_EQ(PathOf(sent), "/v" + c.version + (c.update ? "/services/svc/update" : "/services/create"));
    EXPECT_EQ(sent.Header.Get("X-Registry-Auth"), "creds");
    // Presence is checked apart from the value, so that an empty header is not mistaken for an
    // absent one.
    EXPECT_EQ(sent.Header.Has("Version"), !c.want_version_header.empty());
    if (!c.want_version_header.empty()) {
      EXPECT_EQ(sent.Header.Get("Version"), c.want_version_header);
    }
    swarm::ServiceSpec got;
    // The spec is read back from the sent body. The local spec would prove nothing, as the client
    // changes its own copy.
    ASSERT_FALSE(base::json::Unmarshal(sent.Body, got)) << sent.Body;
    ASSERT_TRUE(got.TaskTemplate.ContainerSpec);
    EXPECT_EQ(got.TaskTemplate.ContainerSpec->Image, c.want_image);
    // Stays empty when no placement was sent, which is what the rows without platforms expect. For
    // the registry's three platforms it becomes "", "", "arm64", in the answer's order.
    std::vector<std::string> arch;
    if (got.TaskTemplate.Placement) {
      for (const auto& p : got.TaskTemplate.Placement->Platforms) {
        EXPECT_EQ(p.OS, "linux");
        arch.push_back(p.Architecture);
      }
    }
    EXPECT_EQ(arch, c.want_arch);
  }
}

// A plug-in runtime without either spec is accepted and sent without either.
TEST(SwarmOps, PluginRuntimeWithoutSpecIsSentBare) {
  Fixture f([](const RecordedRequest&) { return JSONReply(200, R"({"ID":"svc"})"); }, {WithVersion("1.48")});
  ASSERT_TRUE(f.client);
  swarm::ServiceSpec spec;
  // With the runtime left empty, create would add an empty container spec. Naming the plug-in
  // runtime is what keeps the template bare.
  spec.TaskTemplate.Runtime = "plugin";
  auto [resp, err] = f.client->ServiceCreate(kBg, spec, {});
  ASSERT_FALSE(err) << err.Message();
  auto reqs = f.Requests();
  // With neither spec there is no image to look up, so the create is the one request made.
  ASSERT_EQ(reqs.size(), 1u);
  swarm::ServiceSpec got;
  ASSERT_FALSE(base::json::Unmarshal(reqs[0].Body, got));
  EXPECT_FALSE(got.TaskTemplate.ContainerSpec);
  // Both specs must be absent after the round trip: neither the client's defaults nor the encoding
  // may add an empty one.
  EXPECT_FALSE(got.TaskTemplate.PluginSpec);
  EXPECT_EQ(got.TaskTemplate.Runtime, "plugin");
}

// Bind recursion options go out from the API versions that know them.
TEST(SwarmOps, BindRecursionSentFromItsVersion) {
  struct Case {
    std::string name;
    std::string version;
    bool non_recursive;
    bool readonly_recursive;
  };
  // Both rows sit exactly on the boundary version, so a comparison that also refused the equal
  // version would fail here.
  const Case cases[] = {
      {"non-recursive at 1.40", "1.40", true, false},
      {"read-only recursive at 1.44", "1.44", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f([](const RecordedRequest&) { return JSONReply(200, R"({"ID":"svc"})"); }, {WithVersion(c.version)});
    ASSERT_TRUE(f.client);
    swarm::ServiceSpec spec;
    spec.TaskTemplate.ContainerSpec.emplace();
    spec.TaskTemplate.ContainerSpec->Image = "web";
    auto& mount = spec.TaskTemplate.ContainerSpec->Mounts.emplace_back();
    // The bind options are optional and have to exist before the fields can be set; the check
    // skips a mount without them.
    mount.BindOptions.emplace();
    mount.BindOptions->NonRecursive = c.non_recursive;
    mount.BindOptions->ReadOnlyForceRecursive = c.readonly_recursive;
    auto [created, err] = f.client->ServiceCreate(kBg, spec, {});
    ASSERT_FALSE(err) << err.Message();
    // The same spec object is used again for the update. That works because create took a copy and
    // left this one untouched.
    EXPECT_EQ(f.client->ServiceUpdate(kBg, "svc", {1}, spec, {}).second, base::Error{});
    // Covers the create and the update body alike. Both flags are compared, so the one that was
    // not set must also arrive as false.
    for (const auto& r : f.Requests()) {
      swarm::ServiceSpec got;
      ASSERT_FALSE(base::json::Unmarshal(r.Body, got)) << r.Body;
      ASSERT_TRUE(got.TaskTemplate.ContainerSpec);
      ASSERT_EQ(got.TaskTemplate.ContainerSpec->Mounts.size(), 1u);
      ASSERT_TRUE(got.TaskTemplate.ContainerSpec->Mounts[0].BindOptions);
      EXPECT_EQ(got.TaskTemplate.ContainerSpec->Mounts[0].BindOptions->NonRecursive, c.non_recursive);
      EXPECT_EQ(got.TaskTemplate.ContainerSpec->Mounts[0].BindOptions->ReadOnlyForceRecursive, c.readonly_recursive);
    }
    // Guards the loop above, which would pass without checking anything if no request had been
    // recorded.
    EXPECT_EQ(f.Requests().size(), 2u);
  }
}

}  // namespace
}  // namespace norvak::engineclient::client
