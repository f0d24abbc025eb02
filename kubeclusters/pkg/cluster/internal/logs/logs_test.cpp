/*
 * Feeds Untar with archives built in memory by tarOf, and DumpDir with a real folder through a
 * local node, then compares the files on disk and the warnings. Unpacking goes to "out" inside the
 * scratch folder, so an entry that climbed one level up would land in dir_, where a test can see
 * it and TearDown removes it.
 */
#include "kubeclusters/pkg/cluster/internal/logs/logs.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kubeclusters/pkg/cluster/nodes/nodestest/local.h"

namespace norvak::kubeclusters::pkg::cluster::internal::logs {
namespace {

namespace fs = std::filesystem;

// Untar logs through Warnf, whose formatted text ends up in Warn, so overriding this one method is
// enough to record it.
class Warnings : public log::NoopLogger {
 public:
  void Warn(const std::string& m) override { lines.push_back(m); }
  std::vector<std::string> lines;
};

// Content is written for regular files alone; a non-empty link makes the entry a symbolic link.
struct Entry {
  std::string name;
  mode_t type;
  std::string content;
  std::string link;
};

// A tar stream written with libarchive.
std::string tarOf(const std::vector<Entry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // Zero turns off libarchive's blocking, so output is not padded to a full block and a test can
  // cut the stream at a known offset.
  archive_write_set_bytes_per_block(a, 0);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* d, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(d)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    // Folders get 0644 too, without the search bit. Files can still be put into them because Untar
    // does not apply a folder's mode.
    archive_entry_set_perm(en, 0644);
    if (!e.link.empty()) archive_entry_set_symlink(en, e.link.c_str());
    // The size must match the data that follows the header, so entries without a body declare 0.
    archive_entry_set_size(en, e.type == AE_IFREG ? static_cast<int64_t>(e.content.size()) : 0);
    archive_write_header(a, en);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  // Closing writes the end-of-archive marker through the callback, so it must come before out is
  // returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A missing file reads as an empty string, so comparing with non-empty text also proves that the
// file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Untarring : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kubeclusters-logs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Untarring, FilesAndFoldersLandOtherEntriesAndEscapesAreSkippedWithAWarning) {
  // The two last names leave the folder in different ways, one directly and one after first
  // entering "a".
  const std::string stream = tarOf({{"a/", AE_IFDIR, ""},
                                    {"a/one.log", AE_IFREG, "one\n"},
                                    {"link", AE_IFLNK, "", "a/one.log"},
                                    {"tty", AE_IFCHR, ""},
                                    {"../escape", AE_IFREG, "outside\n"},
                                    {"a/../../escape2", AE_IFREG, "outside\n"}});
  Warnings w;
  exec::StringReader r(stream);
  ASSERT_FALSE(Untar(w, r, (dir_ / "out").string()));
  EXPECT_EQ(read(dir_ / "out/a/one.log"), "one\n");
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
  EXPECT_FALSE(fs::exists(dir_ / "out/link"));
  // The numbers are the character codes of the tar type flags: '2' is 50 for the link, '3' is 51
  // for the device. The escaping entries are regular files, '0' or 48, and are refused for their
  // path.
  EXPECT_EQ(w.lines, (std::vector<std::string>{"tar file entry link contained unsupported file type 50",
                                               "tar file entry tty contained unsupported file type 51",
                                               "tar file entry ../escape contained unsupported file type 48",
                                               "tar file entry a/../../escape2 contained unsupported file type 48"}));
}

TEST_F(Untarring, AShortEntryFailsAndAnOlderLongerFileLeavesNoTail) {
  std::ofstream(dir_ / "out/journal.log") << "an older dump that was much longer than the new one\n";
  Warnings w;
  exec::StringReader r(tarOf({{"journal.log", AE_IFREG, "new\n"}}));
  ASSERT_FALSE(Untar(w, r, (dir_ / "out").string()));
  EXPECT_EQ(read(dir_ / "out/journal.log"), "new\n") << "the file is truncated before it is written";
  std::string cut = tarOf({{"short.log", AE_IFREG, std::string(5000, 'x')}});
  // The header still promises 5000 bytes, so the data runs out inside the entry.
  cut.resize(512 + 100);  // the header and the first 100 bytes of the entry
  exec::StringReader shortStream(cut);
  base::Error err = Untar(w, shortStream, (dir_ / "out").string());
  ASSERT_TRUE(err);
  // The count between the two checked ends is left open, as it depends on how much libarchive
  // hands over before it notices the cut.
  EXPECT_TRUE(err.Message().starts_with("only wrote ")) << err.Message();
  EXPECT_TRUE(err.Message().ends_with("short.log; expected 5000")) << err.Message();
  // A stream without a single byte is a success, unlike one cut short.
  exec::StringReader empty("");
  EXPECT_FALSE(Untar(w, empty, (dir_ / "out").string()));
}

TEST_F(Untarring, DumpDirFollowsLinksAndKeepsHardLinkedFilesWhole) {
  fs::create_directories(dir_ / "node/var/log/pods");
  std::ofstream(dir_ / "node/var/log/pods/one.log") << "pod\n";
  fs::create_symlink("one.log", dir_ / "node/var/log/pods/link.log");
  fs::create_hard_link(dir_ / "node/var/log/pods/one.log", dir_ / "node/var/log/hard.log");
  auto node = nodes::nodestest::NewLocalNode("n", "worker");
  Warnings w;
  // The ".." in the path makes DumpDir clean it before it reaches the shell.
  base::Error err = DumpDir(w, *node, (dir_ / "node/var/log/../log").string(), (dir_ / "out").string());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(read(dir_ / "out/pods/link.log"), "pod\n");
  EXPECT_EQ(read(dir_ / "out/hard.log"), "pod\n");
  struct stat st {};
  // lstat does not follow links, so a copied link would be seen as a link and fail the check
  // below.
  ASSERT_EQ(::lstat((dir_ / "out/pods/link.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // tar cannot enter the missing folder and exits with a status above 1, which the shell command
  // passes on.
  err = DumpDir(w, *node, (dir_ / "missing").string(), (dir_ / "out").string());
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace norvak::kubeclusters::pkg::cluster::internal::logs
