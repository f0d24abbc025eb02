/*
 * Runs the downloader end to end over real HTTP: the fixture publishes a random installer and its
 * signature through nginx, and a second scripted server plays a connection that falls silent. The
 * first test hands a partial file from one Downloader to the next through the shared cache folder.
 * The second feeds files that fail a check and looks for their removal from that folder. The last
 * test needs no server and pins the installer's arguments and the cached file names.
 */
#include "common/cmd/corehost/internal/update/download.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "common/cmd/corehost/internal/update/nginx_testing.h"
#include "common/cmd/corehost/internal/update/signing_testing.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "platform/env_testing.h"

namespace norvak::corehost::update {
namespace {

std::string randomBytes(size_t n) {
  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The installer and its signature served by nginx; a downloader into a cache folder of the test.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must exist before Publish, because std::ofstream creates files but no folders.
    std::filesystem::create_directories(www());
    // 3 << 20 is 3145728 bytes, enough to cut the transfer after the first third.
    installer_ = randomBytes(3 << 20);
    Publish("Installer.exe", installer_, key_);
    auto n = testing::Nginx::Start(www(), dir_.Join("nginx"));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    nginx_ = std::move(*n);
  }
  std::string www() const { return dir_.Join("www"); }
  std::string cache() const { return dir_.Join("cache"); }
  // Writes the content and, beside it under the same name plus ".sig", the signature by the given
  // key. Passing a key other than key_ makes a file whose signature Options() cannot confirm.
  void Publish(const std::string& name, const std::string& content, const testing::SigningKey& key) {
    std::ofstream(www() + "/" + name, std::ios::binary) << content;
    std::ofstream(www() + "/" + name + ".sig", std::ios::binary) << key.Sign(content);
  }
  DownloaderOptions Options() {
    DownloaderOptions o;
    o.cacheDir = cache();
    o.publicKeyPEM = key_.PublicPEM();
    // A short tick keeps the tests quick; the default is 500 ms.
    o.tick = std::chrono::milliseconds(20);
    return o;
  }
  State Target(const std::string& url, size_t length) {
    State s;
    s.UpdateStatus = "downloadingInBackground";
    s.TargetUrl = url;
    // The build number ends up in the cached name: Installer.exe becomes "Installer (110).exe".
    s.TargetBuild = "110";
    s.TargetLength = std::to_string(length);
    return s;
  }

  // Declared first and so destroyed last: nginx_ is stopped while the folder it serves and logs
  // into is still there.
  platform::testing::TempDir dir_;
  testing::SigningKey key_;
  std::string installer_;
  std::unique_ptr<testing::Nginx> nginx_;
};

// A transfer that stops sending: the stall timer gives up, the transfer is stopped before the
// download returns (the file stops growing), and the next download continues the same file
// from nginx with a range request.
TEST_F(Download, AStalledTransferIsStoppedAndTheNextOneResumesIt) {
  // Holds the server's handler until the test has measured the partial file; the shared future can
  // be copied into the reply's callback.
  std::promise<void> release;
  auto released = release.get_future().share();
  const size_t sent = 1 << 20;
  auto stalling = httpclient::httptest::Server::Start([&](const httpclient::httptest::RecordedRequest&) {
    httpclient::httptest::Reply r;
    r.Raw = [&, released](netconn::Conn& conn) {
      // The header announces all 3145728 bytes while only the first 1048576 follow, so to the
      // client the transfer looks unfinished, not complete.
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(installer_.size()) + "\r\n\r\n";
      conn.Write(head.data(), head.size()).IgnoreError();
      conn.Write(installer_.data(), sent).IgnoreError();
      released.wait();
      // These late bytes are the probe: a transfer still alive after the download returned would
      // append them and make the file 4096 bytes longer.
      conn.Write(installer_.data() + sent, 4096).IgnoreError();
    };
    return r;
  });
  ASSERT_TRUE(stalling.ok());
  auto o = Options();
  o.stallTimeout = std::chrono::milliseconds(300);
  Downloader stalled(o);
  std::vector<double> progress;
  // Guards the vector, as the progress callback may run on another thread than the test.
  std::mutex mu;
  stalled.RegisterProgress([&](const State& s) {
    std::lock_guard g(mu);
    progress.push_back(s.Progress);
  });
  auto got = stalled.DownloadInstaller(Target((*stalling)->URL() + "/Installer.exe", installer_.size()), "");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrDownloadStalled)) << got.error().Message();
  const std::string partial = cache() + "/Installer (110).exe";
  // The partial file has to survive the failure at exactly the sent length, since the next
  // download takes its range start from it.
  ASSERT_EQ(std::filesystem::file_size(partial), sent);
  // Set before Close, so that the waiting handler can go on to its late write and finish.
  release.set_value();
  (*stalling)->Close();
  EXPECT_EQ(std::filesystem::file_size(partial), sent) << "the given-up transfer kept writing";
  {
    std::lock_guard g(mu);
    ASSERT_FALSE(progress.empty());
    // 1048576 of 3145728 bytes is about 33.33, so progress is a percentage of the whole file.
    EXPECT_NEAR(progress.back(), 100.0 * sent / installer_.size(), 0.01);
  }

  // A leftover of another build, which the successful download below is expected to clear from the
  // cache.
  std::ofstream(cache() + "/Installer (109).exe") << "an older build";
  Downloader next(Options());
  // A new Downloader shares nothing with the stalled one but the cache folder, so the resume rests
  // on the file alone. The digest covers the joined file, old part and new.
  auto done = next.DownloadInstaller(Target(nginx_->URL() + "/Installer.exe", installer_.size()), testing::Sha256Hex(installer_));
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_EQ(*done, partial);
  EXPECT_EQ(readFile(*done), installer_);
  EXPECT_FALSE(std::filesystem::exists(cache() + "/Installer (109).exe"));
  auto log = nginx_->AccessLog();
  ASSERT_GE(log.size(), 2u);
  // The range starts at the first missing byte, "bytes=1048576-", and status 206 shows that nginx
  // sent just the rest. The signature is then fetched whole.
  EXPECT_EQ(log[0], "GET /Installer.exe 206 \"bytes=" + std::to_string(sent) + "-\"");
  EXPECT_EQ(log[1], "GET /Installer.exe.sig 200 \"-\"");
}

// A file whose length, digest or signature is wrong never stays to be run: it is deleted and
// the download fails, also for a cached file that already has the full length.
TEST_F(Download, AFileThatFailsItsChecksIsDeleted) {
  testing::SigningKey other;
  Publish("Forged.exe", installer_, other);
  // The content gets one more byte while the signature written below still covers the content
  // without it. The case announces the longer length, so the length check passes and the signature
  // has to catch it.
  Publish("Changed.exe", installer_ + "x", key_);
  std::filesystem::remove(www() + "/Changed.exe.sig");
  std::ofstream(www() + "/Changed.exe.sig") << key_.Sign(installer_);
  Publish("Unsigned.exe", installer_, key_);
  std::filesystem::remove(www() + "/Unsigned.exe.sig");
  struct Case {
    std::string name, file, checksum;
    size_t length;
    std::string cached = "";
  } cases[] = {
      {"signed by another key", "Forged.exe", "", installer_.size()},
      {"signature of other content", "Changed.exe", "", installer_.size() + 1},
      {"no signature", "Unsigned.exe", "", installer_.size()},
      {"digest differs", "Installer.exe", std::string(64, 'a'), installer_.size()},
      {"shorter than announced", "Installer.exe", "", installer_.size() + 10},
      {"a full-length cached file of other bytes", "Installer.exe", "", installer_.size(), std::string(installer_.size(), 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cached name the downloader is expected to use, such as "Forged (110).exe".
    const std::string local = cache() + "/" + base::ReplaceAll(c.file, ".exe", " (110).exe");
    if (!c.cached.empty()) {
      std::filesystem::create_directories(cache());
      std::ofstream(local, std::ios::binary) << c.cached;
    }
    Downloader d(Options());
    auto got = d.DownloadInstaller(Target(nginx_->URL() + "/" + c.file, c.length), c.checksum);
    ASSERT_FALSE(got.ok());
    // The prefix proves that the verification refused the file, not a failed transfer, which would
    // also make the result an error.
    EXPECT_TRUE(got.error().Message().starts_with("verifying downloaded installer: ")) << got.error().Message();
    EXPECT_FALSE(std::filesystem::exists(local));
  }
  DownloaderOptions noKey = Options();
  noKey.publicKeyPEM.clear();
  // Installer.exe is correctly signed and has the right length here, so the empty key is the only
  // reason left to refuse it.
  auto got = Downloader(noKey).DownloadInstaller(Target(nginx_->URL() + "/Installer.exe", installer_.size()), "");
  EXPECT_FALSE(got.ok()) << "without the maker's key nothing is taken as checked";
}

TEST(InstallerCommandLine, TheArgumentVector) {
  using V = std::vector<std::string>;
  EXPECT_EQ(InstallerArgs(false, false), (V{"install", "--auto-update", "--confirm", "--auto-close-and-start-app"}));
  EXPECT_EQ(InstallerArgs(true, true), (V{"install", "--auto-update", "--confirm", "--auto-close-and-start-app",
                                          "--unattended", "--disable-version-check", "--always-run-service"}));
  // The query is dropped, %20 is decoded and the suffix goes before the extension.
  EXPECT_EQ(InstallerFileName("https://h/a/Norvak%20Installer.exe?x=1", " (12345)"), "Norvak Installer (12345).exe");
  // Without an extension the suffix goes to the end.
  EXPECT_EQ(InstallerFileName("https://h/a/setup", " (1)"), "setup (1)");
  // The escaped slashes count as separators once decoded, so only the last part, evil.exe, is kept
  // and the name holds no folder.
  EXPECT_EQ(InstallerFileName("https://h/a/..%2f..%2fevil.exe", " (1)"), "evil (1).exe");
}

}  // namespace
}  // namespace norvak::corehost::update
