// The calls that name a path.
#include "common/pkg/grpcfuse/mfsymlink/mfsymlink.h"
#include "common/pkg/grpcfuse/server/internal.h"
#include "common/pkg/grpcfuse/server/server.h"

namespace norvak::grpcfuse::server {

using namespace internal;

// ---- calls that name a path ----

// Naming the host path resolves it; the request's approval and reads of attributes use
// what that resolution found (platform::ResolveOnce) instead of resolving it again.
#define NORVAK_RESOLVE(var, name, level, text, ...)                       \
  platform::ResolveOnce var##_once;                                       \
  auto var##_r = HostPath(name);                                          \
  if (!var##_r.ok()) {                                                    \
    Log().level(text, __VA_ARGS__, var##_r.error());                      \
    Set(resp->mutable_status(), Errno::kENOENT);                          \
    return grpc::Status::OK;                                              \
  }                                                                       \
  const std::string var = *var##_r;

// Returns from the calling handler on a refusal, so it needs resp in scope and must come before
// anything that has to be undone. approve_err lives only inside the if, which lets Link and Rename
// use the macro twice. It judges the path by name; the Confined object set up after it judges what
// the path reaches.
#define NORVAK_APPROVE(path)                                       \
  if (base::Error approve_err = pathController_->Approve(path)) { \
    Set(resp->mutable_status(), approve_err);                      \
    return grpc::Status::OK;                                       \
  }

// The answer depends on whether the controller hides anything. If it does, a does-not-exist
// refusal becomes ENOENT, other refusals are ignored, and the attributes are read afresh under a
// confinement. If it hides nothing, approval is skipped and the read reuses what NORVAK_RESOLVE
// left in host_once.
grpc::Status Server::GetAttrPath(grpc::ServerContext*, const pb::GetAttrPathRequest* req, pb::GetAttrResponse* resp) {
  Log().Debugf("GetAttrPath %s", req->name());
  const bool hides = !pathController_->HidesNothing();
  NORVAK_RESOLVE(host, req->name(), Infof, "GetAttrPath %s: unable to determine host path: %v. Will return ENOENT",
                 req->name())
  // Attributes of paths outside the shared folders (their parents, other drives) are
  // still answered; only protected folders do not exist.
  if (hides && platform::IsNotExistClass(pathController_->Approve(host))) {
    Set(resp->mutable_status(), Errno::kENOENT);
    return grpc::Status::OK;
  }
  Confined reach(*pathController_, Confined::kNotExistOnly);
  // What naming the path opened serves unless the read is confined.
  auto attrs = platform::GetAttr(host, OwnerOf(FakeOwner, &req->context(), req->has_context()), MfSymlinks,
                                 hides ? nullptr : &host_once);
  if (!attrs.ok()) {
    // Any failed read, not only a missing file, drops the junction recorded for this path. A later
    // read that succeeds and still finds a junction adds it again below.
    junctionWatcher_->RemoveJunction(host);
    Set(resp->mutable_status(), attrs.error());
    return grpc::Status::OK;
  }
  if (!attrs->extra.Junction.empty()) junctionWatcher_->AddJunction(attrs->extra.Junction, host);
  *resp = std::move(attrs->reply);
  return grpc::Status::OK;
}

// Only the owner's write bit of the mode has an effect: it is mapped to the read-only attribute,
// and the other mode bits are dropped.
grpc::Status Server::Chmod(grpc::ServerContext*, const pb::ChmodRequest* req, pb::ChmodResponse* resp) {
  Log().Debugf("Chmod %s %d", req->name(), req->mode());
  NORVAK_RESOLVE(host, req->name(), Infof, "Chmod %s %d: unable to compute host path: %v. Will return ENOENT",
                 req->name(), req->mode())
  NORVAK_APPROVE(host)
  Confined reach(*pathController_, Confined::kEveryRefusal);
  // Created after the refusals above, so a refused call sends no notices. From here the destructor
  // sends the closing notice on every return, including the failed attribute read.
  Writing w(*pathChanges_, host);
  const std::string lp = platform::LongPath(host);
  auto attrs = winfs::GetFileAttributes(lp);
  if (!attrs.ok()) {
    Set(resp->mutable_status(), attrs.error());
    return grpc::Status::OK;
  }
  // The current attributes are the starting point, so the others survive the write. Mode 0444 &
  // 0200 is 0 and adds READONLY; mode 0644 & 0200 is 0200 and clears it.
  uint32_t want = (req->mode() & 0200) ? (*attrs & ~winfs::FILE_ATTRIBUTE_READONLY)
                                       : (*attrs | winfs::FILE_ATTRIBUTE_READONLY);
  // When the bit already stands as asked, nothing is written and the empty error answers success.
  Set(resp->mutable_status(), want == *attrs ? base::Error() : winfs::SetFileAttributes(lp, want));
  return grpc::Status::OK;
}

// The ids are only logged. Once the path is resolved and approved, the answer is the same fixed
// error for every file, put through ToStatus.
grpc::Status Server::Chown(grpc::ServerContext*, const pb::ChownRequest* req, pb::ChownResponse* resp) {
  Log().Debugf("Chown %s %d %d", req->name(), req->uid(), req->gid());
  NORVAK_RESOLVE(host, req->name(), Infof, "Chown %s %d %d: unable to compute host path: %v. Will return ENOENT",
                 req->name(), req->uid(), req->gid())
  NORVAK_APPROVE(host)
  Writing w(*pathChanges_, host);
  // Ownership is never stored on the host: every file belongs to whoever asks.
  Set(resp->mutable_status(), base::Error::New("Fchown not supported by windows"));
  return grpc::Status::OK;
}

grpc::Status Server::Utimens(grpc::ServerContext*, const pb::UtimensRequest* req, pb::UtimensResponse* resp) {
  Log().Debugf("Utimens %v", req->ShortDebugString());
  NORVAK_RESOLVE(host, req->name(), Infof, "Utimens %v: unable to determine host path: %v. Will return ENOENT",
                 req->ShortDebugString())
  NORVAK_APPROVE(host)
  Confined reach(*pathController_, Confined::kEveryRefusal);
  // The handle asks only for the right to write attributes, not data. Backup semantics are what
  // let CreateFile open a folder, so without the flag times could be set on files alone.
  auto h = winfs::CreateFile(platform::LongPath(host), winfs::FILE_WRITE_ATTRIBUTES, winfs::OPEN_EXISTING,
                             winfs::FILE_FLAG_BACKUP_SEMANTICS);
  if (!h.ok()) {
    Set(resp->mutable_status(), base::NewPathError("CreateFile", host, h.error()));
    return grpc::Status::OK;
  }
  // Both times are in nanoseconds since 1970 and both are written on every call:
  // 1000000000000000000 stands for 1000000000 seconds.
  Set(resp->mutable_status(), winfs::SetFileTime(**h, winfs::UnixNanosToFiletime(req->atime()),
                                                 winfs::UnixNanosToFiletime(req->mtime())));
  return grpc::Status::OK;
}

// Tries the path first and falls back to a file this server already holds open, because a sharing
// violation can stop a second open of the same file while the first handle can still be resized.
grpc::Status Server::Truncate(grpc::ServerContext*, const pb::TruncateRequest* req, pb::TruncateResponse* resp) {
  Log().Debugf("Truncate %s", req->name());
  NORVAK_RESOLVE(host, req->name(), Errorf, "Truncate %s: unable to determine host path: %v. Will return ENOENT",
                 req->name())
  NORVAK_APPROVE(host)
  Confined reach(*pathController_, Confined::kEveryRefusal);
  Writing w(*pathChanges_, host);
  base::Error err;
  // The flag follows the Linux open flags that Open and Create pass on; 1 is write-only, which
  // setting the size needs.
  auto f = platform::Open(host, 1);
  if (f.ok()) {
    err = winfs::SetEndOfFile((*f)->handle(), req->size());
  } else {
    err = base::NewPathError("open", host, f.error());
  }
  // The violation may come from the open or from setting the size, and both lead here. If no open
  // file is found for the path, err keeps the violation and that is the answer.
  if (err && platform::IsSharingViolation(err)) {
    if (auto open = GetByPath(host, true)) err = winfs::SetEndOfFile(open->handle(), req->size());
  }
  Set(resp->mutable_status(), err);
  return grpc::Status::OK;
}

// The requested mode is only logged; the answer rests on the path alone.
grpc::Status Server::Access(grpc::ServerContext*, const pb::AccessRequest* req, pb::AccessResponse* resp) {
  Log().Debugf("Access %s %x", req->name(), req->mode());
  NORVAK_RESOLVE(host, req->name(), Infof, "Access %s %x: unable to determine host path: %v. Returning ENOENT",
                 req->name(), req->mode())
  NORVAK_APPROVE(host)
  Confined reach(*pathController_, Confined::kEveryRefusal);
  Set(resp->mutable_status(), platform::Access(host));
  return grpc::Status::OK;
}

// Both names are resolved before either is approved, so a name that cannot be resolved answers
// ENOENT even where the other would be refused. The confinement then covers both ends, since a
// link to a file outside the share would expose that file just as opening it would.
grpc::Status Server::Link(grpc::ServerContext*, const pb::LinkRequest* req, pb::LinkResponse* resp) {
  Log().Debugf("Link %v", req->ShortDebugString());
  NORVAK_RESOLVE(old_host, req->oldname(), Errorf, "Link %v: unable to determine host path: %v. Will return ENOENT",
                 req->ShortDebugString())
  NORVAK_RESOLVE(new_host, req->newname(), Errorf, "Link %v: unable to determine host path: %v. Will return ENOENT",
                 req->ShortDebugString())
  NORVAK_APPROVE(old_host)
  NORVAK_APPROVE(new_host)
  Confined reach(*pathController_, Confined::kEveryRefusal);
  Writing w(*pathChanges_, new_host);
  // The order is that of the Windows call: the new name first, the existing file second. Swapping
  // them would try to create the old name.
  Set(resp->mutable_status(), winfs::CreateHardLink(platform::LongPath(new_host), platform::LongPath(old_host)));
  return grpc::Status::OK;
}

grpc::Status Server::Mkdir(grpc::ServerContext*, const pb::MkdirRequest* req, pb::MkdirResponse* resp) {
  Log().Debugf("Mkdir %v", req->ShortDebugString());
  NORVAK_RESOLVE(host, req->name(), Errorf, "Mkdir %v: unable to determine host path: %v. Will return ENOENT",
                 req->ShortDebugString())
  NORVAK_APPROVE(host)
  Confined reach(*pathController_, Confined::kEveryRefusal);
  Writing w(*pathChanges_, host);
  Set(resp->mutable_status(), winfs::CreateDirectory(platform::LongPath(host)));
  return grpc::Status::OK;
}

grpc::Status Server::Mknod(grpc::ServerContext*, const pb::MknodRequest* req, pb::MknodResponse* resp) {
  Log().Debugf("Mknod %s", req->name());
  NORVAK_RESOLVE(host, req->name(), Infof, "Mknod %s: unable to determine host path: %v. Will return ENOENT",
                 req->name())
  NORVAK_APPROVE(host)
  Confined reach(*pathController_, Confined::kEveryRefusal);
  Writing w(*pathChanges_, host);
  // The mode is passed whole, with its file type bits: 0100644 asks for a regular file with
  // permissions 0644.
  Set(resp->mutable_status(), platform::Mknod(host, req->mode(), req->dev()));
  return grpc::Status::OK;
}

// The old name is resolved and approved before the new one is looked at, so its error wins when
// both are bad. A rename onto an existing folder is tried a second time as a move into that
// folder.
grpc::Status Server::Rename(grpc::ServerContext*, const pb::RenameRequest* req, pb::RenameResponse* resp) {
  Log().Debugf("Rename %v", req->ShortDebugString());
  NORVAK_RESOLVE(old_host, req->oldname(), Errorf, "Rename %v: unable to determine host path: %v. Will return ENOENT",
                 req->ShortDebugString())
  NORVAK_APPROVE(old_host)
  NORVAK_RESOLVE(new_host, req->newname(), Errorf, "Rename %v: unable to determine host path: %v. Will return ENOENT",
                 req->ShortDebugString())
  NORVAK_APPROVE(new_host)
  Confined reach(*pathController_, Confined::kEveryRefusal);
  // The notices nest: they start for the old path, then the new one, and end in reverse when the
  // call returns. Both stay open across the retry below.
  Writing w_old(*pathChanges_, old_host);
  Writing w_new(*pathChanges_, new_host);
  base::Error err = platform::Rename(old_host, new_host);
  // These two classes are the ones a folder standing at the new name can cause. Other errors are
  // answered as they are, without a second attempt.
  if (err && (platform::IsPermissionClass(err) || platform::IsExistClass(err))) {
    // Access 0 asks for no read or write right, enough to query what the object is. Backup
    // semantics are needed because the case of interest is a folder.
    auto attrs = winfs::CreateFile(platform::LongPath(new_host), 0, winfs::OPEN_EXISTING,
                                   winfs::FILE_FLAG_BACKUP_SEMANTICS);
    if (attrs.ok()) {
      auto fi = winfs::GetFileInformationByHandle(**attrs);
      if (fi.ok() && (fi->attributes & winfs::FILE_ATTRIBUTE_DIRECTORY)) {
        std::string_view old_view = old_host;
        // Takes the part after the last backslash; without one, npos + 1 wraps to 0 and the whole
        // string is kept. Renaming C:\a\f to the folder C:\b gives the retry path C:\b\f.
        std::string last(old_view.substr(old_view.find_last_of('\\') + 1));
        std::string retry = JoinHost(new_host, last);
        Log().Infof("Rename %s -> %s: %s is a directory so trying %s", old_host, new_host, new_host, retry);
        // The retry path was built here and has not been through NORVAK_APPROVE, so this call must
        // stay within the scope of reach, which judges where it leads. Its result replaces the
        // first error, also when it fails.
        err = platform::Rename(old_host, retry);
      }
    }
  }
  Set(resp->mutable_status(), err);
  return grpc::Status::OK;
}

// Approval is written out instead of using NORVAK_APPROVE, so that a refusal passes through the
// same error translation at the end as a failed removal.
grpc::Status Server::Rmdir(grpc::ServerContext*, const pb::RmdirRequest* req, pb::RmdirResponse* resp) {
  Log().Debugf("Rmdir %v", req->ShortDebugString());
  NORVAK_RESOLVE(host, req->name(), Infof, "Rmdir %v: unable to determine host path: %v. Will return ENOENT",
                 req->ShortDebugString())
  base::Error err = pathController_->Approve(host);
  // The confinement and the notices last only for the removal: the closing notice is sent before
  // the status is chosen.
  if (!err) {
    Confined reach(*pathController_, Confined::kEveryRefusal);
    Writing w(*pathChanges_, host);
    err = Removal(host);
  }
  // Windows reads "directory not empty" as already-exists.
  if (err && platform::IsExistClass(err)) {
    Set(resp->mutable_status(), Errno::kENOTEMPTY);
  } else {
    Set(resp->mutable_status(), err);
  }
  return grpc::Status::OK;
}

// Uses the same Removal as Rmdir, but passes its error on without turning already-exists into
// ENOTEMPTY.
grpc::Status Server::Unlink(grpc::ServerContext*, const pb::UnlinkRequest* req, pb::UnlinkResponse* resp) {
  Log().Debugf("Unlink %v", req->ShortDebugString());
  NORVAK_RESOLVE(host, req->name(), Infof, "Unlink %v: unable to determine host path: %v. Will return ENOENT",
                 req->ShortDebugString())
  NORVAK_APPROVE(host)
  Confined reach(*pathController_, Confined::kEveryRefusal);
  Writing w(*pathChanges_, host);
  Set(resp->mutable_status(), Removal(host));
  return grpc::Status::OK;
}

// Failures travel in the response's status while the gRPC call itself succeeds, as in most
// handlers here. Write access in the flags decides whether OpenAndKeep sends change notices.
grpc::Status Server::Open(grpc::ServerContext* ctx, const pb::OpenRequest* req, pb::OpenResponse* resp) {
  linux::OpenFlag flags{static_cast<int32_t>(req->flags())};
  Log().Debugf("Open %s flags %s", req->name(), flags.String());
  NORVAK_RESOLVE(host, req->name(), Infof, "Open %s flags %s: unable to determine host path: %v. Will return ENOENT",
                 req->name(), flags.String())
  NORVAK_APPROVE(host)
  OpenAndKeep(ctx, host, flags.Flag(), flags.HasWrite(), resp->mutable_status(), resp->mutable_filedescriptor());
  return grpc::Status::OK;
}

// Create and exclusive are added whatever the caller sent, so an existing file is an error and is
// never opened or emptied. The call counts as a write even with read-only flags, because making
// the file is itself a change.
grpc::Status Server::Create(grpc::ServerContext* ctx, const pb::CreateRequest* req, pb::CreateResponse* resp) {
  linux::OpenFlag flags{static_cast<int32_t>(req->flags())};
  Log().Debugf("Create %s flags %s", req->name(), flags.String());
  NORVAK_RESOLVE(host, req->name(), Infof, "Create %s flags %s: unable to determine host path: %v. Will return ENOENT",
                 req->name(), flags.String())
  NORVAK_APPROVE(host)
  OpenAndKeep(ctx, host, flags.Flag() | linux::kOCreat | linux::kOExcl, true, resp->mutable_status(),
              resp->mutable_filedescriptor());
  // The caller would ask for the attributes next: they come from the file just opened.
  OpenFile of;
  // A failed open has already set its status. The handle is looked up again because OpenAndKeep
  // hands back only its name; if it is no longer there, the create still succeeds, without
  // attributes.
  if (resp->status().code() != 0 || !Get(resp->filedescriptor(), of)) return grpc::Status::OK;
  auto attrs = platform::GetAttrFD(*of.file, OwnerOf(FakeOwner, &req->context(), req->has_context()), MfSymlinks);
  // Attributes are an extra: if they cannot be read, attr stays unset and the status of the create
  // is left alone.
  if (attrs.ok() && attrs->reply.has_attr()) *resp->mutable_attr() = std::move(*attrs->reply.mutable_attr());
  return grpc::Status::OK;
}

// Shared by Open and Create. The order matters: the handle limit is checked before the notice and
// the open, so a create refused with EMFILE leaves no file behind and no notice unfinished.
void Server::OpenAndKeep(grpc::ServerContext* ctx, const std::string& host, int32_t flag, bool writes,
                         pb::Status* status, std::string* handle) {
  // Without a connectionOf_ function every caller counts as connection 0, and all share one
  // allowance.
  const uint64_t conn = connectionOf_ ? connectionOf_(ctx) : 0;
  if (AtHandleLimit(conn)) {
    Set(status, Errno::kEMFILE);
    return;
  }
  Confined reach(*pathController_, Confined::kEveryRefusal);
  // A Writing object would end the notice on return, but a kept file goes on being written after
  // that. So the end is sent here only when the open fails; otherwise writes and host go to Keep
  // along with the file.
  if (writes) pathChanges_->BeforeStartWriting(host);
  auto f = platform::Open(host, flag);
  if (!f.ok()) {
    if (writes) pathChanges_->AfterEndWriting(host);
    Set(status, f.error());
    return;
  }
  // The file is moved away, so f must not be used after this. Nothing here sets a status for an
  // opened file; Keep is given status and handle to fill.
  Keep(conn, std::move(*f), writes, host, status, handle);
}

// Lists the folder under a confinement, then settles each entry's mode and inode either from the
// listing or by reading its attributes. Hidden and unreadable entries are left out without failing
// the call.
grpc::Status Server::OpenDir(grpc::ServerContext*, const pb::OpenDirRequest* req, pb::OpenDirResponse* resp) {
  Log().Debugf("OpenDir %s", req->name());
  NORVAK_RESOLVE(host, req->name(), Infof, "OpenDir %s: unable to determine host path: %v. Will return ENOENT",
                 req->name())
  NORVAK_APPROVE(host)
  // Only the listing itself: the entries' approval by name canonicalises, which a
  // confinement would judge once more for every entry.
  auto entries = [&] {
    // The lambda bounds the confinement's life: it ends with the listing, before the loop starts.
    Confined reach(*pathController_, Confined::kEveryRefusal);
    return platform::ReadDir(host);
  }();
  if (!entries.ok()) {
    Set(resp->mutable_status(), entries.error());
    return grpc::Status::OK;
  }
  // An upper bound, as the loop may skip entries.
  resp->mutable_dirs()->Reserve(static_cast<int>(entries->size()));
  // With nothing hidden, an entry whose mode the listing tells is answered from the listing:
  // it lies in the folder the confined listing reached, so it needs no walk of its own.
  const bool hides = !pathController_->HidesNothing();
  for (const auto& e : *entries) {
    std::string joined = host + "\\" + e.name;
    if (hides && pathController_->HidesEntry(joined)) continue;
    // Mode 0 means not known yet. It is forced when something is hidden, so every remaining entry
    // is then read through its own confinement; otherwise only entries whose kind the listing
    // cannot tell take that path.
    uint32_t mode = hides ? 0 : platform::ListedMode(e, MfSymlinks);
    uint64_t ino = e.fileId;
    if (mode == 0) {
      Confined entry_reach(*pathController_, Confined::kNotExistOnly);
      // No owner is passed, since only the mode and inode are used.
      auto attrs = platform::GetAttr(joined, nullptr, MfSymlinks);
      if (!attrs.ok()) {
        // An entry can vanish between the listing and this read. It is dropped with a warning so
        // that one bad entry does not cost the caller the whole folder.
        Log().Warnf("skipping directory entry %s: %v", joined, attrs.error());
        continue;
      }
      mode = attrs->reply.attr().mode();
      ino = attrs->reply.attr().ino();
    }
    auto* d = resp->add_dirs();
    d->set_name(HostToVM(e.name));
    d->set_mode(mode);
    d->set_ino(ino);
  }
  // Touching the field creates it, so the answer carries a status with code 0 even though nothing
  // else set one.
  resp->mutable_status();
  return grpc::Status::OK;
}

// Makes the link in one of two forms: through mfsymlink when MfSymlinks is set, otherwise as a
// Windows symbolic link, which has to be told at creation whether it points to a folder.
grpc::Status Server::Symlink(grpc::ServerContext*, const pb::SymlinkRequest* req, pb::SymlinkResponse* resp) {
  Log().Debugf("Symlink %s <- %s", req->value(), req->linkname());
  NORVAK_RESOLVE(host, req->linkname(), Infof, "Symlink %s <- %s: unable to determine host path: %v. Will return ENOENT",
                 req->value(), req->linkname())
  NORVAK_APPROVE(host)
  Confined reach(*pathController_, Confined::kEveryRefusal);
  const std::string target = VMToHost(req->value());
  Writing w(*pathChanges_, host);
  // This form takes the target with its slashes as sent; only the Windows form below needs
  // backslashes.
  if (MfSymlinks) {
    Set(resp->mutable_status(), mfsymlink::Symlink(target, platform::LongPath(host)));
    return grpc::Status::OK;
  }
  std::string win_target = target;
  std::replace(win_target.begin(), win_target.end(), '/', '\\');
  uint32_t flags = winfs::SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // Used only for the look-up below. A relative target counts from the link's own folder: for a
  // link C:\s\a\l, the target b is looked up as C:\s\a\b, while the link itself still stores b.
  std::string resolved = ::norvak::platform::WindowsIsAbs(win_target)
                             ? win_target
                             : JoinHost(host.substr(0, host.find_last_of('\\')), win_target);
  {
    // The target is only looked at for the link's kind, wherever it leads.
    winfs::Confine unconfined(nullptr);
    // A target that is missing or cannot be read leaves the flag off, giving a file link. The
    // braces end the lifted confinement here, so the creation that follows is confined again.
    if (auto a = winfs::GetFileAttributes(platform::LongPath(resolved)); a.ok() && (*a & winfs::FILE_ATTRIBUTE_DIRECTORY))
      flags |= winfs::SYMBOLIC_LINK_FLAG_DIRECTORY;
  }
  Set(resp->mutable_status(), winfs::CreateSymbolicLink(platform::LongPath(host), win_target, flags));
  return grpc::Status::OK;
}

// Asks for a Windows link first. With MfSymlinks set, any failure leads to a second try that opens
// the file and reads a link from its content, and the outcome of that try replaces the first
// error.
grpc::Status Server::Readlink(grpc::ServerContext*, const pb::ReadlinkRequest* req, pb::ReadlinkResponse* resp) {
  Log().Debugf("Readlink %s", req->name());
  NORVAK_RESOLVE(host, req->name(), Infof, "Readlink %s: unable to determine host path: %v. Will return ENOENT",
                 req->name())
  NORVAK_APPROVE(host)
  Confined reach(*pathController_, Confined::kEveryRefusal);
  auto target = platform::Readlink(host);
  if (!target.ok() && MfSymlinks) {
    auto f = platform::Open(host, 0);
    if (!f.ok()) {
      Set(resp->mutable_status(), f.error());
      return grpc::Status::OK;
    }
    // The host root is answered as not a link without touching its handle.
    target = (*f)->IsHostRoot() ? base::Result<std::string>(mfsymlink::ErrNotSymlink)
                                : mfsymlink::ReadLink((*f)->handle());
  }
  if (!target.ok()) {
    Set(resp->mutable_status(), target.error());
    return grpc::Status::OK;
  }
  resp->set_value(HostToVM(*target));
  resp->mutable_status();
  return grpc::Status::OK;
}

// Reports failures as a gRPC UNKNOWN status with the error's message, unlike the other calls here,
// which put a Linux code in the response. That is why it does not use the two macros.
grpc::Status Server::StatFs(grpc::ServerContext*, const pb::StatFsRequest* req, pb::StatFsResponse* resp) {
  Log().Debugf("StatFs %s", req->name());
  auto host = HostPath(req->name());
  if (!host.ok()) return grpc::Status(grpc::StatusCode::UNKNOWN, host.error().Message());
  if (base::Error err = pathController_->Approve(*host)) return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
  Confined reach(*pathController_, Confined::kEveryRefusal);
  auto st = platform::StatFs(*host);
  if (!st.ok()) return grpc::Status(grpc::StatusCode::UNKNOWN, st.error().Message());
  *resp = std::move(*st);
  return grpc::Status::OK;
}

}  // namespace norvak::grpcfuse::server
