/*
 * Maps each opcode to a handler, the sizes of its records, its name count and its debug printers,
 * and holds the handlers themselves. A request goes through parse, which finds the table row,
 * checks the length and cuts out record, names and remaining bytes; the handler then calls the
 * file system and leaves status, output record and payload in the request for the reply. clear
 * resets the request for its next use. INIT has to come first, since it settles the kernel
 * settings that notifications consult. Requests for the poll hack inode are answered here without
 * the file system.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/panic.h"
#include "base/strings.h"
#include "fuse/request.h"
#include "fuse/server.h"
#include "fuse/splice/pair.h"

namespace norvak::fuse {

namespace {

// Uses the record's String() where the type has one and prints "{}" otherwise, so one template can
// serve the whole table.
template <typename T>
std::string printOf(const void* p) {
  const T* v = static_cast<const T*>(p);
  if constexpr (requires { v->String(); }) {
    return v->String();
  } else {
    (void)v;
    return "{}";
  }
}

// The range is printed as start and length: 512 bytes from offset 4096 appear as "[4096 +512)".
std::string printRead(const void* p) {
  auto* r = static_cast<const ReadIn*>(p);
  return fmt::format("{{Fh {} [{} +{}) {} L {}}}", r->Fh, r->Offset, r->Size,
                     FlagString(FlagTable::Read, r->ReadFlags, ""), FlagString(FlagTable::Open, r->Flags, "RDONLY"));
}
std::string printWrite(const void* p) {
  auto* r = static_cast<const WriteIn*>(p);
  return fmt::format("{{Fh {} [{} +{}) {} {}}}", r->Fh, r->Offset, r->Size,
                     FlagString(FlagTable::Write, r->WriteFlags, ""), FlagString(FlagTable::Open, r->Flags, "RDONLY"));
}
std::string printOpen(const void* p) {
  return fmt::format("{{{}}}", FlagString(FlagTable::Open, static_cast<const OpenIn*>(p)->Flags, "O_RDONLY"));
}
// Mode and umask are printed in octal with a leading 0 put in by the format string.
std::string printCreate(const void* p) {
  auto* c = static_cast<const CreateIn*>(p);
  return fmt::format("{{0{:o} [{}] (0{:o})}}", c->Mode, FlagString(FlagTable::Open, c->Flags, "O_RDONLY"), c->Umask);
}
std::string printRelease(const void* p) {
  auto* r = static_cast<const ReleaseIn*>(p);
  return fmt::format("{{Fh {} {} {} L{}}}", r->Fh, FlagString(FlagTable::Open, r->Flags, nullptr),
                     FlagString(FlagTable::Release, r->ReleaseFlags, ""), r->LockOwner);
}
std::string printGetAttr(const void* p) {
  auto* g = static_cast<const GetAttrIn*>(p);
  return fmt::format("{{Fh {} {}}}", g->Fh(), FlagString(FlagTable::GetAttr, g->Flags(), ""));
}
std::string printAccess(const void* p) {
  return fmt::format("{{u={} g={} {}}}", static_cast<const AccessIn*>(p)->Header.Caller.Owner.Uid,
                     static_cast<const AccessIn*>(p)->Header.Caller.Owner.Gid,
                     FlagString(FlagTable::Access, static_cast<const AccessIn*>(p)->Mask, ""));
}
std::string printForget(const void* p) {
  return fmt::format("{{Nlookup={}}}", static_cast<const ForgetIn*>(p)->Nlookup);
}
std::string printWriteOut(const void* p) {
  return fmt::format("{{{} bytes}}", static_cast<const WriteOut*>(p)->Size);
}

// Rows are indexed directly by opcode. maxInput is the largest InputSize among them.
struct Table {
  std::array<operationHandler, OPCODE_COUNT> rows;
  size_t maxInput = 0;
};

}  // namespace

// The handlers; a friend of Server.
struct ServerAccess {
  static RawFileSystem* fs(Server* s) { return s->fileSystem; }
  static const CancelSignal& cancel(request* r) { return *r->cancel; }

  // Shows the pattern most handlers follow: the output record is written straight into the
  // request's zeroed output buffer, and the outcome goes into r->status.
  static void doLookup(Server* s, request* r) {
    r->status = fs(s)->Lookup(cancel(r), r->inHeader, r->filenames[0], r->out<EntryOut>());
  }
  static void doForget(Server* s, request* r) {
    // With RememberInodes the message is dropped here, so the file system goes on holding the
    // node.
    if (!s->opts.RememberInodes) fs(s)->Forget(r->inHeader->NodeId, r->in<ForgetIn>()->Nlookup);
  }
  static void doBatchForget(Server* s, request* r) {
    uint32_t count = r->in<BatchForgetIn>()->Count;
    size_t want = size_t(count) * sizeof(ForgetOne);
    if (r->arg.size() < want) {
      s->logf(fmt::format("Too few bytes for batch forget. Got {} bytes, want {} ({} entries)", r->arg.size(), want,
                          count));
    }
    // The count comes from the message, so it is limited by the bytes that actually arrived. With
    // 16-byte records, a count of 10 and 100 bytes gives 6 entries; the 4 spare bytes are ignored.
    size_t n = std::min<size_t>(count, r->arg.size() / sizeof(ForgetOne));
    for (size_t i = 0; i < n; i++) {
      ForgetOne f;
      // Copied out rather than cast, so the position of the record in the buffer need not be
      // aligned.
      std::memcpy(&f, r->arg.data() + i * sizeof f, sizeof f);
      if (s->debug) {
        s->logf(fmt::format("doBatchForget: rx {} {}/{}: FORGET n{} {{Nlookup={}}}", r->inHeader->Unique, i + 1, count,
                            f.NodeId, f.Nlookup));
      }
      // This inode is made up by the server itself, so the file system has no count to lower for
      // it.
      if (f.NodeId == pollHackInode) continue;
      fs(s)->Forget(f.NodeId, f.Nlookup);
    }
  }
  static void doGetAttr(Server* s, request* r) {
    r->status = fs(s)->GetAttr(cancel(r), r->in<GetAttrIn>(), r->out<AttrOut>());
  }
  static void doSetattr(Server* s, request* r) {
    r->status = fs(s)->SetAttr(cancel(r), r->in<SetAttrIn>(), r->out<AttrOut>());
  }
  static void doReadlink(Server* s, request* r) {
    auto [target, st] = fs(s)->Readlink(cancel(r), r->inHeader);
    if (st.Ok()) {
      // flatData is read after the handler has returned, so the target is copied into a pool
      // buffer that belongs to the request. The request's previous buffer goes back to the pool
      // before the pointer is replaced, or it would leak.
      Buffer b = s->buffers.AllocBuffer(target.size());
      std::memcpy(b.ptr, target.data(), target.size());
      s->buffers.FreeBuffer(r->bufferPoolOutputBuf);
      r->bufferPoolOutputBuf = b;
      r->flatData = b.span();
    }
    r->status = st;
  }
  static void doSymlink(Server* s, request* r) {
    // The message carries the new link's name first and the target second, while the call takes
    // the target first; hence the swapped indexes.
    r->status = fs(s)->Symlink(cancel(r), r->inHeader, r->filenames[1], r->filenames[0], r->out<EntryOut>());
  }
  static void doMknod(Server* s, request* r) {
    r->status = fs(s)->Mknod(cancel(r), r->in<MknodIn>(), r->filenames[0], r->out<EntryOut>());
  }
  static void doMkdir(Server* s, request* r) {
    r->status = fs(s)->Mkdir(cancel(r), r->in<MkdirIn>(), r->filenames[0], r->out<EntryOut>());
  }
  static void doUnlink(Server* s, request* r) { r->status = fs(s)->Unlink(cancel(r), r->inHeader, r->filenames[0]); }
  static void doRmdir(Server* s, request* r) { r->status = fs(s)->Rmdir(cancel(r), r->inHeader, r->filenames[0]); }
  // The older record has no flags field, so its fields are moved into a RenameIn whose flags stay
  // 0. Both opcodes then reach the same Rename.
  static void doRename(Server* s, request* r) {
    const Rename1In* in = r->in<Rename1In>();
    RenameIn w{};
    w.Header = in->Header;
    w.Newdir = in->Newdir;
    r->status = fs(s)->Rename(cancel(r), &w, r->filenames[0], r->filenames[1]);
  }
  static void doRename2(Server* s, request* r) {
    r->status = fs(s)->Rename(cancel(r), r->in<RenameIn>(), r->filenames[0], r->filenames[1]);
  }
  static void doLink(Server* s, request* r) {
    r->status = fs(s)->Link(cancel(r), r->in<LinkIn>(), r->filenames[0], r->out<EntryOut>());
  }
  static void doOpen(Server* s, request* r) {
    r->status = fs(s)->Open(cancel(r), r->in<OpenIn>(), r->out<OpenOut>());
  }
  // The answer takes one of three forms: no result object gives an empty payload, a result that is
  // a file range is passed on as a descriptor, and otherwise the bytes are fetched into buf.
  static void doRead(Server* s, request* r) {
    std::span<uint8_t> buf = s->allocOut(r, r->in<ReadIn>()->Size);
    auto [result, st] = fs(s)->Read(cancel(r), r->in<ReadIn>(), buf);
    // Moved into the request because the payload may refer to what the result holds; it is kept
    // until clear() resets it.
    r->readResult = std::move(result);
    r->status = st;
    if (!r->readResult) {
      r->flatData = {};
      return;
    }
    int fd;
    int64_t off, sz;
    // Asked first, so that data already sitting in a file need not be copied through buf.
    if (r->readResult->FileRange(&fd, &off, &sz)) {
      r->fdData = {fd, off, sz, true};
      r->flatData = {};
    } else if (st.Ok()) {
      auto [data, st2] = r->readResult->Bytes(buf);
      r->flatData = data;
      // Fetching the bytes can fail even though Read succeeded, so its status takes over.
      r->status = st2;
    }
  }
  static void doWrite(Server* s, request* r) {
    const WriteIn* in = r->in<WriteIn>();
    // Takes the smaller of the announced size and the bytes present: a Size of 4096 with 1000
    // bytes received passes on 1000.
    std::span<const uint8_t> data = r->arg.subspan(0, std::min<size_t>(in->Size, r->arg.size()));
    auto [n, st] = fs(s)->Write(cancel(r), in, data);
    r->out<WriteOut>()->Size = n;
    r->status = st;
  }
  static void doStatFs(Server* s, request* r) {
    r->status = fs(s)->StatFs(cancel(r), r->inHeader, r->out<StatfsOut>());
  }
  static void doRelease(Server* s, request* r) {
    fs(s)->Release(cancel(r), r->in<ReleaseIn>());
    // Release returns nothing, so there is no failure to pass on.
    r->status = OK;
  }
  static void doFsync(Server* s, request* r) { r->status = fs(s)->Fsync(cancel(r), r->in<FsyncIn>()); }
  // parse leaves name and value together in arg, and they are split here at the first zero byte.
  // For "user.x", a zero and "val", nameLen is 6 and the value starts at byte 7. Later zeros
  // belong to the value.
  static void doSetXAttr(Server* s, request* r) {
    const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(r->arg.data(), 0, r->arg.size()));
    if (zero == nullptr) {
      // Name and value are separated by a zero byte; without one the request is malformed.
      r->status = EINVAL;
      return;
    }
    size_t nameLen = size_t(zero - r->arg.data());
    std::string_view name(reinterpret_cast<const char*>(r->arg.data()), nameLen);
    r->status = fs(s)->SetXAttr(cancel(r), r->in<SetXAttrIn>(), name, r->arg.subspan(nameLen + 1));
  }
  // Serves both GETXATTR and LISTXATTR; just the first has a name, so filenames may be read only
  // when isGet holds.
  static void doGetXAttr(Server* s, request* r) {
    if (s->opts.DisableXAttrs) {
      // The kernel takes ENOSYS to mean that the operation is not supported at all and stops
      // sending it.
      r->status = ENOSYS;
      return;
    }
    bool isGet = r->inHeader->Opcode == OP_GETXATTR;
    if (isGet && s->opts.IgnoreSecurityLabels) {
      std::string_view n = r->filenames[0];
      // The kernel asks for these names often, so they are answered as absent without a call to
      // the file system.
      if (n == "security.capability" || n == "system.posix_acl_default" || n == "system.posix_acl_access") {
        r->status = ENODATA;
        return;
      }
    }
    uint32_t size = r->in<GetXAttrIn>()->Size;
    std::span<uint8_t> buf = s->allocOut(r, size);
    auto [n, st] = isGet ? fs(s)->GetXAttr(cancel(r), r->inHeader, r->filenames[0], buf)
                         : fs(s)->ListXAttr(cancel(r), r->inHeader, buf);
    r->flatData = buf;
    // A size of 0 asks how much room is needed. The file system sees an empty buffer and answers,
    // for a 3-byte value, 3 with ERANGE; that must reach the kernel as success with Size 3.
    if (size == 0 && st == ERANGE) st = OK;
    r->status = st;
    if (!st.Ok()) {
      r->flatData = {};
      return;
    }
    // n may be larger than the buffer, so the slice is limited to what exists.
    if (!buf.empty()) r->flatData = buf.subspan(0, std::min<size_t>(n, buf.size()));
    r->out<GetXAttrOut>()->Size = n;
  }
  static void doRemoveXAttr(Server* s, request* r) {
    r->status = fs(s)->RemoveXAttr(cancel(r), r->inHeader, r->filenames[0]);
  }
  static void doFlush(Server* s, request* r) { r->status = fs(s)->Flush(cancel(r), r->in<FlushIn>()); }
  static void doInit(Server* s, request* r);
  static void doOpenDir(Server* s, request* r) {
    r->status = fs(s)->OpenDir(cancel(r), r->in<OpenIn>(), r->out<OpenOut>());
  }
  // The list writes entries into buf starting from the requested offset, and the reply carries
  // just the part it filled. The two opcodes differ only in which method fills the list.
  static void doReadDirCommon(Server* s, request* r, bool plus) {
    const ReadIn* in = r->in<ReadIn>();
    std::span<uint8_t> buf = s->allocOut(r, in->Size);
    DirEntryList list(buf, in->Offset);
    r->status = plus ? fs(s)->ReadDirPlus(cancel(r), in, &list) : fs(s)->ReadDir(cancel(r), in, &list);
    r->flatData = list.bytes();
  }
  static void doReadDir(Server* s, request* r) { doReadDirCommon(s, r, false); }
  static void doReadDirPlus(Server* s, request* r) { doReadDirCommon(s, r, true); }
  static void doReleaseDir(Server* s, request* r) {
    fs(s)->ReleaseDir(r->in<ReleaseIn>());
    r->status = OK;
  }
  static void doFsyncDir(Server* s, request* r) { r->status = fs(s)->FsyncDir(cancel(r), r->in<FsyncIn>()); }
  static void doGetLk(Server* s, request* r) {
    r->status = fs(s)->GetLk(cancel(r), r->in<LkIn>(), r->out<LkOut>());
  }
  static void doSetLk(Server* s, request* r) { r->status = fs(s)->SetLk(cancel(r), r->in<LkIn>()); }
  static void doSetLkw(Server* s, request* r) { r->status = fs(s)->SetLkw(cancel(r), r->in<LkIn>()); }
  static void doAccess(Server* s, request* r) { r->status = fs(s)->Access(cancel(r), r->in<AccessIn>()); }
  static void doCreate(Server* s, request* r) {
    r->status = fs(s)->Create(cancel(r), r->in<CreateIn>(), r->filenames[0], r->out<CreateOut>());
  }
  static void doInterrupt(Server* s, request* r) {
    uint64_t target = r->in<InterruptIn>()->Unique;
    // reqInflight is shared with the threads that handle the other requests, so it is walked under
    // reqMu.
    std::lock_guard lock(s->reqMu);
    for (request* other : s->reqInflight) {
      // A request is cancelled once; the flag keeps a repeated interrupt from firing the signal
      // again.
      if (other->inHeader->Unique == target && !other->interrupted) {
        other->cancel->Fire();
        other->interrupted = true;
        r->status = OK;
        return;
      }
    }
    // The interrupted request may not have been read yet; the kernel sends it again.
    std::this_thread::sleep_for(std::chrono::microseconds(10));
    r->status = EAGAIN;
  }
  static void doDestroy(Server*, request* r) { r->status = OK; }
  // ENOTTY is the usual answer for a file that does not support the ioctl.
  static void doIoctl(Server*, request* r) { r->status = ENOTTY; }
  static void doNotifyReply(Server* s, request* r);
  static void doFallocate(Server* s, request* r) {
    r->status = fs(s)->Fallocate(cancel(r), r->in<FallocateIn>());
  }
  static void doLseek(Server* s, request* r) {
    r->status = fs(s)->Lseek(cancel(r), r->in<LseekIn>(), r->out<LseekOut>());
  }
  static void doCopyFileRange(Server* s, request* r) {
    auto [n, st] = fs(s)->CopyFileRange(cancel(r), r->in<CopyFileRangeIn>());
    r->out<WriteOut>()->Size = n;
    r->status = st;
  }
};

// Settles the protocol with the kernel: checks the version, chooses the capability flags, stores
// them in kernelSettings and fills in the limits of the reply. A refused version leaves
// kernelSettings untouched.
void ServerAccess::doInit(Server* s, request* r) {
  const InitIn* in = r->in<InitIn>();
  // The kernel may send a shorter record than ours; the rest stays zero.
  InitIn k{};
  std::memcpy(&k, r->inData, std::min(r->inputBuf.size(), sizeof k));
  if (k.Major != 7) {
    StandardLogger()(fmt::format("Major versions does not match. Given {}, want {}\n", k.Major, 7));
    r->status = EIO;
    return;
  }
  if (k.Minor < 12) {
    StandardLogger()(fmt::format("Minor version is less than we support. Given {}, want at least {}\n", k.Minor, 12));
    r->status = EIO;
    return;
  }
  (void)in;
  uint32_t pages;
  {
    std::lock_guard lock(s->reqMu);
    s->kernelSettings = k;
    // Starts from the features this server can use, reduced to those the kernel offered; the
    // options below then add or remove some.
    uint32_t flags = k.Flags & (CAP_ASYNC_READ | CAP_FILE_OPS | CAP_BIG_WRITES | CAP_NO_OPEN_SUPPORT |
                                CAP_PARALLEL_DIROPS | CAP_MAX_PAGES);
    if (s->opts.EnableLocks) flags |= CAP_POSIX_LOCKS | CAP_FLOCK_LOCKS;
    if (s->opts.EnableSymlinkCaching) flags |= CAP_CACHE_SYMLINKS;
    if (s->opts.EnableAcl) flags |= CAP_POSIX_ACL;
    if (s->opts.SyncRead) flags &= ~CAP_ASYNC_READ;
    if (s->opts.DisableReadDirPlus) flags &= ~CAP_READDIRPLUS;
    // The two flags are alternatives: either the file system invalidates cached data itself, or
    // the kernel does so when it notices a change.
    if (s->opts.ExplicitDataCacheControl) {
      flags |= k.Flags & CAP_EXPLICIT_INVAL_DATA;
    } else {
      flags |= k.Flags & CAP_AUTO_INVAL_DATA;
    }
    s->kernelSettings.Flags = flags;
    if (k.Minor >= 13) s->canSplice = splice::Resizable();
    // Rounds up to whole pages: with 4096-byte pages, a MaxWrite of 131072 gives 131071 / 4096 + 1
    // = 32, and one byte more gives 33.
    pages = uint32_t((s->opts.MaxWrite - 1) / int(PageSize()) + 1);
  }
  InitOut* out = r->out<InitOut>();
  *out = InitOut{};
  out->Major = 7;
  out->Minor = 28;
  out->MaxReadAhead = k.MaxReadAhead;
  out->Flags = s->kernelSettings.Flags;
  out->MaxBackground = uint16_t(s->opts.MaxBackground);
  // Three quarters of the background limit: 12 gives 9.
  out->CongestionThreshold = uint16_t(s->opts.MaxBackground * 3 / 4);
  out->MaxWrite = uint32_t(s->opts.MaxWrite);
  out->MaxPages = uint16_t(pages);
  // The option can lower the kernel's value but not raise it, and 0 means no limit of our own.
  if (s->opts.MaxReadAhead != 0 && out->MaxReadAhead > uint32_t(s->opts.MaxReadAhead)) {
    out->MaxReadAhead = uint32_t(s->opts.MaxReadAhead);
  }
  // The reply names the lower of the two minor versions, so a newer kernel is held to 28 and an
  // older one keeps its own.
  if (k.Minor < 28) out->Minor = k.Minor;
  // Up to minor 22 the kernel expects a 24-byte reply. The table row is shared by all requests and
  // must not change, so this request gets its own copy with the smaller size.
  if (out->Minor <= 22) {
    r->handlerCopy = std::make_unique<operationHandler>(*r->handler);
    r->handlerCopy->OutputSize = 24;
    // handlerCopy owns the row that handler now points to, so it has to last until the reply is
    // written.
    r->handler = r->handlerCopy.get();
  }
  r->status = OK;
}

// Delivers the data that InodeRetrieveCache is waiting for, matched by the unique number that call
// put into the table.
void ServerAccess::doNotifyReply(Server* s, request* r) {
  const NotifyRetrieveIn* in = r->in<NotifyRetrieveIn>();
  retrieveCacheRequest* reading = nullptr;
  {
    std::lock_guard lock(s->retrieveMu);
    auto it = s->retrieveTab.find(in->Header.Unique);
    if (it != s->retrieveTab.end()) {
      reading = it->second;
      // Whoever removes the entry decides how the waiter proceeds. Once it is gone from the table,
      // the waiter will not return before the signal, so each path below must reach Fire.
      s->retrieveTab.erase(it);
    }
  }
  auto log = [s](std::string_view m) { s->logf(fmt::format("notify reply: {}", m)); };
  if (reading == nullptr) {
    log("unexpected unique - ignoring");
    return;
  }
  // The failure result is set first, so a mismatch needs no more than a log line before the waiter
  // is woken.
  reading->n = 0;
  reading->st = EIO;
  if (reading->nodeid != in->Header.NodeId) {
    log(fmt::format("inode mismatch: expected {}, got {}", reading->nodeid, in->Header.NodeId));
  } else if (reading->offset != in->Offset) {
    log(fmt::format("offset mismatch: expected @{}, got @{}", reading->offset, in->Offset));
  } else {
    // Less data than requested is a normal answer and is reported through n; extra data is cut so
    // that it cannot run past dest.
    size_t n = r->arg.size();
    if (n > reading->dest.size()) {
      log(fmt::format("too much data: requested {}b, got {}b (will use only {}b)", reading->dest.size(), n,
                      reading->dest.size()));
      n = reading->dest.size();
    }
    std::memcpy(reading->dest.data(), r->arg.data(), n);
    reading->n = n;
    reading->st = OK;
  }
  // Has to be the last use of reading: the record is on the waiter's stack and may be gone as soon
  // as the waiter wakes.
  reading->ready.Fire();
}

namespace {

// Describes a plain file with mode 0644 and one link, enough for the kernel to open it.
Attr pollHackAttr() {
  Attr a{};
  a.Ino = pollHackInode;
  a.Mode = 0100644;
  a.Nlink = 1;
  return a;
}

// Built on the first call and constant afterwards; the language makes that first initialisation
// safe for several threads at once.
const Table& table() {
  static const Table t = [] {
    Table t;
    // Opcodes missing from the list below keep this placeholder name and a null Func, so they can
    // still be logged.
    for (uint32_t op = 0; op < OPCODE_COUNT; op++) t.rows[op].Name = fmt::format("OPCODE-{}", op);
    using A = ServerAccess;
    struct Row {
      uint32_t op;
      const char* name;
      handlerFunc func;
      size_t in, out;
      printFunc decodeIn, decodeOut;
      int names;
      bool nameOut;
    };
    // A null func marks an opcode whose name and sizes are known but which has no handler. The
    // NOTIFY rows other than NOTIFY_REPLY are of that kind because the server sends them; their
    // output size and printer serve the write side.
    const Row rows[] = {
        {OP_LOOKUP, "LOOKUP", A::doLookup, 0, sizeof(EntryOut), nullptr, printOf<EntryOut>, 1, false},
        {OP_FORGET, "FORGET", A::doForget, sizeof(ForgetIn), 0, printForget, nullptr, 0, false},
        {OP_GETATTR, "GETATTR", A::doGetAttr, sizeof(GetAttrIn), sizeof(AttrOut), printGetAttr, printOf<AttrOut>, 0, false},
        {OP_SETATTR, "SETATTR", A::doSetattr, sizeof(SetAttrIn), sizeof(AttrOut), printOf<SetAttrIn>, printOf<AttrOut>, 0, false},
        {OP_READLINK, "READLINK", A::doReadlink, 0, 0, nullptr, nullptr, 0, true},
        {OP_SYMLINK, "SYMLINK", A::doSymlink, 0, sizeof(EntryOut), nullptr, printOf<EntryOut>, 2, false},
        {OP_MKNOD, "MKNOD", A::doMknod, sizeof(MknodIn), sizeof(EntryOut), printOf<MknodIn>, printOf<EntryOut>, 1, false},
        {OP_MKDIR, "MKDIR", A::doMkdir, sizeof(MkdirIn), sizeof(EntryOut), printOf<MkdirIn>, printOf<EntryOut>, 1, false},
        {OP_UNLINK, "UNLINK", A::doUnlink, 0, 0, nullptr, nullptr, 1, false},
        {OP_RMDIR, "RMDIR", A::doRmdir, 0, 0, nullptr, nullptr, 1, false},
        {OP_RENAME, "RENAME", A::doRename, sizeof(Rename1In), 0, printOf<Rename1In>, nullptr, 2, false},
        {OP_LINK, "LINK", A::doLink, sizeof(LinkIn), sizeof(EntryOut), printOf<LinkIn>, printOf<EntryOut>, 1, false},
        {OP_OPEN, "OPEN", A::doOpen, sizeof(OpenIn), sizeof(OpenOut), printOpen, printOf<OpenOut>, 0, false},
        {OP_READ, "READ", A::doRead, sizeof(ReadIn), 0, printRead, nullptr, 0, false},
        {OP_WRITE, "WRITE", A::doWrite, sizeof(WriteIn), sizeof(WriteOut), printWrite, nullptr, 0, false},
        {OP_STATFS, "STATFS", A::doStatFs, 0, sizeof(StatfsOut), nullptr, printOf<StatfsOut>, 0, false},
        {OP_RELEASE, "RELEASE", A::doRelease, sizeof(ReleaseIn), 0, printRelease, nullptr, 0, false},
        {OP_FSYNC, "FSYNC", A::doFsync, sizeof(FsyncIn), 0, nullptr, nullptr, 0, false},
        {OP_SETXATTR, "SETXATTR", A::doSetXAttr, sizeof(SetXAttrIn), 0, printOf<SetXAttrIn>, nullptr, 1, false},
        {OP_GETXATTR, "GETXATTR", A::doGetXAttr, sizeof(GetXAttrIn), sizeof(GetXAttrOut), printOf<GetXAttrIn>, nullptr, 1, false},
        {OP_LISTXATTR, "LISTXATTR", A::doGetXAttr, sizeof(GetXAttrIn), sizeof(GetXAttrOut), printOf<GetXAttrIn>, nullptr, 0, false},
        {OP_REMOVEXATTR, "REMOVEXATTR", A::doRemoveXAttr, 0, 0, nullptr, nullptr, 1, false},
        {OP_FLUSH, "FLUSH", A::doFlush, sizeof(FlushIn), 0, printOf<FlushIn>, nullptr, 0, false},
        {OP_INIT, "INIT", A::doInit, sizeof(InitIn), sizeof(InitOut), printOf<InitIn>, printOf<InitOut>, 0, false},
        {OP_OPENDIR, "OPENDIR", A::doOpenDir, sizeof(OpenIn), sizeof(OpenOut), nullptr, printOf<OpenOut>, 0, false},
        {OP_READDIR, "READDIR", A::doReadDir, sizeof(ReadIn), 0, printRead, nullptr, 0, false},
        {OP_RELEASEDIR, "RELEASEDIR", A::doReleaseDir, sizeof(ReleaseIn), 0, printRelease, nullptr, 0, false},
        {OP_FSYNCDIR, "FSYNCDIR", A::doFsyncDir, sizeof(FsyncIn), 0, printOf<FsyncIn>, nullptr, 0, false},
        {OP_GETLK, "GETLK", A::doGetLk, sizeof(LkIn), sizeof(LkOut), printOf<LkIn>, printOf<LkOut>, 0, false},
        {OP_SETLK, "SETLK", A::doSetLk, sizeof(LkIn), 0, printOf<LkIn>, nullptr, 0, false},
        {OP_SETLKW, "SETLKW", A::doSetLkw, sizeof(LkIn), 0, printOf<LkIn>, nullptr, 0, false},
        {OP_ACCESS, "ACCESS", A::doAccess, sizeof(AccessIn), 0, printAccess, nullptr, 0, false},
        {OP_CREATE, "CREATE", A::doCreate, sizeof(CreateIn), sizeof(CreateOut), printCreate, printOf<CreateOut>, 1, false},
        {OP_INTERRUPT, "INTERRUPT", A::doInterrupt, sizeof(InterruptIn), 0, printOf<InterruptIn>, nullptr, 0, false},
        {OP_BMAP, "BMAP", nullptr, 56, 8, nullptr, nullptr, 0, false},
        {OP_DESTROY, "DESTROY", A::doDestroy, 0, 0, nullptr, nullptr, 0, false},
        {OP_IOCTL, "IOCTL", A::doIoctl, 72, 16, printOf<InHeader>, nullptr, 0, false},
        {OP_POLL, "POLL", nullptr, 64, 8, nullptr, nullptr, 0, false},
        {OP_NOTIFY_REPLY, "NOTIFY_REPLY", A::doNotifyReply, sizeof(NotifyRetrieveIn), 0, printOf<NotifyRetrieveIn>, nullptr, 0, false},
        {OP_BATCH_FORGET, "BATCH_FORGET", A::doBatchForget, sizeof(BatchForgetIn), 0, printOf<BatchForgetIn>, nullptr, 0, false},
        {OP_FALLOCATE, "FALLOCATE", A::doFallocate, sizeof(FallocateIn), 0, printOf<FallocateIn>, nullptr, 0, false},
        {OP_READDIRPLUS, "READDIRPLUS", A::doReadDirPlus, sizeof(ReadIn), 0, printRead, nullptr, 0, false},
        {OP_RENAME2, "RENAME2", A::doRename2, sizeof(RenameIn), 0, printOf<RenameIn>, nullptr, 2, false},
        {OP_LSEEK, "LSEEK", A::doLseek, sizeof(LseekIn), sizeof(LseekOut), printOf<LseekIn>, printOf<LseekOut>, 0, false},
        {OP_COPY_FILE_RANGE, "COPY_FILE_RANGE", A::doCopyFileRange, sizeof(CopyFileRangeIn), sizeof(WriteOut), printOf<CopyFileRangeIn>, printWriteOut, 0, false},
        {OP_SETUPMAPPING, "SETUPMAPPING", nullptr, 0, 0, nullptr, nullptr, 0, false},
        {OP_REMOVEMAPPING, "REMOVEMAPPING", nullptr, 0, 0, nullptr, nullptr, 0, false},
        {OP_SYNCFS, "SYNCFS", nullptr, 0, 0, nullptr, nullptr, 0, false},
        {OP_TMPFILE, "TMPFILE", nullptr, 0, 0, nullptr, nullptr, 0, false},
        {OP_NOTIFY_INVAL_ENTRY, "NOTIFY_INVAL_ENTRY", nullptr, 0, sizeof(NotifyInvalEntryOut), nullptr, printOf<NotifyInvalEntryOut>, 0, true},
        {OP_NOTIFY_INVAL_INODE, "NOTIFY_INVAL_INODE", nullptr, 0, sizeof(NotifyInvalInodeOut), nullptr, printOf<NotifyInvalInodeOut>, 0, false},
        {OP_NOTIFY_STORE_CACHE, "NOTIFY_STORE", nullptr, 0, sizeof(NotifyStoreOut), nullptr, printOf<NotifyStoreOut>, 0, false},
        {OP_NOTIFY_RETRIEVE_CACHE, "NOTIFY_RETRIEVE", nullptr, 0, sizeof(NotifyRetrieveOut), nullptr, printOf<NotifyRetrieveOut>, 0, false},
        {OP_NOTIFY_DELETE, "NOTIFY_DELETE", nullptr, 0, sizeof(NotifyInvalDeleteOut), nullptr, printOf<NotifyInvalDeleteOut>, 0, true},
    };
    for (const Row& row : rows) {
      operationHandler& h = t.rows[row.op];
      h.Name = row.name;
      h.Func = row.func;
      h.InputSize = row.in;
      h.OutputSize = row.out;
      h.DecodeIn = row.decodeIn;
      h.DecodeOut = row.decodeOut;
      h.FileNames = row.names;
      h.FileNameOut = row.nameOut;
      // Gives callers of maxInputSize() the size of the largest fixed record, not counting names
      // or payload.
      t.maxInput = std::max(t.maxInput, row.in);
    }
    for (uint32_t op = 0; op < OPCODE_COUNT; op++) {
      // parse and the notifications write into a fixed buffer of outBufSize bytes, so a record
      // that does not fit has to stop the program here, at the first use of the table.
      if (t.rows[op].OutputSize + sizeof(OutHeader) > outBufSize) {
        base::ThrowPanic(fmt::format("request output buffer too small: code {}, sz {} + {} {}", op,
                                      t.rows[op].OutputSize, sizeof(OutHeader), t.rows[op].Name));
      }
    }
    return t;
  }();
  return t;
}

}  // namespace

// The pointer refers to the static table and stays valid for the life of the program. A null
// result means the opcode is beyond the table; one inside it without a handler still gives a row,
// whose Func is null.
const operationHandler* getHandler(uint32_t opcode) {
  if (opcode >= OPCODE_COUNT) return nullptr;
  return &table().rows[opcode];
}

size_t maxInputSize() { return table().maxInput; }

std::string operationName(uint32_t opcode) {
  const operationHandler* h = getHandler(opcode);
  return h ? h->Name : "unknown";
}

// Stands in for the file system on the poll hack inode: the kernel can look it up, open it, read
// its attributes and close it. Operations not listed get ERANGE.
void doPollHackLookup(Server*, request* r) {
  Attr attr = pollHackAttr();
  switch (r->inHeader->Opcode) {
    case OP_LOOKUP: {
      EntryOut* out = r->out<EntryOut>();
      *out = EntryOut{};
      out->NodeId = pollHackInode;
      out->Attr = attr;
      r->status = OK;
      break;
    }
    case OP_OPEN: {
      OpenOut* out = r->out<OpenOut>();
      *out = OpenOut{};
      out->Fh = pollHackInode;
      r->status = OK;
      break;
    }
    case OP_GETATTR:
    case OP_SETATTR: {
      AttrOut* out = r->out<AttrOut>();
      *out = AttrOut{};
      out->Attr = attr;
      r->status = OK;
      break;
    }
    // Absent rather than unsupported, so that the kernel goes on asking for attributes of real
    // files.
    case OP_GETXATTR: r->status = ENODATA; break;
    // The answer the hack is after: on ENOSYS the kernel stops sending POLL for this mount and
    // treats files as ready.
    case OP_POLL: r->status = ENOSYS; break;
    case OP_RELEASE:
    case OP_FLUSH:
    case OP_ACCESS: r->status = OK; break;
    default: r->status = ERANGE;
  }
}

// Opens and polls the special file so that the kernel sends its POLL at a chosen moment. The open
// waits for the server's replies, so requests must already be served by another thread. Only a
// failed open is reported.
base::Error pollHack(const std::string& mountPoint) {
  std::string path = mountPoint + "/" + pollHackName;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", path, errno);
  // The call is made with a timeout of 0 and its result is ignored, since sending the request is
  // the whole purpose.
  struct pollfd p = {fd, POLLIN | POLLPRI | POLLOUT, 0};
  (void)::poll(&p, 1, 0);
  ::close(fd);
  return {};
}

// Needs inputBuf and inHeader to be set already. On failure it leaves a status other than OK and
// returns early, so the names and the output buffer may not be ready and the handler must not run.
void request::parse(size_t) {
  arg = inputBuf;
  uint32_t opcode = inHeader->Opcode;
  handler = getHandler(opcode);
  if (handler == nullptr) {
    StandardLogger()(fmt::format("Unknown opcode {}", opcode));
    status = ENOSYS;
    return;
  }
  size_t required = handler->InputSize;
  // An older kernel sends a shorter INIT record, which is accepted as it is; doInit fills the rest
  // with zeros.
  if (opcode == OP_INIT && inputBuf.size() < required) required = inputBuf.size();
  if (inputBuf.size() < required) {
    StandardLogger()(fmt::format("Short read for {}: {}", handler->Name, base::Quote(std::string_view(
                                                                             reinterpret_cast<const char*>(inputBuf.data()), inputBuf.size()))));
    status = EIO;
    return;
  }
  if (handler->InputSize > 0) {
    inData = inputBuf.data();
    // Limited to the buffer because a short INIT passes the check above with fewer bytes than
    // InputSize.
    arg = inputBuf.subspan(std::min(handler->InputSize, inputBuf.size()));
  } else {
    inData = inputBuf.data();
    // Without a record of its own a request still begins with the common header, so the names
    // start right after it.
    arg = inputBuf.subspan(sizeof(InHeader));
  }
  int count = handler->FileNames;
  if (count > 0) {
    auto text = [](std::span<const uint8_t> s) {
      return std::string_view(reinterpret_cast<const char*>(s.data()), s.size());
    };
    if (arg.empty()) {
      // A name-carrying request without a name area is malformed.
      status = EIO;
      return;
    }
    // What follows the name is the value, which may hold zero bytes, so the name ends at the first
    // zero. arg is left whole for doSetXAttr to split again.
    if (opcode == OP_SETXATTR) {
      const void* zero = std::memchr(arg.data(), 0, arg.size());
      size_t n = zero ? size_t(static_cast<const uint8_t*>(zero) - arg.data()) : arg.size();
      filenames.push_back(text(arg.subspan(0, n)));
    } else if (count == 1) {
      // Drops the closing zero byte. The names are views into inputBuf and are valid only as long
      // as it is.
      filenames.push_back(text(arg.subspan(0, arg.size() - 1)));
    } else {
      // With two names, "old", zero, "new", zero loses its last byte and is split at the zero in
      // between. If that zero is missing, the loop stops with nothing found, one name is pushed
      // instead of two, and the request ends with EIO.
      std::string_view all = text(arg.subspan(0, arg.size() - 1));
      while (int(filenames.size()) < count - 1) {
        size_t z = all.find('\0');
        if (z == std::string_view::npos) break;
        filenames.push_back(all.substr(0, z));
        all.remove_prefix(z + 1);
      }
      filenames.push_back(all);
      if (int(filenames.size()) != count) {
        std::string pieces;
        for (auto f : filenames) pieces += base::Quote(f) + " ";
        StandardLogger()(fmt::format("filename argument mismatch {}{}", pieces, count));
        status = EIO;
        return;
      }
    }
  }
  // Removes what an earlier request left behind, so fields a handler does not set reach the kernel
  // as zero. The length fits because table() checked each row.
  std::memset(outBuf, 0, sizeof(OutHeader) + handler->OutputSize);
}

// Drops what refers to the input along with the input itself: the names and arg are views into it.
// handler is reset together with handlerCopy because after an INIT it may point there. outBuf is
// left alone, since parse zeroes the part it needs.
void request::clear() {
  inputBuf = {};
  inHeader = nullptr;
  inData = nullptr;
  arg = {};
  filenames.clear();
  status = OK;
  flatData = {};
  fdData = {};
  readResult.reset();
  startTime = {};
  handler = nullptr;
  handlerCopy.reset();
}

}  // namespace norvak::fuse
