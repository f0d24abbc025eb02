/*
 * Converts the FUSE protocol's records to and from system types (times, stat, statfs, file locks),
 * maps errors to status codes and prints records for logs. A status is an errno when positive, OK
 * at zero and a notification code when negative. The SetAttr getters pair each value with a bool
 * taken from the Valid bits, and the value counts only when the bool is true. The printing methods
 * build on one another, and flag sets go through FlagString, which looks up names in tables built
 * on first use.
 */
#include "fuse/types.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/panic.h"
#include "fuse/api.h"

namespace norvak::fuse {

std::string Status::String() const {
  static constexpr const char* kNotify[] = {"OK",
                                            "NOTIFY_POLL",
                                            "NOTIFY_INVAL_INODE",
                                            "NOTIFY_INVAL_ENTRY",
                                            "NOTIFY_STORE_CACHE",
                                            "NOTIFY_RETRIEVE_CACHE",
                                            "NOTIFY_DELETE"};
  // Negative codes index the table by their distance from zero: -3 gives NOTIFY_INVAL_ENTRY. Codes
  // below -6 print as a number, so -9 becomes NOTIFY_9.
  if (code_ <= 0 && code_ >= -6) return kNotify[-code_];
  if (code_ < 0) return fmt::format("NOTIFY_{}", -code_);
  return fmt::format("{}={}", code_, base::Errno(code_).Message());
}

// No error gives OK. The general base errors are compared first, then an errno carried by the
// error is used. An error with neither is logged and becomes ENOSYS, so the kernel always gets
// some code.
Status ToStatus(const base::Error& err) {
  if (!err) return OK;
  if (err == base::ErrPermission) return EPERM;
  if (err == base::ErrExist) return EEXIST;
  if (err == base::ErrNotExist) return ENOENT;
  if (err == base::ErrInvalid) return EINVAL;
  if (int code = base::ErrnoOf(err); code != 0) return code;
  StandardLogger()("can't convert error type: " + err.Message());
  return ENOSYS;
}

namespace {

// The seconds travel unsigned but are read as signed, so times before 1970 survive: all bits set
// means -1.
TimePoint FromUnix(uint64_t sec, uint32_t nsec) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(int64_t(sec)) +
                                                                   std::chrono::nanoseconds(nsec)));
}

void ToUnix(TimePoint t, uint64_t* sec, uint32_t* nsec) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Division rounds toward zero, but the nanoseconds must not be negative. For -1.5 seconds, s is
  // -1 and rem is -500000000; the correction makes them -2 and 500000000, which is the same
  // moment.
  if (rem < 0) rem += 1000000000, s--;
  *sec = uint64_t(s);
  *nsec = uint32_t(rem);
}

double Seconds(uint64_t sec, uint32_t nsec) { return double(int64_t(sec)) + double(nsec) * 1e-9; }

}  // namespace

// A time that is not given leaves its two fields as they were.
void Attr::SetTimes(std::optional<TimePoint> access, std::optional<TimePoint> modification,
                    std::optional<TimePoint> change) {
  if (access) ToUnix(*access, &Atime, &Atimensec);
  if (modification) ToUnix(*modification, &Mtime, &Mtimensec);
  if (change) ToUnix(*change, &Ctime, &Ctimensec);
}

TimePoint Attr::AccessTime() const { return FromUnix(Atime, Atimensec); }
TimePoint Attr::ModTime() const { return FromUnix(Mtime, Mtimensec); }
TimePoint Attr::ChangeTime() const { return FromUnix(Ctime, Ctimensec); }

// Overwrites the fields that struct stat can supply, narrowing some to 32 bits; anything else in
// the record keeps its value.
void Attr::FromStat(const struct stat& st) {
  Ino = st.st_ino;
  Size = uint64_t(st.st_size);
  Blocks = uint64_t(st.st_blocks);
  Atime = uint64_t(st.st_atim.tv_sec);
  Atimensec = uint32_t(st.st_atim.tv_nsec);
  Mtime = uint64_t(st.st_mtim.tv_sec);
  Mtimensec = uint32_t(st.st_mtim.tv_nsec);
  Ctime = uint64_t(st.st_ctim.tv_sec);
  Ctimensec = uint32_t(st.st_ctim.tv_nsec);
  Mode = st.st_mode;
  Nlink = uint32_t(st.st_nlink);
  Owner.Uid = st.st_uid;
  Owner.Gid = st.st_gid;
  Rdev = uint32_t(st.st_rdev);
  Blksize = uint32_t(st.st_blksize);
}

std::string Attr::String() const {
  return fmt::format("{{M0{:o} SZ={} L={} {}:{} B{}*{} i{}:{} A {:f} M {:f} C {:f}}}", Mode, Size, Nlink,
                     Owner.Uid, Owner.Gid, Blocks, Blksize, Rdev, Ino, Seconds(Atime, Atimensec),
                     Seconds(Mtime, Mtimensec), Seconds(Ctime, Ctimensec));
}

std::string AttrOut::String() const {
  // The timeout is in nanoseconds, so 1500000000 prints as 1.5s.
  return fmt::format("{{tA={}s {}}}", double(Timeout()) / 1e9, Attr.String());
}

std::string EntryOut::String() const {
  return fmt::format("{{n{} g{} tE={}s tA={}s {}}}", NodeId, Generation, double(EntryTimeout()) / 1e9,
                     double(AttrTimeout()) / 1e9, Attr.String());
}

std::string OpenOut::String() const {
  return fmt::format("{{Fh {} {}}}", Fh, FlagString(FlagTable::OpenOut, OpenFlags, ""));
}

std::string CreateOut::String() const { return fmt::format("{{{} {}}}", EntryOut.String(), OpenOut.String()); }

// notifyType is compared with the negated NOTIFY_ constants. A 7.14 kernel, for example, takes
// invalidations but neither cache transfers nor deletions. An unknown type counts as unsupported.
bool InitIn::SupportsNotify(int notifyType) const {
  switch (notifyType) {
    case -NOTIFY_INVAL_INODE:
    case -NOTIFY_INVAL_ENTRY:
      return SupportsVersion(7, 12);
    case -NOTIFY_STORE_CACHE:
    case -NOTIFY_RETRIEVE_CACHE:
      return SupportsVersion(7, 15);
    case -NOTIFY_DELETE:
      return SupportsVersion(7, 18);
    default:
      return false;
  }
}

std::string InitIn::String() const {
  // Flags2 holds the upper half of a 64-bit set, so its lowest bit becomes bit 32 and prints as
  // SECURITY_CTX.
  return fmt::format("{{{}.{} Ra {} {}}}", Major, Minor, MaxReadAhead,
                     FlagString(FlagTable::Init, uint64_t(Flags) | (uint64_t(Flags2) << 32), ""));
}

std::string InitOut::String() const {
  return fmt::format("{{{}.{} Ra {} {} {}/{} Wr {} Tg {} MaxPages {}}}", Major, Minor, MaxReadAhead,
                     FlagString(FlagTable::Init, Flags, ""), CongestionThreshold, MaxBackground, MaxWrite,
                     TimeGran, MaxPages);
}

std::pair<uint64_t, bool> SetAttrInCommon::GetFh() const {
  if (Valid & FATTR_FH) return {Fh, true};
  return {0, false};
}
std::pair<uint32_t, bool> SetAttrInCommon::GetMode() const {
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644 becomes
  // 0644.
  if (Valid & FATTR_MODE) return {Mode & 07777, true};
  return {0, false};
}
std::pair<uint32_t, bool> SetAttrInCommon::GetUID() const {
  if (Valid & FATTR_UID) return {Owner.Uid, true};
  // All bits set is the id that chown takes as "leave unchanged", whereas 0 would name root.
  return {0xFFFFFFFF, false};
}
std::pair<uint32_t, bool> SetAttrInCommon::GetGID() const {
  if (Valid & FATTR_GID) return {Owner.Gid, true};
  return {0xFFFFFFFF, false};
}
std::pair<uint64_t, bool> SetAttrInCommon::GetSize() const {
  if (Valid & FATTR_SIZE) return {Size, true};
  return {0, false};
}
std::pair<TimePoint, bool> SetAttrInCommon::GetATime() const {
  if (!(Valid & FATTR_ATIME)) return {TimePoint{}, false};
  // The NOW bit counts only together with FATTR_ATIME. The clock is read at each call, so a caller
  // that needs one consistent time should keep the result.
  if (Valid & FATTR_ATIME_NOW) return {std::chrono::system_clock::now(), true};
  return {FromUnix(Atime, Atimensec), true};
}
std::pair<TimePoint, bool> SetAttrInCommon::GetMTime() const {
  if (!(Valid & FATTR_MTIME)) return {TimePoint{}, false};
  if (Valid & FATTR_MTIME_NOW) return {std::chrono::system_clock::now(), true};
  return {FromUnix(Mtime, Mtimensec), true};
}
std::pair<TimePoint, bool> SetAttrInCommon::GetCTime() const {
  if (!(Valid & FATTR_CTIME)) return {TimePoint{}, false};
  return {FromUnix(Ctime, Ctimensec), true};
}

std::string SetAttrIn::String() const {
  std::string s = "{";
  if (auto [m, ok] = GetMode(); ok) s += fmt::format("M0{:o} ", m);
  if (auto [u, ok] = GetUID(); ok) s += fmt::format("u={} ", u);
  if (auto [g, ok] = GetGID(); ok) s += fmt::format("g={} ", g);
  if (auto [sz, ok] = GetSize(); ok) s += fmt::format("sz={} ", sz);
  if (auto [fh, ok] = GetFh(); ok) s += fmt::format("fh={} ", fh);
  // Each part ends in a space, so the last one is removed. With no parts the string is just the
  // opening brace, which must stay, giving {}.
  if (s.size() > 1) s.pop_back();
  return s + "}";
}

// End is the last byte of the range, while l_len is a length: 100 to 199 gives 199 - 100 + 1 =
// 100. The largest signed 64-bit End means "to the end of the file", which struct flock writes as
// length 0. l_pid is not set.
void FileLock::ToFlockT(struct flock* out) const {
  out->l_start = off_t(Start);
  out->l_len = End == 0x7FFFFFFFFFFFFFFFull ? 0 : off_t(End - Start + 1);
  out->l_whence = SEEK_SET;
  out->l_type = short(Typ);
}

void FileLock::FromFlockT(const struct flock& in) {
  Typ = uint32_t(in.l_type);
  // For F_UNLCK the range is left as it was. Otherwise this reverses ToFlockT: start 100 with
  // length 100 ends at byte 199, and length 0 becomes the largest End.
  if (in.l_type != F_UNLCK) {
    Start = uint64_t(in.l_start);
    End = in.l_len == 0 ? 0x7FFFFFFFFFFFFFFFull : uint64_t(in.l_start + in.l_len - 1);
  }
  Pid = uint32_t(in.l_pid);
}

void StatfsOut::FromStatfsT(const struct statfs& s) {
  Blocks = s.f_blocks;
  Bfree = s.f_bfree;
  Bavail = s.f_bavail;
  Files = s.f_files;
  Ffree = s.f_ffree;
  Bsize = uint32_t(s.f_bsize);
  Frsize = uint32_t(s.f_frsize);
  NameLen = uint32_t(s.f_namelen);
}

namespace {

// 64 slots, one per bit; a flag of several bits occupies each of its slots.
struct FlagNames {
  std::array<std::pair<uint64_t, const char*>, 64> slots{};

  // Two names that claim the same bit would make the output ambiguous, so building such a table
  // throws. SYNC, 0x101000, takes slots 12 and 20, and both hold the full value.
  FlagNames(std::initializer_list<std::pair<uint64_t, const char*>> names) {
    for (auto [value, name] : names) {
      for (int bit = 0; bit < 64; bit++) {
        if (!(value & (uint64_t(1) << bit))) continue;
        if (slots[bit].second != nullptr) {
          base::ThrowPanic(fmt::format("{} ({:x}) overlaps with {} ({:x})", name, value, slots[bit].second,
                                        slots[bit].first));
        }
        slots[bit] = {value, name};
      }
    }
  }
};

const FlagNames& Table(FlagTable t) {
  static const FlagNames init = [] {
    static constexpr const char* kNames[] = {
        "ASYNC_READ", "POSIX_LOCKS", "FILE_OPS", "ATOMIC_O_TRUNC", "EXPORT_SUPPORT", "BIG_WRITES",
        "DONT_MASK", "SPLICE_WRITE", "SPLICE_MOVE", "SPLICE_READ", "FLOCK_LOCKS", "IOCTL_DIR",
        "AUTO_INVAL_DATA", "READDIRPLUS", "READDIRPLUS_AUTO", "ASYNC_DIO", "WRITEBACK_CACHE",
        "NO_OPEN_SUPPORT", "PARALLEL_DIROPS", "HANDLE_KILLPRIV", "POSIX_ACL", "ABORT_ERROR", "MAX_PAGES",
        "CACHE_SYMLINKS", "NO_OPENDIR_SUPPORT", "EXPLICIT_INVAL_DATA", "MAP_ALIGNMENT", "SUBMOUNTS",
        "HANDLE_KILLPRIV_V2", "SETXATTR_EXT", "INIT_EXT", "INIT_RESERVED", "SECURITY_CTX", "HAS_INODE_DAX",
        "CREATE_SUPP_GROUP", "HAS_EXPIRE_ONLY", "DIRECT_IO_RELAX"};
    FlagNames names({});
    // A name's position is its bit number, so the list must stay in protocol order without gaps;
    // DIRECT_IO_RELAX at the end is bit 36.
    for (int bit = 0; bit < int(std::size(kNames)); bit++) names.slots[bit] = {uint64_t(1) << bit, kNames[bit]};
    return names;
  }();
  static const FlagNames open({{0x1, "WRONLY"},
                               {0x2, "RDWR"},
                               {0x40, "CREAT"},
                               {0x80, "EXCL"},
                               {0x100, "NOCTTY"},
                               {0x200, "TRUNC"},
                               {0x400, "APPEND"},
                               {0x800, "NONBLOCK"},
                               {0x2000, "ASYNC"},
                               {0x4000, "DIRECT"},
                               {0x8000, "LARGEFILE"},
                               {0x10000, "DIRECTORY"},
                               {0x40000, "NOATIME"},
                               {0x80000, "CLOEXEC"},
                               {0x101000, "SYNC"}});
  static const FlagNames openOut(
      {{0x1, "DIRECT"}, {0x2, "CACHE"}, {0x4, "NONSEEK"}, {0x8, "CACHE_DIR"}, {0x10, "STREAM"}});
  static const FlagNames release({{0x1, "FLUSH"}});
  static const FlagNames read({{0x2, "LOCKOWNER"}});
  static const FlagNames write({{0x1, "CACHE"}, {0x2, "LOCKOWNER"}});
  static const FlagNames access({{0x1, "x"}, {0x2, "w"}, {0x4, "r"}});
  static const FlagNames getattr({{0x1, "FH"}});
  switch (t) {
    case FlagTable::Init: return init;
    case FlagTable::Open: return open;
    case FlagTable::OpenOut: return openOut;
    case FlagTable::Release: return release;
    case FlagTable::Read: return read;
    case FlagTable::Write: return write;
    case FlagTable::Access: return access;
    case FlagTable::GetAttr: return getattr;
  }
  // Reached only by a value outside the enum.
  return getattr;
}

}  // namespace

// Names are listed from the lowest bit up, separated by commas. In the Open table 0x101002 gives
// "RDWR,SYNC". def is used only when value is 0; a null def then gives an empty string.
std::string FlagString(FlagTable table, uint64_t value, const char* def) {
  const FlagNames& names = Table(table);
  std::string out;
  auto append = [&out](std::string_view s) {
    if (!out.empty()) out += ',';
    out += s;
  };
  uint64_t rest = value;
  for (int bit = 0; bit < 64 && rest != 0; bit++) {
    auto [flag, name] = names.slots[bit];
    // A flag of several bits needs all of them: 0x1000 alone is only part of SYNC and ends up in
    // the hexadecimal remainder.
    if (name != nullptr && (rest & flag) == flag) {
      append(name);
      // Clearing the whole flag keeps SYNC, found at bit 12, from being printed again at bit 20.
      rest &= ~flag;
    }
  }
  // Bits without a name are still shown, together as one number, so nothing in the value is lost
  // from the log.
  if (rest != 0) append(fmt::format("0x{:x}", rest));
  if (out.empty() && def != nullptr) return def;
  return out;
}

}  // namespace norvak::fuse
