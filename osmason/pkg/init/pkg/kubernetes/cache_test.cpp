#include "osmason/pkg/init/pkg/kubernetes/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "osmason/pkg/init/pkg/kubernetes/kubetest/kubetest.h"

namespace norvak::osmason::init::kubernetes {
namespace {

namespace fs = std::filesystem;

// One ustar entry: the header and the data padded to a block.
std::string Entry(const std::string& name, char type, const std::string& data = "", const std::string& link = "") {
  char h[512] = {};
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(h + 100, 8, "%07o", 0755);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(data.size()));
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = type;
  std::memcpy(h + 157, link.data(), std::min<size_t>(link.size(), 100));
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  std::string out(h, 512);
  out += data;
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

std::string Archive(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) out += e;
  return out + std::string(1024, '\0');
}

std::string Gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class UnTarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kube-untar-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    fs::create_directories(dir_ / "outside");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(UnTarTest, UnpacksPlainAndCompressedArchivesAndRefusesWhatLeavesTheFolder) {
  std::string good = Archive({Entry("./", '5'), Entry("./loopback", '0', "plugin"), Entry("./sub/", '5'),
                              Entry("./sub/bridge", '0', "bridge")});
  struct Case {
    const char* name;
    std::string content;  // absent when empty
    std::string want_error;
  } cases[] = {
      {"cni.tgz", Gzip(good), ""},
      {"cni.tar", good, ""},
      {"plain.tgz", good, "creating gzip reader "},
      {"missing.tgz", "", "opening tar file "},
      {"up.tar", Archive({Entry("../escape", '0', "x")}), "file name contains '../': ../escape"},
      {"abs.tar", Archive({Entry("/etc/escape", '0', "x")}), "file name is absolute: /etc/escape"},
      {"link.tar", Archive({Entry("loopback", '2', "", "/etc/passwd")}), "refusing loopback: entries of type \"2\""},
      {"hard.tar", Archive({Entry("loopback", '1', "", "x")}), "refusing loopback: entries of type \"1\""},
      {"through.tar", Archive({Entry("dir", '2', "", (dir_ / "outside").string())}), "refusing dir"},
  };
  for (const auto& c : cases) {
    fs::path archive = dir_ / c.name, dest = dir_ / (std::string("dest-") + c.name);
    if (!c.content.empty()) std::ofstream(archive, std::ios::binary) << c.content;
    auto err = unTarFile(archive.string(), dest.string(), 0755);
    EXPECT_TRUE(fs::is_directory(dest)) << c.name << ": the destination is made first";
    if (c.want_error.empty()) {
      ASSERT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ("plugin", kubetest::ReadFile(dest / "loopback")) << c.name;
      EXPECT_EQ("bridge", kubetest::ReadFile(dest / "sub/bridge")) << c.name;
      struct stat st {};
      ASSERT_EQ(0, ::stat((dest / "loopback").c_str(), &st));
      EXPECT_EQ(0755u, st.st_mode & 0777) << c.name;
      continue;
    }
    EXPECT_NE(std::string::npos, err.Message().find(c.want_error)) << c.name << ": " << err.Message();
    EXPECT_FALSE(fs::exists(dest / "loopback") && fs::is_symlink(dest / "loopback")) << c.name;
  }
  // A link already in the folder is never written through.
  fs::create_directories(dir_ / "dest-pre");
  fs::create_symlink(dir_ / "outside" / "target", dir_ / "dest-pre" / "loopback");
  std::ofstream(dir_ / "pre.tar", std::ios::binary) << good;
  EXPECT_TRUE(unTarFile((dir_ / "pre.tar").string(), (dir_ / "dest-pre").string(), 0755));
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!engineclient::enginetest::Available() || ::getuid() != 0) GTEST_SKIP() << "needs the engine and root";
    auto vm = kubetest::VM::Start(KUBENODE_PATH);
    ASSERT_TRUE(vm.ok()) << vm.error().Message();
    vm_ = std::move(*vm);
    cfg_ = vm_->config();
    cache_ = vm_->P(kCacheDir);
  }
  // Every container of the engine, pods or not.
  std::string Containers() {
    auto out = vm_->engine().Run({"ps", "--all", "--format", "{{.ID}}"});
    return out ? std::string(base::TrimSpace(*out)) : "<error>";
  }
  std::unique_ptr<kubetest::VM> vm_;
  Config cfg_;
  std::string cache_;
};

TEST_F(CacheTest, CopiesOnlyWhatIsMissingAndAlwaysRemovesTheSourceContainer) {
  auto ctx = base::Context::Background();
  ASSERT_FALSE(populateCache(ctx, cfg_, vm_->binaries_image()));
  for (const char* name : {"kubelet", "kubeadm", "kubectl", "crictl", "critest", "cri-norvakd", "cni.tgz"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::path(cache_) / name)) << name;
  }
  EXPECT_NE(std::string::npos, kubetest::ReadFile(fs::path(cache_) / "kubelet").find("/kubelet \"$@\""));
  EXPECT_EQ("", Containers());

  std::ofstream(fs::path(cache_) / "kubelet", std::ios::trunc) << "kept";
  fs::remove(fs::path(cache_) / "crictl");
  ASSERT_FALSE(populateCache(ctx, cfg_, vm_->binaries_image()));
  EXPECT_EQ("kept", kubetest::ReadFile(fs::path(cache_) / "kubelet")) << "a cached file is used as it is";
  EXPECT_TRUE(fs::is_regular_file(fs::path(cache_) / "crictl"));
  EXPECT_EQ("", Containers());
}

TEST_F(CacheTest, OnlyAnImageWithATrustedDigestIsCopiedFrom) {
  auto ctx = base::Context::Background();
  std::string name = vm_->binaries_image().substr(0, vm_->binaries_image().find(':'));
  // The same content under a tag nobody listed, and an image whose program is a link.
  ASSERT_TRUE(vm_->engine().Run({"tag", vm_->binaries_image(), name + ":unlisted"}).ok());
  fs::path img = fs::path(vm_->root()).parent_path() / "hostile";
  fs::create_directories(img / "binaries" / "kubelet");
  fs::create_symlink("/etc/passwd", img / "binaries" / "kubelet" / "passwd");
  ASSERT_FALSE(base::Command("tar", {"-C", img.string(), "-cf", (img.string() + ".tar"), "."}).Run());
  ASSERT_TRUE(
      vm_->engine().Run({"import", "--change", "CMD [\"/binaries/kubelet\"]", img.string() + ".tar", "localhost/hostile:v1"}).ok());
  // The listed image as a mirror of the user's choosing names it.
  const std::string mirrored = "localhost:5999/k8s-mirror/" + name.substr(name.rfind('/') + 1) +
                               vm_->binaries_image().substr(vm_->binaries_image().rfind(':'));
  ASSERT_TRUE(vm_->engine().Run({"tag", vm_->binaries_image(), mirrored}).ok());
  // Listed, but under a digest the image does not have.
  ASSERT_TRUE(vm_->engine().Run({"tag", vm_->binaries_image(), name + ":moved"}).ok());
  std::ofstream(vm_->P("/etc/kubeadm/binaries-images"), std::ios::app) << name << ":moved sha256:" << std::string(64, '1') << "\n";
  auto hostile = vm_->engine().Run({"image", "inspect", "--format", "{{.Digest}}", "localhost/hostile:v1"});
  ASSERT_TRUE(hostile.ok());
  std::string hostile_ref = "localhost/hostile@" + std::string(base::TrimSpace(*hostile));

  struct Case {
    std::string image;
    std::string want;  // empty: the fill succeeds
  } cases[] = {
      {name + ":unlisted", "is neither pinned by a digest nor listed in " + vm_->P("/etc/kubeadm/binaries-images")},
      {name + ":moved", "does not have the trusted digest sha256:" + std::string(64, '1')},
      {name + "@sha256:" + std::string(64, '0'), "checking image " + name + "@sha256:" + std::string(64, '0') + ": "},
      {"localhost/absent:v1", "checking image localhost/absent:v1: "},
      {hostile_ref, "copying kubelet from image " + hostile_ref + ": untaring to " + cache_ + ": refusing kubelet/passwd: entries of type \"2\""},
      {name + "@" + vm_->binaries_digest(), ""},
      {mirrored, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(cache_);
    auto err = populateCache(ctx, cfg_, c.image);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.image << ": " << err.Message();
      EXPECT_TRUE(fs::is_regular_file(fs::path(cache_) / "cni.tgz"));
    } else {
      EXPECT_NE(std::string::npos, err.Message().find(c.want)) << c.image << ": " << err.Message();
      EXPECT_FALSE(fs::exists(fs::path(cache_) / "kubelet/passwd")) << c.image;
    }
    EXPECT_EQ("", Containers()) << c.image;
  }
  EXPECT_TRUE(fs::exists("/etc/passwd"));
}

}  // namespace
}  // namespace norvak::osmason::init::kubernetes
