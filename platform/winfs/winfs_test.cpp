/*
 * Runs the Windows-style file calls against a temporary drives folder and checks the answers by
 * Windows error number, by stored path and by what then lies on disk. The fixture builds that
 * folder and makes it the drives root, a setting shared by the whole process, so each test starts
 * by pointing it at a folder of its own. Many tests change the folder directly through
 * std::filesystem or streams, beside the calls under test, then look at the result through the
 * calls, or the other way round. Failures pass through CodeOf, which reduces a wrapped error to
 * its number. Several tables run in order, with later rows relying on what earlier ones left
 * behind.
 */
#include "platform/winfs/winfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>

namespace norvak::platform::winfs {
namespace {

namespace fs = std::filesystem;

class WinfsTest : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name over the X's, so the template must be a writable array and not
  // a string literal. Every test then has a drive C: holding Users\Bob and an empty drive D:.
  void SetUp() override {
    char tmpl[] = "/tmp/winfs-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ / "c" / "Users" / "Bob");
    fs::create_directories(root_ / "d");
    SetDrivesRoot(root_.string());
  }
  void TearDown() override { fs::remove_all(root_); }
  // Takes a path relative to the drives folder, with forward slashes, and bypasses the calls under
  // test. The parent folder must exist, since a stream makes none, and an existing file is emptied
  // first. The temporary stream closes at the end of the statement, so the data is in the file on
  // return.
  void Write(const std::string& rel, const std::string& data) { std::ofstream(root_ / rel) << data; }
  fs::path root_;
};

// Walks from the outermost error through Unwrap to the first one that is a bare Windows error, so
// a LinkError yields the number of its cause. 0 means no error at all or a chain that carries no
// number.
uint32_t CodeOf(const base::Error& err) {
  base::Error e = err;
  while (e) {
    if (uint32_t c = WinErrorCodeOf(e)) return c;
    e = e.Unwrap();
  }
  return 0;
}

TEST_F(WinfsTest, NamesMatchWithoutCaseAndReportTheStoredOnes) {
  Write("c/Users/Bob/README.txt", "hi");
  // A missing last element gives ERROR_FILE_NOT_FOUND, while a missing folder on the way, a file
  // used as a folder or an absent drive gives ERROR_PATH_NOT_FOUND.
  struct {
    const char* path;
    uint32_t code;  // 0: opens
    const char* final_path;
  } cases[] = {
      {R"(C:\Users\Bob\README.txt)", 0, R"(\\?\C:\Users\Bob\README.txt)"},
      {R"(\\?\c:\users\bob\readme.TXT)", 0, R"(\\?\C:\Users\Bob\README.txt)"},
      {R"(C:\Users\Bob\missing)", ERROR_FILE_NOT_FOUND, ""},
      {R"(C:\Users\Nobody\x)", ERROR_PATH_NOT_FOUND, ""},
      {R"(C:\Users\Bob\README.txt\x)", ERROR_PATH_NOT_FOUND, ""},
      {R"(C:\Users\a:b)", ERROR_INVALID_NAME, ""},
      {R"(C:\..\..\etc\passwd)", ERROR_PATH_NOT_FOUND, ""},
      {R"(Q:\)", ERROR_PATH_NOT_FOUND, ""},
      {R"(C:\)", 0, R"(\\?\C:\)"},
  };
  for (const auto& c : cases) {
    auto h = CreateFile(c.path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (c.code) {
      ASSERT_FALSE(h.ok()) << c.path;
      EXPECT_EQ(CodeOf(h.error()), c.code) << c.path << ": " << h.error().Message();
      continue;
    }
    ASSERT_TRUE(h.ok()) << c.path << ": " << h.error().Message();
    // The fallback "?" equals no expected path, so a failed call shows up as a mismatch.
    EXPECT_EQ(GetFinalPathNameByHandle(**h).value_or("?"), c.final_path) << c.path;
  }
  // A name that differs only in case is the same file: creating it anew fails.
  EXPECT_EQ(CodeOf(CreateFile(R"(C:\users\bob\readme.txt)", GENERIC_WRITE, CREATE_NEW, 0).error()), ERROR_FILE_EXISTS);
  // Clashes with the Users folder from SetUp. A folder that exists answers ERROR_ALREADY_EXISTS,
  // whereas CREATE_NEW on an existing file answers ERROR_FILE_EXISTS.
  EXPECT_EQ(CodeOf(CreateDirectory(R"(C:\USERS)")), ERROR_ALREADY_EXISTS);
}

// A create is a look-up of a missing name, which matches without regard to case: the folder's
// names are listed once and kept, not listed again by every create.
TEST_F(WinfsTest, CreatesInALargeFolderDoNotListIt) {
  fs::create_directories(root_ / "c" / "big");
  for (int i = 0; i < 2000; ++i) Write("c/big/Entry-" + std::to_string(i), "");
  // This first create may list the folder, so the counter is read only after it.
  ASSERT_TRUE(CreateFile(R"(C:\big\new-0)", GENERIC_WRITE, CREATE_NEW, 0).ok());
  // The counter runs from the start of the process and other tests add to it, so only its change
  // means anything here.
  const uint64_t listed = CaseMatchListings();
  for (int i = 1; i < 100; ++i) {
    ASSERT_TRUE(CreateFile(R"(C:\big\new-)" + std::to_string(i), GENERIC_WRITE, CREATE_NEW, 0).ok()) << i;
  }
  // Entry-7 was made outside the calls and differs in case, so this clash can be found only by
  // matching against the folder's names. It has to work without a new listing even after the 99
  // creates above.
  EXPECT_EQ(CodeOf(CreateFile(R"(C:\big\entry-7)", GENERIC_WRITE, CREATE_NEW, 0).error()), ERROR_FILE_EXISTS);
  EXPECT_EQ(CodeOf(CreateFile(R"(C:\big\missing)", GENERIC_READ, OPEN_EXISTING, 0).error()), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CaseMatchListings(), listed);
}

// The names kept for a folder follow what others change in it: a kept name never hides one made
// since, nor answers for one gone.
TEST_F(WinfsTest, KeptNamesFollowChangesMadeBesideThem) {
  const fs::path dir = root_ / "c" / "kept";
  fs::create_directories(dir);
  // Gives the stored path of what opens, "missing" when just the last name is absent, and the
  // error text otherwise. A lost parent folder would therefore not pass for "missing".
  auto final_path = [](const std::string& path) -> std::string {
    auto h = CreateFile(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!h.ok()) return CodeOf(h.error()) == ERROR_FILE_NOT_FOUND ? "missing" : h.error().Message();
    return GetFinalPathNameByHandle(**h).value_or("?");
  };
  ASSERT_EQ(final_path(R"(C:\kept\foo)"), "missing");  // the folder's names are kept from here
  // The rows build on each other and must stay in order. Foo is made, then renamed to Bar: foo
  // must be missing, and the next row, which changes nothing, must find Bar under bar. U+212A, the
  // Kelvin sign, folds to k, so KEY finds it. With both aB and Ab present, ab finds Ab, because A
  // (0x41) sorts before a (0x61).
  struct {
    const char* what;
    std::function<void()> change;
    const char* path;
    const char* want;
  } cases[] = {
      {"a file made", [&] { std::ofstream(dir / "Foo"); }, R"(C:\kept\foo)", R"(\\?\C:\kept\Foo)"},
      {"a folder made", [&] { fs::create_directory(dir / "Sub"); }, R"(C:\kept\SUB)", R"(\\?\C:\kept\Sub)"},
      {"renamed away", [&] { fs::rename(dir / "Foo", dir / "Bar"); }, R"(C:\kept\foo)", "missing"},
      {"renamed to", [&] {}, R"(C:\kept\bar)", R"(\\?\C:\kept\Bar)"},
      {"removed", [&] { fs::remove(dir / "Bar"); }, R"(C:\kept\BAR)", "missing"},
      {"moved in from another folder",
       [&] {
         // The file is made in another folder first, so the kept folder gains the name by a rename
         // alone, with no create inside it.
         std::ofstream(root_ / "c" / "Moved");
         fs::rename(root_ / "c" / "Moved", dir / "Moved");
       },
       R"(C:\kept\moved)", R"(\\?\C:\kept\Moved)"},
      {"a name that folds to ASCII", [&] { std::ofstream(dir / "\u212Aey"); }, R"(C:\kept\KEY)",
       "\\\\?\\C:\\kept\\\u212Aey"},
      {"the least of two names", [&] { std::ofstream(dir / "aB"); std::ofstream(dir / "Ab"); }, R"(C:\kept\ab)",
       R"(\\?\C:\kept\Ab)"},
      {"the folder made anew", [&] {
         // A different folder takes over the same path, so names kept for the old one must no
         // longer answer. Zed has to be found, and in the next row Sub, which only the old folder
         // held, has to be missing.
         fs::remove_all(dir);
         fs::create_directory(dir);
         std::ofstream(dir / "Zed");
       },
       R"(C:\kept\zed)", R"(\\?\C:\kept\Zed)"},
      {"what the old folder held", [&] {}, R"(C:\kept\sub)", "missing"},
  };
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(final_path(c.path), c.want) << c.what;
  }
}

TEST_F(WinfsTest, LinksJunctionsAndTheirReparseData) {
  fs::create_directories(root_ / "c" / "data");
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(CreateJunction(R"(C:\Users\Bob\j)", R"(C:\data)"));
  // A relative target counts from the folder that holds the link: two levels up from C:\Users\Bob
  // is C:\, which leads to C:\data.
  ASSERT_FALSE(CreateSymbolicLink(R"(C:\Users\Bob\rel)", R"(..\..\data)", 0));
  ASSERT_FALSE(CreateSymbolicLink(R"(C:\Users\Bob\abs)", R"(C:\data)", 0));
  // An absolute target outside the drives stays inside them.
  ASSERT_EQ(::symlink("/../../../etc", (root_ / "c" / "escape").c_str()), 0);
  struct {
    const char* path;
    uint32_t tag;
    const char* substitute;
    bool relative;
  } cases[] = {
      {R"(C:\Users\Bob\j)", IO_REPARSE_TAG_MOUNT_POINT, R"(\??\C:\data)", false},
      {R"(C:\Users\Bob\rel)", IO_REPARSE_TAG_SYMLINK, R"(..\..\data)", true},
      {R"(C:\Users\Bob\abs)", IO_REPARSE_TAG_SYMLINK, R"(\??\C:\data)", false},
  };
  for (const auto& c : cases) {
    // Opening the reparse point gives the link itself; without that flag the handle would be for
    // C:\data, which has no reparse data.
    auto h = CreateFile(c.path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    ASSERT_TRUE(h.ok()) << c.path;
    auto rp = GetReparsePoint(**h);
    ASSERT_TRUE(rp.ok()) << c.path;
    EXPECT_EQ(rp->tag, c.tag) << c.path;
    EXPECT_EQ(rp->substituteName, c.substitute) << c.path;
    EXPECT_EQ(rp->relative, c.relative) << c.path;
    auto fi = GetFileInformationByHandle(**h);
    ASSERT_TRUE(fi.ok());
    EXPECT_TRUE(fi->attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    // Only the junction counts as a directory. Both symbolic links lead to a folder too, but they
    // were made with flags 0, without SYMBOLIC_LINK_FLAG_DIRECTORY.
    EXPECT_EQ((fi->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, c.tag == IO_REPARSE_TAG_MOUNT_POINT) << c.path;
  }
  // Links inside a path are followed, within the drives folder.
  Write("c/data/f", "x");
  // J and F differ in case from the stored j and f, so matching has to work both on the link and
  // beyond it. The final path names the place reached, C:\data\f, and not the way through the
  // junction.
  auto through = CreateFile(R"(C:\Users\Bob\J\F)", GENERIC_READ, OPEN_EXISTING, 0);
  ASSERT_TRUE(through.ok());
  EXPECT_EQ(GetFinalPathNameByHandle(**through).value_or("?"), R"(\\?\C:\data\f)");
  // The link resolves to an etc inside the drives folder, which does not exist. Followed as the
  // machine sees it, it would reach the real /etc and the open would succeed.
  EXPECT_FALSE(CreateFile(R"(C:\escape\passwd)", GENERIC_READ, OPEN_EXISTING, 0).ok());
  // A junction goes with RemoveDirectory, not DeleteFile, and leaves its target.
  EXPECT_EQ(CodeOf(DeleteFile(R"(C:\Users\Bob\j)")), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(RemoveDirectory(R"(C:\Users\Bob\j)"));
  EXPECT_TRUE(fs::exists(root_ / "c" / "data" / "f"));
}

TEST_F(WinfsTest, RenameDeleteAndReadOnlyRules) {
  Write("c/a", "a");
  Write("c/b", "b");
  fs::create_directories(root_ / "c" / "dir" / "sub");
  // The order matters: the first three moves must fail and leave a in place for the fourth. That
  // one matches B to the stored b, replaces it and stores the name as B. The last finds its own
  // file under the new name, which must count as a change of spelling and not as a clash.
  struct {
    const char* from;
    const char* to;
    uint32_t flags;
    uint32_t code;
  } cases[] = {
      {R"(C:\a)", R"(C:\b)", 0, ERROR_ALREADY_EXISTS},
      {R"(C:\a)", R"(C:\dir)", MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED},
      {R"(C:\missing)", R"(C:\x)", MOVEFILE_REPLACE_EXISTING, ERROR_FILE_NOT_FOUND},
      {R"(C:\a)", R"(C:\B)", MOVEFILE_REPLACE_EXISTING, 0},  // replaces b, keeps the new case
      {R"(C:\B)", R"(C:\b)", MOVEFILE_REPLACE_EXISTING, 0},  // a change of case only
  };
  for (const auto& c : cases) {
    base::Error err = MoveFileEx(c.from, c.to, c.flags);
    EXPECT_EQ(CodeOf(err), c.code) << c.from << " -> " << c.to << ": " << err.Message();
    if (c.code) {
      // The bare number is not enough: a failed move must come as a LinkError, which names both
      // paths.
      EXPECT_NE(dynamic_cast<LinkError*>(err.get()), nullptr);
    }
  }
  // After the table one file is left, named b and holding the text "a", which shows that a's
  // content replaced b's and then kept its place through the change of case.
  EXPECT_FALSE(fs::exists(root_ / "c" / "a"));
  EXPECT_FALSE(fs::exists(root_ / "c" / "B"));
  std::ifstream in(root_ / "c" / "b");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a");

  ASSERT_FALSE(SetFileAttributes(R"(C:\b)", FILE_ATTRIBUTE_READONLY));
  // An exact comparison, so no other bit, such as FILE_ATTRIBUTE_NORMAL, may come with the
  // read-only one.
  EXPECT_EQ(GetFileAttributes(R"(C:\b)").value_or(0), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(CodeOf(DeleteFile(R"(C:\b)")), ERROR_ACCESS_DENIED);
  EXPECT_EQ(CodeOf(CreateFile(R"(C:\b)", GENERIC_WRITE, OPEN_EXISTING, 0).error()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(CodeOf(RemoveDirectory(R"(C:\dir)")), ERROR_DIR_NOT_EMPTY);
  // Each removal call refuses the other's kind with its own number: RemoveDirectory on a file
  // gives ERROR_DIRECTORY, DeleteFile on a folder gives ERROR_ACCESS_DENIED.
  EXPECT_EQ(CodeOf(RemoveDirectory(R"(C:\b)")), ERROR_DIRECTORY);
  EXPECT_EQ(CodeOf(DeleteFile(R"(C:\dir)")), ERROR_ACCESS_DENIED);
}

TEST_F(WinfsTest, ADrivesFolderMadeAfterTheFirstLookIsFound) {
  // Lies below root_, so TearDown removes it as well, and the next SetUp sets the drives root
  // again.
  const fs::path later = root_ / "later";
  SetDrivesRoot(later.string());
  // These two looks must come before the folder is made: they give the code the chance to remember
  // that there are no drives, which the checks below would then expose.
  EXPECT_TRUE(LogicalDrives().empty());
  EXPECT_FALSE(CreateFile(R"(C:\note)", GENERIC_READ, OPEN_EXISTING, 0).ok());
  // As the WSL start makes drive C: on a machine that had no drives folder.
  fs::create_directories(later / "c");
  std::ofstream(later / "c" / "note") << "made later";
  EXPECT_EQ(LogicalDrives(), std::vector<char>{'C'});
  EXPECT_TRUE(CreateFile(R"(C:\note)", GENERIC_READ, OPEN_EXISTING, 0).ok());
}

// A path of this machine is on a drive only below a folder named by one letter; the tools
// that map host paths for WSL rely on it not to name a drive that is not there.
TEST_F(WinfsTest, OnlyPathsBelowADrivesLetterHaveAWindowsPath) {
  // Resolves any links on the way to the temporary folder, so the paths built from it start with
  // its real location.
  const std::string root = fs::canonical(root_).string();
  EXPECT_EQ(WindowsPath(root + "/c/Users/Bob").value_or(""), R"(C:\Users\Bob)");
  EXPECT_EQ(WindowsPath(root + "/d").value_or(""), R"(D:\)");
  // Near misses: data and cd begin with a drive's letter but are longer names, the root itself is
  // on no drive, root + "x" only shares the root's text as a prefix, and /c/x lies outside the
  // drives folder.
  for (const std::string& p : {root + "/data/x", root + "/cd", root, root + "/", root + "x/c/y", std::string("/c/x")}) {
    EXPECT_FALSE(WindowsPath(p).ok()) << p;
  }
}

TEST_F(WinfsTest, ListingsAttributesAndTimes) {
  Write("c/Users/Bob/f", "12345");
  fs::create_directories(root_ / "c" / "Users" / "Bob" / "Sys");
  ASSERT_FALSE(SetFileAttributes(R"(C:\Users\Bob\Sys)", FILE_ATTRIBUTE_SYSTEM));
  auto list = FindFiles(R"(C:\Users\Bob)");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // Byte order puts capitals first: S is 0x53 and f is 0x66, so Sys precedes f.
  EXPECT_EQ((*list)[0].name, "Sys");
  EXPECT_EQ((*list)[0].attributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM);
  EXPECT_EQ((*list)[1].name, "f");
  EXPECT_EQ(LogicalDrives(), (std::vector<char>{'C', 'D'}));

  auto h = CreateFile(R"(C:\Users\Bob\f)", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 0);
  ASSERT_TRUE(h.ok());
  // A whole number of 100 ns steps, so it survives the trip through FILETIME exactly:
  // 17000000001234567 steps since 1970 become 133444736001234567 since 1601. A value ending in
  // anything but 00 would lose its last digits.
  const int64_t when = 1700000000123456700;
  ASSERT_FALSE(SetFileTime(**h, UnixNanosToFiletime(when), UnixNanosToFiletime(when)));
  auto fi = GetFileInformationByHandle(**h);
  ASSERT_TRUE(fi.ok());
  EXPECT_EQ(FiletimeToUnixNanos(fi->lastWriteTime), when);
  EXPECT_EQ(fi->size, 5u);
  char buf[8];
  // Five bytes read from offset 3 leave two. The fallback 99 keeps a failed read apart from a
  // short or empty one.
  EXPECT_EQ(ReadFile(**h, buf, sizeof buf, 3).value_or(99), 2u);
  EXPECT_EQ(ReadFile(**h, buf, sizeof buf, 10).value_or(99), 0u);

  // The kept attributes are read from an open file and from a path alike.
  ASSERT_FALSE(SetFileAttributesByHandle(**h, FILE_ATTRIBUTE_HIDDEN));
  fi = GetFileInformationByHandle(**h);
  ASSERT_TRUE(fi.ok());
  EXPECT_EQ(fi->attributes, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(GetFileAttributes(R"(C:\Users\Bob\f)").value_or(0), FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(GetFileAttributes(R"(C:\Users\Bob\Sys)").value_or(0), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM);
}

// Refuses whatever lies in C:\Users\Bob\secret, and notes what it was asked about.
struct RefuseSecret : Reach {
  // One fixed error object, so the test can tell a refusal by this check from any other failure of
  // the call.
  const base::Error refused = base::Error::New("refused");
  std::vector<std::string> asked;
  // Comparing text with exact case is enough because final paths arrive with every element as
  // stored. The prefix takes in the folder itself and what lies below it, and an empty Error
  // allows the use.
  base::Error Check(const std::string& final_path) override {
    asked.push_back(final_path);
    return final_path.starts_with(R"(C:\Users\Bob\secret)") ? refused : base::Error();
  }
};

TEST_F(WinfsTest, ConfinedCallsAreJudgedByWhatTheyReach) {
  fs::create_directories(root_ / "c" / "Users" / "Bob" / "secret");
  Write("c/Users/Bob/secret/s", "kept");
  // Made before the confinement starts, so Reach is not asked about it.
  ASSERT_FALSE(CreateSymbolicLink(R"(C:\Users\Bob\l)", R"(C:\Users\Bob\secret)", 0));
  RefuseSecret reach;
  // Holds for this thread until the test ends. Declared after reach, it is destroyed first, so the
  // confinement never outlives the object it asks.
  Confine scope(&reach);
  // The text of this path does not contain "secret", so a check of the name as given would let it
  // pass; only the final path, C:\Users\Bob\secret\s, shows where it leads.
  const char* through = R"(C:\Users\Bob\l\s)";
  struct {
    const char* name;
    std::function<base::Error()> call;
  } refused[] = {
      {"open", [&] { return CreateFile(through, GENERIC_READ, OPEN_EXISTING, 0).error(); }},
      {"open to empty", [&] { return CreateFile(through, GENERIC_WRITE, CREATE_ALWAYS, 0).error(); }},
      {"create", [&] { return CreateFile(R"(C:\Users\Bob\l\new)", GENERIC_WRITE, CREATE_NEW, 0).error(); }},
      {"list", [&] { return FindFiles(R"(C:\Users\Bob\l)").error(); }},
      {"attributes", [&] { return GetFileAttributes(through).error(); }},
      {"set attributes", [&] { return SetFileAttributes(through, FILE_ATTRIBUTE_READONLY); }},
      {"make a folder", [&] { return CreateDirectory(R"(C:\Users\Bob\l\d)"); }},
      {"make a link", [&] { return CreateSymbolicLink(R"(C:\Users\Bob\l\sym)", "x", 0); }},
      {"delete", [&] { return DeleteFile(through); }},
      {"move out", [&] { return MoveFileEx(through, R"(C:\Users\Bob\moved)", 0); }},
      {"move in", [&] { return MoveFileEx(R"(C:\Users\Bob\l)", R"(C:\Users\Bob\l\x)", 0); }},
      {"hard link", [&] { return CreateHardLink(R"(C:\Users\Bob\h)", through); }},
      {"free space", [&] { return GetDiskFreeSpaceEx(through).error(); }},
  };
  for (const auto& c : refused) {
    base::Error err = c.call();
    // Uses Is and not a plain comparison, since a refused move or hard link carries the refusal
    // inside a LinkError.
    EXPECT_TRUE(base::Is(err, reach.refused)) << c.name << ": " << err.Message();
  }
  // The check was about the file the link leads to, and nothing there changed.
  EXPECT_NE(std::find(reach.asked.begin(), reach.asked.end(), R"(C:\Users\Bob\secret\s)"), reach.asked.end());
  // The one entry is s: none of new, d, sym and x was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "c" / "Users" / "Bob" / "secret"), fs::directory_iterator()), 1);
  // The "open to empty" call would have cut the file to nothing had the check come after the
  // truncation.
  std::ifstream in(root_ / "c" / "Users" / "Bob" / "secret" / "s");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
  // The "move in" row names l itself as its source, which is allowed; the refusal comes from the
  // destination folder, and the link must stay where it was.
  EXPECT_TRUE(fs::is_symlink(root_ / "c" / "Users" / "Bob" / "l"));
  EXPECT_FALSE(fs::exists(root_ / "c" / "Users" / "Bob" / "h"));

  // The link itself and what lies elsewhere are allowed; a lifted confinement allows all.
  EXPECT_TRUE(GetFileAttributes(R"(C:\Users\Bob\l)").ok());
  EXPECT_TRUE(CreateFile(R"(C:\Users\Bob\ok)", GENERIC_WRITE, CREATE_NEW, 0).ok());
  // Nested in the outer scope and destroyed before it. The open below uses the very path that the
  // first row of the table was refused.
  Confine lifted(nullptr);
  EXPECT_TRUE(CreateFile(through, GENERIC_READ, OPEN_EXISTING, 0).ok());
}

}  // namespace
}  // namespace norvak::platform::winfs
