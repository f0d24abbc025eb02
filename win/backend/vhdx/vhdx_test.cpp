/*
 * Checks the disk creator and the reader against each other, against qemu-img where it is
 * installed, and against fixed expected values. Disks are made in a temporary folder and read back
 * through ReadInfo, or loaded whole and damaged in memory before they go to Parse. An Error
 * converts to true when it holds a failure, so ASSERT_FALSE around Create means success.
 */
#include "win/backend/vhdx/vhdx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "platform/env_testing.h"

namespace norvak::win::backend::vhdx {
namespace {

using ::testing::HasSubstr;

TEST(VHDX, CreatesADynamicDiskOfTheRequestedSize) {
  platform::testing::TempDir dir;
  // 64 GiB needs 65536 block entries and 15 bitmap entries, 524408 bytes in all. That is still
  // under one MiB, so both sizes give a file of the same length.
  for (uint64_t size : {kMinSize, uint64_t{64} << 30}) {
    SCOPED_TRACE(size);
    std::string path = dir.Join(std::to_string(size) + ".vhdx");
    ASSERT_FALSE(Create(path, size));
    auto info = ReadInfo(path);
    ASSERT_TRUE(info.ok()) << info.error().Message();
    EXPECT_EQ(info->VirtualSize, size);
    EXPECT_EQ(info->BlockSize, 1u << 20);
    EXPECT_EQ(info->LogicalSectorSize, 512u);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4 << 20);  // headers, log, metadata and one MiB of block table
  }
}

// qemu-img reads VHDX files of its own accord: it must accept ours as they are.
TEST(VHDX, AnotherReaderAcceptsTheDisk) {
  auto qemuImg = base::LookPath("qemu-img");
  if (!qemuImg.ok()) GTEST_SKIP() << "no qemu-img";
  platform::testing::TempDir dir;
  std::string path = dir.Join("disk.vhdx");
  ASSERT_FALSE(Create(path, uint64_t{5} << 30));
  // The check goes over the structures' consistency; the info call after it shows that the sizes
  // are understood as meant.
  base::Command check(*qemuImg, {"check", "-f", "vhdx", path});
  auto [checked, checkErr] = check.CombinedOutput();
  EXPECT_FALSE(checkErr) << checked;
  base::Command info(*qemuImg, {"info", "-f", "vhdx", "--output=json", path});
  auto [out, err] = info.CombinedOutput();
  ASSERT_FALSE(err) << out;
  EXPECT_THAT(out, HasSubstr("\"virtual-size\": 5368709120"));
  EXPECT_THAT(out, HasSubstr("\"cluster-size\": 1048576"));
}

TEST(VHDX, RefusesBadRequestsAndExistingFiles) {
  platform::testing::TempDir dir;
  // One byte under the minimum pins the limit itself as well as the message.
  EXPECT_EQ(Create(dir.Join("small.vhdx"), kMinSize - 1).Message(),
            "creating virtual disk: minimum disk size is 3145728 bytes; request size is 3145727 bytes");
  EXPECT_EQ(Create(dir.Join("disk.raw"), kMinSize).Message(),
            "creating virtual disk: " + dir.Join("disk.raw") + " does not point to a .vhdx file");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("small.vhdx")));
  std::ofstream(dir.Join("taken.vhdx")) << "mine";
  base::Error err = Create(dir.Join("taken.vhdx"), kMinSize);
  // The cause must survive the wrapping, so that callers can tell an existing disk from other
  // failures.
  EXPECT_TRUE(base::Is(err, base::ErrExist)) << err.Message();
  EXPECT_THAT(err.Message(), HasSubstr("creating virtual disk: "));
  std::ifstream in(dir.Join("taken.vhdx"));
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "mine");
}

TEST(VHDX, DamagedHeadsAreRefused) {
  platform::testing::TempDir dir;
  std::string path = dir.Join("d.vhdx");
  ASSERT_FALSE(Create(path, kMinSize));
  std::string head;
  {
    std::ifstream in(path, std::ios::binary);
    head.assign(std::istreambuf_iterator<char>(in), {});
  }
  // One header damaged: the other still serves.
  std::string oneBad = head;
  // Byte 100 of the header lies past the fields that header() fills in, so only the checksum can
  // notice the flipped bit.
  oneBad[64 * 1024 + 100] ^= 1;
  EXPECT_TRUE(Parse(oneBad).ok());
  std::string bothBad = oneBad;
  bothBad[128 * 1024 + 100] ^= 1;
  EXPECT_EQ(Parse(bothBad).error().Message(), "not a VHDX file: no valid header");
  // 1000 bytes still begin with the right identifier; it is the length check that refuses them.
  EXPECT_EQ(Parse(head.substr(0, 1000)).error().Message(), "not a VHDX file: no file identifier");
  // The standard check value for CRC-32C, which ties the function to the real algorithm and not
  // just to its own output.
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
}

}  // namespace
}  // namespace norvak::win::backend::vhdx
