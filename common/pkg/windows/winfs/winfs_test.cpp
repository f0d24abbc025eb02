/*
 * Checks the attribute calls on a fresh temporary folder and the exact error texts for a missing
 * path and for one that is not UTF-8.
 */
#include "common/pkg/windows/winfs/winfs.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/env_testing.h"

namespace norvak::windows::winfs {
namespace {

TEST(WinfsTest, PlainFoldersNeedNothingAndBadPathsAreNamed) {
  platform::testing::TempDir dir;
  auto attrs = GetFileAttributes(dir.path());
  ASSERT_TRUE(attrs.ok()) << attrs.error().Message();
  EXPECT_EQ(*attrs & (FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED), 0u);
  // An error tests true when it holds a failure, so false here means success.
  EXPECT_FALSE(Decrypt(dir.path()));

  const std::string missing = dir.path() + "/missing";
  struct Case {
    std::string path;
    base::Error err;
    std::string text;
  };
  // The byte 0xff never occurs in UTF-8, so CheckUTF16 refuses this path before any open.
  const std::string bad("a\xff", 2);
  // The calls run while the table is built; the loop only compares messages.
  for (const Case& c : std::vector<Case>{
           {missing, Decompress(missing),
            "creating handle for file \"" + missing + "\" to decompress: open " + missing + ": no such file or directory"},
           {bad, Decompress(bad), "converting path \"a\\xff\" of file to decompress: invalid argument"},
           {bad, Decrypt(bad), "converting path \"a\\xff\" of file to decrypt: invalid argument"},
       }) {
    EXPECT_EQ(c.err.Message(), c.text) << c.path;
  }
}

}  // namespace
}  // namespace norvak::windows::winfs
