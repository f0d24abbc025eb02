// The exact requests of the image, registry and network calls, checked on a fixture engine.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "engineclient/api/types/volume/volume.h"
#include "engineclient/client/client.h"
#include "engineclient/client/client_testing.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::engineclient::client {
namespace {

namespace image = api::types::image;
namespace network = api::types::network;
namespace registry = api::types::registry;

using testing::CloseStream;
using testing::Fixture;
using testing::JSONReply;
using testing::RecordedRequest;
using testing::Reply;

const base::Context kBg = base::Context::Background();
// The part after the colon has the 64 hexadecimal digits of a SHA-256 digest, so the reference
// parser accepts it. In a query the colon is written as %3A.
const std::string kDigest = "sha256:" + std::string(64, 'b');


// Each case runs one call on a new fixture engine at version 1.48 and compares the single request
// it recorded. Expected targets are in escaped form with the query keys sorted, because the
// comparison is on the exact text.
TEST(ImageRequests, EachCallSendsItsRequest) {
  struct Case {
    std::string name;
    // The calls return different result types, so each lambda reduces its own to the error alone.
    std::function<base::Error(Client&)> call;
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // value "" = present and empty
    std::string body;
  };
  image::PullOptions pull_all;
  // This goes with the reference user/app:3, whose tag must not appear in the request.
  pull_all.All = true;
  pull_all.RegistryAuth = "creds";
  image::PushOptions push_platform;
  // The two empty members in the middle are missing from the expected JSON, which holds only
  // architecture, os and variant.
  push_platform.Platform = api::types::ocispec::Platform{"arm64", "linux", "", {}, "v8"};
  registry::SearchOptions search;
  search.Limit = 5;
  search.RegistryAuth = "creds";
  search.Filters.Add("is-official", "true");
  // The two changes must come out as two parameters of the same name in this order, and the
  // mixed-case platform must come out in lower case.
  image::ImportOptions import;
  import.Tag = "1";
  import.Message = "hello";
  import.Changes = {"CMD [\"sh\"]", "ENV A=1"};
  import.Platform = "Linux/AMD64";
  image::ListOptions list;
  list.All = true;
  list.SharedSize = true;
  list.Manifests = true;
  list.Filters.Add("dangling", "true");
  // One filter serves the image, network and volume prunes and the volume list, which all encode
  // it as {"until":{"24h":true}}.
  api::types::filters::Args until;
  until.Add("until", "24h");
  // The values are picked so that each shows a rule of the query: what is sent, what is left out
  // because it equals a default, and what is changed on the way.
  api::types::ImageBuildOptions build;
  build.Tags = {"a:1", "b:2"};
  // True is the engine's default and sends nothing, whereas the build with default options has
  // false here and sends rm=0.
  build.Remove = true;
  build.NoCache = true;
  // This value is recognized as the default whatever its case, so the expected target has no
  // isolation parameter.
  build.Isolation = "DEFAULT";
  // Unlike the isolation, the network mode is passed on as written, capital letter included.
  build.NetworkMode = "Default";
  // A negative amount is a real value and is sent as memory=-1; the zero of the default options is
  // left out.
  build.Memory = -1;
  // An argument without a value becomes JSON null, which differs from an empty string:
  // {"A":"x","B":null}.
  build.BuildArgs = {{"A", "x"}, {"B", std::nullopt}};
  build.Labels = {{"k", "v"}};
  // The two numbers are the hard limit and then the soft one, as the expected "Hard":2048 and
  // "Soft":1024 show.
  build.Ulimits = {{"nofile", 2048, 1024}};
  build.Platform = "Linux/ARM64";
  // A list that is present but empty is still sent, as outputs=[]. With no list set, as in the
  // default build, the parameter is missing.
  build.Outputs = std::vector<api::types::ImageBuildOutput>{};
  // These go into the X-Registry-Config header as base64 of their JSON in the URL form, which is
  // why the expected value swaps "+" for "-" and "/" for "_".
  build.AuthConfigs = std::map<std::string, registry::AuthConfig>{{"r.example", {"u", "p", "", "", "", "", ""}}};
  // Members left unset here still appear in the expected body as empty, false or null, so a field
  // that is added or dropped breaks the comparison.
  network::CreateOptions create;
  create.Driver = "bridge";
  create.Labels = std::map<std::string, std::string>{{"k", "v"}};
  network::EndpointSettings endpoint;
  endpoint.Aliases = std::vector<std::string>{"web"};
  // The two members become scope=local and verbose=true. The case with default options expects no
  // query at all.
  network::InspectOptions verbose{"local", true};
  network::ListOptions net_list;
  net_list.Filters.Add("driver", "bridge");

  // Several lambdas refer to the option objects above by reference, so those must stay declared
  // before this table and in the same scope.
  const Case cases[] = {
      {"create sends the default tag and an empty credentials header",
       [](Client& c) { return CloseStream(c.ImageCreate(kBg, "alpine", {})); }, "POST",
       "/v1.48/images/create?fromImage=alpine&tag=latest", {{"X-Registry-Auth", ""}}, ""},
      {"pull sends the tag", [](Client& c) { return CloseStream(c.ImagePull(kBg, "alpine", {false, "creds", {}, ""})); },
       "POST", "/v1.48/images/create?fromImage=alpine&tag=latest", {{"X-Registry-Auth", "creds"}}, ""},
      {"pull of a digest sends the digest as tag",
       [](Client& c) { return CloseStream(c.ImagePull(kBg, "example.com/a/b:1@" + kDigest, {})); }, "POST",
       "/v1.48/images/create?fromImage=example.com%2Fa%2Fb&tag=sha256%3A" + std::string(64, 'b'),
       {{"X-Registry-Auth", ""}}, ""},
      {"pull of every tag sends no tag; platform lower-cased",
       [&](Client& c) {
         // The change is made on a copy, so the shared options keep their empty platform.
         auto o = pull_all;
         o.Platform = "Linux/ARM64";
         return CloseStream(c.ImagePull(kBg, "user/app:3", o));
       },
       "POST", "/v1.48/images/create?fromImage=user%2Fapp&platform=linux%2Farm64", {{"X-Registry-Auth", "creds"}}, ""},
      {"push puts the familiar name in the path",
       [](Client& c) { return CloseStream(c.ImagePush(kBg, "localhost:5000/app", {})); }, "POST",
       "/v1.48/images/localhost:5000/app/push?tag=latest", {{"X-Registry-Auth", ""}}, ""},
      {"push with a platform sends its JSON",
       [&](Client& c) { return CloseStream(c.ImagePush(kBg, "alpine:3", push_platform)); }, "POST",
       "/v1.48/images/alpine/push?platform=%7B%22architecture%22%3A%22arm64%22%2C%22os%22%3A%22linux%22%2C%22variant%"
       "22%3A%22v8%22%7D&tag=3",
       {{"X-Registry-Auth", ""}}, ""},
      {"search", [&](Client& c) { return c.ImageSearch(kBg, "busybox", search).error(); }, "GET",
       "/v1.48/images/search?filters=%7B%22is-official%22%3A%7B%22true%22%3Atrue%7D%7D&limit=5&term=busybox",
       {{"X-Registry-Auth", "creds"}}, ""},
      {"distribution inspect with credentials",
       [](Client& c) { return c.DistributionInspect(kBg, "alpine:3", "creds").error(); }, "GET",
       "/v1.48/distribution/alpine:3/json", {{"X-Registry-Auth", "creds"}}, ""},
      {"login sends the credentials as JSON",
       [](Client& c) {
         // Only the three members set here appear in the expected body; empty ones are left out.
         // The body ends in a newline, as do the other JSON bodies in this table.
         return c.RegistryLogin(kBg, {.Username = "u", .Password = "p", .ServerAddress = "registry.example"}).error();
       },
       "POST", "/v1.48/auth", {{"Content-Type", "application/json"}},
       "{\"username\":\"u\",\"password\":\"p\",\"serveraddress\":\"registry.example\"}\n"},
      {"tag", [](Client& c) { return c.ImageTag(kBg, "busybox", "example.com/x/y"); }, "POST",
       "/v1.48/images/busybox/tag?repo=example.com%2Fx%2Fy&tag=latest", {}, ""},
      {"remove with force keeps children unless asked", [](Client& c) {
         // The members are force and then prune-children, so this sends both force=1 and
         // noprune=1; the next case reverses them and sends neither.
         return c.ImageRemove(kBg, "abc", {true, false}).error();
       }, "DELETE", "/v1.48/images/abc?force=1&noprune=1", {}, ""},
      {"remove pruning children", [](Client& c) { return c.ImageRemove(kBg, "abc", {false, true}).error(); }, "DELETE",
       "/v1.48/images/abc", {}, ""},
      {"save", [](Client& c) { return CloseStream(c.ImageSave(kBg, {"a", "b:1"})); }, "GET",
       "/v1.48/images/get?names=a&names=b%3A1", {}, ""},
      {"load", [](Client& c) {
         auto r = c.ImageLoad(kBg, httpclient::StringBody("tarball"));
         // A successful load hands over an open stream that the caller must close, and a failure
         // to close it counts as a failure of the case.
         return r.ok() ? r->Body->Close() : r.error();
       }, "POST", "/v1.48/images/load?quiet=0", {{"Content-Type", "application/x-tar"}}, "tarball"},
      {"import", [&](Client& c) {
         // The source name "-" is sent as fromSrc and tells the engine that the content is in the
         // request body.
         return CloseStream(c.ImageImport(kBg, {httpclient::StringBody("rootfs"), "-"}, "example.com/imported", import));
       },
       "POST",
       "/v1.48/images/create?changes=CMD+%5B%22sh%22%5D&changes=ENV+A%3D1&fromSrc=-&message=hello&platform=linux%"
       "2Famd64&repo=example.com%2Fimported&tag=1",
       {{"Content-Type", "text/plain"}}, "rootfs"},
      {"list", [&](Client& c) { return c.ImageList(kBg, list).error(); }, "GET",
       "/v1.48/images/json?all=1&filters=%7B%22dangling%22%3A%7B%22true%22%3Atrue%7D%7D&manifests=1&shared-size=1", {},
       ""},
      {"prune", [&](Client& c) { return c.ImagesPrune(kBg, until).error(); }, "POST",
       "/v1.48/images/prune?filters=%7B%22until%22%3A%7B%2224h%22%3Atrue%7D%7D", {}, ""},
      {"history", [](Client& c) { return c.ImageHistory(kBg, "abc").error(); }, "GET", "/v1.48/images/abc/history",
       {}, ""},
      {"build with defaults", [](Client& c) {
         // With default options the build still sends rm=0 and a registry header, so these two are
         // not signs of a setting.
         auto r = c.ImageBuild(kBg, httpclient::StringBody("ctx"), {});
         return r.ok() ? r->Body->Close() : r.error();
       }, "POST", "/v1.48/build?rm=0", {{"X-Registry-Config", "bnVsbA=="}, {"Content-Type", "application/x-tar"}},
       "ctx"},
      {"build with options", [&](Client& c) {
         auto r = c.ImageBuild(kBg, httpclient::StringBody("ctx"), build);
         return r.ok() ? r->Body->Close() : r.error();
       },
       "POST",
       "/v1.48/build?buildargs=%7B%22A%22%3A%22x%22%2C%22B%22%3Anull%7D&labels=%7B%22k%22%3A%22v%22%7D&memory=-1&"
       "networkmode=Default&nocache=1&outputs=%5B%5D&platform=linux%2Farm64&t=a%3A1&t=b%3A2&ulimits=%5B%7B%22Name%"
       "22%3A%22nofile%22%2C%22Hard%22%3A2048%2C%22Soft%22%3A1024%7D%5D",
       {{"X-Registry-Config", base::ReplaceAll(base::ReplaceAll(base::Base64Encode(
                                  R"({"r.example":{"username":"u","password":"p"}})"), "+", "-"), "/", "_")}},
       "ctx"},
      {"network create", [&](Client& c) { return c.NetworkCreate(kBg, " net ", create).error(); }, "POST",
       "/v1.48/networks/create", {{"Content-Type", "application/json"}},
       R"({"Driver":"bridge","Scope":"","IPAM":null,"Internal":false,"Attachable":false,"Ingress":false,)"
       R"("ConfigOnly":false,"ConfigFrom":null,"Options":null,"Labels":{"k":"v"},"Name":" net "})"
       "\n"},
      {"network inspect without options sends no query",
       [](Client& c) { return c.NetworkInspect(kBg, " n1 ", {}).error(); }, "GET", "/v1.48/networks/n1", {}, ""},
      {"network inspect verbose with scope", [&](Client& c) { return c.NetworkInspect(kBg, "n1", verbose).error(); },
       "GET", "/v1.48/networks/n1?scope=local&verbose=true", {}, ""},
      {"network list", [&](Client& c) { return c.NetworkList(kBg, net_list).error(); }, "GET",
       "/v1.48/networks?filters=%7B%22driver%22%3A%7B%22bridge%22%3Atrue%7D%7D", {}, ""},
      {"network list without filters", [](Client& c) { return c.NetworkList(kBg, {}).error(); }, "GET",
       "/v1.48/networks", {}, ""},
      {"network connect", [&](Client& c) { return c.NetworkConnect(kBg, " n1", "c1 ", &endpoint); }, "POST",
       "/v1.48/networks/n1/connect", {{"Content-Type", "application/json"}},
       R"({"Container":"c1","EndpointConfig":{"IPAMConfig":null,"Links":null,"Aliases":["web"],"MacAddress":"",)"
       R"("DriverOpts":null,"GwPriority":0,"NetworkID":"","EndpointID":"","Gateway":"","IPAddress":"",)"
       R"("IPPrefixLen":0,"IPv6Gateway":"","GlobalIPv6Address":"","GlobalIPv6PrefixLen":0,"DNSNames":null}})"
       "\n"},
      {"network connect without settings", [](Client& c) { return c.NetworkConnect(kBg, "n1", "c1", nullptr); },
       "POST", "/v1.48/networks/n1/connect", {}, "{\"Container\":\"c1\"}\n"},
      {"network disconnect", [](Client& c) { return c.NetworkDisconnect(kBg, "n1", "c1", true); }, "POST",
       "/v1.48/networks/n1/disconnect", {}, "{\"Container\":\"c1\",\"Force\":true}\n"},
      {"network remove", [](Client& c) { return c.NetworkRemove(kBg, "n1"); }, "DELETE", "/v1.48/networks/n1", {}, ""},
      {"network prune", [&](Client& c) { return c.NetworksPrune(kBg, until).error(); }, "POST",
       "/v1.48/networks/prune?filters=%7B%22until%22%3A%7B%2224h%22%3Atrue%7D%7D", {}, ""},
      {"volume create with empty options", [](Client& c) { return c.VolumeCreate(kBg, {}).error(); }, "POST",
       "/v1.48/volumes/create", {{"Content-Type", "application/json"}}, "{}\n"},
      {"volume inspect", [](Client& c) { return c.VolumeInspect(kBg, " v1 ").error(); }, "GET", "/v1.48/volumes/v1",
       {}, ""},
      {"volume list", [&](Client& c) { return c.VolumeList(kBg, {until}).error(); }, "GET",
       "/v1.48/volumes?filters=%7B%22until%22%3A%7B%2224h%22%3Atrue%7D%7D", {}, ""},
      {"volume list without filters", [](Client& c) { return c.VolumeList(kBg, {}).error(); }, "GET", "/v1.48/volumes",
       {}, ""},
      {"volume remove", [](Client& c) { return c.VolumeRemove(kBg, "v1", false); }, "DELETE", "/v1.48/volumes/v1", {},
       ""},
      {"volume remove with force", [](Client& c) { return c.VolumeRemove(kBg, "v1", true); }, "DELETE",
       "/v1.48/volumes/v1?force=1", {}, ""},
      {"volume prune", [&](Client& c) { return c.VolumesPrune(kBg, until).error(); }, "POST",
       "/v1.48/volumes/prune?filters=%7B%22until%22%3A%7B%2224h%22%3Atrue%7D%7D", {}, ""},
      {"volume update of version 0", [](Client& c) { return c.VolumeUpdate(kBg, "v1", {}, {}); }, "PUT",
       "/v1.48/volumes/v1?version=0", {{"Content-Type", "application/json"}}, "{}\n"},
  };
  for (const auto& c : cases) {
    // The trace adds the case name to any failure below, since the failing line is the same for
    // the whole table.
    SCOPED_TRACE(c.name);
    Fixture f([](const RecordedRequest& r) {
      // Every call gets an answer it can decode.
      if (base::HasSuffix(r.Target.substr(0, r.Target.find('?')), "/json") ||
          base::Contains(r.Target, "/history") || base::Contains(r.Target, "/search") ||
          r.Method == "DELETE" || r.Target == "/v1.48/networks" || base::HasPrefix(r.Target, "/v1.48/networks?") ||
          base::HasPrefix(r.Target, "/v1.48/volumes")) {
        // The outer test gathers calls that mostly expect a list, and this one picks out those
        // that expect an object. So /images/json gets [], while /distribution/alpine:3/json and a
        // DELETE of /networks/n1 get {}.
        if (base::Contains(r.Target, "/distribution/") || base::Contains(r.Target, "/networks/") ||
            base::Contains(r.Target, "/volumes")) {
          return JSONReply(200, "{}");
        }
        return JSONReply(200, "[]");
      }
      return JSONReply(200, "{}");
    }, {WithVersion("1.48")});
    // The client is dereferenced next, so a fixture without one must end the test here.
    ASSERT_TRUE(f.client);
    base::Error err = c.call(*f.client);
    EXPECT_FALSE(err) << err.Message();
    // This also fails when a call sends a second request, for example to ask for the version.
    testing::ExpectOneRequest(f.Requests(), c.method, c.target, c.headers, c.body);
  }
}

// Argument errors and version gates end a call before its request.
TEST(ImageRequests, ArgumentErrorsSendNothing) {
  struct Case {
    std::string name;
    std::string version;
    std::function<base::Error(Client&)> call;
    std::string want;                    // the whole error text, or a prefix ending in "..."
    // Null means that only the message is checked, as for plain errors and version errors.
    bool (*category)(const base::Error&);  // may be null
  };
  api::types::ImageBuildOptions arm;
  arm.Platform = "linux/arm64";
  api::types::ImageBuildOptions squash;
  squash.Squash = true;
  image::PushOptions push_platform;
  push_platform.Platform = api::types::ocispec::Platform{"arm64", "linux", "", {}, ""};
  // Each version case uses the release just below the one it needs, such as 1.45 for 1.46, so a
  // limit that moves down by one shows up. Two cases fix the order of checks: the network name
  // comes before the container name, and the volume name before the version.
  const Case cases[] = {
      {"push of a digest", "1.48", [](Client& c) { return CloseStream(c.ImagePush(kBg, "alpine@" + kDigest, {})); },
       "cannot push a digest reference", nullptr},
      {"push with a platform needs 1.46", "1.45", [&](Client& c) { return CloseStream(c.ImagePush(kBg, "a", push_platform)); },
       R"("platform" requires API version 1.46, but the Norvak daemon API version is 1.45)", nullptr},
      {"pull of an upper-case name", "1.48", [](Client& c) { return CloseStream(c.ImagePull(kBg, "Alpine", {})); },
       "invalid reference format: repository name (library/Alpine) must be lowercase", nullptr},
      {"tag to an upper-case target", "1.48", [](Client& c) { return c.ImageTag(kBg, "busybox", "Foo"); },
       R"(Error parsing reference: "Foo" is not a valid repository/tag: invalid reference format: repository name )"
       R"((library/Foo) must be lowercase)",
       nullptr},
      {"tag from a bad source", "1.48", [](Client& c) { return c.ImageTag(kBg, "a b", "x"); },
       R"(Error parsing reference: "a b" is not a valid repository/tag: invalid reference format)", nullptr},
      {"tag to a digest", "1.48", [](Client& c) { return c.ImageTag(kBg, "busybox", "x@" + kDigest); },
       "refusing to create a tag with a digest reference", nullptr},
      {"inspect of an empty reference", "1.48", [](Client& c) { return c.ImageInspect(kBg, "").error(); },
       "Error: No such image: ", errdefs::IsNotFound},
      {"inspect option failure", "1.48",
       [](Client& c) {
         // The option returns an error with a category of its own, to show that the category
         // survives the wrapping done by ImageInspect.
         Client::ImageInspectOption bad = [](Client::ImageInspectOpts&) {
           return errdefs::InvalidParameter(base::Error::New("bad option"));
         };
         return c.ImageInspect(kBg, "busybox", {bad}).error();
       },
       "error applying image inspect option: bad option", errdefs::IsInvalidParameter},
      {"distribution inspect of an empty reference", "1.48",
       [](Client& c) { return c.DistributionInspect(kBg, "", "").error(); }, "Error: No such distribution: ",
       errdefs::IsNotFound},
      {"distribution inspect needs 1.30", "1.29", [](Client& c) { return c.DistributionInspect(kBg, "a", "").error(); },
       R"("distribution inspect" requires API version 1.30, but the Norvak daemon API version is 1.29)", nullptr},
      {"build platform needs 1.32", "1.31",
       [&](Client& c) { return c.ImageBuild(kBg, httpclient::StringBody(""), arm).error(); },
       R"("platform" requires API version 1.32, but the Norvak daemon API version is 1.31)", nullptr},
      {"build squash needs 1.25", "1.24",
       [&](Client& c) { return c.ImageBuild(kBg, httpclient::StringBody(""), squash).error(); },
       R"("squash" requires API version 1.25, but the Norvak daemon API version is 1.24)", nullptr},
      {"image prune needs 1.25", "1.24", [](Client& c) { return c.ImagesPrune(kBg, {}).error(); },
       R"("image prune" requires API version 1.25, but the Norvak daemon API version is 1.24)", nullptr},
      {"network of blanks", "1.48", [](Client& c) { return c.NetworkRemove(kBg, "  "); },
       "invalid network name or ID: value is empty", errdefs::IsInvalidParameter},
      {"network is checked before the container", "1.48", [](Client& c) { return c.NetworkConnect(kBg, " ", "", nullptr); },
       "invalid network name or ID: value is empty", errdefs::IsInvalidParameter},
      {"container of blanks", "1.48", [](Client& c) { return c.NetworkDisconnect(kBg, "n", " ", false); },
       "invalid container name or ID: value is empty", errdefs::IsInvalidParameter},
      {"network inspect of blanks", "1.48", [](Client& c) { return c.NetworkInspect(kBg, "\t", {}).error(); },
       "invalid network name or ID: value is empty", errdefs::IsInvalidParameter},
      {"network prune needs 1.25", "1.24", [](Client& c) { return c.NetworksPrune(kBg, {}).error(); },
       R"("network prune" requires API version 1.25, but the Norvak daemon API version is 1.24)", nullptr},
      {"volume of blanks", "1.48", [](Client& c) { return c.VolumeRemove(kBg, " ", true); },
       "invalid volume name or ID: value is empty", errdefs::IsInvalidParameter},
      {"volume update needs 1.42", "1.41", [](Client& c) { return c.VolumeUpdate(kBg, "v", {}, {}); },
       R"("volume update" requires API version 1.42, but the Norvak daemon API version is 1.41)", nullptr},
      {"volume update checks the name first", "1.41", [](Client& c) { return c.VolumeUpdate(kBg, "", {}, {}); },
       "invalid volume name or ID: value is empty", errdefs::IsInvalidParameter},
      {"volume prune needs 1.25", "1.24", [](Client& c) { return c.VolumesPrune(kBg, {}).error(); },
       R"("volume prune" requires API version 1.25, but the Norvak daemon API version is 1.24)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture would answer any request with success, so a call that slips past its check
    // returns no error and fails the assertion below.
    Fixture f([](const RecordedRequest&) { return JSONReply(200, "{}"); }, {WithVersion(c.version)});
    ASSERT_TRUE(f.client);
    base::Error err = c.call(*f.client);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    // The pointer may be null, and calling it then would crash the test.
    if (c.category) {
      EXPECT_TRUE(c.category(err)) << err.Message();
    }
    // The right error alone is not enough: it must come from the client before anything is sent.
    EXPECT_TRUE(f.Requests().empty());
  }
}

// The version decides what some calls send.
TEST(ImageRequests, VersionRules) {
  // Only target and body are compared here, as these are the parts that change with the version.
  struct Case {
    std::string name;
    std::string version;
    std::function<base::Error(Client&)> call;
    std::string target;
    std::string body;
  };
  // The same options run at 1.41 and at 1.47. The first sends neither parameter and the second
  // sends both, with no error in either case.
  image::ListOptions shared;
  shared.SharedSize = true;
  shared.Manifests = true;
  // Two filters are needed to see the split at 1.24: the reference moves to its own parameter, and
  // dangling stays in the JSON.
  image::ListOptions by_reference;
  by_reference.Filters.Add("reference", "busybox");
  by_reference.Filters.Add("dangling", "false");
  // At 1.21 the values are written as a list, {"driver":["bridge"]}, where newer versions write
  // {"driver":{"bridge":true}}.
  network::ListOptions legacy;
  legacy.Filters.Add("driver", "bridge");
  // The network create pair sits on both sides of its limit: CheckDuplicate is in the body at 1.43
  // and gone at 1.44. The last case shows that force is dropped silently at 1.24 instead of being
  // refused.
  const Case cases[] = {
      {"no shared size before 1.42, no manifests before 1.47", "1.41",
       [&](Client& c) { return c.ImageList(kBg, shared).error(); }, "/v1.41/images/json", ""},
      {"manifests from 1.47", "1.47", [&](Client& c) { return c.ImageList(kBg, shared).error(); },
       "/v1.47/images/json?manifests=1&shared-size=1", ""},
      {"the reference filter travels alone before 1.25", "1.24",
       [&](Client& c) { return c.ImageList(kBg, by_reference).error(); },
       "/v1.24/images/json?filter=busybox&filters=%7B%22dangling%22%3A%7B%22false%22%3Atrue%7D%7D", ""},
      {"network list in the legacy filter form", "1.21", [&](Client& c) { return c.NetworkList(kBg, legacy).error(); },
       "/v1.21/networks?filters=%7B%22driver%22%3A%5B%22bridge%22%5D%7D", ""},
      {"network create asks for duplicate checks before 1.44", "1.43",
       [](Client& c) { return c.NetworkCreate(kBg, "n", {}).error(); }, "/v1.43/networks/create",
       R"({"Driver":"","Scope":"","IPAM":null,"Internal":false,"Attachable":false,"Ingress":false,)"
       R"("ConfigOnly":false,"ConfigFrom":null,"Options":null,"Labels":null,"Name":"n","CheckDuplicate":true})"
       "\n"},
      {"network create from 1.44", "1.44", [](Client& c) { return c.NetworkCreate(kBg, "n", {}).error(); },
       "/v1.44/networks/create",
       R"({"Driver":"","Scope":"","IPAM":null,"Internal":false,"Attachable":false,"Ingress":false,)"
       R"("ConfigOnly":false,"ConfigFrom":null,"Options":null,"Labels":null,"Name":"n"})"
       "\n"},
      {"volume remove with force before 1.25 sends no force", "1.24",
       [](Client& c) { return c.VolumeRemove(kBg, "v", true); }, "/v1.24/volumes/v", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The GET calls in this table are lists and need an array to decode; the others take an
    // object.
    Fixture f([](const RecordedRequest& r) { return JSONReply(200, r.Method == "GET" ? "[]" : "{}"); },
              {WithVersion(c.version)});
    ASSERT_TRUE(f.client);
    base::Error err = c.call(*f.client);
    EXPECT_FALSE(err) << err.Message();
    auto reqs = f.Requests();
    // The count is asserted first because the next lines index the first request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Target, c.target);
    EXPECT_EQ(reqs[0].Body, c.body);
  }
}

// After "unauthorized" a privilege function gives one more try with fresh credentials.
TEST(ImageRequests, CredentialRetry) {
  struct Case {
    std::string name;
    // If more requests arrive than there are statuses, the last one is repeated.
    std::vector<int> statuses;  // answers in order
    bool with_func;
    bool func_fails;
    // The length of this list is also the number of requests expected, so a retry that is missing
    // or superfluous fails the case.
    std::vector<std::string> want_auth;  // X-Registry-Auth of each request sent
    std::string want_err;                // "" for success
  };
  // The number in "denied 1" or "denied 2" tells which answer the error came from. With 401 twice
  // the caller must see "denied 2", which proves that the first error was discarded.
  const Case cases[] = {
      {"success needs no retry", {200}, true, false, {"old"}, ""},
      {"unauthorized without a function", {401}, false, false, {"old"}, "Error response from daemon: denied 1"},
      {"retried with fresh credentials", {401, 200}, true, false, {"old", "fresh"}, ""},
      {"the second answer decides", {401, 401}, true, false, {"old", "fresh"}, "Error response from daemon: denied 2"},
      {"a failing function ends the call", {401}, true, true, {"old"}, "no credentials"},
      {"other errors are not retried", {404}, true, false, {"old"}, "Error response from daemon: denied 1"},
  };
  using Op = std::function<base::Error(Client&, const registry::RequestAuthConfig&)>;
  // Pull, push and search share one retry routine but decode their answers differently, so each
  // runs through the whole table.
  const std::pair<std::string, Op> ops[] = {
      {"pull",
       [](Client& c, const registry::RequestAuthConfig& f) {
         // The members are, in order, all tags, the first credentials, the privilege function and
         // an empty platform.
         return CloseStream(c.ImagePull(kBg, "alpine", {false, "old", f, ""}));
       }},
      {"push",
       [](Client& c, const registry::RequestAuthConfig& f) {
         return CloseStream(c.ImagePush(kBg, "alpine", {false, "old", f, std::nullopt}));
       }},
      {"search",
       [](Client& c, const registry::RequestAuthConfig& f) {
         registry::SearchOptions o;
         o.RegistryAuth = "old";
         o.PrivilegeFunc = f;
         return c.ImageSearch(kBg, "x", o).error();
       }},
  };
  for (const auto& [op_name, op] : ops) {
    for (const auto& c : cases) {
      SCOPED_TRACE(op_name + ": " + c.name);
      // The counter is held by a shared pointer that the handler copies, so it lives as long as
      // the handler does; being atomic, it can be raised from a thread other than the test's.
      auto count = std::make_shared<std::atomic<int>>(0);
      Fixture f(
          [&c, count](const RecordedRequest&) {
            // The value before the addition is returned, so the first request has n = 0 and its
            // message says "denied 1".
            int n = count->fetch_add(1);
            // The index stops at the last status. With {401}, a second request has n = 1, is held
            // at index 0 and gets 401 again, so the mistake is reported by the count check and not
            // by an exception from at.
            int status = c.statuses.at(std::min<size_t>(n, c.statuses.size() - 1));
            // An empty array decodes as a search result, and for pull and push it is simply the
            // content of the stream.
            if (status == 200) return JSONReply(200, "[]");
            return JSONReply(status, R"({"message":"denied )" + std::to_string(n + 1) + "\"}");
          },
          {WithVersion("1.48")});
      ASSERT_TRUE(f.client);
      int calls = 0;
      // Left empty when the case has no function, which the retry takes as having nobody to ask.
      registry::RequestAuthConfig func;
      if (c.with_func) {
        func = [&](const base::Context&) -> base::Result<std::string> {
          // Capturing the counter by reference works because the function is called within op,
          // while this loop pass is still running.
          ++calls;
          if (c.func_fails) return base::Error::New("no credentials");
          return std::string("fresh");
        };
      }
      base::Error err = op(*f.client, func);
      // Success is compared as an empty string, so one check covers both outcomes.
      EXPECT_EQ(err ? err.Message() : "", c.want_err);
      auto reqs = f.Requests();
      // An equal size is asserted before the loop, which indexes both lists together.
      ASSERT_EQ(reqs.size(), c.want_auth.size());
      for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].Header.Get("X-Registry-Auth"), c.want_auth[i]);
      // Even when the second answer is "unauthorized" too, the function is not asked again.
      EXPECT_LE(calls, 1);
    }
  }
}

// Each block has a fixture of its own, so its canned answer cannot reach the next block.
TEST(ImageRequests, AnswersAndDecoding) {
  {
    SCOPED_TRACE("a prune report that is not JSON");
    // The status is 200, so the calls fail only when they decode the body; each of the three
    // prunes then puts its own prefix before the decoder's message.
    Fixture f([](const RecordedRequest&) { return JSONReply(200, "not json"); }, {WithVersion("1.48")});
    base::Error err = f.client->ImagesPrune(kBg, {}).error();
    ASSERT_TRUE(err);
    // A search from the end that may only match at position 0 tests for a prefix. The text after
    // it belongs to the JSON decoder and is not fixed here.
    EXPECT_EQ(err.Message().rfind("Error retrieving disk usage: ", 0), 0u) << err.Message();
    base::Error nerr = f.client->NetworksPrune(kBg, {}).error();
    EXPECT_EQ(nerr.Message().rfind("Error retrieving network prune report: ", 0), 0u) << nerr.Message();
    base::Error verr = f.client->VolumesPrune(kBg, {}).error();
    EXPECT_EQ(verr.Message().rfind("Error retrieving volume prune report: ", 0), 0u) << verr.Message();
  }
  {
    SCOPED_TRACE("the load stream is JSON only for exactly application/json");
    // The header is compared as a whole, so even a charset parameter makes the flag false.
    for (const auto& [type, want] : std::vector<std::pair<std::string, bool>>{
             {"application/json", true}, {"application/json; charset=utf-8", false}, {"text/plain", false}}) {
      Fixture f([type](const RecordedRequest&) { return Reply{200, {{"Content-Type", type}}, "{}"}; },
                {WithVersion("1.48")});
      auto r = f.client->ImageLoad(kBg, httpclient::StringBody("x"));
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->JSON, want) << type;
      // The stream comes back unread whatever the flag says, so the content must still be
      // complete.
      auto body = httpclient::ReadAll(*r->Body);
      r->Body->Close().IgnoreError();
      EXPECT_EQ(body.ok() ? *body : "", "{}");
    }
  }
  {
    SCOPED_TRACE("the build result names the engine's OS from its banner");
    // The name is taken from between the parentheses of the Server header. A banner without them
    // gives an empty name and not an error.
    for (const auto& [server, want] : std::vector<std::pair<std::string, std::string>>{
             {"Norvak/28.0.1 (linux)", "linux"}, {"Norvak/28.0.1", ""}}) {
      Fixture f([server](const RecordedRequest&) { return Reply{200, {{"Server", server}}, "{}"}; },
                {WithVersion("1.48")});
      auto r = f.client->ImageBuild(kBg, httpclient::StringBody("x"), {});
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->OSType, want);
      // The body is closed before the fixture goes out of scope at the end of each pass.
      r->Body->Close().IgnoreError();
    }
  }
  {
    SCOPED_TRACE("inspect with raw keeps the bytes; the raw option appends");
    // The answer holds only two fields, which also shows that missing ones do not make the decode
    // fail.
    const std::string body = R"({"Id":"sha256:1","RepoTags":["a:1"]})";
    Fixture f([body](const RecordedRequest&) { return JSONReply(200, body); }, {WithVersion("1.48")});
    auto [img_got, err] = f.client->ImageInspectWithRaw(kBg, "a");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(img_got.record.ID, "sha256:1");
    // The raw text must equal the answer byte for byte, not merely be JSON with the same meaning.
    EXPECT_EQ(img_got.raw, body);
    std::string buffer;
    auto again = f.client->ImageInspect(kBg, "a", {Client::ImageInspectWithRawResponse(&buffer)});
    EXPECT_TRUE(again.ok());
    // The buffer was empty before the call, so what was appended is the whole content.
    EXPECT_EQ(buffer, body);
  }
  {
    SCOPED_TRACE("a body that does not decode still comes back raw");
    // A number stands where the records have a text, so decoding fails although the JSON is well
    // formed.
    const std::string body = R"({"Name":3})";
    Fixture f([body](const RecordedRequest&) { return JSONReply(200, body); }, {WithVersion("1.48")});
    auto [net_got, net_err] = f.client->NetworkInspectWithRaw(kBg, "n", {});
    EXPECT_TRUE(net_err);
    // The network and volume calls return the text together with the error, which
    // ImageInspectWithRaw does not do.
    EXPECT_EQ(net_got.raw, body);
    auto [vol_got, vol_err] = f.client->VolumeInspectWithRaw(kBg, "v");
    EXPECT_TRUE(vol_err);
    EXPECT_EQ(vol_got.raw, body);
  }
  {
    SCOPED_TRACE("a login answer, and wrong credentials");
    Fixture f([](const RecordedRequest& r) {
      // The password is part of the JSON body, so the fixture can tell the two logins apart by
      // searching for it.
      if (base::Contains(r.Body, "wrong")) return JSONReply(401, R"({"message":"login attempt failed"})");
      return JSONReply(200, R"({"Status":"Login Succeeded","IdentityToken":"tok"})");
    }, {WithVersion("1.48")});
    auto ok = f.client->RegistryLogin(kBg, {.Username = "u", .Password = "right"});
    ASSERT_TRUE(ok.ok()) << ok.error().Message();
    EXPECT_EQ(ok->Status, "Login Succeeded");
    EXPECT_EQ(ok->IdentityToken, "tok");
    base::Error refused = f.client->RegistryLogin(kBg, {.Username = "u", .Password = "wrong"}).error();
    // The 401 status gives the error its category, and the message comes from the JSON answer
    // behind a fixed prefix.
    EXPECT_TRUE(errdefs::IsUnauthorized(refused));
    EXPECT_EQ(refused.Message(), "Error response from daemon: login attempt failed");
  }
  {
    SCOPED_TRACE("engine errors come back with no record");
    // All three calls get the same 404, though its text speaks of a network; the category
    // therefore depends on the status and not on the wording.
    Fixture f([](const RecordedRequest&) { return JSONReply(404, R"({"message":"no such network"})"); },
              {WithVersion("1.48")});
    auto [net_got, err] = f.client->NetworkInspectWithRaw(kBg, "n", {});
    EXPECT_TRUE(errdefs::IsNotFound(err));
    // The text of an error answer is not handed out as raw data, in contrast to a 200 answer that
    // fails to decode.
    EXPECT_TRUE(net_got.raw.empty());
    EXPECT_TRUE(errdefs::IsNotFound(f.client->VolumeCreate(kBg, {}).error()));
    // Both names are valid references, so the call passes its own checks and the error is the
    // engine's.
    EXPECT_TRUE(errdefs::IsNotFound(f.client->ImageTag(kBg, "a", "b")));
  }
}

}  // namespace
}  // namespace norvak::engineclient::client
