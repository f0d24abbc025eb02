/*
 * Checks the protocol records against the system's kernel header at compile time, then the helpers
 * built on them at run time. The size and offset assertions stop the build when a record drifts
 * from the kernel's layout. The tests fill directory buffers and read the raw records back, and
 * check error and flag texts, the mapping of errors to Status, timeout splitting, the attribute
 * getters, lock conversion and the cancellation context. Each test builds its own data, so their
 * order does not matter.
 */
#include "fuse/types.h"

#include <gtest/gtest.h>
#include <linux/fuse.h>

#include <cstring>

#include "base/context.h"
#include "base/error.h"
#include "fuse/api.h"

namespace norvak::fuse {
namespace {

// Our records must match the kernel's own layout byte for byte.
#define SAME_SIZE(ours, kernels, header) static_assert(sizeof(ours) == sizeof(struct kernels) + (header))
// Our request records begin with the header while the kernel's structs leave it out, so request
// checks add H and reply checks add 0.
constexpr size_t H = sizeof(struct fuse_in_header);
SAME_SIZE(InHeader, fuse_in_header, 0);
SAME_SIZE(OutHeader, fuse_out_header, 0);
SAME_SIZE(InitIn, fuse_init_in, H);
SAME_SIZE(InitOut, fuse_init_out, 0);
SAME_SIZE(ForgetIn, fuse_forget_in, H);
SAME_SIZE(BatchForgetIn, fuse_batch_forget_in, H);
SAME_SIZE(GetAttrIn, fuse_getattr_in, H);
SAME_SIZE(SetAttrIn, fuse_setattr_in, H);
SAME_SIZE(MknodIn, fuse_mknod_in, H);
SAME_SIZE(MkdirIn, fuse_mkdir_in, H);
SAME_SIZE(Rename1In, fuse_rename_in, H);
SAME_SIZE(RenameIn, fuse_rename2_in, H);
SAME_SIZE(LinkIn, fuse_link_in, H);
SAME_SIZE(OpenIn, fuse_open_in, H);
SAME_SIZE(CreateIn, fuse_create_in, H);
SAME_SIZE(ReadIn, fuse_read_in, H);
SAME_SIZE(WriteIn, fuse_write_in, H);
SAME_SIZE(ReleaseIn, fuse_release_in, H);
SAME_SIZE(FlushIn, fuse_flush_in, H);
SAME_SIZE(FsyncIn, fuse_fsync_in, H);
SAME_SIZE(SetXAttrIn, fuse_setxattr_in, H - 8);  // the short form, without the extended fields
SAME_SIZE(GetXAttrIn, fuse_getxattr_in, H);
SAME_SIZE(LkIn, fuse_lk_in, H);
SAME_SIZE(AccessIn, fuse_access_in, H);
SAME_SIZE(InterruptIn, fuse_interrupt_in, H);
SAME_SIZE(FallocateIn, fuse_fallocate_in, H);
SAME_SIZE(LseekIn, fuse_lseek_in, H);
SAME_SIZE(CopyFileRangeIn, fuse_copy_file_range_in, H);
SAME_SIZE(NotifyRetrieveIn, fuse_notify_retrieve_in, H);
SAME_SIZE(Attr, fuse_attr, 0);
SAME_SIZE(AttrOut, fuse_attr_out, 0);
SAME_SIZE(EntryOut, fuse_entry_out, 0);
SAME_SIZE(OpenOut, fuse_open_out, 0);
SAME_SIZE(WriteOut, fuse_write_out, 0);
SAME_SIZE(StatfsOut, fuse_kstatfs, 0);
SAME_SIZE(FileLock, fuse_file_lock, 0);
SAME_SIZE(LkOut, fuse_lk_out, 0);
SAME_SIZE(LseekOut, fuse_lseek_out, 0);
SAME_SIZE(NotifyInvalEntryOut, fuse_notify_inval_entry_out, 0);
SAME_SIZE(NotifyInvalInodeOut, fuse_notify_inval_inode_out, 0);
SAME_SIZE(NotifyInvalDeleteOut, fuse_notify_delete_out, 0);
SAME_SIZE(NotifyStoreOut, fuse_notify_store_out, 0);
SAME_SIZE(NotifyRetrieveOut, fuse_notify_retrieve_out, 0);
SAME_SIZE(Dirent, fuse_dirent, 0);
// The kernel has no single struct for this reply, so the sum is spelled out: 128 for the entry
// plus 16 for the open part.
static_assert(sizeof(CreateOut) == 144);
// Equal sizes would not reveal swapped fields, so the places where nested structs replace the
// kernel's flat fields are checked by offset as well.
static_assert(offsetof(Attr, Owner) == offsetof(struct fuse_attr, uid));
static_assert(offsetof(EntryOut, Attr) == offsetof(struct fuse_entry_out, attr));
static_assert(offsetof(SetAttrIn, Owner) == H + offsetof(struct fuse_setattr_in, uid));

// The fixed part takes 24 bytes and the sum is rounded up to a multiple of 8: one letter gives 25,
// so 32; eight give exactly 32; nine give 33, so 40; an empty name stays at 24.
TEST(DirEntryList, EntriesArePaddedToEightBytes) {
  struct Case {
    std::string name;
    size_t bytes;
  } cases[] = {{"a", 32}, {"abcdefgh", 32}, {"", 24}, {"abcdefghi", 40}};
  for (const auto& c : cases) {
    std::vector<uint8_t> buf(256);
    DirEntryList l(buf, 0);
    ASSERT_TRUE(l.AddDirEntry({S_IFREG, c.name, 7})) << c.name;
    EXPECT_EQ(l.bytes().size(), c.bytes) << c.name;
  }
  std::vector<uint8_t> buf(256);
  DirEntryList plus(buf, 0);
  // The lookup form puts a 128-byte EntryOut before the 32-byte padded record, hence 160.
  ASSERT_NE(plus.AddDirLookupEntry({S_IFREG, "a", 7}), nullptr);
  EXPECT_EQ(plus.bytes().size(), 160u);
}

// Three 32-byte entries fill 96 of the 100 bytes. The fourth must be refused whole, leaving the
// size at 96.
TEST(DirEntryList, RefusesWhatDoesNotFitAndNumbersFromTheOffset) {
  std::vector<uint8_t> buf(100);
  DirEntryList l(buf, 5);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(l.AddDirEntry({S_IFREG, "x", 0}));
  EXPECT_FALSE(l.AddDirEntry({S_IFREG, "y", 0}));
  ASSERT_EQ(l.bytes().size(), 96u);
  for (int i = 0; i < 3; i++) {
    Dirent d;
    // Copied out rather than cast, since a byte buffer promises no alignment for Dirent.
    std::memcpy(&d, l.bytes().data() + 32 * i, sizeof d);
    EXPECT_EQ(d.Off, uint64_t(6 + i));
    EXPECT_EQ(d.Ino, 0xFFFFFFFFu) << "inode 0 is written as the kernel's unknown inode";
    EXPECT_EQ(d.Typ, uint32_t(S_IFREG >> 12));
  }
}

TEST(DirEntryList, FixModeChangesTheLastLookupEntry) {
  std::vector<uint8_t> buf(512);
  DirEntryList l(buf, 0);
  l.FixMode(0120777);  // nothing added yet: no effect
  EntryOut* e = l.AddDirLookupEntry({S_IFREG, "link", 3});
  ASSERT_NE(e, nullptr);
  l.FixMode(0120777);
  Dirent d;
  // The Dirent of a lookup entry starts right after its EntryOut. Octal 0120777 shifted right by
  // 12 is 10, the symlink type, in place of the 8 from S_IFREG.
  std::memcpy(&d, l.bytes().data() + sizeof(EntryOut), sizeof d);
  EXPECT_EQ(d.Typ, 10u);
}

TEST(Status, Texts) {
  EXPECT_EQ(Status(-3).String(), "NOTIFY_INVAL_ENTRY");
  EXPECT_EQ(Status(0).String(), "OK");
  EXPECT_EQ(Status(2).String(), "2=no such file or directory");
}

TEST(Status, ToStatus) {
  EXPECT_EQ(ToStatus({}), OK);
  EXPECT_EQ(ToStatus(base::ErrNotExist), ENOENT);
  EXPECT_EQ(ToStatus(base::ErrPermission), EPERM);
  EXPECT_EQ(ToStatus(base::ErrExist), EEXIST);
  EXPECT_EQ(ToStatus(base::ErrInvalid), EINVAL);
  // The errno sits inside a path error, so this passes only if the whole chain is searched.
  EXPECT_EQ(ToStatus(base::NewPathError("open", "/x", base::Errno(13))), 13);
  EXPECT_EQ(ToStatus(base::Errno(EBUSY)), EBUSY);
  EXPECT_EQ(ToStatus(base::Error::New("odd")), ENOSYS);
}

TEST(Timeouts, SplitIntoSecondsAndNanoseconds) {
  EntryOut e{};
  e.SetEntryTimeout(1500000000);
  EXPECT_EQ(e.EntryValid, 1u);
  EXPECT_EQ(e.EntryValidNsec, 500000000u);
  EXPECT_EQ(e.EntryTimeout(), 1500000000);
}

// With Valid still 0, the uid comes back as all ones and not as the stored 0, which would read as
// root.
TEST(SetAttrIn, Accessors) {
  SetAttrIn in{};
  in.Mtime = 5;
  in.Mode = 0100644;
  auto [uid, uok] = in.GetUID();
  EXPECT_EQ(uid, 0xFFFFFFFFu);
  EXPECT_FALSE(uok);
  in.Valid = FATTR_MODE | FATTR_MTIME | FATTR_MTIME_NOW;
  EXPECT_EQ(in.GetMode().first, 0644u);
  // Taken before the call, so a result built from Mtime = 5, seconds after the epoch, would fail
  // the comparison.
  auto before = std::chrono::system_clock::now();
  auto [mt, mok] = in.GetMTime();
  EXPECT_TRUE(mok);
  EXPECT_GE(mt, before) << "MTIME_NOW means the current time, whatever Mtime holds";
  EXPECT_FALSE(in.GetFh().second);
}

TEST(FileLock, ToEndOfFileRoundTrips) {
  FileLock l{10, 0x7FFFFFFFFFFFFFFF, F_WRLCK, 0};
  struct flock f{};
  l.ToFlockT(&f);
  EXPECT_EQ(f.l_len, 0);
  EXPECT_EQ(f.l_start, 10);
  FileLock back{};
  back.FromFlockT(f);
  EXPECT_EQ(back.End, 0x7FFFFFFFFFFFFFFFu);
  // An unlock must leave the range as it was: 3 to 4 survives although the flock says 100.
  FileLock unlock{3, 4, 0, 0};
  f.l_type = F_UNLCK;
  f.l_start = 100;
  unlock.FromFlockT(f);
  EXPECT_EQ(unlock.Start, 3u);
  EXPECT_EQ(unlock.End, 4u);
}

TEST(FlagString, NamesUnknownBitsAndDefaults) {
  // Bit 44 has no name in the table and is printed in hex after the named ones.
  EXPECT_EQ(FlagString(FlagTable::Init, 0x3 | (uint64_t(1) << 44), ""), "ASYNC_READ,POSIX_LOCKS,0x100000000000");
  EXPECT_EQ(FlagString(FlagTable::Open, 0, "O_RDONLY"), "O_RDONLY");
  EXPECT_EQ(FlagString(FlagTable::Open, 0, nullptr), "");
  // O_SYNC is the two bits 0x101000 and must appear as one name; the remaining 2 is RDWR.
  EXPECT_EQ(FlagString(FlagTable::Open, 0x101002, nullptr), "RDWR,SYNC");
}

TEST(CancelContext, ReportsCancellationAndOnlyTheCaller) {
  Context ctx{{{1, 2}, 3}, std::make_shared<CancelSignal>()};
  EXPECT_FALSE(ctx.Err());
  // Values are looked up by key address, so a fresh static can match no existing key.
  static const int otherKey = 0;
  EXPECT_EQ(ctx.Value(&otherKey), nullptr);
  ASSERT_NE(ctx.Value(Context::CallerKey()), nullptr);
  EXPECT_EQ(ctx.Value(Context::CallerKey())->Pid, 3u);
  ctx.Cancel->Fire();
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), base::ErrCanceled);
}

}  // namespace
}  // namespace norvak::fuse
