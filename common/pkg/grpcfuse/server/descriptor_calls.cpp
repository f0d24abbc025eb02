// The calls that name an open descriptor: reads, writes, attributes, listings, releases.
#include "common/pkg/grpcfuse/mfsymlink/mfsymlink.h"
#include "common/pkg/grpcfuse/server/wire.h"
#include "common/pkg/grpcfuse/server/internal.h"
#include "common/pkg/grpcfuse/server/server.h"

namespace norvak::grpcfuse::server {

using namespace internal;

// ---- calls that name a descriptor ----

#define NORVAK_LOOKUP(of, level, ...)                 \
  OpenFile of;                                        \
  if (!Get(req->filedescriptor(), of)) {              \
    Log().level(__VA_ARGS__);                         \
    Set(resp->mutable_status(), Errno::kEBADF);       \
    return grpc::Status::OK;                          \
  }

// Like the other calls here, this returns an OK grpc status even on failure; the errno travels in
// the reply's own status. NORVAK_LOOKUP declares the OpenFile it names and returns from the
// enclosing method with EBADF when the descriptor is unknown, so code after it can rely on the
// entry being filled.
grpc::Status Server::GetAttrFileDescriptor(grpc::ServerContext*, const pb::GetAttrFileDescriptorRequest* req,
                                           pb::GetAttrResponse* resp) {
  const pb::Owner* owner = OwnerOf(FakeOwner, &req->context(), req->has_context());
  NORVAK_LOOKUP(of, Infof, "GetAttrFileDescriptor %s: file descriptor not found", req->filedescriptor())
  Log().Debugf("GetAttrFileDescriptor %s (%s)", of.path, of.handle);
  auto attrs = platform::GetAttrFD(*of.file, owner, MfSymlinks);
  if (!attrs.ok()) {
    // Whatever the cause, the caller sees EBADF; the real error is kept only in the log.
    Log().Infof("GetAttrFileDescriptor %s (%s): %v. Will return EBADF.", of.path, of.handle, attrs.error());
    Set(resp->mutable_status(), Errno::kEBADF);
    return grpc::Status::OK;
  }
  *resp = std::move(attrs->reply);
  return grpc::Status::OK;
}

// Windows has a single read-only attribute, so only the owner's write bit (0200) of the mode
// counts: 0444 sets the attribute, 0644 and 0755 both clear it, and the other permission bits are
// dropped without an error.
grpc::Status Server::ChmodFileDescriptor(grpc::ServerContext*, const pb::ChmodFileDescriptorRequest* req,
                                         pb::ChmodResponse* resp) {
  Log().Debugf("ChmodFileDescriptor %s %d", req->filedescriptor(), req->mode());
  NORVAK_LOOKUP(of, Infof, "ChmodFileDescriptor %s %d: file descriptor not found", req->filedescriptor(), req->mode())
  if (of.file->IsHostRoot()) {
    Set(resp->mutable_status(), Errno::kEPERM);
    return grpc::Status::OK;
  }
  auto fi = winfs::GetFileInformationByHandle(of.file->handle());
  if (!fi.ok()) {
    Set(resp->mutable_status(), fi.error());
    return grpc::Status::OK;
  }
  // Starting from the current attributes keeps the unrelated ones, such as hidden, since the call
  // below writes the whole set. When nothing changes, that call is skipped and an empty error is
  // reported.
  uint32_t want = (req->mode() & 0200) ? (fi->attributes & ~winfs::FILE_ATTRIBUTE_READONLY)
                                       : (fi->attributes | winfs::FILE_ATTRIBUTE_READONLY);
  Set(resp->mutable_status(),
      want == fi->attributes ? base::Error() : winfs::SetFileAttributesByHandle(of.file->handle(), want));
  return grpc::Status::OK;
}

// The descriptor is still looked up, so an unknown one gets EBADF and a known one the unsupported
// error; ownership is not changed in either case.
grpc::Status Server::ChownFileDescriptor(grpc::ServerContext*, const pb::ChownFileDescriptorRequest* req,
                                         pb::ChownResponse* resp) {
  Log().Debugf("ChownFileDescriptor %s %d %d", req->filedescriptor(), req->uid(), req->gid());
  NORVAK_LOOKUP(of, Infof, "ChownFileDescriptor %s %d %d: file descriptor not found", req->filedescriptor(), req->uid(),
                req->gid())
  Set(resp->mutable_status(), base::Error::New("Fchown not supported by windows"));
  return grpc::Status::OK;
}

grpc::Status Server::UtimensFileDescriptor(grpc::ServerContext*, const pb::UtimensFileDescriptorRequest* req,
                                           pb::UtimensResponse* resp) {
  NORVAK_LOOKUP(of, Infof, "UtimensFileDescriptor %s %d %d: file descriptor not found", req->filedescriptor(),
                req->atime(), req->mtime())
  Log().Debugf("UtimensFileDescriptor %s (%s) %d %d", of.handle, of.path, req->atime(), req->mtime());
  // There is no host-root check here: the whole File is passed on, not its handle, which the host
  // root lacks. Both times are nanoseconds since the Unix epoch.
  Set(resp->mutable_status(), platform::Fchtimes(*of.file, req->atime(), req->mtime()));
  return grpc::Status::OK;
}

grpc::Status Server::TruncateFileDescriptor(grpc::ServerContext*, const pb::TruncateFileDescriptorRequest* req,
                                            pb::TruncateResponse* resp) {
  NORVAK_LOOKUP(of, Errorf, "TruncateFileDescriptor %s %d: file descriptor not found", req->filedescriptor(), req->size())
  Log().Debugf("TruncateFileDescriptor %s (%s) %d", of.handle, of.path, req->size());
  // This must precede handle(), which dereferences a null pointer for the host root.
  if (of.file->IsHostRoot()) {
    Set(resp->mutable_status(), Errno::kEBADF);
    return grpc::Status::OK;
  }
  Set(resp->mutable_status(), winfs::SetEndOfFile(of.file->handle(), req->size()));
  return grpc::Status::OK;
}

grpc::Status Server::AllocateFileDescriptor(grpc::ServerContext*, const pb::AllocateFileDescriptorRequest* req,
                                            pb::AllocateResponse* resp) {
  // Only plain allocation, mode 0, is offered. The mode is tested before the descriptor, so a
  // request with another mode gets EOPNOTSUPP even if its descriptor is unknown.
  if (req->mode() != 0) {
    Set(resp->mutable_status(), Errno::kEOPNOTSUPP);
    return grpc::Status::OK;
  }
  NORVAK_LOOKUP(of, Errorf, "AllocateFileDescriptor %s %d: file descriptor not found", req->filedescriptor(),
                req->mode())
  Log().Debugf("AllocateFileDescriptor %s (%s) %d %d", of.handle, of.path, req->offset(), req->length());
  if (of.file->IsHostRoot()) {
    Set(resp->mutable_status(), Errno::kEBADF);
    return grpc::Status::OK;
  }
  auto fi = winfs::GetFileInformationByHandle(of.file->handle());
  if (!fi.ok()) {
    Log().Errorf("AllocateFileDescriptor %s: fstat failed: %s", req->ShortDebugString(), fi.error());
    Set(resp->mutable_status(), fi.error());
    return grpc::Status::OK;
  }
  // The file only ever grows. With 100 bytes in it, offset 50 and length 100 give an end of 150,
  // and the file is extended to that; offset 0 and length 80 end inside it, so nothing is touched,
  // as setting the end there would cut off data.
  const int64_t end = static_cast<int64_t>(req->offset() + req->length());
  if (static_cast<int64_t>(fi->size) < end) {
    Set(resp->mutable_status(), winfs::SetEndOfFile(of.file->handle(), static_cast<uint64_t>(end)));
    return grpc::Status::OK;
  }
  // Touching the field makes the status present in the reply, with its default values.
  resp->mutable_status();
  return grpc::Status::OK;
}

// Shared reading loop that leaves the buffer to the caller: room is called at most once, with the
// number of bytes wanted, and must return space for that many. The return value is how many were
// filled, which may be fewer, so the caller has to trim.
size_t Server::ReadInto(const pb::ReadRequest& req, const std::function<char*(size_t)>& room, pb::Status* status) {
  OpenFile of;
  if (!Get(req.filedescriptor(), of)) {
    Log().Infof("Read %s at %d of length %d: file descriptor not found", req.filedescriptor(), req.offset(),
                req.len());
    Set(status, Errno::kEBADF);
    return 0;
  }
  Log().Debugf("Read %s (%s) at %d of length %d", of.path, of.handle, req.offset(), req.len());
  if (of.file->IsHostRoot()) {
    Set(status, Errno::kEISDIR);
    return 0;
  }
  // Read straight into the answer, sized by what a file holds now: what a read of a file
  // allocates is what it returns, whatever length it asks for.
  size_t want = std::min(req.len(), kMaxRead);
  // For a file of 10 bytes, a read of 100 at offset 4 wants 6, and one at offset 10 or beyond
  // wants 0; the comparison comes first because the unsigned subtraction would wrap. If the size
  // cannot be told, the capped length stands.
  if (auto size = winfs::GetFileSizeEx(of.file->handle()); size.ok())
    want = *size > req.offset() ? std::min<uint64_t>(want, *size - req.offset()) : 0;
  // With nothing to read, room is not called and the pointer stays null; the loop below then never
  // runs.
  char* data = want > 0 ? room(want) : nullptr;
  size_t got = 0;
  base::Error err;
  // A read may return less than asked, so it is repeated from where it stopped. Zero bytes means
  // the end of the file, which can come early if the file shrank after its size was taken, and is
  // no error.
  while (got < want) {
    auto n = winfs::ReadFile(of.file->handle(), data + got, want - got, req.offset() + got);
    if (!n.ok()) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  Set(status, err);
  return got;
}

grpc::Status Server::Read(grpc::ServerContext*, const pb::ReadRequest* req, pb::ReadResponse* resp) {
  std::string* data = resp->mutable_data();
  const size_t got = ReadInto(*req, [data](size_t n) {
    data->resize(n);
    return data->data();
  }, resp->mutable_status());
  // Cuts off the part of the buffer that was not filled, down to empty if the read failed at once.
  data->resize(got);
  return grpc::Status::OK;
}

// The views borrow the caller's bytes, which must outlive the call. The size must be the pieces'
// total length, because the loop runs until that many bytes are written; a size of 0 writes
// nothing and succeeds.
void Server::WriteFrom(const std::string& fd, uint64_t offset, const std::vector<std::string_view>& data, size_t size,
                       pb::WriteResponse* resp) {
  OpenFile of;
  if (!Get(fd, of)) {
    Log().Infof("Write %s at %d of length %d: file descriptor not found", fd, offset, size);
    Set(resp->mutable_status(), Errno::kEBADF);
    return;
  }
  Log().Debugf("Write %s (%s) at %d of length %d", of.path, of.handle, offset, size);
  if (of.file->IsHostRoot()) {
    Set(resp->mutable_status(), Errno::kEISDIR);
    return;
  }
  // The pieces go in one gathered write, as the kernel takes them: what is left of them after
  // a short write goes in the next.
  std::vector<std::string_view> left(data.begin(), data.end());
  size_t done = 0;
  base::Error err;
  while (done < size) {
    auto n = platform::WriteFileGather(of.file->handle(), left, offset + done);
    if (!n.ok()) {
      err = n.error();
      break;
    }
    // Without this stop, a write that makes no progress would repeat forever; it is reported as a
    // full disk.
    if (*n == 0) {
      err = winfs::NewWinError(winfs::ERROR_DISK_FULL);
      break;
    }
    done += *n;
    // Drops the written bytes from the front. With pieces "ab" and "cde" and 3 bytes written, "ab"
    // is erased, "cde" becomes "de", and the next write starts 3 bytes further on. An empty piece
    // in front cuts 0 bytes and is erased, so the loop still advances.
    for (size_t k = *n; k > 0;) {
      const size_t cut = std::min(k, left.front().size());
      left.front().remove_prefix(cut);
      k -= cut;
      if (left.front().empty()) left.erase(left.begin());
    }
  }
  // The count is set even after an error, so the caller learns how much reached the file before
  // it.
  resp->set_nbytes(static_cast<uint32_t>(done));
  Set(resp->mutable_status(), err);
}

grpc::Status Server::Write(grpc::ServerContext*, const pb::WriteRequest* req, pb::WriteResponse* resp) {
  WriteFrom(req->filedescriptor(), req->offset(), {req->data()}, req->data().size(), resp);
  return grpc::Status::OK;
}

grpc::Status Server::Release(grpc::ServerContext*, const pb::ReleaseRequest* req, pb::ReleaseResponse* resp) {
  OpenFile of;
  // Delete, unlike the Get used by the other calls, takes the descriptor out and hands over its
  // entry, which EndOpenFile then needs to finish the release.
  if (!Delete(req->filedescriptor(), of)) {
    Log().Infof("Release %s: file descriptor not found", req->filedescriptor());
    Set(resp->mutable_status(), Errno::kEBADF);
    return grpc::Status::OK;
  }
  Log().Debugf("Release %s (%s)", of.handle, of.path);
  EndOpenFile(of);
  resp->mutable_status();
  return grpc::Status::OK;
}

}  // namespace norvak::grpcfuse::server
