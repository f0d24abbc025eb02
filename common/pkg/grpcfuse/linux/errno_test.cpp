/*
 * Checks the error table and the open flags against fixed values, including inputs outside what
 * the table or the mode names cover.
 */
#include "common/pkg/grpcfuse/linux/errno.h"

#include <gtest/gtest.h>

namespace norvak::grpcfuse::linux {
namespace {

TEST(ErrnoTest, NamesAndNumbers) {
  struct {
    Errno e;
    const char* name;
    int32_t code;
  } cases[] = {
      {Errno::kOK, "OK", 0},         {Errno::kEACCES, "EACCES", 13},         {Errno::kENOENT, "ENOENT", 2},
      {Errno::kEPERM, "EPERM", 1},   {Errno::kENOTEMPTY, "ENOTEMPTY", 39},   {Errno::kEOPNOTSUPP, "EOPNOTSUPP", 95},
      {Errno::kEIO, "EIO", 5},       {Errno::kENAMETOOLONG, "ENAMETOOLONG", 36}, {Errno::kEMFILE, "EMFILE", 24},
      {Errno::kENFILE, "ENFILE", 23},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.e), c.name);
    EXPECT_EQ(Code(c.e), c.code) << c.name;
  }
  // INT32_MIN + 23, the first value after kENFILE at index 22, so it catches a bound that is off
  // by one.
  const auto outside = static_cast<Errno>(static_cast<int32_t>(0x80000017u));
  EXPECT_EQ(String(outside), "unrecognised Status code -2147483625");
  EXPECT_EQ(Code(outside), 5);
}

TEST(ErrnoTest, OpenFlags) {
  // 0x400 and 0x200 are bits that neither Flag nor String passes on; mode 3 opens as 2 and counts
  // as writing, yet has no name.
  struct {
    int32_t flags;
    int32_t flag;
    bool write;
    const char* text;
  } cases[] = {
      {0, 0, false, "O_RDONLY"},
      {1 | 0x400, 1, true, "O_WRONLY"},
      {0xC2, 0xC2, true, "O_RDWR|O_CREATE|O_EXCL"},
      {3 | 0x200, 2, true, ""},
  };
  for (const auto& c : cases) {
    OpenFlag f{c.flags};
    EXPECT_EQ(f.Flag(), c.flag) << c.flags;
    EXPECT_EQ(f.HasWrite(), c.write) << c.flags;
    EXPECT_EQ(f.String(), c.text) << c.flags;
  }
}

}  // namespace
}  // namespace norvak::grpcfuse::linux
