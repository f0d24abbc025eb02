// The modules routes of a running corehost against the registry stand-in and nginx as the
// update host.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/update/nginx_testing.h"
#include "standins/registry/registry.h"
#include "tests/corehost_test.h"

namespace norvak {
namespace {

// A module image in the registry stand-in, its manifest on nginx as the update host, and an
// older plug-in of the user's: through the running corehost's modules pipe the module is
// listed, offered, installed with a backup of the user's plug-in and reset to it. The routes
// answer only while the flag is on.
TEST_F(CorehostTest, TheModulesRoutesInstallAModuleFromTheRegistryAndResetIt) {
  auto reg = standins::registry::Server::Start();
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  auto& registry = **reg;
  auto script = [](const std::string& version) {
    return "#!/bin/sh\necho '{\"SchemaVersion\":\"0.1.0\",\"Vendor\":\"Norvak\",\"Version\":\"" + version + "\"}'\n";
  };
  // One gzip layer per platform, made by tar from a folder of the image's files.
  auto layer = [&](const std::string& name, const std::map<std::string, std::string>& files) {
    const std::string src = dir_.path() + "/image-" + name;
    for (const auto& [path, content] : files) {
      std::filesystem::create_directories(std::filesystem::path(src + "/" + path).parent_path());
      std::ofstream(src + "/" + path, std::ios::binary) << content;
      // The mode goes into the archive with the file. The plug-ins are shell scripts, so without
      // the execute bit they could not be run once unpacked.
      std::filesystem::permissions(src + "/" + path, std::filesystem::perms(0755));
    }
    // With -C the entries are named from the image's root, such as
    // ./cli-plugins/hello/linux/norvak-hello, and not from the test's temporary folder.
    base::Command tar("tar", {"-czf", src + ".tgz", "-C", src, "."});
    // The second value is the error. This has to be an EXPECT: gtest's ASSERT macros return
    // without a value, which a lambda returning a string does not allow.
    EXPECT_FALSE(tar.CombinedOutput().second);
    return readFile(src + ".tgz");
  };
  // Stores one platform's image and returns the entry the index lists for it. The blobs go in
  // first because the manifest names them by the digests PutBlob returns; the config's size of 2
  // is the length of "{}".
  auto manifest = [&](const std::string& os, const std::string& bytes) {
    base::json::Any m = {{"schemaVersion", 2},
                         {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                         {"config", {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                                     {"digest", registry.PutBlob("norvak/hello", "{}")}, {"size", 2}}},
                         {"layers", {{{"mediaType", "application/vnd.oci.image.layer.v1.tar+gzip"},
                                      {"digest", registry.PutBlob("norvak/hello", bytes)}, {"size", bytes.size()}}}}};
    // Dumped once, so that the stored bytes, their digest and the size in the entry all belong to
    // the same text.
    const std::string text = m.dump();
    return base::json::Any{
        {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
        {"digest", registry.PutManifest("norvak/hello", os, "application/vnd.oci.image.manifest.v1+json", text)},
        {"size", text.size()},
        {"platform", {{"os", os}, {"architecture", "amd64"}}}};
  };
  // Only the Windows image carries module-metadata.json; the Linux one holds nothing but its
  // plug-in.
  auto win = manifest("windows", layer("windows", {{"module-metadata.json", R"({"content":[{"name":"hello","type":"cli-plugin"}]})"},
                                                   {"cli-plugins/hello/windows/norvak-hello.exe", script("v1.2.0")}}));
  auto lin = manifest("linux", layer("linux", {{"cli-plugins/hello/linux/norvak-hello", script("v1.2.0")}}));
  const std::string index = base::json::Any{{"schemaVersion", 2},
                                            {"mediaType", "application/vnd.oci.image.index.v1+json"},
                                            {"manifests", {win, lin}}}
                                .dump();
  // The index embeds both platform manifests' entries, so it can be stored only after them. Its
  // digest is the one modules.json gives for the module.
  const std::string digest = registry.PutManifest("norvak/hello", "v1.2.0", "application/vnd.oci.image.index.v1+json", index);

  const std::string www = dir_.path() + "/www";
  // The manifest of the running version's major and minor numbers.
  std::filesystem::create_directories(www + "/modules/4.40");
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // nginx starts.
  std::ofstream(www + "/modules/4.40/modules.json")
      << base::json::Any{{"modules",
                          {{{"name", "hello"}, {"label", "Hello"}, {"version", "v1.2.0"}, {"type", "cli"},
                            {"changelog", "Says hello"},
                            {"source", {{"image", "norvak/hello"}, {"digest", digest}, {"sizes", {{"windows/amd64", 512}}}}}},
                           {{"name", "linuxonly"}, {"label", "L"}, {"version", "v9.0.0"}, {"restrictedTo", {"linux/amd64"}},
                            {"source", {{"image", "norvak/l"}, {"digest", digest}}}}}}}
             .dump();
  auto nginx = corehost::update::testing::Nginx::Start(www, dir_.path() + "/nginx");
  ASSERT_TRUE(nginx.ok()) << nginx.error().Message();
  // Version 4.40.0 leads to /modules/4.40/modules.json on the update host. This file and the
  // settings are written before corehost starts.
  std::ofstream(dir_.path() + "/app/resources/componentsVersion.json")
      << R"({"appVersion":"4.40.0","buildNumber":"100"})";
  std::ofstream(root_ + "/.config/Norvak/settings-store.json")
      << R"({"SettingsVersion": 42, "WslEngineEnabled": false, "AllowExperimentalFeatures": true})";
  const std::string plugins = root_ + "/.norvak/cli-plugins";
  std::filesystem::create_directories(plugins);
  std::ofstream(plugins + "/norvak-hello.exe") << script("v1.0.0");
  std::filesystem::permissions(plugins + "/norvak-hello.exe", std::filesystem::perms(0755));
  // The user's own bytes, compared later with the backup and with what the reset puts back.
  const std::string users = readFile(plugins + "/norvak-hello.exe");

  std::string out;
  // The wsl stand-in with no distribution installed: the Linux plug-in waits in the modules
  // folder for the distributions integrated later.
  base::Command& corehost = start({"run", "-unattended"}, &out,
                                  {"NORVAK_MODULES_REGISTRY=" + registry.URL(), "NORVAK_MODULES_ORIGIN=" + (*nginx)->URL(),
                                   std::string("E2E_TEST_WSL_PATH=") + NORVAK_WSL_PATH,
                                   "NORVAK_WSL_DIR=" + dir_.path() + "/wsl"});
  ping();
  constexpr const char* kModulesPipe = R"(\\.\pipe\norvakModulesManagerAPI)";
  // An answer is the body, a newline and the status: a body of "null\n" with status 200 reads
  // "null\n\n200". Every call also expects curl itself to succeed, including the repeated ones
  // inside await.
  auto modules = [&](const std::string& path, const std::string& body = "") {
    auto [answer, err] = curl(kModulesPipe, path, body);
    EXPECT_FALSE(err) << err.Message();
    return answer;
  };
  ASSERT_TRUE(await([&] { return modules("/modules").ends_with("\n403"); })) << out;
  EXPECT_EQ(modules("/modules"),
            "{\"message\":\"modules disabled, enable feature flag if you want to use them\"}\n\n403");

  auto [features, ferr] = curl(kBackendPipe, "/features");
  ASSERT_TRUE(features.ends_with("\n200")) << features;
  // Cutting at the last newline drops the status and leaves the JSON with its own newline, which
  // the parser accepts.
  auto flag = base::json::Any::parse(features.substr(0, features.rfind('\n')))["DesktopModules"];
  // The flag goes back as it was read, with this one field changed.
  flag["enabled"] = true;
  auto [changed, cerr] = curl(kBackendPipe, "/features", base::json::Any{{"DesktopModules", flag}}.dump());
  ASSERT_TRUE(changed.ends_with("\n200")) << changed;

  // The manifest is read once the flag is on; the Linux-only module is not offered here.
  std::string updates = modules("/modules/updates");
  ASSERT_TRUE(updates.ends_with("\n200")) << updates << out;
  auto offered = base::json::Any::parse(updates.substr(0, updates.rfind('\n')));
  // An ASSERT, since the next lines index the first element.
  ASSERT_EQ(offered.size(), 1u) << updates;
  EXPECT_EQ(offered[0]["type"], "update_available");
  // The user's plug-in counts as the current version although no module has been installed yet.
  EXPECT_EQ(offered[0]["module"]["currentVersion"], "v1.0.0");
  EXPECT_EQ(offered[0]["module"]["version"], "v1.2.0");

  // The update checker's module client sees it too.
  auto [checked, kerr] = curl(kBackendPipe, "/update/check", R"({"skipCheck":true})");
  EXPECT_NE(checked.find("\"updateStatus\":\"moduleUpdateAvailable\""), std::string::npos) << checked;

  std::string applied = modules("/modules/apply-updates", "{}");
  ASSERT_TRUE(applied.ends_with("\n200")) << applied << out;
  EXPECT_EQ(readFile(plugins + "/norvak-hello.exe"), script("v1.2.0"));
  // Read before the reset, which removes this folder. Previous holds the replaced plug-in's
  // version and the path of its backup.
  auto record = base::json::Any::parse(readFile(root_ + "/.norvak/modules/hello/module.json"));
  EXPECT_EQ(record["Previous"]["Version"], "v1.0.0");
  EXPECT_EQ(readFile(record["Previous"]["Path"].get<std::string>()), users);
  auto listed = modules("/modules");
  EXPECT_NE(listed.find("\"currentVersion\":\"v1.2.0\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"previousVersion\":\"v1.0.0\""), std::string::npos) << listed;
  // With v1.2.0 installed nothing is left to offer, and the answer is JSON null, not an empty
  // array.
  EXPECT_EQ(modules("/modules/updates"), "null\n\n200");
  // This is the file from the Linux image, without the .exe ending.
  EXPECT_EQ(readFile(root_ + "/.norvak/modules/cli-plugins-wsl/norvak-hello"), script("v1.2.0"));

  std::string reset = modules("/modules/reset-updates", "{}");
  ASSERT_TRUE(reset.ends_with("\n200")) << reset << out;
  EXPECT_EQ(readFile(plugins + "/norvak-hello.exe"), users);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/.norvak/modules/hello"));


  // The user's setting closes the routes again.
  auto [set, serr] = curl(kBackendPipe, "/app/settings", R"({"disableModulesUpdate":true})");
  ASSERT_TRUE(set.ends_with("\n200")) << set;
  // The flag is still on, so the message must name the app settings; comparing the whole text
  // tells this 403 from the earlier one.
  const std::string closed =
      "{\"message\":\"modules disabled, change your app settings if you want to use them\"}\n\n403";
  EXPECT_TRUE(await([&] { return modules("/modules") == closed; })) << modules("/modules");
  ::kill(corehost.Pid(), SIGTERM);
  // The exit code is known only after the wait. SIGTERM must end corehost in an orderly way, with
  // code 0.
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

}  // namespace
}  // namespace norvak
