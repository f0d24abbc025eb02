// The extension manager's pipe of a running corehost, reached with real curl.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/pipe.h"
#include "standins/marketplace/marketplace.h"
#include "standins/registry/registry.h"
#include "tests/corehost_test.h"

namespace norvak {
namespace {

// A raw string keeps the backslashes of the pipe's name as they are.
constexpr const char* kExtensionsPipe = R"(\\.\pipe\norvakExtensionManagerAPI)";

// The list answers from the empty extensions folder; an install streams its progress as JSON
// events with status 200, runs the installed command-line tool against the desktop context and,
// when the tool cannot bring the image, ends with an error event and leaves nothing listed. An
// image on the administrator's deny list is refused before anything runs; every route stays
// behind the gate of the extensions setting.
TEST_F(CorehostTest, TheExtensionManagerPipeListsAndStreamsAnInstallsProgress) {
  const std::string market = dir_.path() + "/marketplace";
  std::filesystem::create_directories(market + "/extensions");
  // The pattern is anchored at the start and names no tag, so it covers org/denied:2 in the table
  // below. The temporary stream closes at the end of the statement, which puts the file on disk
  // before corehost starts.
  std::ofstream(market + "/extensions/disallowed-extensions.json") << R"({"extensions":["^org/denied"]})";
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out, {"NORVAK_MARKETPLACE_ORIGIN=file://" + market});
  ping();
  std::string body;
  // An answer on the backend's pipe does not mean that this one is open yet, so the request is
  // repeated until curl succeeds. The body is kept outside the lambda for the exact check that
  // follows.
  ASSERT_TRUE(await([&] {
    auto [b, err] = curl(kExtensionsPipe, "/extensions?ignoreStatus=true");
    body = b;
    return !err;
  })) << "the extension manager's pipe never answered:\n" << out;
  EXPECT_EQ(body, "[]\n\n200");

  // The marketplace-only setting is on by default, and no marketplace list is read yet.
  auto [refused, refusedErr] = curl(kExtensionsPipe, "/extensions/org%2Fext%3A1/install");
  // The image is one path segment, so its slash and colon are escaped: org%2Fext%3A1 stands for
  // org/ext:1.
  ASSERT_FALSE(refusedErr);
  // The refusal travels inside the event stream, so the status is still 200 and only the error
  // field tells of the failure. Of the three newlines, two end the event and the third comes from
  // curl's status suffix.
  EXPECT_EQ(refused,
            "data: {\"message\":\"unable to install extension \\\"org/ext:1\\\": could not list extensions from the "
            "Marketplace\",\"error\":true}\n\n\n200");
  // Without this change the next install would stop at the same marketplace check and never reach
  // the pull.
  auto [open, openErr] = curl(kBackendPipe, "/app/settings", R"({"onlyMarketplaceExtensions":false})");
  ASSERT_FALSE(openErr) << open;

  auto [stream, err] = curl(kExtensionsPipe, "/extensions/org%2Fext%3A1/install?context=e2e");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(stream.starts_with(
      "data: {\"message\":\"Image not available locally, pulling org/ext:1...\",\"error\":false}\n\n"))
      << stream;
  // The match stops at the opening quote, because the path of the executed tool that follows
  // depends on where the test runs.
  EXPECT_NE(stream.find("\"message\":\"installation could not be completed due to: executing '"), std::string::npos)
      << stream;
  // The tool is expected to run against desktop-linux even though the request passed context=e2e.
  EXPECT_NE(stream.find("--context desktop-linux pull org/ext:1"), std::string::npos) << stream;
  EXPECT_NE(stream.find("\"error\":true}\n\n"), std::string::npos) << stream;
  EXPECT_TRUE(stream.ends_with("\n200")) << stream;

  // The flag is written as 1 here and as true above, and both spellings must give the same answer.
  // The empty list also shows that the failed install was not recorded.
  auto [after, listErr] = curl(kExtensionsPipe, "/extensions?ignoreStatus=1");
  ASSERT_FALSE(listErr);
  EXPECT_EQ(after, "[]\n\n200");

  auto socket = platform::PipeSocketPath(kExtensionsPipe);
  ASSERT_TRUE(socket.ok());
  // Unlike the curl calls above, this one takes the verb, which the table needs for DELETE and for
  // a POST without a body. An empty data string sends neither a body nor a content type.
  auto request = [&](const std::string& method, const std::string& path, const std::string& data = "") {
    std::vector<std::string> args = {"-sS", "-m", "120", "-X", method, "-w", "\n%{http_code}", "--unix-socket", *socket};
    if (!data.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", data});
    args.push_back("http://ipc" + path);
    base::Command c("curl", args);
    auto [answer, failed] = c.Output();
    EXPECT_FALSE(failed) << method << " " << path;
    return answer;
  };
  // An empty answer means that only the status is compared; the request body then decides which
  // status is expected.
  struct Case {
    std::string method, path, body, answer;
  };
  // The double slash in the first paths leaves the image name empty, and install and update report
  // that differently: a plain 400 against an error event with status 200. The marketplace-only
  // setting is off by now, so it is the deny list that refuses org/denied:2.
  for (const Case& c : std::vector<Case>{
           {"GET", "/version", "", "{\"version\":\"0.3.4\"}\n\n200"},
           {"GET", "/extensions//install", "", "{\"message\":\"image not specified\"}\n\n400"},
           {"GET", "/extensions//update", "",
            "data: {\"message\":\"unable to update extension \\\"\\\": extension has incorrect format\",\"error\":true}"
            "\n\n\n200"},
           {"GET", "/extensions/org%2Fdenied%3A2/install", "",
            "data: {\"message\":\"unable to install extension \\\"org/denied:2\\\": the extension has been disallowed "
            "by Norvak and cannot be installed\",\"error\":true}\n\n\n200"},
           {"GET", "/extensions/removeAll", "", "\n200"},
           {"POST", "/extensions/org%2Fext/debug", "", ""},
           {"DELETE", "/extensions/org%2Fext/override", "", ""},
           {"POST", "/extensions/org%2Fext/override", "{\"url\":1}", ""},
       }) {
    std::string got = request(c.method, c.path, c.body);
    // For example, the debug case has no body and must end in 404 because org/ext is not
    // installed, while the override case that sends a number as url must end in 400.
    if (!c.answer.empty()) {
      EXPECT_EQ(got, c.answer) << c.method << " " << c.path;
    } else {
      // Not installed, or a body that does not bind.
      EXPECT_TRUE(got.ends_with(c.body.empty() ? "\n404" : "\n400")) << c.method << " " << c.path << ": " << got;
    }
  }

  // With extensions disabled every route answers 403, the built-in ones and the event stream too.
  auto [off, offErr] = curl(kBackendPipe, "/app/settings", R"({"extensionsEnabled":false})");
  ASSERT_FALSE(offErr) << off;
  const std::string disabled =
      "{\"message\":\"extensions disabled in settings, select 'enable Norvak extensions' if you want to use "
      "them\"}\n\n403";
  // The unknown route is in the list on purpose: a 403 instead of a 404 shows that the gate acts
  // before the route is looked up.
  for (const char* path : {"/version", "/events", "/ping", "/extensions", "/no/such/route"}) {
    EXPECT_EQ(request("GET", path), disabled) << path;
  }
  // The same process must serve again once the setting is back, with no restart between the two
  // changes.
  auto [on, onErr] = curl(kBackendPipe, "/app/settings", R"({"extensionsEnabled":true})");
  ASSERT_FALSE(onErr) << on;
  EXPECT_EQ(request("GET", "/version"), "{\"version\":\"0.3.4\"}\n\n200");

  ::kill(corehost.Pid(), SIGTERM);
  // Wait returns an error value that tests false on success, so this demands an orderly exit after
  // SIGTERM.
  EXPECT_FALSE(corehost.Wait()) << out;
}

// The public marketplace at the stand-in's origin, read over HTTPS through corehost's HTTP proxy
// pipe, its authority trusted in the user's certificate store: the store routes list what it offers,
// and with the marketplace-only setting on, an offered image passes the allow check while
// another is refused.
TEST_F(CorehostTest, TheStoreRoutesListTheMarketplaceAndItsListAdmitsOnlyWhatItOffers) {
  const std::string files = dir_.path() + "/market";
  // Names may contain a folder, such as org_listed/metadata.json, so the parent is created first.
  // Opening the stream truncates the file, which lets the test replace marketplace.json later.
  auto write = [&](const std::string& name, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(files + "/extensions/" + name).parent_path());
    std::ofstream(files + "/extensions/" + name) << content;
  };
  // Builds the metadata of one version. The tag fills the first placeholder and the title the
  // last, and %q adds the quotes, so neither is quoted in the template.
  auto version = [](const std::string& title, const std::string& tag) {
    return base::Sprintf(
        R"({"Tag":%q,"ManifestListDigest":"","Platforms":[{"OS":"linux","Arch":"amd64","Size":1,)"
        R"("Created":"2024-05-01T10:00:00Z"}],"Labels":{"com.norvak.desktop.extension.api.version":">= 0.2.0",)"
        R"("org.opencontainers.image.vendor":"Org","org.opencontainers.image.description":"d",)"
        R"("org.opencontainers.image.title":%q}})",
        tag, title);
  };
  write("marketplace.json", R"({"extensions":["org/listed","org/other"]})");
  write("selfpublished_marketplace.json", R"({"extensions":[]})");
  // The slash of an image name becomes an underscore in the folder's name: org/listed is described
  // under org_listed.
  write("org_listed/metadata.json", "{\"LatestVersion\":" + version("Listed", "1.0.0") + "}");
  write("org_other/metadata.json", "{\"LatestVersion\":" + version("Another", "2.0.0") + "}");
  // The category called none has no extensions, and the check of the categories below expects it
  // to be left out.
  write("categories.json", R"({"default":{"tools":{"name":"Tools","extensions":["org/listed"]},"none":{"name":"None"}}})");
  write("metrics.json", R"({"results":[{"id":"org/listed","stats":{"unique-user-installs":12}}]})");
  auto market = standins::marketplace::Marketplace::Start(files);
  ASSERT_TRUE(market.ok()) << market.error().Message();
  trustAuthority((*market)->CAPEM(), "marketplace");
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out, {"NORVAK_MARKETPLACE_ORIGIN=" + (*market)->Origin()});
  ping();
  std::string store;
  // The pipe can answer before the marketplace has been read, so a successful request is not
  // enough: the wait goes on until the body names org/listed.
  ASSERT_TRUE(await([&] {
    auto [b, err] = curl(kExtensionsPipe, "/store");
    store = b;
    return !err && base::Contains(b, "org/listed");
  })) << store << "\n" << out;
  EXPECT_TRUE(store.starts_with(R"({"extensions":[{"apiVersion":"\u003e= 0.2.0","image":"org/other:2.0.0","name":"Another")"))
      << store;
  EXPECT_TRUE(base::Contains(store, R"("image":"org/listed:1.0.0","name":"Listed")")) << store;
  // The raw part ends before the newlines, which need an ordinary literal to become real line
  // breaks.
  EXPECT_TRUE(base::HasSuffix(store, R"(],"isPrivate":false,"adminContactURL":""})" "\n\n200")) << store;
  // The categories come by a job of their own, which may end after the list's.
  std::string categories;
  // An empty object means that the job has not finished. The loop accepts whatever replaces it,
  // and the exact comparison follows.
  EXPECT_TRUE(await([&] {
    categories = curl(kExtensionsPipe, "/store/categories").first;
    return categories != "{}\n\n200";
  }));
  EXPECT_EQ(categories, "{\"tools\":\"Tools\"}\n\n200");
  EXPECT_EQ(curl(kExtensionsPipe, "/store/unpublished").first, "{\"extensions\":null}\n\n200");

  // The offered image passes the allow check and goes on to the engine; another tag does not.
  auto [offered, offeredErr] = curl(kExtensionsPipe, "/extensions/org%2Flisted%3A1.0.0/install");
  ASSERT_FALSE(offeredErr);
  // Only the pull message is checked, since it already proves that the allow check was passed; how
  // the pull ends does not matter here.
  EXPECT_TRUE(base::Contains(offered, "Image not available locally, pulling org/listed:1.0.0")) << offered;
  auto [refused, refusedErr] = curl(kExtensionsPipe, "/extensions/org%2Flisted%3A0.9/install");
  ASSERT_FALSE(refusedErr);
  EXPECT_TRUE(base::Contains(refused, "only extensions distributed through the Norvak Marketplace are allowed"))
      << refused;

  // A reload reads the changed list at once.
  write("marketplace.json", R"({"extensions":["org/listed"]})");
  auto [reloaded, reloadErr] = curl(kExtensionsPipe, "/store/reload", "{}");
  ASSERT_FALSE(reloadErr);
  // This answer is plain text without a newline of its own, so a single newline stands before the
  // status.
  EXPECT_EQ(reloaded, "marketplace reloaded\n200");
  // The store is asked once, without waiting, so the reload must have finished reading before it
  // answered.
  store = curl(kExtensionsPipe, "/store").first;
  EXPECT_FALSE(base::Contains(store, "org/other")) << store;
  // The 12 is the unique-user-installs value from metrics.json, matched to the extension by its
  // id.
  EXPECT_TRUE(base::Contains(store, R"("uniqueInstallsCount":12)")) << store;
  const auto asked = (*market)->Requests();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/extensions/org_listed/metadata.json"), asked.end());

  ::kill(corehost.Pid(), SIGTERM);
  EXPECT_FALSE(corehost.Wait()) << out;
}


// Share links and extension information come from the image's registry (here the default
// registry's stand-in, which hands out anonymous tokens); information of an image not held
// locally is asked of the registry once; the suggestions are the marketplace's configuration
// less what the user removed before, judged by their rules.
TEST_F(CorehostTest, ShareInfoAndSuggestionsAnswerFromTheRegistryAndTheMarketplace) {
  standins::registry::Options ro;
  ro.token_auth = true;
  auto hub = standins::registry::Server::Start(ro);
  ASSERT_TRUE(hub.ok()) << hub.error().Message();
  // The configuration is stored first because the manifest must carry its digest and size. The
  // labels in it are all that these routes need, so the list of layers stays empty.
  auto push = [&](const std::string& tag, const std::string& title) {
    const std::string config = base::Sprintf(
        R"({"os":"linux","config":{"Labels":{"org.opencontainers.image.title":%q,)"
        R"("org.opencontainers.image.vendor":"Org","com.norvak.desktop.extension.api.version":"0.3.4"}}})",
        title);
    const std::string digest = (*hub)->PutBlob("org/ext", config);
    (*hub)->PutManifest("org/ext", tag, "application/vnd.oci.image.manifest.v1+json",
                        base::Sprintf(R"({"schemaVersion":2,"config":{"mediaType":)"
                                      R"("application/vnd.oci.image.config.v1+json","size":%d,"digest":"%s"},"layers":[]})",
                                      config.size(), digest));
  };
  // Two versions and latest give the share route a choice: without a tag it must pick 1.2.0, the
  // highest version, and not latest, though that is pushed last.
  push("1.0.0", "Ext one");
  push("1.2.0", "Ext two");
  push("latest", "Ext latest");
  // A manifest that says its configuration has 2 bytes: the registry's longer answer is not
  // read past the third.
  const std::string lyingConfig = R"({"config":{"Labels":{"org.opencontainers.image.title":"Lies"}}})";
  (*hub)->PutManifest("org/ext", "lying", "application/vnd.oci.image.manifest.v1+json",
                      base::Sprintf(R"({"schemaVersion":2,"config":{"mediaType":)"
                                    R"("application/vnd.oci.image.config.v1+json","size":2,"digest":"%s"},"layers":[]})",
                                    (*hub)->PutBlob("org/ext", lyingConfig)));

  const std::string market = dir_.path() + "/marketplace";
  std::filesystem::create_directories(market + "/extensions");
  // Each entry tests one outcome. The featured one has no rules and is kept, and the removed one
  // is dropped because of the history. An unknown rule does not count as met, but one met rule is
  // enough: org/always is kept through its second rule and org/never is dropped.
  std::ofstream(market + "/extensions/sponsored-extensions.json") << R"([
    {"extension":"org/featured","placements":[{"page":"marketplace"}],"isFeatured":true},
    {"extension":"org/removed","isFeatured":true},
    {"extension":"org/always","rules":[{"name":"no-such-rule"},{"name":"always","with":{}}]},
    {"extension":"org/never","rules":[{"name":"no-such-rule"}]}])";
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out,
                                  {"NORVAK_MARKETPLACE_ORIGIN=file://" + market, "NORVAK_PUBLIC_REGISTRY=" + (*hub)->URL()});
  ping();
  std::string body;
  // The history file is written after this wait, and std::ofstream creates no folders, so the
  // extensions folder must exist by then.
  ASSERT_TRUE(await([&] {
    auto [b, err] = curl(kExtensionsPipe, "/version");
    body = b;
    return !err && b.ends_with("200");
  })) << body << "\n" << out;
  // The history is read at each evaluation of the suggestions.
  std::ofstream(root_ + "/.config/Norvak/extensions/uninstall-history.json")
      << R"({"org/removed":{"tag":"1","time":"2026-12-01T00:00:00Z"}})";

  struct Case {
    std::string path, answer;
  };
  for (const Case& c : std::vector<Case>{
           {"/extensions/org%2Fext/share",
            "{\"url\":\"https://hub.norvak.io/extensions/marketplace?extensionId=org/ext\\u0026tag=1.2.0\"}\n\n200"},
           {"/extensions/norvak.io%2Forg%2Fext%3A1.0.0/share",
            "{\"url\":\"https://hub.norvak.io/extensions/marketplace?extensionId=org/ext\\u0026tag=1.0.0\"}\n\n200"},
           {"/extensions/org%2Fext%40sha256%3A" + std::string(64, 'a') + "/share",
            "{\"message\":\"cannot share the extension by referencing its digest\"}\n\n400"},
           {"/extensions/example.com%2Forg%2Fext%3A1/share",
            "{\"message\":\"sharing extensions that are not hosted in NorvakHub is not yet supported\"}\n\n400"},
           {"/extensions//share", "{\"message\":\"image cannot be empty\"}\n\n400"},
           {"/extensions//info", "{\"message\":\"The query parameter 'image' is empty\"}\n\n400"},
       }) {
    EXPECT_EQ(curl(kExtensionsPipe, c.path).first, c.answer) << c.path;
  }
  auto [missing, missingErr] = curl(kExtensionsPipe, "/extensions/org%2Fext%3A9.9.9/share");
  ASSERT_FALSE(missingErr);
  // Only the start and the status are compared, because the registry's own error text lies between
  // them.
  EXPECT_TRUE(missing.starts_with("{\"message\":\"image or tag org/ext:9.9.9 not found on NorvakHub: ")) << missing;
  EXPECT_TRUE(missing.ends_with("\n400")) << missing;

  (*hub)->ClearRequests();
  // The record of requests was cleared just before, so the count below covers these two identical
  // requests and not the share calls above.
  for (int i = 0; i < 2; ++i) {
    auto [info, infoErr] = curl(kExtensionsPipe, "/extensions/org%2Fext%3A1.0.0/info");
    ASSERT_FALSE(infoErr);
    // The provider comes from the vendor label. The description is empty because push writes no
    // label for it.
    EXPECT_TRUE(info.starts_with(R"({"apiVersion":"0.3.4","image":"org/ext:1.0.0","name":"Ext one","provider":"Org",)"
                                 R"("description":"","status":{"status":"uninstalled","message":""},)"))
        << info;
    EXPECT_TRUE(base::Contains(info, R"("repository":"org/ext","tag":"1.0.0","canRun":true,)")) << info;
    EXPECT_TRUE(base::Contains(info, R"("unpublished":true,)")) << info;
    EXPECT_TRUE(info.ends_with("\n200")) << info;
  }
  int manifestReads = 0;
  for (const auto& r : (*hub)->Requests()) {
    if (r.Target == "/v2/org/ext/manifests/1.0.0") ++manifestReads;
  }
  // Two requests and one manifest read mean that the second answer came from what the first had
  // kept.
  EXPECT_EQ(manifestReads, 1);
  auto [absent, absentErr] = curl(kExtensionsPipe, "/extensions/org%2Fabsent%3A1/info");
  ASSERT_FALSE(absentErr);
  EXPECT_TRUE(absent.starts_with(
      "{\"message\":\"could not parse image org/absent:1: could not fetch labels on image org/absent:1: "))
      << absent;
  // An image that cannot be found gives 500 here, while the share route answers 400 for a missing
  // tag.
  EXPECT_TRUE(absent.ends_with("\n500")) << absent;
  auto [lying, lyingErr] = curl(kExtensionsPipe, "/extensions/org%2Fext%3Alying/info");
  ASSERT_FALSE(lyingErr);
  EXPECT_TRUE(base::Contains(lying, "is longer than its declared 2 bytes")) << lying;
  EXPECT_TRUE(lying.ends_with("\n500")) << lying;

  // Fields absent from the file appear with empty values: content as an empty string, rules and
  // placements as null, isFeatured as false. The unknown rule is still listed for org/always, so
  // the rules are passed on whole and not only the one that was met.
  EXPECT_EQ(curl(kExtensionsPipe, "/store/suggestions").first,
            R"([{"extension":"org/featured","placements":[{"page":"marketplace","content":""}],"rules":null,)"
            R"("isFeatured":true},{"extension":"org/always","placements":null,"rules":[{"name":"no-such-rule",)"
            R"("with":null},{"name":"always","with":{}}],"isFeatured":false}])"
            "\n\n200");

  ::kill(corehost.Pid(), SIGTERM);
  EXPECT_FALSE(corehost.Wait()) << out;
}

}  // namespace
}  // namespace norvak
