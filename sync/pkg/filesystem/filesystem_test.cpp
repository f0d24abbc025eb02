/*
 * Exercises the file-system layer against real files, links and locks in the temporary directory.
 * The Tree fixture builds a root beside an outside tree, with links pointing at it, and its tests
 * check that openers, directory handles and path functions act on the named entry itself. The
 * Paths tests cover modes, ownership identifiers, the data directory, tilde expansion and long
 * Windows paths, and the last test takes one lock through two descriptors. Error texts are
 * compared word for word, so rewording a message in the layer breaks cases here.
 */
#include "sync/pkg/filesystem/filesystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace norvak::sync::filesystem {
namespace {

namespace fs = std::filesystem;

class Tree : public testing::Test {
 protected:
  void SetUp() override {
    // The process ID separates parallel runs; the test name separates tests within one process.
    top_ = fs::temp_directory_path() / ("fslayer-" + std::to_string(getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    root_ = top_ / "root";
    outside_ = top_ / "outside";
    fs::create_directories(root_ / "a" / "b");
    fs::create_directories(root_ / "a" / "d");
    fs::create_directories(outside_);
    // The three files hold different texts, so the content read back proves which file was opened.
    Write(root_ / "a" / "b" / "c", "abc");
    Write(root_ / "a" / "d" / "e", "ade");
    Write(outside_ / "secret", "secret");
    fs::create_directory_symlink(outside_, root_ / "escape");
    fs::create_symlink(outside_ / "secret", root_ / "a" / "leak");
    fs::create_symlink("../outside", root_ / "a" / "up");
  }
  void TearDown() override { fs::remove_all(top_); }
  // The temporary stream is destroyed at the end of the statement, so the bytes are flushed and
  // the file closed before the caller goes on. An existing file is truncated first.
  static void Write(const fs::path& p, std::string_view s) { std::ofstream(p) << s; }
  // Stops at the first error of whatever kind, end of file included, so a failed read shows up as
  // short content in the comparison.
  static std::string Read(stream::Reader& r) {
    std::string out;
    uint8_t buf[64];
    while (true) {
      auto res = r.Read(buf, sizeof(buf));
      // Appended before the error is looked at, so bytes delivered together with an error still
      // count.
      out.append(reinterpret_cast<char*>(buf), res.n);
      if (res.err) return out;
    }
  }
  fs::path top_, root_, outside_;
};

TEST_F(Tree, OpenerNeverLeavesTheRoot) {
  // One opener serves the whole table, so each case starts from the parent chain that earlier ones
  // left open. A refused path must not spoil the next: "a/./b/c" still reads "abc" right after
  // four refusals.
  Opener opener(root_);
  struct Case {
    std::string path;
    std::string want;  // content, or the error's text
  };
  for (const auto& c : std::vector<Case>{
           {"a/b/c", "abc"},
           {"a/d/e", "ade"},
           // A link where a directory is expected fails (ENOTDIR), one as the leaf with ELOOP.
           {"escape/secret", "unable to open parent directory: not a directory"},
           {"a/leak", "too many levels of symbolic links"},
           {"a/up/secret", "unable to open parent directory: not a directory"},
           {"a/../escape/secret", "unable to open parent directory: name is parent directory reference"},
           {"a/./b/c", "abc"},  // "." reopens the directory it names and stays below the root
           {"/etc/passwd", "unable to open parent directory: no such file or directory"},
           {"a//b/c", "unable to open parent directory: no such file or directory"},
           {"a/..", "name is parent directory reference"},
           {"a/b", "path is not a file"},
           {"a/b/c/x", "unable to open parent directory: not a directory"},
           {"a/b/missing", "no such file or directory"},
           {"", "root already opened as directory"},
       }) {
    auto f = opener.OpenFile(c.path);
    EXPECT_EQ(f.ok() ? Read(*f->file) : f.error().Message(), c.want) << c.path;
  }
  // An Error is true when it holds a failure, so EXPECT_FALSE on one means success throughout
  // these tests.
  EXPECT_FALSE(opener.Close());

  // A root that is itself a link is not followed either.
  Opener viaLink((root_ / "escape").string());
  // The constructor only stores the path, so a bad root is first reported by OpenFile.
  EXPECT_EQ(viaLink.OpenFile("secret").error().Message(),
            "unable to open root directory: too many levels of symbolic links");
  Opener rootFile((root_ / "a" / "b" / "c").string());
  // With a regular file as root, the empty path opens that file, named after the last component of
  // the root path.
  auto f = rootFile.OpenFile("");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->metadata.Name, "c");
  EXPECT_EQ(f->metadata.Size, 3u);
}

TEST_F(Tree, NamesAreSingleComponents) {
  auto d = OpenDirectory(root_, false);
  ASSERT_TRUE(d.ok());
  Directory& dir = *d->first;
  struct Case {
    std::string name, want;
  };
  for (const auto& c : std::vector<Case>{{".", "name is directory reference"},
                                         {"..", "name is parent directory reference"},
                                         {"a/b", "path separator appears in name"},
                                         {"../outside", "path separator appears in name"}}) {
    EXPECT_EQ(dir.CreateDirectory(c.name).Message(), c.want);
    EXPECT_EQ(dir.RemoveFile(c.name).Message(), c.want);
    EXPECT_EQ(dir.OpenFile(c.name).error().Message(), c.want);
    EXPECT_EQ(dir.ReadContentMetadata(c.name).error().Message(), c.want);
    EXPECT_EQ(dir.SetPermissions(c.name, nullptr, 0644).Message(), c.want);
    // Each call pairs the bad name with a valid one, so the prefix shows which argument was
    // refused.
    EXPECT_EQ(Rename(&dir, c.name, &dir, "x", true).Message(), "source name invalid: " + c.want);
    EXPECT_EQ(Rename(&dir, "a", &dir, c.name, true).Message(), "target name invalid: " + c.want);
  }
  // A valid single name can still be a link. This one points at a directory, yet opening it
  // answers ENOTDIR instead of following it.
  EXPECT_EQ(dir.OpenDirectory("escape").error().Message(), "not a directory");
  auto self = dir.OpenDirectory(".");
  ASSERT_TRUE(self.ok());
}

TEST_F(Tree, PermissionsNeverReachThroughLinks) {
  auto d = OpenDirectory(root_ / "a", false);
  ASSERT_TRUE(d.ok());
  Directory& dir = *d->first;
  // The outside file was created without execute bits, so 0777 would change it visibly if the call
  // went through the link.
  const auto before = fs::status(outside_ / "secret").permissions();
  EXPECT_EQ(dir.SetPermissions("leak", nullptr, 0777).Message(), "unable to open file: too many levels of symbolic links");
  EXPECT_EQ(fs::status(outside_ / "secret").permissions(), before);

  Write(root_ / "a" / "f", "x");
  ASSERT_FALSE(dir.SetPermissions("f", nullptr, 04755));  // set-user-ID is never applied
  struct stat st;
  ASSERT_EQ(stat((root_ / "a" / "f").c_str(), &st), 0);
  // The mask 07777 takes in the set-ID and sticky bits, so equality with 0755 shows that 04000 was
  // dropped.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_FALSE(dir.SetPermissions("f", nullptr, 0));  // mode 0 leaves the bits alone
  ASSERT_EQ(stat((root_ / "a" / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Both IDs default to -1, meaning unchanged. With mode 0 the call has nothing to apply and must
  // still succeed.
  OwnershipSpecification keep;
  EXPECT_FALSE(dir.SetPermissions("f", &keep, 0));
  // Giving a file to the caller's own user and group needs no privilege, so the ownership step
  // runs without root.
  OwnershipSpecification self{static_cast<int64_t>(getuid()), static_cast<int64_t>(getgid())};
  EXPECT_FALSE(dir.SetPermissions("f", &self, 0600));
}

TEST_F(Tree, OpenByPathTypes) {
  EXPECT_EQ(Open("/dev/null", false).error().Message(), "unsupported open type");
  EXPECT_EQ(OpenDirectory(root_ / "a" / "b" / "c", false).error().Message(), "path is not a directory");
  EXPECT_EQ(OpenFile(root_ / "a", false).error().Message(), "path is not a file");
  // Opening a FIFO for reading normally blocks until a writer appears. None does here, so a
  // blocking open would hang the test.
  ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0600), 0);
  // A FIFO is refused without waiting for a writer.
  EXPECT_EQ(OpenFile(root_ / "fifo", false).error().Message(), "unsupported open type");
  auto d = OpenDirectory(root_, false);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->first->OpenFile("fifo").error().Message(), "path is not a file");
  EXPECT_EQ(OpenFile(root_ / "a" / "leak", false).error().Message(), "too many levels of symbolic links");
  // With links allowed the target is opened, yet the metadata keeps the name from the path:
  // "leak", not "secret".
  auto followed = OpenFile(root_ / "a" / "leak", true);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->metadata.Name, "leak");
  EXPECT_EQ(base::ErrnoOf(Open(root_ / "missing", false).error()), ENOENT);
}

TEST_F(Tree, Listings) {
  auto d = OpenDirectory(root_ / "a", false);
  ASSERT_TRUE(d.ok());
  Directory& dir = *d->first;
  // Listing moves the descriptor's directory offset to the end, so the second listing has to start
  // over or it would come back empty.
  auto first = dir.ReadContentNames();
  auto second = dir.ReadContentNames();
  ASSERT_TRUE(first.ok() && second.ok());
  // The file system returns entries in no fixed order, so both lists are sorted before comparing.
  std::sort(first->begin(), first->end());
  std::sort(second->begin(), second->end());
  EXPECT_EQ(*first, (std::vector<std::string>{"b", "d", "leak", "up"}));
  EXPECT_EQ(*first, *second);
  auto contents = dir.ReadContents();
  ASSERT_TRUE(contents.ok());
  for (const auto& m : *contents) {
    if (m.Name == "leak") {
      EXPECT_EQ(m.Mode & ModeTypeMask, ModeTypeSymbolicLink);
    }
    if (m.Name == "b") {
      EXPECT_EQ(m.Mode & ModeTypeMask, ModeTypeDirectory);
    }
  }
  // A link's target need not exist, so a run of letters will do. The readlink call cuts a target
  // that does not fit its buffer without reporting an error; 300 characters check that the whole
  // text comes back.
  const std::string longTarget(300, 'x');
  ASSERT_FALSE(dir.CreateSymbolicLink("long", longTarget));
  EXPECT_EQ(*dir.ReadSymbolicLink("long"), longTarget);
  EXPECT_EQ(base::ErrnoOf(dir.ReadSymbolicLink("missing").error()), ENOENT);
  auto byPath = DirectoryContentsByPath(root_ / "escape");  // the directory itself may be a link
  ASSERT_TRUE(byPath.ok());
  ASSERT_EQ(byPath->size(), 1u);
  EXPECT_EQ((*byPath)[0].Name, "secret");
}

TEST_F(Tree, TemporaryFilesAndRenames) {
  auto d = OpenDirectory(root_, false);
  ASSERT_TRUE(d.ok());
  Directory& dir = *d->first;
  // "x" and ".tmp" make 5 characters, so a size above 5 shows that the star became at least one
  // more.
  auto t = dir.CreateTemporaryFile("x*.tmp");
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->name.starts_with("x") && t->name.ends_with(".tmp") && t->name.size() > 5) << t->name;
  auto plain = dir.CreateTemporaryFile(".syncwright-temporary-probe");
  ASSERT_TRUE(plain.ok());
  EXPECT_GT(plain->name.size(), std::string(".syncwright-temporary-probe").size());
  EXPECT_EQ(dir.CreateTemporaryFile("a/b*").error().Message(), "path separator appears in name");
  ASSERT_FALSE(t->file->Write("new").err);
  ASSERT_FALSE(t->file->Close());

  Write(root_ / "target", "old");
  // A refused rename must leave its source in place: the two no-replace calls below use the same
  // temporary name again.
  auto err = Rename(&dir, t->name, &dir, "target", false);
  EXPECT_EQ(base::ErrnoOf(err), EEXIST);
  // The probe-then-rename fallback answers the same.
  dir.renameatNoReplaceUnsupported.Mark();
  EXPECT_EQ(base::ErrnoOf(Rename(&dir, t->name, &dir, "target", false)), EEXIST);
  // The mark set above is still in force, so this covers the fallback when the target name is
  // free.
  EXPECT_FALSE(Rename(&dir, t->name, &dir, "fresh", false));
  EXPECT_FALSE(Rename(&dir, "fresh", &dir, "target", true));
  std::ifstream in(root_ / "target");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "new");

  const std::string path = root_ / "state";
  std::vector<uint8_t> data = {'o', 'k'};
  ASSERT_FALSE(WriteFileAtomic(path, data, 0600));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(WriteFileAtomic(root_ / "nowhere" / "state", data, 0600).Message(),
            "unable to create temporary file: no such file or directory");
}

TEST(Paths, ModeText) {
  struct Case {
    std::string text;
    Mode want;
    std::string err;
  };
  // The text is octal with or without a leading zero. "1777" parses, but its bit 01000 lies
  // outside 0777. After an error m keeps the 0 it started with.
  for (const auto& c : std::vector<Case>{{"644", 0644, ""},
                                         {"0644", 0644, ""},
                                         {"1777", 0, "mode contains disallowed bits"},
                                         {"9", 0, "unable to parse numeric value: invalid argument"},
                                         {"", 0, "unable to parse numeric value: invalid argument"}}) {
    Mode m = 0;
    auto err = UnmarshalModeText(c.text, m);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.text;
    EXPECT_EQ(m, c.want) << c.text;
  }
  EXPECT_EQ(MarshalModeText(0644), "0644");
  // The leading "0" is a fixed prefix, not padding, so zero gives two digits.
  EXPECT_EQ(MarshalModeText(0), "00");
}

TEST(Paths, OwnershipIdentifiers) {
  struct Case {
    std::string text;
    OwnershipIdentifierKind kind;
    std::string value;
  };
  // An "id:" or "sid:" prefix settles the kind: a bad remainder makes the text invalid rather than
  // a name.
  for (const auto& c : std::vector<Case>{{"id:0", OwnershipIdentifierKindPOSIXID, "0"},
                                         {"id:1000", OwnershipIdentifierKindPOSIXID, "1000"},
                                         {"id:01", OwnershipIdentifierKindInvalid, ""},
                                         {"id:-1", OwnershipIdentifierKindInvalid, ""},
                                         {"id:abc", OwnershipIdentifierKindInvalid, ""},
                                         {"id:", OwnershipIdentifierKindInvalid, ""},
                                         {"sid:S-1-5-18", OwnershipIdentifierKindWindowsSID, "S-1-5-18"},
                                         {"sid:", OwnershipIdentifierKindInvalid, ""},
                                         {"", OwnershipIdentifierKindInvalid, ""},
                                         {"root", OwnershipIdentifierKindName, "root"}}) {
    auto [kind, value] = ParseOwnershipIdentifier(c.text);
    EXPECT_EQ(kind, c.kind) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  auto none = NewOwnershipSpecification("", "");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->ownerID, -1);
  EXPECT_EQ(none->groupID, -1);
  auto root = NewOwnershipSpecification("root", "id:0");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->ownerID, 0);
  EXPECT_EQ(NewOwnershipSpecification("sid:S-1", "").error().Message(), "Windows SIDs not supported on POSIX systems");
  EXPECT_EQ(NewOwnershipSpecification("id:01", "").error().Message(), "invalid user specification");
  EXPECT_EQ(NewOwnershipSpecification("", "id:").error().Message(), "invalid group specification");
  // 99999999999 fits in 64 bits and is well-formed, so it passes the syntax check and fails only
  // at the 32-bit limit.
  EXPECT_EQ(NewOwnershipSpecification("id:99999999999", "").error().Message(),
            "unable to convert user ID to numeric value: numerical result out of range");
}

TEST(Paths, DataDirectoryAndNormalisation) {
  const char* saved = std::getenv("SYNCWRIGHT_DATA_DIRECTORY");
  const std::string dir = fs::temp_directory_path() / ("syncwright-data-" + std::to_string(getpid()));
  setenv("SYNCWRIGHT_DATA_DIRECTORY", "relative/path", 1);
  // The refusal must come before any folder is made, even with create set; otherwise "relative"
  // would appear in the working directory.
  EXPECT_EQ(Syncwright(true, {"caches"}).error().Message(), "provided data directory path is not absolute");
  EXPECT_FALSE(fs::exists("relative"));
  // A variable that is set but empty is an error, not a fall back to the home directory.
  setenv("SYNCWRIGHT_DATA_DIRECTORY", "", 1);
  EXPECT_EQ(Syncwright(true, {}).error().Message(), "provided data directory path is empty");
  setenv("SYNCWRIGHT_DATA_DIRECTORY", dir.c_str(), 1);
  auto caches = Syncwright(true, {"caches"});
  ASSERT_TRUE(caches.ok());
  EXPECT_EQ(*caches, dir + "/caches");
  EXPECT_EQ(fs::status(*caches).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::remove_all(dir);
  if (saved) setenv("SYNCWRIGHT_DATA_DIRECTORY", saved, 1);
  else unsetenv("SYNCWRIGHT_DATA_DIRECTORY");

  const std::string home = std::getenv("HOME");
  EXPECT_EQ(*Normalize("~"), fs::path(home).lexically_normal().string());
  EXPECT_EQ(*Normalize("~/x/../y"), (fs::path(home) / "y").lexically_normal().string());
  EXPECT_EQ(*Normalize("~root/x"), "/root/x");
  EXPECT_EQ(*Normalize("a/./b/"), (fs::current_path() / "a" / "b").string());
  EXPECT_TRUE(Normalize("~no-such-user-here/x").error().Message().starts_with("unable to perform tilde expansion: unable to lookup user"));

  EXPECT_FALSE(MarkHidden("/x/.hidden"));
  EXPECT_EQ(MarkHidden("/x/visible").Message(), "only dot-prefixed files are hidden on POSIX");
}

TEST(Paths, LongWindowsPaths) {
  // The prefix "C:\" is 3 characters, so these paths are 247 and 248 long: the last length left
  // alone and the first one rewritten.
  const std::string c247 = "C:\\" + std::string(244, 'a');
  const std::string c248 = "C:\\" + std::string(245, 'a');
  const std::string longName(250, 'b');
  struct Case {
    std::string in, want;
  };
  // In a rewritten path, runs of separators merge and "." parts and trailing separators go. A
  // "..", a leading "\\" or a missing drive returns the input untouched, and a drive followed only
  // by separators keeps one of them.
  for (const auto& c : std::vector<Case>{
           {c247, c247},
           {c248, "\\\\?\\C:\\" + std::string(245, 'a')},
           {"C:/" + longName + "//./x/", "\\\\?\\C:\\" + longName + "\\x"},
           {"C:\\" + longName + "\\..\\x", "C:\\" + longName + "\\..\\x"},
           {"\\\\server\\share\\" + longName, "\\\\server\\share\\" + longName},
           {"relative\\" + longName, "relative\\" + longName},
           {"C:\\" + std::string(250, '\\'), "\\\\?\\C:\\"},
       })
    EXPECT_EQ(FixLongPath(c.in), c.want) << c.in.substr(0, 20);
}

TEST(Locks, ExclusiveAcrossDescriptors) {
  const std::string path = fs::temp_directory_path() / ("syncwright-lock-" + std::to_string(getpid()));
  // Each Locker opens the file itself. Classic POSIX record locks belong to the process and would
  // not conflict here; b is refused because this lock belongs to a's open file description.
  auto a = Locker::New(path, 0600);
  auto b = Locker::New(path, 0600);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ((*a)->Unlock().Message(), "lock not held");
  ASSERT_FALSE((*a)->Lock(false));
  EXPECT_EQ((*a)->Lock(false).Message(), "lock already held");
  EXPECT_EQ(base::ErrnoOf((*b)->Lock(false)), EAGAIN);
  ASSERT_FALSE((*a)->Unlock());
  EXPECT_FALSE((*b)->Lock(false));
  fs::remove(path);
}

}  // namespace
}  // namespace norvak::sync::filesystem
