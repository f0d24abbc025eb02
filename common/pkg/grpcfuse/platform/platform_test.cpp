/*
 * Checks the path layer's answers, with two table tests that need no files and a fixture for the
 * rest. The fixture builds folders c and d under a temporary root and gives that root to winfs, so
 * that C:\Users\me names a real folder below it. Tests arrange files either through the standard
 * library by their real location or through winfs by their Windows path, then compare what the
 * platform functions return. Several tests change the tree as they go, so the order of their
 * statements matters.
 */
#include "common/pkg/grpcfuse/platform/platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace norvak::grpcfuse::platform {
namespace {

namespace fs = std::filesystem;

TEST(PathLayerTest, LongPaths) {
  struct {
    std::string in, want;
  } cases[] = {
      {R"(C:\x)", R"(\\?\C:\x)"},
      {R"(\\?\C:\x)", R"(\\?\C:\x)"},
      {std::string(kEmptyPath), std::string(kEmptyPath)},
      {std::string(kEmptyPath) + R"(\d)", R"(\\?\d:\)"},
      {std::string(kEmptyPath) + R"(\d\tmp)", R"(\\?\d:\tmp)"},
  };
  for (const auto& c : cases) EXPECT_EQ(LongPath(c.in), c.want) << c.in;
}

// The classes depend on how an error is wrapped as well as on its code. Access denied counts as a
// sharing violation only from a two-path operation such as a rename, and a sharing violation must
// sit inside a path or link error to count. The other classes also accept a bare code, but a path
// error wrapped once more is no longer recognized.
TEST(PathLayerTest, ErrorClasses) {
  using winfs::NewWinError;
  auto one = [](uint32_t code) { return base::NewPathError("open", "C:\\x", NewWinError(code)); };
  auto two = [](uint32_t code) {
    return base::Error(std::make_shared<winfs::LinkError>("rename", "C:\\a", "C:\\b", NewWinError(code)));
  };
  struct {
    const char* name;
    base::Error err;
    bool sharing, not_exist, exist, permission;
  } cases[] = {
      {"rename, access denied", two(winfs::ERROR_ACCESS_DENIED), true, false, false, true},
      {"open, access denied", one(winfs::ERROR_ACCESS_DENIED), false, false, false, true},
      {"open, sharing violation", one(winfs::ERROR_SHARING_VIOLATION), true, false, false, false},
      {"bare sharing violation", NewWinError(winfs::ERROR_SHARING_VIOLATION), false, false, false, false},
      {"path not found", one(winfs::ERROR_PATH_NOT_FOUND), false, true, false, false},
      {"bare directory not empty", NewWinError(winfs::ERROR_DIR_NOT_EMPTY), false, false, true, false},
      {"two levels down", base::Wrap(one(winfs::ERROR_FILE_NOT_FOUND), "outer"), false, false, false, false},
      {"named condition", base::ErrNotExist, false, true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSharingViolation(c.err), c.sharing) << c.name;
    EXPECT_EQ(IsNotExistClass(c.err), c.not_exist) << c.name;
    EXPECT_EQ(IsExistClass(c.err), c.exist) << c.name;
    EXPECT_EQ(IsPermissionClass(c.err), c.permission) << c.name;
  }
}

// Each test gets a new fixture object and so its own tree, which lets tests delete or rename
// folders without affecting one another.
class PathLayerDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X characters in place and returns
    // the same buffer.
    char tmpl[] = "/tmp/grpcfuse-platform-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ / "c" / "Users" / "me" / "data");
    fs::create_directories(root_ / "c" / "Users" / "me" / "proj");
    fs::create_directories(root_ / "d");
    winfs::SetDrivesRoot(root_.string());
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PathLayerDiskTest, CaseLinksAndJunctions) {
  std::ofstream(root_ / "c" / "Users" / "me" / "README.txt") << "x";
  // Open refuses a name in another letter case as missing, while CanonicalizePath below accepts
  // one and answers with the stored case.
  EXPECT_TRUE(Open(R"(C:\Users\me\readme.TXT)", 0).error() == base::ErrNotExist);
  EXPECT_TRUE(Open(R"(C:\Users\me\README.txt)", 0).ok());
  EXPECT_EQ(CanonicalizePath(R"(C:\users\ME)").value_or("?"), R"(\\?\C:\Users\me)");
  EXPECT_FALSE(CanonicalizePath(R"(C:\nothing)").ok());

  ASSERT_FALSE(winfs::CreateSymbolicLink(R"(C:\Users\me\proj\rel)", R"(..\data)", 0));
  ASSERT_FALSE(winfs::CreateSymbolicLink(R"(C:\Users\me\proj\abs)", R"(C:\Users\me\data)", 0));
  // Nothing creates D:\data, so this link also shows that a link is reported without its target
  // existing.
  ASSERT_FALSE(winfs::CreateSymbolicLink(R"(C:\Users\me\proj\other)", R"(D:\data)", 0));
  ASSERT_FALSE(winfs::CreateJunction(R"(C:\Users\me\j)", R"(C:\Users\me\data)"));
  ASSERT_FALSE(winfs::CreateJunction(R"(C:\Users\me\gone)", R"(C:\Users\me\deleted)"));
  // A target on the link's own drive is told relative to the link's folder: from C:\Users\me\proj,
  // C:\Users\me\data becomes ../data. Another drive has no relative form, so D:/data stays
  // absolute. A junction whose target exists is reported as a directory (040755) with the target
  // in Junction; one whose target is missing becomes a link (0120755) with Junction empty.
  struct {
    const char* path;
    const char* target;
    uint32_t mode;
    const char* junction;
  } cases[] = {
      {R"(C:\Users\me\proj\rel)", "../data", 0120755, ""},
      {R"(C:\Users\me\proj\abs)", "../data", 0120755, ""},
      {R"(C:\Users\me\proj\other)", "D:/data", 0120755, ""},
      {R"(C:\Users\me\j)", "data", 040755, R"(C:\Users\me\data)"},
      {R"(C:\Users\me\gone)", "deleted", 0120755, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Readlink(c.path).value_or("?"), c.target) << c.path;
    auto a = GetAttr(c.path, nullptr, true);
    ASSERT_TRUE(a.ok()) << c.path << ": " << a.error().Message();
    EXPECT_EQ(a->reply.attr().mode(), c.mode) << c.path;
    EXPECT_EQ(a->extra.Junction, c.junction) << c.path;
  }
}

TEST_F(PathLayerDiskTest, AttributesOfFilesAndTheHostRoot) {
  // Blocks are 512 bytes, rounded up: 513 bytes take 2, an empty file takes none.
  struct {
    size_t size;
    uint64_t blocks;
  } sizes[] = {{0, 0}, {5, 1}, {512, 1}, {513, 2}};
  for (const auto& s : sizes) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // GetAttr looks.
    std::ofstream(root_ / "c" / "f", std::ios::trunc) << std::string(s.size, 'x');
    auto a = GetAttr(R"(C:\f)", nullptr, false);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->reply.attr().blocks(), s.blocks) << s.size;
    EXPECT_EQ(a->reply.attr().mode(), 0100755u);
    EXPECT_TRUE(a->reply.attr().has_owner());
  }
  ASSERT_FALSE(winfs::SetFileAttributes(R"(C:\f)", winfs::FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetAttr(R"(C:\f)", nullptr, false)->reply.attr().mode(), 0100555u);
  // Read-only takes the write bits from a file (0755 becomes 0555) but none from a directory.
  ASSERT_FALSE(winfs::SetFileAttributes(R"(C:\Users)", winfs::FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetAttr(R"(C:\Users)", nullptr, false)->reply.attr().mode(), 040777u);
  auto root = GetAttr(kEmptyPath, nullptr, false);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->reply.attr().mode(), 040777u);
  EXPECT_TRUE(root->extra.HostRoot);
  auto drives = ReadDir(kEmptyPath);
  ASSERT_TRUE(drives.ok());
  ASSERT_EQ(drives->size(), 2u);
  EXPECT_EQ((*drives)[0].name, "c");
  EXPECT_EQ((*drives)[1].name, "d");
}

// A request's resolution serves its own later looks at the path, through the object it
// found, and no other request's.
TEST_F(PathLayerDiskTest, ResolveOnceServesItsRequestOnly) {
  const fs::path me = root_ / "c" / "Users" / "me";
  std::ofstream(me / "README.txt") << "x";
  {
    // CanonicalizePath is not passed this object; it finds the scope through the thread, so
    // construction must come before the resolutions it is to record.
    ResolveOnce once;
    ASSERT_EQ(CanonicalizePath(R"(C:\users\ME\readme.TXT)").value_or("?"), R"(\\?\C:\Users\me\README.txt)");
    EXPECT_FALSE(CanonicalizePath(R"(C:\Users\me\absent)").ok());
    // From here the disk contradicts what was recorded: the absent file exists and the README is
    // gone. An answer that matches the old state can therefore only come from the scope.
    std::ofstream(me / "absent") << "y";
    fs::rename(me / "README.txt", me / "moved.txt");
    struct {
      const char* path;
      bool ok;
    } cases[] = {
        // The file resolved, by its final path, wherever it went since.
        {R"(C:\Users\me\README.txt)", true},
        {R"(C:/Users/me/./data/../README.txt)", true},
        // Its name as asked is not its stored name: refused as an open refuses it.
        {R"(C:\users\ME\readme.TXT)", false},
        // Missing when resolved.
        {R"(C:\Users\me\absent)", false},
    };
    for (const auto& c : cases) {
      auto a = GetAttr(c.path, nullptr, false, &once);
      EXPECT_EQ(a.ok(), c.ok) << c.path;
      if (!a.ok()) {
        EXPECT_TRUE(IsNotExistClass(a.error())) << c.path << ": " << a.error().Message();
      }
    }
    // This spelling was not asked before, but it equals the final path of the first resolution,
    // which is enough to find that entry.
    EXPECT_EQ(CanonicalizePath(R"(C:\Users\me\README.txt)").value_or("?"), R"(\\?\C:\Users\me\README.txt)");
    EXPECT_FALSE(GetAttr(R"(C:\Users\me\README.txt)", nullptr, false).ok()) << "no scope given: opened afresh";
  }
  // With the scope ended, both answers flip to what the disk holds now.
  EXPECT_FALSE(CanonicalizePath(R"(C:\Users\me\README.txt)").ok());
  EXPECT_EQ(CanonicalizePath(R"(C:\Users\me\absent)").value_or("?"), R"(\\?\C:\Users\me\absent)");
}

TEST_F(PathLayerDiskTest, GatheredWritesKeepTheirOrder) {
  std::ofstream(root_ / "c" / "f") << "0123456789";
  // The flags are Linux values: 2 opens for reading and writing, 0 for reading only.
  auto w = Open(R"(C:\f)", 2);
  ASSERT_TRUE(w.ok());
  // Empty pieces must neither end the write nor shift it. The six bytes land at offsets 3 to 8,
  // leaving 012 before them and 9 after.
  const std::vector<std::string_view> pieces = {"ab", "", "cde", "", "f"};
  EXPECT_EQ(WriteFileGather((*w)->handle(), pieces, 3).value_or(0), 6u);
  std::ifstream in(root_ / "c" / "f");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "012abcdef9");
  auto r = Open(R"(C:\f)", 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(winfs::WinErrorCodeOf(WriteFileGather((*r)->handle(), pieces, 0).error()), winfs::ERROR_ACCESS_DENIED);
}

TEST_F(PathLayerDiskTest, HeldDirectoriesAndFiles) {
  const char* dir = R"(C:\Users\me\data)";
  // This attempts a real removal, so a false result means the directory is gone. That is why the
  // check for release comes after every other use of it.
  auto held = [&] { return IsSharingViolation(winfs::RemoveDirectory(LongPath(dir))); };
  ASSERT_FALSE(PreventDelete(dir));
  ASSERT_FALSE(PreventDelete(dir));
  EXPECT_TRUE(held());
  EXPECT_TRUE(IsSharingViolation(Rename(dir, R"(C:\Users\me\moved)")));
  ASSERT_FALSE(AllowDelete(dir));
  ASSERT_FALSE(AllowDelete(R"(C:\never\held)"));
  ASSERT_FALSE(winfs::CreateDirectory(LongPath(R"(C:\Users\me\data2)")));
  ASSERT_FALSE(PreventDelete(R"(C:\Users\me\data2)"));
  ASSERT_FALSE(AllowDelete(R"(C:\Users\me\data2)"));
  EXPECT_FALSE(held());  // released after one AllowDelete
  // Finding the prefix at position 0 means the message starts with it; the cause that follows is
  // left open.
  EXPECT_EQ(PreventDelete(R"(C:\Users\me\gone)").Message().rfind("canonicalizing path C:\\Users\\me\\gone: ", 0), 0u);

  // A file that another program holds without sharing delete cannot be removed or replaced.
  std::ofstream(root_ / "c" / "Users" / "me" / "f") << "x";
  std::ofstream(root_ / "c" / "Users" / "me" / "g") << "y";
  // Sharing only reads denies others both deletion and writing, which the removal, the replacing
  // rename and the write open below each run into.
  auto h = winfs::CreateFile(R"(\\?\C:\Users\me\f)", winfs::GENERIC_READ, winfs::OPEN_EXISTING, 0, winfs::FILE_SHARE_READ);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(IsSharingViolation(Remove(R"(C:\Users\me\f)")));
  EXPECT_TRUE(IsSharingViolation(Rename(R"(C:\Users\me\g)", R"(C:\Users\me\f)")));
  EXPECT_EQ(winfs::WinErrorCodeOf(winfs::CreateFile(R"(\\?\C:\Users\me\f)", winfs::GENERIC_WRITE,
                                                    winfs::OPEN_EXISTING, 0).error()),
            winfs::ERROR_SHARING_VIOLATION);
  // Closing the handle is the only change before the same rename is tried again, so its success
  // shows that the handle was the obstacle and that the failed attempt left g in place.
  h->reset();
  EXPECT_FALSE(Rename(R"(C:\Users\me\g)", R"(C:\Users\me\f)"));
}

}  // namespace
}  // namespace norvak::grpcfuse::platform
