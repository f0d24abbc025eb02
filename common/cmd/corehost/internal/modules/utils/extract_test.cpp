#include "common/cmd/corehost/internal/modules/utils/extract.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/paths/paths.h"
#include "platform/env_testing.h"
#include "standins/registry/registry.h"

namespace norvak::corehost::modules::utils {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// fails when the file is missing.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Module images in the registry stand-in: layers made by tar from folders of files, one
// manifest per platform and an index over them.
class ExtractTest : public ::testing::Test {
 protected:
  // HOME is set before paths::Init so that a path derived from it falls in the temporary folder;
  // the credentials test later writes its config.json below that home.
  void SetUp() override {
    env_.Set("HOME", dir_.Join("home"));
    paths::Init(paths::ModeHost);
  }

  // Called by each test rather than by SetUp, because the credentials test passes users and token
  // authentication. registry_ is null until this has run.
  void Start(standins::registry::Options o = {}) {
    auto s = standins::registry::Server::Start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    registry_ = std::move(*s);
  }

  // A gzip layer of the files (name -> content) made by tar, with `extra` tar arguments.
  std::string Layer(const std::map<std::string, std::string>& files, std::vector<std::string> names = {},
                    std::vector<std::string> extra = {}) {
    // The counter is raised before use, so the next call's folder can be told in advance as "src"
    // plus n_ + 1. The hard link test relies on this to place files there before calling.
    const std::string src = dir_.Join("src" + std::to_string(++n_));
    fs::create_directories(src);
    for (const auto& [name, content] : files) {
      fs::create_directories(fs::path(src + "/" + name).parent_path());
      std::ofstream(src + "/" + name, std::ios::binary) << content;
      // Appended after the caller's names: a caller may pass an empty map and name only entries
      // that already lie in the folder.
      names.push_back(name);
    }
    const std::string out = dir_.Join("layer" + std::to_string(n_) + ".tgz");
    // -C comes before the names, so tar looks them up in the source folder and stores them
    // relative to it.
    std::vector<std::string> args = {"-czf", out, "-C", src};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), names.begin(), names.end());
    base::Command tar("tar", args);
    auto output = tar.CombinedOutput();
    EXPECT_FALSE(output.second) << output.second.Message() << output.first;
    return readAll(out);
  }

  // A manifest over the layers; its descriptor for an index.
  base::json::Any Manifest(const std::vector<std::string>& layers, const std::string& os,
                           const std::string& layerType = std::string(kMediaTypeOCILayerGzip)) {
    const std::string config = "{}";
    base::json::Any m = {{"schemaVersion", 2},
                         {"mediaType", std::string(kMediaTypeOCIManifest)},
                         {"config", {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                                     {"digest", registry_->PutBlob("norvak/mod", config)},
                                     {"size", config.size()}}},
                         {"layers", base::json::Any::array()}};
    // The order of the layers is kept, and it matters: a later layer overwrites files of an
    // earlier one.
    for (const auto& l : layers) {
      m["layers"].push_back({{"mediaType", layerType}, {"digest", registry_->PutBlob("norvak/mod", l)}, {"size", l.size()}});
    }
    // Serialized once, so that the digest and the size in the returned descriptor speak of exactly
    // the bytes that were stored.
    const std::string bytes = m.dump();
    const std::string digest =
        registry_->PutManifest("norvak/mod", os, std::string(kMediaTypeOCIManifest), bytes);
    return {{"mediaType", std::string(kMediaTypeOCIManifest)}, {"digest", digest}, {"size", bytes.size()},
            {"platform", {{"os", os}, {"architecture", "amd64"}}}};
  }

  // Returns the digest of the stored index, which Ref needs; the manifests have to be stored
  // before, as their descriptors go into the index.
  std::string Index(const std::vector<base::json::Any>& manifests) {
    base::json::Any index = {{"schemaVersion", 2}, {"mediaType", std::string(kMediaTypeOCIIndex)},
                             {"manifests", manifests}};
    return registry_->PutManifest("norvak/mod", "latest", std::string(kMediaTypeOCIIndex), index.dump());
  }

  std::string Ref(const std::string& digest) { return registry_->Host() + "/norvak/mod@" + digest; }

  // The short delay keeps failing pulls quick, and the three attempts appear word for word in an
  // error expected below ("after 3 attempts").
  PullOptions Options() {
    PullOptions o;
    o.registryURL = registry_->URL();
    o.retryDelay = std::chrono::milliseconds(10);
    o.attempts = 3;
    return o;
  }

  // The architecture is fixed to amd64, the one Manifest writes into each descriptor, so only the
  // os decides whether a platform matches.
  base::Error Pull(const std::string& ref, const std::string& os, const std::string& dest, PullOptions o) {
    ContainerdImageExtractor x(std::move(o));
    return x.ExtractFromImage(ctx_, ref, os, "amd64", dest);
  }

  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::unique_ptr<standins::registry::Server> registry_;
  base::Context ctx_;
  // Numbers the source folders of Layer and also the out- folders of the refusal cases. Only
  // uniqueness counts, so gaps do no harm.
  int n_ = 0;
};

// One platform of a two-platform index: only its manifest and layers are fetched, later
// layers overwrite earlier files, and a hard link keeps its content.
TEST_F(ExtractTest, OnlyTheAskedPlatformIsFetchedAndUnpacked) {
  Start();
  auto win = Manifest({Layer({{"cli-plugins/m/windows/norvak-m.exe", "win"}})}, "windows");
  const std::string first = Layer({{"cli-plugins/m/linux/norvak-m", "old"}, {"meta.json", "{}"}});
  // Layer has run twice, so n_ is 2 and the next call will use src3. The files are put there
  // beforehand because the map Layer takes cannot describe a hard link.
  const std::string src = dir_.Join("src" + std::to_string(n_ + 1));
  fs::create_directories(src + "/cli-plugins/m/linux");
  std::ofstream(src + "/cli-plugins/m/linux/norvak-m") << "new";
  fs::create_hard_link(src + "/cli-plugins/m/linux/norvak-m", src + "/linked");
  // The folder is named before the link, so tar stores norvak-m with its content and "linked" as a
  // link entry that points back to it.
  const std::string second = Layer({}, {"cli-plugins", "linked"});
  auto lin = Manifest({first, second}, "linux");
  const std::string ref = Ref(Index({win, lin}));
  // Forgets the requests made so far, so that the loop at the end judges only the pull.
  registry_->ClearRequests();

  const std::string dest = dir_.Join("out");
  base::Error err = Pull(ref, "linux", dest, Options());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(readAll(dest + "/cli-plugins/m/linux/norvak-m"), "new");
  EXPECT_EQ(readAll(dest + "/linked"), "new");
  EXPECT_EQ(readAll(dest + "/meta.json"), "{}");
  EXPECT_FALSE(fs::exists(dest + "/cli-plugins/m/windows"));
  // The digests of the Windows layers can be learned only from the Windows manifest, so a pull
  // that leaves that manifest alone has no way to ask for its layers.
  for (const auto& r : registry_->Requests()) {
    EXPECT_EQ(r.Target.find(win["digest"].get<std::string>()), std::string::npos) << r.Target;
  }
}

// What the image holds never writes outside the destination, and never more than the bound;
// content that does not match its digest is not used.
TEST_F(ExtractTest, HostileContentIsRefused) {
  Start();
  // The image is a function so that it is built while its own case runs. The wanted text is a part
  // of the message, and an empty one accepts whatever error comes. The bound is 1 GiB unless a
  // case sets its own.
  struct Case {
    std::string name;
    std::function<std::string()> image;
    std::string want;
    int64_t bound = int64_t(1) << 30;
  };
  std::vector<Case> cases = {
      {"a name that climbs out",
       [&] {
         fs::create_directories(dir_.Join("climb/in"));
         std::ofstream(dir_.Join("climb/out.txt")) << "x";
         // -P keeps the leading "../" in the stored name; without it tar strips the prefix and the
         // entry would unpack harmlessly inside the destination.
         base::Command tar("tar", {"-czPf", dir_.Join("climb.tgz"), "-C", dir_.Join("climb/in"), "../out.txt"});
         EXPECT_FALSE(tar.CombinedOutput().second);
         return Ref(Index({Manifest({readAll(dir_.Join("climb.tgz"))}, "windows")}));
       },
       "escapes"},
      {"a link that leads outside",
       [&] {
         fs::create_directories(dir_.Join("link"));
         // A link's target counts from the folder that holds it: unpacked as out-N/l, "../../etc"
         // climbs past out-N and past the temporary folder.
         fs::create_symlink("../../etc", dir_.Join("link/l"));
         base::Command tar("tar", {"-czf", dir_.Join("link.tgz"), "-C", dir_.Join("link"), "l"});
         EXPECT_FALSE(tar.CombinedOutput().second);
         return Ref(Index({Manifest({readAll(dir_.Join("link.tgz"))}, "windows")}));
       },
       ""},
      {"more bytes than the bound", [&] { return Ref(Index({Manifest({Layer({{"big", std::string(8192, 'b')}})}, "windows")})); },
       "size limit", 4096},
      {"an uncompressed layer type",
       [&] {
         // The bytes are still good gzip and only the declared type differs, so the refusal has to
         // come from the media type.
         return Ref(Index({Manifest({Layer({{"f", "x"}})}, "windows", "application/vnd.oci.image.layer.v1.tar")}));
       },
       "to have media type"},
      {"a blob whose bytes do not match its digest",
       [&] {
         const std::string layer = Layer({{"f", "good"}});
         auto m = Manifest({layer}, "windows");
         // Storing the same bytes again gives the digest already named in the manifest. The blob
         // is then answered with status 200 and other content, so it looks like a success and only
         // the digest check can tell.
         registry_->Fail(registry_->PutBlob("norvak/mod", layer), 200, "application/octet-stream", "evil", 100);
         return Ref(Index({m}));
       },
       "does not match its digest"},
      {"no manifest for the platform", [&] { return Ref(Index({Manifest({Layer({{"f", "x"}})}, "linux")})); },
       "fetching image: after 3 attempts, last error: no match for platform in manifest: not found"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = dir_.Join("out-" + std::to_string(++n_));
    fs::create_directories(dest);
    PullOptions o = Options();
    // Set for each case on fresh options; the attempts stay at three, as the last case's message
    // expects.
    o.maxUnpackedBytes = c.bound;
    base::Error err = Pull(c.image(), "windows", dest, o);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    EXPECT_FALSE(fs::exists(dir_.Join("out.txt")) && readAll(dir_.Join("out.txt")) != "x");
    // The swapped bytes must not reach the destination even for a moment that outlasts the failed
    // pull; an f with other content would not matter here.
    EXPECT_FALSE(fs::exists(dest + "/f") && readAll(dest + "/f") == "evil");
  }
}

// A gzip stream may hold several members one after the other, as gzip and tar read it: each
// member's files are unpacked.
TEST_F(ExtractTest, EveryMemberOfAGzipLayerIsUnpacked) {
  Start();
  const std::string src = dir_.Join("members");
  fs::create_directories(src);
  // 512 bytes fill exactly one tar block, so no padding follows: header and content of the first
  // entry end at 1024, where the header of the second begins.
  std::ofstream(src + "/first") << std::string(512, '1');
  std::ofstream(src + "/second") << std::string(512, '2');
  base::Command tar("tar", {"-cf", dir_.Join("members.tar"), "-C", src, "first", "second"});
  ASSERT_FALSE(tar.CombinedOutput().second);
  const std::string whole = readAll(dir_.Join("members.tar"));
  // Cut after the first entry (its header and one block of content): each part its own member.
  auto gzip = [&](const std::string& part) {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before gzip reads it. Both parts use the same file, one after the other.
    std::ofstream(dir_.Join("part"), std::ios::binary) << part;
    base::Command z("gzip", {"-c", dir_.Join("part")});
    auto [out, err] = z.Output();
    EXPECT_FALSE(err);
    return out;
  };
  // A reader that stopped at the end of the first member would still unpack "first" without an
  // error, and only "second" would be missing.
  const std::string members = gzip(whole.substr(0, 1024)) + gzip(whole.substr(1024));
  const std::string dest = dir_.Join("out");
  fs::create_directories(dest);
  base::Error err = Pull(Ref(Index({Manifest({members}, "windows")})), "windows", dest, Options());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(readAll(dest + "/first"), std::string(512, '1'));
  EXPECT_EQ(readAll(dest + "/second"), std::string(512, '2'));
}

// The archive of a pull is the owner's only; the pull ends with the context while it waits
// between attempts.
TEST_F(ExtractTest, TheArchiveIsPrivateAndTheWaitEndsWithTheContext) {
  Start();
  const std::string ref = Ref(Index({Manifest({Layer({{"f", "x"}})}, "windows")}));
  // Folder "a" does not exist yet, so the pull has to create it as well as the archive.
  ASSERT_FALSE(PullPlatform(ctx_, Options(), ref, dir_.Join("a/save.tar"), "windows", "amd64"));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("a/save.tar").c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner and nothing to
  // group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Extract takes the architecture before the os, the other way round from PullPlatform, while its
  // error prints os/architecture.
  base::Error err = Extract(dir_.Join("a/save.tar"), "amd64", "windows", dir_.Join("a/out"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(readAll(dir_.Join("a/out/f")), "x");
  // The archive holds only windows/amd64, so another architecture must end in an error instead of
  // the nearest match.
  err = Extract(dir_.Join("a/save.tar"), "arm64", "windows", dir_.Join("a/out2"));
  EXPECT_EQ(err.Message(), "unable to find manifest for windows/arm64");

  auto [ctx, cancel] = base::WithCancel(ctx_);
  PullOptions o = Options();
  o.attempts = 10;
  // Nothing in the index matches plan9, so the pull could not succeed; with ten attempts ten
  // minutes apart, one that ignored the cancelled context would hang the test.
  o.retryDelay = std::chrono::minutes(10);
  cancel();
  err = PullPlatform(ctx, o, ref, dir_.Join("b/save.tar"), "plan9", "amd64");
  EXPECT_TRUE(base::HasPrefix(err.Message(), "fetching image: context canceled")) << err.Message();
}

// Credentials reach the module registry behind its token realm; the configuration file
// gives them per host, exactly as written.
TEST_F(ExtractTest, CredentialsComeFromTheEnvironmentOrTheConfigurationFile) {
  Start({.users = {{"rowan", "s3cret"}}, .token_auth = true});
  const std::string ref = Ref(Index({Manifest({Layer({{"f", "x"}})}, "windows")}));
  // Pull returns an error, so a true value here means that the registry refused.
  EXPECT_TRUE(Pull(ref, "windows", dir_.Join("anon"), Options())) << "anonymous pulls are refused";
  env_.Set("NORVAK_HUB_USER", "rowan");
  env_.Set("NORVAK_HUB_PASSWORD", "s3cret");
  ASSERT_FALSE(Pull(ref, "windows", dir_.Join("env"), Options()));
  EXPECT_EQ(readAll(dir_.Join("env/f")), "x");

  // With an empty password the environment no longer supplies credentials, though the user is
  // still set, and the lookup goes on to the configuration file.
  env_.Set("NORVAK_HUB_PASSWORD", "");
  fs::create_directories(dir_.Join("home/.norvak"));
  // key is the entry's name in the file and auth its Base64 value. An empty want means that no
  // credentials are found, which is still a success and not an error.
  struct Case {
    std::string name, key, auth;
    Credentials want;
  };
  const std::string host = registry_->Host();
  // Only an entry named exactly like the host counts: the same credentials under a URL containing
  // the host are not used. A value without a colon cannot be split into user and password and
  // gives neither.
  for (const auto& c : std::vector<Case>{
           {"the bare host", host, base::Base64Encode("rowan:s3cret"), {"rowan", "s3cret"}},
           {"no colon", host, base::Base64Encode("token-only"), {}},
           {"kept under a URL", "http://" + host + "/v2/", base::Base64Encode("rowan:s3cret"), {}},
       }) {
    SCOPED_TRACE(c.name);
    // Truncated for each case so that no earlier entry survives, and closed at the end of the
    // statement, before RegistryCredentials reads it.
    std::ofstream(dir_.Join("home/.norvak/config.json"), std::ios::trunc)
        << base::json::Any{{"Auths", {{c.key, {{"auth", c.auth}}}}}}.dump();
    auto got = RegistryCredentials(host);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->user, c.want.user);
    EXPECT_EQ(got->password, c.want.password);
  }
}

}  // namespace
}  // namespace norvak::corehost::modules::utils
