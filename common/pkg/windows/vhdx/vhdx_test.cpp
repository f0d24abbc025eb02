/*
 * Runs the VHDX code against real files in a temporary directory, with qemu-img and qemu-io as an
 * independent second implementation. Disks made here are checked and filled by qemu, and disks
 * made by qemu are read and compacted here. Malformed files come from patching a freshly created
 * disk at known offsets, so those tests depend on the layout that Create writes. The qemu tools
 * must be installed for the tests that call them.
 */
#include "common/pkg/windows/vhdx/vhdx.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "common/pkg/windows/vhdx/format.h"
#include "common/pkg/windows/vhdx/virtdisk.h"
#include "platform/env_testing.h"

namespace norvak::windows::vhdx {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr uint64_t kTiB = 1099511627776;
constexpr uint64_t kMiB = 1048576;

// qemu-img or qemu-io: the output, or the failure with it.
base::Result<std::string> Qemu(const std::string& tool, std::vector<std::string> args) {
  base::Command cmd(tool, std::move(args));
  auto [out, err] = cmd.CombinedOutput();
  // A failing tool's own output becomes the context of the error, so an assertion that prints the
  // message shows what qemu complained about.
  if (err) return base::Wrap(err, out);
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& data) {
  // The stream is a temporary that is destroyed at the end of the statement, so the data is
  // flushed and the file closed before the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

uint64_t FileSize(const std::string& path) { return std::filesystem::file_size(path); }

// GoogleTest builds a new fixture for each test, so every test has its own directory and names
// such as "disk.vhdx" can be used again without clashing.
class VhdxTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return dir_.path() + "/" + name; }
  platform::testing::TempDir dir_;
};

// Covers both directions of exchange with qemu, for metadata and for block data.
TEST_F(VhdxTest, OurDisksAreReadByQemuAndQemusByUs) {
  // Ours, read by qemu-img: format, virtual size and a clean check.
  const std::string ours = Path("ours.vhdx");
  // An error is true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(Create(ours, kTiB));
  auto info = Qemu("qemu-img", {"info", "--output=json", ours});
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_THAT(*info, HasSubstr("\"format\": \"vhdx\""));
  // The comma after the number keeps a longer number with the same first digits from matching.
  EXPECT_THAT(*info, HasSubstr("\"virtual-size\": 1099511627776,"));
  auto check = Qemu("qemu-img", {"check", ours});
  EXPECT_TRUE(check.ok()) << check.error().Message();
  // For 1 TiB in 1 MiB blocks the table has 1048576 block entries and 255 bitmap entries, 8390648
  // bytes, rounded up to 9 MiB. With the 3 MiB before it the file is 12 MiB long.
  EXPECT_LT(FileSize(ours), 16 * kMiB);  // dynamic: no block is allocated yet

  auto meta = Metadata(ours);
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  EXPECT_EQ(meta->VirtualSize, kTiB);
  EXPECT_THAT(IdentifierText(meta->ID), MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
  auto again = Path("again.vhdx");
  ASSERT_FALSE(Create(again, kTiB));
  // Same size, different identifier: the identifier comes from random bytes and not from the
  // parameters.
  EXPECT_NE(Metadata(again)->ID, meta->ID);

  // Data written by qemu into our disk reads back.
  auto wrote = Qemu("qemu-io", {"-c", "write -P 0x5a 1M 2M", ours});
  ASSERT_TRUE(wrote.ok()) << wrote.error().Message();
  // The second read covers the first MiB, which was never written and must come back as zeros.
  auto read = Qemu("qemu-io", {"-c", "read -P 0x5a 1M 2M", "-c", "read -P 0 0 1M", ours});
  EXPECT_TRUE(read.ok()) << read.error().Message();

  // qemu's, read by us, for a few sizes.
  for (uint64_t size : {uint64_t{3 * kMiB}, uint64_t{10 * 1024 * kMiB}, kTiB}) {
    const std::string theirs = Path("theirs-" + std::to_string(size) + ".vhdx");
    ASSERT_TRUE(Qemu("qemu-img", {"create", "-f", "vhdx", theirs, std::to_string(size)}).ok());
    auto m = Metadata(theirs);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    // The sizes are the smallest that Create accepts, 10 GiB and 1 TiB.
    EXPECT_EQ(m->VirtualSize, size);
  }
}

// Each refusal must leave the directory as it was, and the smallest allowed size must give a
// working disk.
TEST_F(VhdxTest, CreateRefusesBeforeWriting) {
  struct Case {
    std::string name;
    uint64_t size;
    std::string error;  // empty: created
  };
  WriteAll(Path("taken.vhdx"), "x");
  // 3145727 is one byte under the minimum and 3145728 is the minimum itself, so the two cases fix
  // the boundary from both sides.
  for (const Case& c : std::vector<Case>{
           {"upper.VHDX", kTiB, "creating virtual disk: " + Path("upper.VHDX") + " does not point to a .vhdx file"},
           {"small.vhdx", 3145727,
            "creating virtual disk: minimum disk size is 3145728 bytes; request size is 3145727 bytes"},
           {"taken.vhdx", kTiB, "creating virtual disk: file already exists"},
           {"smallest.vhdx", 3145728, ""},
       }) {
    base::Error err = Create(Path(c.name), c.size);
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.name;
  }
  // The one-byte file placed before the loop still holds its byte, so the refused creation didn't
  // touch it.
  EXPECT_EQ(ReadAll(Path("taken.vhdx")), "x");
  EXPECT_FALSE(std::filesystem::exists(Path("upper.VHDX")));
  EXPECT_EQ(Metadata(Path("smallest.vhdx"))->VirtualSize, 3145728u);
  EXPECT_TRUE(Qemu("qemu-img", {"check", Path("smallest.vhdx")}).ok());
  // No temporary file is left beside the disks.
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".tmp-")));
  }
}

// A file of ours with one change at offset.
std::string Patched(std::string file, size_t offset, uint64_t value, int width) {
  // The file is taken by value, so the caller's good copy stays intact for the next case. A width
  // other than 2, 4 or 8 changes nothing.
  if (width == 2) format::Put16(file, offset, static_cast<uint16_t>(value));
  if (width == 4) format::Put32(file, offset, static_cast<uint32_t>(value));
  if (width == 8) format::Put64(file, offset, value);
  return file;
}

// Every case breaks one thing in an otherwise good disk, so the detail shows which check caught
// it. The patches leave the checksums stale, which doesn't matter because the metadata reader
// doesn't verify them.
TEST_F(VhdxTest, MalformedFilesAreInvalidWithTheirDetail) {
  const std::string good_path = Path("good.vhdx");
  ASSERT_FALSE(Create(good_path, 3145728));
  const std::string good = ReadAll(good_path);
  // These are the offsets of the first region table and of the metadata region in a disk written
  // by Create.
  const size_t regions = 196608, metadata = 2 * kMiB;
  // The size item's entry is the second of the metadata table.
  struct Case {
    std::string what;
    std::string file;
    std::string detail;  // empty: read
  };
  std::string no_id = good;
  // Clears the identifier of the third metadata entry, the virtual disk's own, and leaves the
  // count alone. The lookup then runs through the whole list without a match.
  no_id.replace(metadata + 32 + 2 * 32, 16, std::string(16, '\0'));
  // The cut at 200000 falls inside the region table, which starts at 196608 and needs 65536 bytes.
  // With 2047 regions the added entries are zeros and the metadata entry, second in the table, is
  // still found. A count of 1 leaves just the block table's entry, hence the missing metadata
  // region.
  for (const Case& c : std::vector<Case>{
           {"other file type", "qcow2 file with more text", "file identifier mismatch; found: 69662032776f6371"},
           {"shorter than the region table", good.substr(0, 200000), "unexpected EOF"},
           {"region signature", Patched(good, regions, 0x41414141, 4), "invalid region table signature: 41414141"},
           {"2047 regions", Patched(good, regions + 8, 2047, 4), ""},
           {"2048 regions", Patched(good, regions + 8, 2048, 4), "invalid region table entry count: 2048"},
           {"no metadata region", Patched(good, regions + 8, 1, 4), "invalid region table signature: 69676572"},
           {"metadata signature", Patched(good, metadata, 1, 8), "invalid metadata region signature: 1"},
           {"2048 items", Patched(good, metadata + 10, 2048, 2), "invalid region table entry count: 2048"},
           {"no identifier item", no_id, "invalid metadata region: cannot find entry ab12cabe-e6b2-2345-93ef-c309e000c746"},
           {"size item length", Patched(good, metadata + 32 + 32 + 20, 4, 4), "expected size to be 8 bytes long, it was 4"},
           {"identifier item length", Patched(good, metadata + 32 + 64 + 20, 8, 4),
            "expected size to be 16 bytes long, it was 8"},
       }) {
    WriteAll(Path("bad.vhdx"), c.file);
    auto m = Metadata(Path("bad.vhdx"));
    if (c.detail.empty()) {
      EXPECT_TRUE(m.ok()) << c.what << ": " << m.error().Message();
      continue;
    }
    ASSERT_FALSE(m.ok()) << c.what;
    // The outer message is the same for all the failures; the detail is compared through the typed
    // error below.
    EXPECT_EQ(m.error().Message(), "getting metadata for virtual disk " + Path("bad.vhdx") + ": invalid vhdx file")
        << c.what;
    auto* invalid = base::As<invalidVhdxError>(m.error());
    ASSERT_NE(invalid, nullptr) << c.what;
    EXPECT_EQ(invalid->err.Message(), c.detail) << c.what;
  }
  // A missing file keeps its kind.
  auto missing = Metadata(Path("missing.vhdx"));
  ASSERT_FALSE(missing.ok());
  // The open failure must not be hidden behind the invalid-file error.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().Message();
}

// Checks that compaction shrinks the file, keeps every range readable with its old content and
// changes nothing when it is run again.
TEST_F(VhdxTest, CompactionGivesZeroBlocksBackAndKeepsTheData) {
  // Written by qemu into a disk of each maker: data, zeros, data after a hole.
  for (const char* maker : {"ours", "qemu"}) {
    const std::string disk = Path(std::string(maker) + ".vhdx");
    if (std::string(maker) == "ours") {
      ASSERT_FALSE(Create(disk, 64 * kMiB));
    } else {
      // Blocks of 1 MiB let the 3 MiB of zeros written at 4M fill three whole blocks. In larger
      // blocks they could share space with data, and such a block is not all zeros.
      ASSERT_TRUE(Qemu("qemu-img", {"create", "-f", "vhdx", "-o", "block_size=1M", disk, "64M"}).ok());
    }
    auto wrote = Qemu("qemu-io", {"-c", "write -P 0xab 0 3M", "-c", "write -P 0 4M 3M", "-c", "write -P 0xcd 9M 1M",
                                  "-c", "write -P 0x11 20M 1M", disk});
    ASSERT_TRUE(wrote.ok()) << wrote.error().Message();
    const uint64_t before = FileSize(disk);
    // Taken before compaction to show that the identifier survives it.
    const auto id = Metadata(disk)->ID;

    ASSERT_FALSE(Compact(base::Context::Background(), disk)) << maker;
    // At least the zero blocks go; room qemu left between its structures may go too.
    const uint64_t after = FileSize(disk);
    EXPECT_LE(after, before - 3 * kMiB) << maker;
    auto check = Qemu("qemu-img", {"check", disk});
    EXPECT_TRUE(check.ok()) << maker << ": " << check.error().Message();
    // The ranges join up from 0 to 21M. The zeros from 3M to 9M take in both the blocks that were
    // written as zeros and those never written, which must read alike.
    auto read = Qemu("qemu-io", {"-c", "read -P 0xab 0 3M", "-c", "read -P 0 3M 6M", "-c", "read -P 0xcd 9M 1M",
                                 "-c", "read -P 0 10M 10M", "-c", "read -P 0x11 20M 1M", disk});
    EXPECT_TRUE(read.ok()) << maker << ": " << read.error().Message();
    EXPECT_EQ(Metadata(disk)->ID, id);

    // A second compaction finds nothing more to give back.
    ASSERT_FALSE(Compact(base::Context::Background(), disk));
    // The zero blocks are no longer marked present and the remaining ones have no lower gap to
    // move into, so the length stays the same.
    EXPECT_EQ(FileSize(disk), after);
  }
}

// In both cases the call must fail with code 50 and leave the file identical byte for byte.
TEST_F(VhdxTest, CompactionLeavesDisksItCannotChangeSafely) {
  // A log still to be replayed (both headers name one), or a parent to read absent blocks from.
  const std::string disk = Path("disk.vhdx");
  ASSERT_FALSE(Create(disk, 64 * kMiB));
  std::string logged = ReadAll(disk);
  for (size_t header : {size_t{65536}, size_t{131072}}) {
    // The 16 bytes at 48 in a header name the log to replay; any value other than zeros means that
    // there is one.
    logged.replace(header + 48, 16, std::string(16, '\x07'));
    // The checksum is computed with its own field at zero, then stored there. With a stale
    // checksum the header would be skipped as damaged, and the test would see the invalid-data
    // code instead.
    format::Put32(logged, header + 4, 0);
    format::Put32(logged, header + 4, virtdisk::Crc32c(std::string_view(logged).substr(header, 4096)));
  }
  std::string child = ReadAll(disk);
  // The file parameters are the first item, 65536 bytes into the region. Their second 32-bit word
  // holds the flags, where the bit of value 2 marks a parent.
  format::Put32(child, 2 * kMiB + 65536 + 4, 2);  // file parameters: has a parent
  for (const auto& [what, bytes, code] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"log", logged, "(50)"}, {"parent", child, "(50)"}}) {
    WriteAll(disk, bytes);
    base::Error err = Compact(base::Context::Background(), disk);
    EXPECT_THAT(err.Message(), HasSubstr(code)) << what;
    EXPECT_EQ(ReadAll(disk), bytes) << what;
  }
}

TEST_F(VhdxTest, IdentifierChanges) {
  const std::string disk = Path("disk.vhdx");
  ASSERT_FALSE(Create(disk, kTiB));
  auto text = ResetIdentifier(base::Context::Background(), disk);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(IdentifierText(Metadata(disk)->ID), *text);
  // Character 14 of the text is the first digit of the third group, the high half of byte 6.
  EXPECT_EQ(text->substr(14, 1), "4");  // version 4 as the text shows it
  Identifier fixed{0x57, 0xde, 0x6a, 0xa9, 0x38, 0x48, 0xea, 0x48, 0x97, 0xa9, 0xde, 0x02, 0x79, 0x0a, 0xdc, 0xb4};
  ASSERT_FALSE(SetIdentifier(base::Context::Background(), disk, fixed));
  // The text follows the bytes as given: 57 de 6a a9 begins it as "57de6aa9", with no group
  // reversed.
  EXPECT_EQ(IdentifierText(Metadata(disk)->ID), "57de6aa9-3848-ea48-97a9-de02790adcb4");
  EXPECT_TRUE(Qemu("qemu-img", {"check", disk}).ok());
}

TEST_F(VhdxTest, OperationsOnMissingOrUnreadyDisks) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so the operation must stop before it opens the disk.
  cancel();
  const std::string disk = Path("disk.vhdx");
  ASSERT_FALSE(Create(disk, kTiB));
  const std::string before = ReadAll(disk);
  base::Error ended = Compact(ctx, disk);
  EXPECT_EQ(ended.Message(), "compacting virtual disk: context canceled");
  EXPECT_TRUE(base::Is(ended, base::ErrCanceled));
  // The disk exists and is valid, so unchanged content shows that the cancelled call did no work.
  EXPECT_EQ(ReadAll(disk), before);

  base::Error missing = Compact(base::Context::Background(), Path("missing.vhdx"));
  EXPECT_TRUE(base::Is(missing, base::ErrNotExist)) << missing.Message();
  // Each layer adds its own prefix, and the number at the end is the Windows code for a missing
  // file.
  EXPECT_EQ(missing.Message(), "compacting virtual disk: opening virtual disk: file does not exist (2)");
  auto reset = ResetIdentifier(base::Context::Background(), Path("missing.vhdx"));
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error().Message(),
            "setting new UUID: setting virtual disk identifier: opening virtual disk: file does not exist (2)");

  // Not a disk: the API's own failure with its code.
  WriteAll(Path("text.vhdx"), std::string(4 * kMiB, 't'));
  // The text is 4 MiB long so that both header reads succeed and fail on content, which gives code
  // 13. A file ending before the headers would fail on the read instead.
  base::Error invalid = Compact(base::Context::Background(), Path("text.vhdx"));
  EXPECT_THAT(invalid.Message(), HasSubstr("compacting virtual disk: "));
  EXPECT_THAT(invalid.Message(), HasSubstr("(13)"));
}

}  // namespace
}  // namespace norvak::windows::vhdx
