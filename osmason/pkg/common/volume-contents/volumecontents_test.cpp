/*
 * Checks the volume browser end to end: the fixture's tests drive the running service with curl
 * over its Unix socket, while the two VolumePath tests call volumePath and ModeString directly.
 * SetUp builds a volumes root in a temporary folder and serves it from a background task. A test
 * then writes files straight into the volume, sends requests through get, del and edit, and
 * compares the answers with what is left on disk. TearDown ends the service before the temporary
 * folder goes.
 */
#include "osmason/pkg/common/volume-contents/volumecontents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "base/regex.h"
#include "base/strings.h"
#include "base/task.h"
#include "platform/env_testing.h"

namespace norvak::osmason::common::volumecontents {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
const base::Context kBg = base::Context::Background();

// Takes the bytes as they are, so archives can be compared too. A file that cannot be opened reads
// as "", just like an empty one.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The service on a socket of its own over a volumes root holding "vol" (with its "_data") and,
// beside the root, a folder "outside" that no request may reach.
class VolumeContentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves the service unstarted, and googletest still calls TearDown.
    if (!base::LookPath("curl").ok()) GTEST_SKIP() << "no curl";
    root_ = dir_.path() + "/volumes";
    data_ = root_ + "/vol/_data";
    outside_ = dir_.path() + "/outside";
    fs::create_directories(data_);
    fs::create_directories(outside_ + "/deep");
    write(outside_ + "/secret.txt", "OUTSIDE-CONTENT");
    write(outside_ + "/deep/kept.txt", "kept");
    // The socket is bound before the task starts, so a test's first request can connect even if
    // Run has not begun to accept.
    auto l = platform::ListenUnix(dir_.path() + "/volume-contents.sock", 0600, nullptr);
    ASSERT_TRUE(l.ok());
    listener_ = std::move(*l);
    auto [ctx, cancel] = base::WithCancel(kBg);
    stop_ = cancel;
    Options opts;
    opts.root = root_;
    opts.maxFileBytes = 1000;
    // ctx and opts are copied into the task because they are locals of SetUp; listener_ is reached
    // through this and has to outlive the task.
    task_ = base::Task("volume-contents", [this, ctx, opts] { volumecontents::Run(ctx, *listener_, opts).IgnoreError(); });
  }
  // Cancels the service's context and waits for Run to return while the listener and the folder
  // still exist. stop_ is empty when SetUp skipped or failed before the start.
  void TearDown() override {
    if (stop_) stop_();
    task_.Join();
  }
  static void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // curl's body (without the newline that ends a JSON answer) followed by a newline and the status.
  std::string curl(std::vector<std::string> args) {
    // Without a fail option curl exits with 0 on a 400 as well, so the check of err below is about
    // transport trouble, such as a refused connection or the 30-second limit. With "-o" in args
    // the body goes to that file, and the result is just the newline and the status.
    std::vector<std::string> all = {"-sS", "--max-time", "30", "-w", "\n%{http_code}", "--unix-socket",
                                    dir_.path() + "/volume-contents.sock"};
    all.insert(all.end(), args.begin(), args.end());
    base::Command c("curl", all);
    auto [out, err] = c.Output();
    EXPECT_FALSE(err) << out;
    // The answer {"count":2} arrives with its own newline and then "\n200": the last newline is
    // the one before the status, and the one ahead of it is dropped. An empty body gives "\n200"
    // with the newline at index 0, so nothing is removed.
    size_t code = out.rfind('\n');
    if (code != std::string::npos && code > 0 && out[code - 1] == '\n') out.erase(code - 1, 1);
    return out;
  }
  std::string get(const std::string& path) { return curl({"http://localhost" + path}); }
  std::string del(const std::string& path) { return curl({"-X", "DELETE", "http://localhost" + path}); }
  std::string edit(const std::string& body) {
    return curl({"-H", "Content-Type: application/json", "--data-binary", body, "http://localhost/volume-file-content"});
  }

  platform::testing::TempDir dir_;
  std::string root_, data_, outside_;
  std::unique_ptr<netconn::SocketListener> listener_;
  base::CancelFunc stop_;
  base::Task task_;
};

// A row with an err must be refused with exactly that text, a row without one must give rel. The
// ".." rule looks at the text and not at path parts, so "a..b" fails though it climbs nowhere,
// while "", "/" and "." all come down to "".
TEST(VolumePath, RulesRefuseEscapesAndCleanTheRest) {
  struct tc {
    std::string volume, path, rel, err;
  };
  for (const tc& c : std::vector<tc>{
           {"a/b", "x", "", "volume name must not contain / or .."},
           {"..", "x", "", "volume name must not contain / or .."},
           {"v", "x/../y", "", "volume path must not contain .."},
           {"v", "a..b", "", "volume path must not contain .."},
           {"v", "", "", ""},
           {"v", "/", "", ""},
           {"v", ".", "", ""},
           {"v", "/a//b/./c/", "a/b/c", ""},
       }) {
    auto t = volumePath(c.volume, c.path);
    if (!c.err.empty()) {
      ASSERT_FALSE(t.ok()) << c.volume << " " << c.path;
      EXPECT_EQ(t.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(t->rel, c.rel) << c.path;
  }
}

// Letters for the kind and the special bits go in front of the nine permission letters, and "-"
// stands there when there are none: a regular file with the set-user and set-group bits starts
// with "ug". Permissions go three bits at a time, so 0620 is rw-, -w-, ---.
TEST(VolumePath, ModeStringsAreGosFileModeTexts) {
  EXPECT_EQ(ModeString(S_IFREG | 0644), "-rw-r--r--");
  EXPECT_EQ(ModeString(S_IFDIR | 0755), "drwxr-xr-x");
  EXPECT_EQ(ModeString(S_IFLNK | 0777), "Lrwxrwxrwx");
  EXPECT_EQ(ModeString(S_IFCHR | 0620), "Dcrw--w----");
  EXPECT_EQ(ModeString(S_IFDIR | S_ISVTX | 0777), "dtrwxrwxrwx");
  EXPECT_EQ(ModeString(S_IFREG | S_ISUID | S_ISGID | 0755), "ugrwxr-xr-x");
  EXPECT_EQ(ModeString(S_IFSOCK | 0600), "Srw-------");
}

// Sizes are in KiB, and a folder's is the sum of the files below it: 1024 + 512 bytes give 1.5,
// and the 5 bytes of "hello" give 5/1024 = 0.0048828125.
TEST_F(VolumeContentsTest, ListingsGiveSizesModesAndTimesAndCountOnlyVolumes) {
  write(data_ + "/dir/a", std::string(1024, 'a'));
  write(data_ + "/dir/sub/b", std::string(512, 'b'));
  write(data_ + "/top.txt", "hello");
  ::chmod((data_ + "/top.txt").c_str(), 0640);
  fs::create_directories(root_ + "/other/_data");
  // Plain files beside the volume folders: "/volumes" lists them too, but "/metrics" counts 2 of
  // the 4 entries.
  write(root_ + "/metadata.db", "");
  write(root_ + "/backingFsBlockDev", "");

  std::string out = get("/volume-contents?volume=vol&directory=/");
  // The match stops after the owner's letters because the rest of a new folder's mode depends on
  // the umask; top.txt had its mode set outright.
  EXPECT_THAT(out, HasSubstr(R"({"name":"dir","type":"directory","size":1.5,"mode":"drwx)")) << out;
  EXPECT_THAT(out, HasSubstr(R"({"name":"top.txt","type":"file","size":0.0048828125,"mode":"-rw-r-----","atime":")"));
  EXPECT_LT(out.find("\"dir\""), out.find("\"top.txt\"")) << "entries in name order";
  // RFC 3339 with fraction and the zone of the VM's local time.
  EXPECT_TRUE(base::Regexp::MustCompile(R"re("mtime":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)")re")
                  .MatchString(out))
      << out;
  EXPECT_TRUE(base::HasSuffix(out, "\n200"));
  // A missing folder and a missing volume are answered with an empty list, not with an error.
  EXPECT_EQ(get("/volume-contents?volume=vol&directory=missing"), "{\"contents\":[]}\n200");
  EXPECT_EQ(get("/volume-contents?volume=gone&directory="), "{\"contents\":[]}\n200");

  out = get("/volumes");
  for (const char* n : {"backingFsBlockDev", "metadata.db", "other", "vol"}) {
    EXPECT_THAT(out, HasSubstr(base::Sprintf(R"("name":"%s")", n))) << out;
  }
  EXPECT_EQ(get("/metrics"), "{\"count\":2}\n200");

  // Before the engine's first volume the root does not exist: there are no volumes.
  fs::remove_all(root_);
  EXPECT_EQ(get("/volumes"), "{\"contents\":[]}\n200");
}

TEST_F(VolumeContentsTest, FilesAreReadAndEditedInsideTheVolume) {
  write(data_ + "/notes.txt", "line\n");
  fs::create_directories(data_ + "/folder");
  // The bytes 0xff and 0xfe cannot occur in UTF-8; each becomes the three-byte replacement
  // character ef bf bd in the JSON answer.
  write(data_ + "/bad.bin", "ok\xff\xfe");
  // One byte over the limit the fixture sets.
  write(data_ + "/big.txt", std::string(1001, 'x'));
  fs::create_symlink("notes.txt", data_ + "/inside-link");

  EXPECT_EQ(get("/volume-file-content?volumeId=vol&targetPath=notes.txt"), "{\"contents\":\"line\\n\"}\n200");
  EXPECT_EQ(get("/volume-file-content?volumeId=vol&targetPath=inside-link"), "{\"contents\":\"line\\n\"}\n200");
  EXPECT_EQ(get("/volume-file-content?volumeId=vol&targetPath=folder"), "{\"contents\":\"\"}\n200");
  EXPECT_EQ(get("/volume-file-content?volumeId=vol&targetPath=bad.bin"), "{\"contents\":\"ok\xef\xbf\xbd\xef\xbf\xbd\"}\n200");
  std::string big = get("/volume-file-content?volumeId=vol&targetPath=big.txt");
  EXPECT_TRUE(base::HasSuffix(big, "\n400")) << big;
  EXPECT_THAT(big, HasSubstr("larger than the 1000 bytes"));

  // An edit creates a missing file and answers with the new contents as a JSON string.
  EXPECT_EQ(edit(R"({"volumeId":"vol","targetPath":"/folder/new.txt","contents":"fresh"})"), "\"fresh\"\n200");
  EXPECT_EQ(readFile(data_ + "/folder/new.txt"), "fresh");
  EXPECT_EQ(edit(R"({"volumeId":"vol","targetPath":"notes.txt","contents":"a"})"), "\"a\"\n200");
  EXPECT_EQ(readFile(data_ + "/notes.txt"), "a") << "the old contents were truncated";
  EXPECT_TRUE(base::HasSuffix(edit(R"({"volumeId":)"), "\n400"));
  std::string bad = edit(R"({"volumeId":"vol","targetPath":"../x","contents":"a"})");
  EXPECT_EQ(bad, "{\"message\":\"volume path must not contain ..\"}\n400");
}

// Links that lead out of the volume's data are listed, but nothing is read, written, listed
// or removed through them; removing the link itself removes only the link.
TEST_F(VolumeContentsTest, LinksLeadingOutsideTheVolumeAreRefused) {
  fs::create_symlink(outside_, data_ + "/out");
  fs::create_symlink(outside_ + "/secret.txt", data_ + "/secret");
  // Counted from "_data", three steps up pass "vol" and "volumes" and reach the temporary folder,
  // so this names the same outside folder by a relative path.
  fs::create_symlink("../../../outside", data_ + "/rel-out");
  std::string list = get("/volume-contents?volume=vol&directory=");
  EXPECT_THAT(list, HasSubstr(R"({"name":"out","type":"file","size":)")) << list;
  EXPECT_THAT(list, HasSubstr(R"("mode":"",)")) << "an outward link shows no mode of its target: " << list;

  struct tc {
    std::string what, answer;
  };
  // The requests are all made while the vector is built, before the first check, so the disk
  // checks after the loop cover every row.
  for (const tc& c : std::vector<tc>{
           {"read", get("/volume-file-content?volumeId=vol&targetPath=secret")},
           {"read relative", get("/volume-file-content?volumeId=vol&targetPath=rel-out/secret.txt")},
           {"list below", get("/volume-contents?volume=vol&directory=out")},
           {"delete below", del("/volume-contents?volume=vol&name=out/deep")},
           {"edit", edit(R"({"volumeId":"vol","targetPath":"secret","contents":"x"})")},
           {"edit below", edit(R"({"volumeId":"vol","targetPath":"out/new.txt","contents":"x"})")},
           {"download", get("/save-content?volume=vol&name=secret")},
       }) {
    EXPECT_TRUE(base::HasSuffix(c.answer, "\n400")) << c.what << ": " << c.answer;
    EXPECT_THAT(c.answer, HasSubstr("leads outside the volume")) << c.what;
  }
  EXPECT_EQ(readFile(outside_ + "/secret.txt"), "OUTSIDE-CONTENT");
  EXPECT_FALSE(fs::exists(outside_ + "/new.txt"));
  EXPECT_TRUE(fs::exists(outside_ + "/deep/kept.txt"));

  // Here the link is the last part of the name and so is itself the thing removed; "out/deep"
  // above had to pass through it.
  EXPECT_EQ(del("/volume-contents?volume=vol&name=out"), "\n200");
  // symlink_status looks at the link and not at its target, so a link left dangling would still be
  // noticed.
  EXPECT_FALSE(fs::symlink_status(data_ + "/out").type() != fs::file_type::not_found);
  EXPECT_TRUE(fs::exists(outside_ + "/deep/kept.txt")) << "the link's target went with it";
}

// Downloads as unzip reads them: a folder's files by relative names (links inside the volume
// with their target's content, outward ones left out, empty folders absent), a file as itself.
TEST_F(VolumeContentsTest, DownloadsAreZipArchivesOfTheFilesBelow) {
  if (!base::LookPath("unzip").ok()) GTEST_SKIP() << "no unzip";
  write(data_ + "/tree/a.txt", "alpha");
  write(data_ + "/tree/sub/b.txt", std::string(100000, 'b'));
  fs::create_directories(data_ + "/tree/empty");
  fs::create_symlink("a.txt", data_ + "/tree/inside");
  fs::create_symlink(outside_ + "/secret.txt", data_ + "/tree/outward");
  fs::create_directories(data_ + "/nothing");
  const std::string zip = dir_.path() + "/tree.zip";
  auto download = [&](const std::string& name) {
    return curl({"-o", zip, "http://localhost/save-content?volume=vol&name=" + name});
  };
  EXPECT_EQ(download("tree"), "\n200");
  base::Command list("unzip", {"-Z1", zip});
  // "-Z1" prints one entry name per line. "inside" appears as a file of its own, while "outward"
  // and "empty" are missing.
  EXPECT_EQ(list.Output().first, "a.txt\ninside\nsub/b.txt\n");
  base::Command check("unzip", {"-t", zip});
  auto [tested, err] = check.Output();
  EXPECT_FALSE(err) << tested;
  base::Command inside("unzip", {"-p", zip, "inside"});
  EXPECT_EQ(inside.Output().first, "alpha");

  EXPECT_EQ(download("nothing"), "\n200");
  const std::string empty = readFile(zip);
  // A zip without entries is just its end record, 22 bytes that begin with this signature.
  EXPECT_TRUE(empty.size() == 22 && empty.starts_with("PK\x05\x06")) << "an empty folder is an archive of no entries";
  EXPECT_EQ(download("tree/a.txt"), "\n200");
  EXPECT_EQ(readFile(zip), "alpha") << "a file is answered as itself";
}

TEST_F(VolumeContentsTest, DeletesRemoveTreesButNeverTheDataFolder) {
  write(data_ + "/tree/a/b/c.txt", "c");
  // Deleting the tree has to unlink this and not descend into it, which kept.txt shows afterwards.
  fs::create_symlink(outside_, data_ + "/tree/a/link");
  EXPECT_EQ(del("/volume-contents?volume=vol&name=tree"), "\n200");
  EXPECT_FALSE(fs::exists(data_ + "/tree"));
  EXPECT_TRUE(fs::exists(outside_ + "/deep/kept.txt"));
  EXPECT_EQ(del("/volume-contents?volume=vol&name=never-there"), "\n200");
  // All four names come down to "", the data folder itself, which a delete refuses.
  for (const char* name : {"", "/", ".", "./"}) {
    std::string out = del(std::string("/volume-contents?volume=vol&name=") + name);
    EXPECT_TRUE(base::HasSuffix(out, "\n400")) << name << ": " << out;
  }
  EXPECT_TRUE(fs::is_directory(data_));
  // "%2F" is decoded before the name is checked, so an encoded slash is caught as well.
  EXPECT_EQ(del("/volume-contents?volume=a%2Fb&name=x"), "{\"message\":\"volume name must not contain / or ..\"}\n400");
}

// A volume's own process swaps a folder for a link to outside while requests go on: no
// request reads, writes or removes anything outside, whichever side of the swap it meets.
TEST_F(VolumeContentsTest, AFolderSwappedForALinkMidRequestCannotLeadOutside) {
  std::atomic<bool> done{false};
  // Each pass puts a real folder at "flip", removes it, puts a link to outside there and removes
  // that. Both sides hold the same names, so a request that followed the link would find its file,
  // and the contents tell which side it met. Errors are ignored because the requests change the
  // same files meanwhile.
  base::Task swapper("swapper", [&] {
    const std::string dir = data_ + "/flip", tmp = data_ + "/flip.tmp";
    while (!done) {
      std::error_code ec;
      fs::remove_all(tmp, ec);
      fs::create_directories(tmp + "/deep", ec);
      std::ofstream(tmp + "/secret.txt") << "inside";
      std::ofstream(tmp + "/deep/kept.txt") << "inside";
      fs::rename(tmp, dir, ec);
      fs::remove_all(dir, ec);
      fs::create_directory_symlink(outside_, dir, ec);
      fs::remove(dir, ec);
    }
  });
  // Whether one request succeeds depends on the moment it arrives, so edits and deletes go
  // unchecked here and the files outside are compared after the loop.
  for (int i = 0; i < 60; ++i) {
    std::string read = get("/volume-file-content?volumeId=vol&targetPath=flip/secret.txt");
    EXPECT_THAT(read, ::testing::Not(HasSubstr("OUTSIDE-CONTENT"))) << read;
    std::string list = get("/volume-contents?volume=vol&directory=flip/deep");
    // The outside kept.txt has 4 bytes, 4/1024 = 0.00390625, while the 6 bytes of "inside" give
    // another size.
    EXPECT_THAT(list, ::testing::Not(HasSubstr(R"("size":0.00390625)"))) << "listed outside/deep: " << list;
    (void)edit(R"({"volumeId":"vol","targetPath":"flip/secret.txt","contents":"overwritten"})");
    (void)del("/volume-contents?volume=vol&name=flip/deep");
    (void)del("/volume-contents?volume=vol&name=flip/deep/kept.txt");
  }
  // The task uses done by reference, so it has to be joined before the test returns.
  done = true;
  swapper.Join();
  EXPECT_EQ(readFile(outside_ + "/secret.txt"), "OUTSIDE-CONTENT");
  EXPECT_EQ(readFile(outside_ + "/deep/kept.txt"), "kept");
  EXPECT_TRUE(fs::exists(outside_));
}

}  // namespace
}  // namespace norvak::osmason::common::volumecontents
