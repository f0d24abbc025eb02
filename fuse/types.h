// Records of the FUSE kernel protocol, laid out exactly as the kernel reads and writes
// them (field order, widths and padding in the machine's byte order), so that requests
// are decoded by viewing the received bytes and replies are written in place.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace norvak::fuse {

// 0 is OK, a positive value a Linux error number, a negative one a kernel notification
// code negated (so the reply header's error field, -status, carries it positive).
class Status {
 public:
  // A default-constructed Status is OK, because code_ starts at 0.
  constexpr Status() = default;
  constexpr Status(int32_t code) : code_(code) {}  // NOLINT: implicit on purpose
  // With the implicit constructor, this lets a bare errno such as ENOENT be returned as a Status
  // and a Status be compared with one directly.
  constexpr operator int32_t() const { return code_; }
  constexpr bool Ok() const { return code_ == 0; }
  std::string String() const;

 private:
  int32_t code_ = 0;
};

inline constexpr Status OK = 0;
// The sign keeps notification codes apart from errnos. NOTIFY_INVAL_ENTRY is -3, so -status puts 3
// in OutHeader::Error, while errno 2 goes out as -2.
inline constexpr Status NOTIFY_POLL = -1;
inline constexpr Status NOTIFY_INVAL_INODE = -2;
inline constexpr Status NOTIFY_INVAL_ENTRY = -3;
inline constexpr Status NOTIFY_STORE_CACHE = -4;
inline constexpr Status NOTIFY_RETRIEVE_CACHE = -5;
inline constexpr Status NOTIFY_DELETE = -6;

// The Status of an error: the shared sentinels, an errno anywhere in the chain, else
// ENOSYS with a log line.
Status ToStatus(const base::Error& err);

using TimePoint = std::chrono::system_clock::time_point;

// A duration in nanoseconds as the kernel's seconds and nanoseconds fields.
inline void SplitTimeout(int64_t d, uint64_t* sec, uint32_t* nsec) {
  *sec = uint64_t(d / 1000000000);
  *nsec = uint32_t(d % 1000000000);
}

// Embedded in Caller, Attr and SetAttrInCommon, so a change in its size or order shifts the later
// fields of all three.
struct Owner {
  uint32_t Uid = 0;
  uint32_t Gid = 0;
};

struct Caller {
  struct Owner Owner;
  uint32_t Pid = 0;
};

// Forty bytes (4+4+8+8+12+4) that open every request record below, so a request is viewed from the
// start of its message and sizeof a record includes them. Unique identifies the request, and its
// reply must carry the same value.
struct InHeader {
  uint32_t Length;
  uint32_t Opcode;
  uint64_t Unique;
  uint64_t NodeId;
  struct Caller Caller;
  uint32_t Padding;
};

// Length counts this header plus the payload after it. Error is 0 or a negated errno in a reply; a
// notification has Unique 0 and a positive code in Error.
struct OutHeader {
  uint32_t Length;
  int32_t Error;
  uint64_t Unique;
};

// Each time is split, with whole seconds in the 64-bit fields and the remainder in the nsec
// fields, so both halves must be written together.
struct Attr {
  uint64_t Ino;
  uint64_t Size;
  uint64_t Blocks;
  uint64_t Atime;
  uint64_t Mtime;
  uint64_t Ctime;
  uint32_t Atimensec;
  uint32_t Mtimensec;
  uint32_t Ctimensec;
  uint32_t Mode;
  uint32_t Nlink;
  struct Owner Owner;
  uint32_t Rdev;
  uint32_t Blksize;
  uint32_t Padding;

  // The top four mode bits are one number, not separate flags, hence mask and compare. A socket's
  // 0xC000 contains the bits of both a directory (0x4000) and a regular file (0x8000), so testing
  // single bits would confuse them.
  bool IsFifo() const { return (Mode & 0xF000) == 0x1000; }
  bool IsChar() const { return (Mode & 0xF000) == 0x2000; }
  bool IsDir() const { return (Mode & 0xF000) == 0x4000; }
  bool IsBlock() const { return (Mode & 0xF000) == 0x6000; }
  bool IsRegular() const { return (Mode & 0xF000) == 0x8000; }
  bool IsSymlink() const { return (Mode & 0xF000) == 0xA000; }
  bool IsSocket() const { return (Mode & 0xF000) == 0xC000; }
  void SetTimes(std::optional<TimePoint> access, std::optional<TimePoint> modification,
                std::optional<TimePoint> change);
  TimePoint AccessTime() const;
  TimePoint ModTime() const;
  TimePoint ChangeTime() const;
  void FromStat(const struct stat& st);
  std::string String() const;
};

struct AttrOut {
  uint64_t AttrValid;
  uint32_t AttrValidNsec;
  uint32_t Dummy;
  struct Attr Attr;

  // The cast makes the arithmetic signed 64-bit, which holds about 9.2 billion seconds; a larger
  // AttrValid would overflow.
  int64_t Timeout() const { return int64_t(AttrValid) * 1000000000 + AttrValidNsec; }
  // Expects d >= 0, since both target fields are unsigned. 1500000000 becomes 1 second and
  // 500000000 nanoseconds, and Timeout() joins them again.
  void SetTimeout(int64_t d) { SplitTimeout(d, &AttrValid, &AttrValidNsec); }
  std::string String() const;
};

// The two lifetimes are independent: the entry one covers the name's link to NodeId, the attribute
// one covers Attr. NodeId 0 with an entry timeout makes the kernel remember that the name does not
// exist.
struct EntryOut {
  uint64_t NodeId;
  uint64_t Generation;
  uint64_t EntryValid;
  uint64_t AttrValid;
  uint32_t EntryValidNsec;
  uint32_t AttrValidNsec;
  struct Attr Attr;

  int64_t EntryTimeout() const { return int64_t(EntryValid) * 1000000000 + EntryValidNsec; }
  int64_t AttrTimeout() const { return int64_t(AttrValid) * 1000000000 + AttrValidNsec; }
  void SetEntryTimeout(int64_t d) { SplitTimeout(d, &EntryValid, &EntryValidNsec); }
  void SetAttrTimeout(int64_t d) { SplitTimeout(d, &AttrValid, &AttrValidNsec); }
  std::string String() const;
};

// Fh is chosen by the server and comes back in the Fh field of later requests on the open file.
// OpenFlags takes the FOPEN_ bits.
struct OpenOut {
  uint64_t Fh;
  uint32_t OpenFlags;
  uint32_t Padding;
  std::string String() const;
};

// Answers lookup and open in one reply: 128 bytes of EntryOut, then 16 of OpenOut, with no gap
// between them.
struct CreateOut {
  struct EntryOut EntryOut;
  struct OpenOut OpenOut;
  std::string String() const;
};

struct InitIn {
  InHeader Header;
  uint32_t Major;
  uint32_t Minor;
  uint32_t MaxReadAhead;
  uint32_t Flags;
  uint32_t Flags2;
  uint32_t Unused[11];

  // Whether the kernel's protocol version is at least major.minor.
  bool SupportsVersion(uint32_t major, uint32_t minor) const {
    // The minor number counts only when the majors are equal: 7.31 satisfies 7.12, and 8.0
    // satisfies 7.31 although 0 < 31.
    return Major > major || (Major == major && Minor >= minor);
  }
  // Whether the kernel's protocol carries the notification of that code.
  bool SupportsNotify(int notifyType) const;
  std::string String() const;
};

struct InitOut {
  uint32_t Major;
  uint32_t Minor;
  uint32_t MaxReadAhead;
  uint32_t Flags;
  // Sixteen bits wide, as is the threshold, so values above 65535 are cut off if not limited
  // before assignment.
  uint16_t MaxBackground;
  uint16_t CongestionThreshold;
  uint32_t MaxWrite;
  uint32_t TimeGran;
  // The kernel reads this only when the reply's Flags contain CAP_MAX_PAGES.
  uint16_t MaxPages;
  uint16_t Padding;
  uint32_t Flags2;
  uint32_t Unused[7];
  std::string String() const;
};

// Nlookup is the number of lookups to subtract from the node's count, not the new count. The
// kernel expects no reply to a forget.
struct ForgetIn {
  InHeader Header;
  uint64_t Nlookup;
};

// Count records of type ForgetOne follow directly, 16 bytes each, and they name the nodes instead
// of Header.NodeId.
struct BatchForgetIn {
  InHeader Header;
  uint32_t Count;
  uint32_t Dummy;
};

struct ForgetOne {
  uint64_t NodeId;
  uint64_t Nlookup;
};

// The data members end in an underscore because the accessors take the plain names. Fh_ means
// something only when Flags_ has FUSE_GETATTR_FH.
struct GetAttrIn {
  InHeader Header;
  uint32_t Flags_;
  uint32_t Dummy;
  uint64_t Fh_;
  uint32_t Flags() const { return Flags_; }
  uint64_t Fh() const { return Fh_; }
};

inline constexpr uint32_t FUSE_GETATTR_FH = 0x1;

// Bits of SetAttrInCommon::Valid. Each marks a field the request really sets; a field without its
// bit must be ignored.
inline constexpr uint32_t FATTR_MODE = 0x1;
inline constexpr uint32_t FATTR_UID = 0x2;
inline constexpr uint32_t FATTR_GID = 0x4;
inline constexpr uint32_t FATTR_SIZE = 0x8;
inline constexpr uint32_t FATTR_ATIME = 0x10;
inline constexpr uint32_t FATTR_MTIME = 0x20;
inline constexpr uint32_t FATTR_FH = 0x40;
// Asks for the server's current time, so the Atime value sent along is not used.
inline constexpr uint32_t FATTR_ATIME_NOW = 0x80;
inline constexpr uint32_t FATTR_MTIME_NOW = 0x100;
inline constexpr uint32_t FATTR_LOCKOWNER = 0x200;
inline constexpr uint32_t FATTR_CTIME = 0x400;

// A field's value cannot show whether it was requested: Size 0 may be a truncation or just an
// unset field. The getters therefore return the value together with a bool taken from Valid.
struct SetAttrInCommon {
  InHeader Header;
  uint32_t Valid;
  uint32_t Padding;
  uint64_t Fh;
  uint64_t Size;
  uint64_t LockOwner;
  uint64_t Atime;
  uint64_t Mtime;
  uint64_t Ctime;
  uint32_t Atimensec;
  uint32_t Mtimensec;
  uint32_t Ctimensec;
  uint32_t Mode;
  uint32_t Unused4;
  struct Owner Owner;
  uint32_t Unused5;

  std::pair<uint64_t, bool> GetFh() const;
  // Yields the permission part without the file type, so 0100644 comes back as 0644.
  std::pair<uint32_t, bool> GetMode() const;
  std::pair<uint32_t, bool> GetUID() const;
  std::pair<uint32_t, bool> GetGID() const;
  std::pair<uint64_t, bool> GetSize() const;
  // The zero time point when not set.
  std::pair<TimePoint, bool> GetATime() const;
  std::pair<TimePoint, bool> GetMTime() const;
  std::pair<TimePoint, bool> GetCTime() const;
};

// Adds no data member, which keeps its size and layout those of the base.
struct SetAttrIn : SetAttrInCommon {
  std::string String() const;
};

struct MknodIn {
  InHeader Header;
  uint32_t Mode;
  uint32_t Rdev;
  uint32_t Umask;
  uint32_t Padding;
};

struct MkdirIn {
  InHeader Header;
  uint32_t Mode;
  uint32_t Umask;
};

// The older rename request, 8 bytes shorter than RenameIn. The two names follow the record, so the
// wrong type for an opcode would read them from the wrong place.
struct Rename1In {
  InHeader Header;
  uint64_t Newdir;
};

struct RenameIn {
  InHeader Header;
  uint64_t Newdir;
  uint32_t Flags;
  uint32_t Padding;
};

// Header.NodeId is the directory that gets the new name; Oldnodeid is the existing file.
struct LinkIn {
  InHeader Header;
  uint64_t Oldnodeid;
};

struct OpenIn {
  InHeader Header;
  uint32_t Flags;
  uint32_t Mode;
};

struct CreateIn {
  InHeader Header;
  uint32_t Flags;
  uint32_t Mode;
  uint32_t Umask;
  uint32_t Padding;
};

struct ReadIn {
  InHeader Header;
  uint64_t Fh;
  uint64_t Offset;
  uint32_t Size;
  uint32_t ReadFlags;
  uint64_t LockOwner;
  uint32_t Flags;
  uint32_t Padding;
};

// Size bytes of data follow the record. Its fields lie at the same offsets as those of ReadIn.
struct WriteIn {
  InHeader Header;
  uint64_t Fh;
  uint64_t Offset;
  uint32_t Size;
  uint32_t WriteFlags;
  uint64_t LockOwner;
  uint32_t Flags;
  uint32_t Padding;
};

struct WriteOut {
  uint32_t Size;
  uint32_t Padding;
};

struct ReleaseIn {
  InHeader Header;
  uint64_t Fh;
  uint32_t Flags;
  uint32_t ReleaseFlags;
  uint64_t LockOwner;
};

// Sent on each close of a descriptor, so one open file can see several flushes but a single
// release.
struct FlushIn {
  InHeader Header;
  uint64_t Fh;
  uint32_t Unused;
  uint32_t Padding;
  uint64_t LockOwner;
};

struct FsyncIn {
  InHeader Header;
  uint64_t Fh;
  uint32_t FsyncFlags;
  uint32_t Padding;
};

struct SetXAttrIn {
  InHeader Header;
  uint32_t Size;
  uint32_t Flags;
};

// Size 0 asks only for the length, which is answered with GetXAttrOut; otherwise the reply is the
// data itself.
struct GetXAttrIn {
  InHeader Header;
  uint32_t Size;
  uint32_t Padding;
};

struct GetXAttrOut {
  uint32_t Size;
  uint32_t Padding;
};

// End is inclusive, unlike the length in struct flock: bytes 10 to 19 are Start 10, End 19 but
// l_len 10. The largest signed 64-bit End stands for the end of the file, which flock writes as
// length 0.
struct FileLock {
  uint64_t Start;
  uint64_t End;
  uint32_t Typ;
  uint32_t Pid;

  void ToFlockT(struct flock* out) const;
  void FromFlockT(const struct flock& in);
};

struct LkIn {
  InHeader Header;
  uint64_t Fh;
  uint64_t Owner;
  FileLock Lk;
  uint32_t LkFlags;
  uint32_t Padding;
};

struct LkOut {
  FileLock Lk;
};

struct AccessIn {
  InHeader Header;
  uint32_t Mask;
  uint32_t Padding;
};

// Unique names the request to interrupt; Header.Unique belongs to the interrupt message itself.
struct InterruptIn {
  InHeader Header;
  uint64_t Unique;
};

struct FallocateIn {
  InHeader Header;
  uint64_t Fh;
  uint64_t Offset;
  uint64_t Length;
  uint32_t Mode;
  uint32_t Padding;
};

struct LseekIn {
  InHeader Header;
  uint64_t Fh;
  uint64_t Offset;
  uint32_t Whence;
  uint32_t Padding;
};

struct LseekOut {
  uint64_t Offset;
};

// The source file is Header.NodeId with FhIn; only the destination needs a node field of its own.
struct CopyFileRangeIn {
  InHeader Header;
  uint64_t FhIn;
  uint64_t OffIn;
  uint64_t NodeIdOut;
  uint64_t FhOut;
  uint64_t OffOut;
  uint64_t Len;
  uint64_t Flags;
};

struct StatfsOut {
  uint64_t Blocks;
  uint64_t Bfree;
  uint64_t Bavail;
  uint64_t Files;
  uint64_t Ffree;
  uint32_t Bsize;
  uint32_t NameLen;
  uint32_t Frsize;
  uint32_t Padding;
  uint32_t Spare[6];

  void FromStatfsT(const struct statfs& s);
};

struct NotifyRetrieveIn {
  InHeader Header;
  uint64_t Dummy1;
  uint64_t Offset;
  uint32_t Size;
  uint32_t Dummy2;
  uint64_t Dummy3;
  uint64_t Dummy4;
};

// The name follows with a terminating zero byte that NameLen does not count.
struct NotifyInvalEntryOut {
  uint64_t Parent;
  uint32_t NameLen;
  uint32_t Padding;
};

// A negative Off drops only the cached attributes; a Length of 0 or less reaches to the end of the
// file.
struct NotifyInvalInodeOut {
  uint64_t Ino;
  int64_t Off;
  int64_t Length;
};

struct NotifyInvalDeleteOut {
  uint64_t Parent;
  uint64_t Child;
  uint32_t NameLen;
  uint32_t Padding;
};

struct NotifyStoreOut {
  uint64_t Nodeid;
  uint64_t Offset;
  uint32_t Size;
  uint32_t Padding;
};

// The kernel answers with a NotifyRetrieveIn whose Header.Unique equals NotifyUnique, which pairs
// the two.
struct NotifyRetrieveOut {
  uint64_t NotifyUnique;
  uint64_t Nodeid;
  uint64_t Offset;
  uint32_t Size;
  uint32_t Padding;
};

// The directory record of READDIR replies; the name follows it, padded to 8 bytes.
struct Dirent {
  uint64_t Ino;
  // The position from which reading resumes after this entry, not the entry's own: a list started
  // at offset 5 numbers its entries 6, 7, 8.
  uint64_t Off;
  uint32_t NameLen;
  // The file type bits of the mode shifted right by 12, so a regular file (0x8000) is 8.
  uint32_t Typ;
};

// Kernel INIT capability bits used by the negotiation.
inline constexpr uint32_t CAP_ASYNC_READ = 1u << 0;
inline constexpr uint32_t CAP_POSIX_LOCKS = 1u << 1;
inline constexpr uint32_t CAP_FILE_OPS = 1u << 2;
inline constexpr uint32_t CAP_BIG_WRITES = 1u << 5;
inline constexpr uint32_t CAP_FLOCK_LOCKS = 1u << 10;
inline constexpr uint32_t CAP_AUTO_INVAL_DATA = 1u << 12;
inline constexpr uint32_t CAP_READDIRPLUS = 1u << 13;
inline constexpr uint32_t CAP_NO_OPEN_SUPPORT = 1u << 17;
inline constexpr uint32_t CAP_PARALLEL_DIROPS = 1u << 18;
inline constexpr uint32_t CAP_POSIX_ACL = 1u << 20;
inline constexpr uint32_t CAP_MAX_PAGES = 1u << 22;
inline constexpr uint32_t CAP_CACHE_SYMLINKS = 1u << 23;
// Unlike CAP_AUTO_INVAL_DATA, where changed attributes make the kernel drop cached pages, this
// leaves dropping them to the server's explicit request.
inline constexpr uint32_t CAP_EXPLICIT_INVAL_DATA = 1u << 25;

// Reply open flags.
inline constexpr uint32_t FOPEN_DIRECT_IO = 0x1;
inline constexpr uint32_t FOPEN_KEEP_CACHE = 0x2;
inline constexpr uint32_t FOPEN_NONSEEKABLE = 0x4;
inline constexpr uint32_t FOPEN_CACHE_DIR = 0x8;
inline constexpr uint32_t FOPEN_STREAM = 0x10;

// Flag names for debug lines: the names of the set bits joined with ",", unnamed bits
// as "0x%x", and the default text when nothing is set.
enum class FlagTable { Init, Open, OpenOut, Release, Read, Write, Access, GetAttr };
// The value is 64 bits wide so that bits above 31 can be named too. A null def gives an empty
// string when no bit is set.
std::string FlagString(FlagTable table, uint64_t value, const char* def);

}  // namespace norvak::fuse
