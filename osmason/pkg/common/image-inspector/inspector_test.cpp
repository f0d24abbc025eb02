// The image inspector over a folder as the image's root: paths are cut to what exists, links
// resolve inside the image, ".." and file components fail; the route's answers over an engine
// of canned inspections, and over a real container runtime holding an image in its own store.
#include "osmason/pkg/common/image-inspector/inspector.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/pkg/logger/logger_testing.h"
#include "osmason/pkg/common/containerd/containerd.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"

namespace norvak::osmason::common::imageinspector {
namespace {

namespace fs = std::filesystem;
using Answer = std::map<std::string, std::string>;

// Builds a small tree to serve as the image's root, with a folder beside it that a lookup must not
// reach. No mount is involved, so these tests need no special rights.
class ImageRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/root";
    fs::create_directories(root_ + "/usr/bin");
    fs::create_directories(root_ + "/etc/app");
    // This lies beside the root and really exists, so a link that led out of the root would find
    // "secret" and change the answer.
    fs::create_directories(dir_.path() + "/outside/secret");
    std::ofstream(root_ + "/usr/bin/tool") << "x";
    // Absolute and climbing links resolve inside the image, never to the machine's folders.
    fs::create_symlink("/usr/bin", root_ + "/bin");
    // Followed on the machine, three steps up from etc/app end beside the root, at the "outside"
    // folder above. Resolved inside the image, climbing stops at the root and "/outside" is
    // missing there.
    fs::create_symlink("../../../outside", root_ + "/etc/app/escape");
  }
  platform::testing::TempDir dir_;
  std::string root_;
};

TEST_F(ImageRootTest, PathsAreCutToTheirDeepestPartInTheImage) {
  // The cases are a full hit, two missing elements, a relative path of which nothing exists, an
  // empty one, an absolute link, a climbing link and a path that needs cleaning.
  auto got = listSubPaths(root_, {"/usr/bin/tool", "/usr/bin/missing/deeper", "home/user/project", "",
                                  "/bin/tool", "/etc/app/escape/secret", "//etc/./app/"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The empty path gets no key. "/bin/tool" keeps the link's name because the path is stored as
  // cleaned, not as resolved. "/etc/app/escape/secret" falls back past the link itself, since its
  // target is missing inside the root.
  EXPECT_EQ(*got, (Answer{{"/usr/bin/tool", "/usr/bin/tool"},
                          {"/usr/bin/missing/deeper", "/usr/bin"},
                          {"home/user/project", "/"},
                          {"/bin/tool", "/bin/tool"},
                          {"/etc/app/escape/secret", "/etc/app"},
                          {"//etc/./app/", "/etc/app"}}));
  // "/etc" exists, yet the call yields no partial answer once a later path is refused. The two
  // dots inside a file name are enough for that.
  EXPECT_EQ(listSubPaths(root_, {"/etc", "/a/file..txt"}).error().Message(), "invalid path: \"/a/file..txt\"");
  // Looking below a plain file gives ENOTDIR rather than ENOENT, so the path isn't shortened to
  // the file.
  EXPECT_FALSE(listSubPaths(root_, {"/usr/bin/tool/inside"}).ok()) << "a file is no folder";
  // The slash is put in front before cleaning, so the leading ".." elements have nothing to climb
  // to and vanish.
  EXPECT_EQ(cleanPath("../../x"), "/x");
}

// Mounts nothing: the scratch folder gets a folder, as a mount would show one.
class folderMounter : public imagefs::Mounter {
 public:
  // Records the target before it may fail, so a test can find the folder in both cases. Only the
  // last level is created here, so the target must already exist when Mount is called.
  base::Error Mount(const base::Context&, const std::string& target) override {
    mountedAt = target;
    if (fail) return base::Error::New("mount: no such device");
    fs::create_directory(target + "/present");
    return {};
  }
  // Counts the call before it may fail, so a stuck unmount is counted too.
  base::Error Umount(const base::Context&) override {
    umounts++;
    if (stuck) return base::Error::New("umount: target is busy");
    return {};
  }
  // fail makes Mount return an error, stuck does the same for Umount; both may be switched between
  // calls.
  bool fail = false, stuck = false;
  std::string mountedAt;
  int umounts = 0;
};

TEST_F(ImageRootTest, EachCheckMountsInAFolderOfItsOwnThatGoesAfterwards) {
  const std::string scratch = dir_.path() + "/inspector";
  folderMounter m;
  auto got = checkPaths(base::Context::Background(), m, {"/present/x", "/nothing"}, scratch);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The folder made by Mount is the only thing in the root, so "/present/x" is cut to "/present"
  // and "/nothing" to "/".
  EXPECT_EQ(*got, (Answer{{"/present/x", "/present"}, {"/nothing", "/"}}));
  EXPECT_EQ(m.umounts, 1);
  // The mount goes into a folder below the scratch root, not onto the scratch root itself, which
  // stays after the check.
  EXPECT_TRUE(base::HasPrefix(m.mountedAt, scratch + "/"));
  EXPECT_FALSE(fs::exists(m.mountedAt));
  // The second check reuses the mounter with a failing mount: its error comes back unchanged,
  // Umount isn't called again, and the folder made for it is removed all the same.
  m.fail = true;
  EXPECT_EQ(checkPaths(base::Context::Background(), m, {"/"}, scratch).error().Message(), "mount: no such device");
  EXPECT_EQ(m.umounts, 1) << "nothing to unmount";
  EXPECT_TRUE(fs::is_empty(scratch));
}

// A mount that stays after a failed unmount keeps its folder: removing it would delete what
// the mount shows.
TEST_F(ImageRootTest, AFailedUnmountLeavesTheFolderAndWhatItShows) {
  const std::string scratch = dir_.path() + "/inspector";
  folderMounter m;
  m.stuck = true;
  // Empties the captured log first, so the comparison at the end sees just the lines of this
  // check.
  logger::testing::CapturedLog::Get().Take();
  auto got = checkPaths(base::Context::Background(), m, {"/present"}, scratch);
  // The lookup was finished before the unmount failed, so its answer is still returned and the
  // failure shows up in the log alone.
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (Answer{{"/present", "/present"}}));
  EXPECT_TRUE(fs::is_directory(m.mountedAt + "/present"));
  EXPECT_EQ(logger::testing::CapturedLog::Get().Take(logger::Level::Error),
            std::vector<std::string>{"umount: target is busy; leaving " + m.mountedAt + " in place"});
}

TEST(ImageInspectorRoute, RefusesBadRequestsAndUnknownImages) {
  if (!base::LookPath("curl").ok()) GTEST_SKIP() << "needs curl";
  // Knows one image, whose storage driver is "vfs"; for other requests it answers 404 with the
  // engine's kind of error message.
  auto engine = engineclient::enginetest::FixtureEngine::Start([](const httpclient::httptest::RecordedRequest& r) {
    httpclient::httptest::Reply reply;
    reply.Headers = {{"Content-Type", "application/json"}};
    if (r.Target.find("/images/vfsimage/json") != std::string::npos) {
      reply.Body = R"({"Id":"sha256:1","GraphDriver":{"Name":"vfs","Data":{}}})";
    } else {
      reply.Status = 404;
      reply.Body = R"({"message":"No such image: nope"})";
    }
    return reply;
  });
  ASSERT_TRUE(engine.ok());
  platform::testing::TempDir dir;
  auto l = platform::ListenUnix(dir.path() + "/image-inspector.sock", 0600, nullptr);
  ASSERT_TRUE(l.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The task works with its own copy of the context but refers to the listener and engine in this
  // scope, so it has to be joined before they go.
  base::Task task("image inspector", [&, ctx = ctx] { imageinspector::Run(ctx, **l, {.EngineHost = (*engine)->Host()}).IgnoreError(); });
  auto get = [&](const std::string& query) {
    // The -w option appends a space and the status code to the body. The body ends in a line
    // break, hence the "\n 400" in the expected texts.
    base::Command c("curl", {"-sS", "--max-time", "30", "-w", " %{http_code}", "--unix-socket",
                             dir.path() + "/image-inspector.sock", "http://localhost/most-common-path" + query});
    return c.Output().first;
  };
  // The four requests fail one step later each time: missing paths, missing image, an image the
  // engine doesn't know, and a driver for which no mounter is made.
  EXPECT_EQ(get("?image=x"), "{\"message\":\"parameter 'paths' is required\"}\n 400");
  EXPECT_EQ(get("?paths=/a"), "{\"message\":\"parameter 'image' is required\"}\n 400");
  EXPECT_EQ(get("?paths=/a&image=nope"), "{\"message\":\"Error response from daemon: No such image: nope\"}\n 400");
  // The engine knows this image, so an error from the check itself would have been a 500. The 400
  // shows that the refusal came before a mount was tried.
  EXPECT_EQ(get("?paths=/a&image=vfsimage"), "{\"message\":\"graphdriver vfs not supported\"}\n 400");
  // Run serves until its context ends, so Join would wait forever without this.
  cancel();
  task.Join();
}

// The digest in the form OCI documents use, "sha256:" followed by lower-case hexadecimal.
std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

// Runs a command to its end and returns both output streams together. A failure is recorded with
// that output but doesn't stop the caller.
std::string run(const std::string& name, const std::vector<std::string>& args) {
  base::Command c(name, args);
  auto [out, err] = c.CombinedOutput();
  EXPECT_FALSE(err) << name << " " << base::Join(args, " ") << ": " << out;
  return out;
}

// A container runtime of the test's own (root, state and socket in a temporary folder, the
// overlayfs snapshotter) holding a two-layer image, imported from an OCI archive made here
// under an index, as the runtime keeps an image that was pulled. The engine answers the
// inspection with the runtime's store, naming the image by its index digest.
class RuntimeImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs, with runtime_ unset.
    if (::getuid() != 0) GTEST_SKIP() << "the runtime and its mounts need root";
    for (const char* p : {"containerd", "ctr", "curl", "tar"}) {
      if (!base::LookPath(p).ok()) GTEST_SKIP() << "needs " << p;
    }
    const std::string d = dir_.path();
    sock_ = d + "/containerd.sock";
    // Root, state, sockets and the opt folder are all placed below the temporary folder, so a
    // runtime already on the machine isn't touched.
    std::ofstream(d + "/config.toml") << "version = 2\nroot = \"" << d << "/root\"\nstate = \"" << d
                                       << "/state\"\ndisabled_plugins = [\"io.containerd.grpc.v1.cri\"]\n"
                                       << "[grpc]\naddress = \"" << sock_ << "\"\n[ttrpc]\naddress = \"" << sock_
                                       << ".ttrpc\"\n[debug]\naddress = \"\"\n[metrics]\naddress = \"\"\n"
                                       << "[plugins.\"io.containerd.internal.v1.opt\"]\npath = \"" << d << "/opt\"\n";
    runtime_ = std::make_unique<base::Command>("containerd", std::vector<std::string>{"--config", d + "/config.toml"});
    runtime_->Stdout = base::Stdio::Capture(&runtimeLog_);
    runtime_->Stderr = base::Stdio::Capture(&runtimeLog_);
    // Takes the runtime down with the test process if that dies before TearDown can stop it.
    runtime_->ParentDeathSignal = SIGKILL;
    ASSERT_FALSE(runtime_->Start());
    // Waits for the socket to appear, for up to 200 times 50 ms, or 10 seconds.
    for (int i = 0; i < 200 && !fs::exists(sock_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(sock_)) << "the runtime did not start";

    // Lower layer: a folder, a file and an absolute link; upper layer: a folder beside it.
    fs::create_directories(d + "/l0/etc/app");
    fs::create_directories(d + "/l0/usr/bin");
    std::ofstream(d + "/l0/usr/bin/tool") << "x";
    std::ofstream(d + "/l0/etc/app/base") << "base";
    fs::create_symlink("/usr/bin", d + "/l0/bin");
    fs::create_directories(d + "/l1/etc/app/conf.d");
    // Both images share the lower folder; the second is built from it alone, so conf.d is what
    // tells their contents apart.
    digest_ = importImage("norvak.test/app:1", {"l0", "l1"});
    oneLayer_ = importImage("norvak.test/one:1", {"l0"});
  }

  // The image's index digest, by which the runtime lists it.
  std::string importImage(const std::string& name, const std::vector<std::string>& layerDirs) {
    const std::string d = dir_.path(), oci = d + "/" + base::Join(layerDirs, "-");
    fs::create_directories(oci + "/blobs/sha256");
    // Stores content under its own digest, as an OCI layout requires. The file name is the digest
    // without its first 7 characters, "sha256:", while the returned value keeps them for use in
    // the documents below.
    auto blob = [&](const std::string& content) {
      const std::string digest = sha256(content);
      std::ofstream(oci + "/blobs/sha256/" + digest.substr(7), std::ios::binary) << content;
      return digest;
    };
    // The layers are plain tar files without compression, so a layer's blob digest is also its
    // diff ID and one call to blob serves both lists.
    std::vector<std::string> diffIDs, layers;
    for (const auto& l : layerDirs) {
      run("tar", {"-cf", d + "/" + l + ".tar", "-C", d + "/" + l, "."});
      // The archive has to be read back whole, as its exact bytes give both the digest and the
      // size in the manifest.
      auto layer = base::ReadFile(d + "/" + l + ".tar");
      EXPECT_TRUE(layer.ok());
      diffIDs.push_back(blob(layer.value_or("")));
      layers.push_back(base::Sprintf(R"({"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":"%s","size":%d})",
                                     diffIDs.back(), layer.value_or("").size()));
    }
    const auto p = containerd::DefaultPlatform();
    // The template holds the outermost quotes and the separator the inner ones, so two IDs become
    // ["a","b"] and a single one becomes ["a"].
    const std::string config = base::Sprintf(R"({"architecture":"%s","os":"%s","rootfs":{"type":"layers","diff_ids":["%s"]}})",
                                             p.Architecture, p.OS, base::Join(diffIDs, "\",\""));
    // The documents are built from the inside out, because the manifest names the config by digest
    // and size and the index names the manifest in the same way.
    const std::string manifest = base::Sprintf(
        R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
        R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"%s","size":%d},"layers":[%s]})",
        blob(config), config.size(), base::Join(layers, ","));
    // The manifest is listed for the runtime's default platform, so that it is the one selected on
    // whatever machine runs the test.
    const std::string index = base::Sprintf(
        R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)"
        R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"%s","size":%d,)"
        R"("platform":{"architecture":"%s","os":"%s"}}]})",
        blob(manifest), manifest.size(), p.Architecture, p.OS);
    std::ofstream(oci + "/index.json") << index;
    std::ofstream(oci + "/oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
    run("tar", {"-cf", oci + ".tar", "-C", oci, "."});
    // The index name option names the archive's index as a whole, which makes the index digest the
    // image's target.
    run("ctr", {"--address", sock_, "--namespace", containerd::kDefaultNamespace, "images", "import", "--index-name",
                name, oci + ".tar"});
    auto cli = containerd::NewClient(sock_, containerd::kDefaultNamespace);
    EXPECT_TRUE(cli.ok());
    auto images = (*cli)->ListImages(base::Context::Background(), {"name==" + name});
    EXPECT_TRUE(images.ok() && images->size() == 1) << runtimeLog_;
    // Compares with an empty text when the listing failed or found nothing, so front() isn't
    // called on an empty list.
    EXPECT_EQ(images.ok() && !images->empty() ? images->front().Target.Digest : "", sha256(index))
        << "the runtime keeps the archive's index as the image";
    return sha256(index);
  }

  void TearDown() override {
    // Unset when SetUp skipped before starting the runtime.
    if (runtime_) {
      ::kill(runtime_->Pid(), SIGTERM);
      // Waits until the runtime has ended before the temporary folder with its files is deleted;
      // how it exited doesn't matter here.
      runtime_->Wait().IgnoreError();
    }
  }

  // The -q option prints just the lease IDs, so empty output means that no lease is held.
  std::string leases() {
    return run("ctr", {"--address", sock_, "--namespace", containerd::kDefaultNamespace, "leases", "ls", "-q"});
  }

  // Members are destroyed in reverse order: the command goes first, then the log it writes into,
  // and the folder last.
  platform::testing::TempDir dir_;
  std::string sock_, digest_, oneLayer_, runtimeLog_;
  std::unique_ptr<base::Command> runtime_;
};

// One layer is a bind of the snapshot, two an overlay of both: either way nothing can be
// written through the view, and unmounting releases the lease that held it.
TEST_F(RuntimeImageTest, AViewOfOneOrTwoLayersIsReadOnlyAndItsLeaseGoesWithIt) {
  // The flag tells whether the image has the upper layer, and so whether conf.d must be visible.
  for (const auto& [digest, upperFile] : {std::pair{digest_, true}, std::pair{oneLayer_, false}}) {
    const std::string target = dir_.path() + "/target";
    fs::create_directories(target);
    auto m = imagefs::NewImageMounter("overlayfs", digest, sock_);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    ASSERT_FALSE((*m)->Mount(base::Context::Background(), target));
    EXPECT_TRUE(fs::exists(target + "/etc/app/base"));
    EXPECT_EQ(fs::is_directory(target + "/etc/app/conf.d"), upperFile);
    EXPECT_NE(leases(), "") << "the view is held while mounted";
    // The test runs as root, which permission bits wouldn't stop, so EROFS shows that the mount
    // itself is read-only.
    EXPECT_EQ(::mkdir((target + "/new").c_str(), 0700), -1);
    EXPECT_EQ(errno, EROFS);
    ASSERT_FALSE((*m)->Umount(base::Context::Background()));
    // The target was empty before the mount, so finding it empty again shows that the view is
    // gone.
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_EQ(leases(), "");
  }
}

TEST_F(RuntimeImageTest, TheRouteLooksPathsUpInAReadOnlyViewOfTheSnapshotAndLeavesNothingHeld) {
  auto engine = engineclient::enginetest::FixtureEngine::Start([&](const httpclient::httptest::RecordedRequest& r) {
    httpclient::httptest::Reply reply;
    reply.Headers = {{"Content-Type", "application/json"}};
    // A well-formed digest that the runtime has no image for, though the engine claims to know it.
    const std::string missing = "sha256:" + std::string(64, '0');
    auto answer = [&](const std::string& id, const std::string& driver) {
      reply.Body = base::Sprintf(R"({"Id":"%s","GraphDriver":{"Name":"%s","Data":null}})", id, driver);
    };
    // "app" is the imported image, "gone" an image absent from the runtime's store, and "lazy" the
    // imported image with a snapshotter this runtime doesn't have.
    if (r.Target.find("/images/app/json") != std::string::npos) answer(digest_, "overlayfs");
    else if (r.Target.find("/images/gone/json") != std::string::npos) answer(missing, "overlayfs");
    else if (r.Target.find("/images/lazy/json") != std::string::npos) answer(digest_, "stargz");
    else reply.Status = 404;
    return reply;
  });
  ASSERT_TRUE(engine.ok());
  const std::string scratch = dir_.path() + "/inspector";
  auto l = platform::ListenUnix(dir_.path() + "/image-inspector.sock", 0600, nullptr);
  ASSERT_TRUE(l.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task task("image inspector", [&, ctx = ctx] {
    // Points the service at the test's own scratch folder and runtime socket in place of the
    // defaults.
    imageinspector::Run(ctx, **l, {.EngineHost = (*engine)->Host(), .At = {.ScratchRoot = scratch, .RuntimeAddress = sock_}})
        .IgnoreError();
  });
  struct Case {
    std::string query, want;
  };
  // The first query is the second plus a path below the plain file "base", and that one path turns
  // the answer into a 500. The second answer lists its keys in the map's byte order, where "/"
  // sorts before "e", not in the order asked. "gone" is a 500 because the engine still knows the
  // image when asked again.
  const Case cases[] = {
      // Both layers are there: the lower one's files and link, the upper one's folder.
      {"?image=app&paths=/etc/app/conf.d,/no/such/dir,/bin/tool,etc//app/,/etc/app/base/x",
       "500"},
      {"?image=app&paths=/etc/app/conf.d,/no/such/dir,/bin/tool,etc//app/",
       R"({"/bin/tool":"/bin/tool","/etc/app/conf.d":"/etc/app/conf.d","/no/such/dir":"/","etc//app/":"/etc/app"})"
       "\n 200"},
      {"?image=gone&paths=/etc",
       "{\"message\":\"image with digest sha256:" + std::string(64, '0') + " not found\"}\n 500"},
  };
  for (const auto& c : cases) {
    base::Command curl("curl", {"-sS", "--max-time", "60", "-w", " %{http_code}", "--unix-socket",
                                dir_.path() + "/image-inspector.sock", "http://localhost/most-common-path" + c.query});
    const std::string got = curl.Output().first;
    // Compares the end alone, so a case may give the whole answer or just the status.
    EXPECT_TRUE(base::HasSuffix(got, c.want)) << c.query << ": " << got;
    // Checked after failed requests as well: a failed mount or lookup must not leave its folder
    // behind.
    EXPECT_TRUE(!fs::exists(scratch) || fs::is_empty(scratch)) << c.query;
    EXPECT_EQ(leases(), "") << c.query << ": the view's lease is released";
  }
  // A snapshotter the runtime lacks fails the view; the lease taken for it goes too.
  base::Command lazy("curl", {"-sS", "-w", " %{http_code}", "--unix-socket", dir_.path() + "/image-inspector.sock",
                              "http://localhost/most-common-path?image=lazy&paths=/etc"});
  const std::string got = lazy.Output().first;
  // The mounter is made and fails only when it mounts, so this is a 500, unlike the unsupported
  // driver in the test above.
  EXPECT_TRUE(base::Contains(got, "getting view from snapshotter:") && base::HasSuffix(got, " 500")) << got;
  EXPECT_EQ(leases(), "");
  // The service runs inside this process, so a view it had left mounted would be listed here with
  // its scratch path.
  auto mounts = base::ReadFile("/proc/self/mountinfo");
  ASSERT_TRUE(mounts.ok());
  EXPECT_FALSE(base::Contains(*mounts, scratch)) << "every view is unmounted";
  cancel();
  task.Join();
}

}  // namespace
}  // namespace norvak::osmason::common::imageinspector
