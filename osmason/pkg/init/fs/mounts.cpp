/*
 * Keeps the table of live mounts and resolves a host path to a mount and a path inside it. A
 * lookup joins the path components, has the rewriter map them to a client root and a relative
 * path, and picks the row with that root; without a rewriter it matches the rows' server paths.
 * One mutex guards the table and stays held while a mount is made or taken down, so lookups wait
 * for that. A found row is a copy whose shared handle keeps the mount object alive after the row
 * is erased.
 */
#include "osmason/pkg/init/fs/mounts.h"

#include <string.h>

#include <filesystem>

#include "base/format.h"
#include "base/strings.h"
#include "osmason/pkg/init/fs/log.h"

namespace norvak::osmason::init::fs {

std::string WireCodeError::Message() const {
  // Zero, negative and unnamed codes fall back to the number: 2 gives "ENOENT", -1 gives "wire
  // code -1".
  const char* name = code > 0 ? ::strerrorname_np(code) : nullptr;
  return name ? name : base::Sprintf("wire code %d", code);
}

base::Error WireError(WireCode code) {
  if (code == kOK) return {};
  return base::Error(std::make_shared<WireCodeError>(code));
}

WireCode WireCodeOf(const base::Error& err) {
  auto* w = base::As<WireCodeError>(err);
  // -1 cannot be mistaken for a code from the protocol, where errors are positive errno numbers
  // and OK is 0.
  return w ? w->code : -1;
}

namespace {

bool IsDrive(std::string_view c) {
  if (c.size() != 2 || c[1] != ':') return false;
  unsigned char l = static_cast<unsigned char>(c[0]);
  return (l >= 'A' && l <= 'Z') || (l >= 'a' && l <= 'z');
}

}  // namespace

std::string ToUnix(const std::vector<std::string>& components) {
  // A drive gets no leading slash: "/C:/Users" would take the rewriter's plain-path branch and
  // keep "C:" instead of becoming "c/Users".
  if (!components.empty() && IsDrive(components[0])) return base::Join(components, "/");
  return "/" + base::Join(components, "/");
}

std::string ComponentList(const std::vector<std::string>& components) { return "[" + base::Join(components, " ") + "]"; }

base::Result<std::pair<std::string, std::string>> GRPCFuseRewriter::GetClientPath(const std::string& serverPath) {
  if (serverPath.empty()) return base::Error::New("server path must not be empty");
  std::string rel;
  // "C:\Users\me\" becomes "/c/Users/me/", then "c/Users/me" once the leading and trailing slashes
  // are dropped; "C:\" ends as "c".
  if (serverPath.size() >= 3 && IsDrive(serverPath.substr(0, 2)) && (serverPath[2] == '\\' || serverPath[2] == '/')) {
    std::string p = serverPath.substr(2);
    for (char& ch : p)
      if (ch == '\\') ch = '/';
    char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(serverPath[0])));
    // Lexical only: the mapping never looks at a disk, so a path that does not exist yet
    // maps the same way.
    rel = std::filesystem::path("/" + std::string(1, letter) + p).lexically_normal().string().substr(1);
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
  } else if (serverPath[0] == '/') {
    // "/tmp/x" gives "tmp/x" and "/" gives "", the root itself; unlike a drive path, the rest is
    // not normalized.
    rel = serverPath.substr(1);
  } else {
    return base::Error::New("server path must be absolute");
  }
  return std::pair<std::string, std::string>{root_, rel};
}

MountServer::MountServer(std::shared_ptr<Mounter> mounter, std::shared_ptr<PathRewriter> rewriter)
    : mounter_(std::move(mounter)), rewriter_(std::move(rewriter)) {}

grpc::Status MountServer::Mount(grpc::ServerContext* ctx, const pb::MountRequest* req, pb::MountResponse* resp) {
  pb::MountRequestFull full;
  full.set_serverpath(req->serverpath());
  full.set_clientpath(req->clientpath());
  return MountFull(ctx, &full, resp);
}

grpc::Status MountServer::MountFull(grpc::ServerContext*, const pb::MountRequestFull* in, pb::MountResponse* resp) {
  // Held across the mounter's call, so two concurrent requests cannot both find the table empty
  // and mount twice.
  std::lock_guard lock(m_);
  pb::MountRequestFull req = *in;
  // One mount serves the host's whole tree, whatever path the caller names.
  req.set_serverpath(ToUnix({}));
  for (const auto& row : mounts_) {
    if (row.ServerPath == req.serverpath()) {
      Log().Errorf("server path %s is already mounted at %s", row.ServerPath, row.ClientPath);
      // A repeated mount is reported in the response status while the call itself succeeds; a
      // failing mounter gives a gRPC error instead.
      resp->set_status(pb::MountResponse::ALREADYMOUNTED);
      return grpc::Status::OK;
    }
  }
  auto handle = mounter_->Mount(req, kExportID);
  if (!handle.ok()) {
    auto err = base::Wrap(handle.error(), base::Sprintf("unable to mount filesystem %s", req.ShortDebugString()));
    return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
  }
  // Added only after the mount succeeded, so a failed attempt leaves no row and can be repeated.
  mounts_.push_back(Row{req.serverpath(), req.clientpath(), *handle});
  resp->set_status(pb::MountResponse::OK);
  return grpc::Status::OK;
}

grpc::Status MountServer::Unmount(grpc::ServerContext*, const pb::UnmountRequest* req, pb::UnmountResponse* resp) {
  std::lock_guard lock(m_);
  // Matches the client path exactly as it was given at mount time; a path with no row changes
  // nothing and is still answered OK.
  std::erase_if(mounts_, [&](Row& row) {
    if (row.ClientPath != req->clientpath()) return false;
    row.handle->Unmount();
    return true;
  });
  resp->set_status(pb::UnmountResponse::OK);
  return grpc::Status::OK;
}

grpc::Status MountServer::List(grpc::ServerContext*, const pb::MountListRequest*, pb::MountListResponse* resp) {
  std::lock_guard lock(m_);
  for (const auto& row : mounts_) {
    auto* m = resp->add_mounts();
    m->set_serverpath(row.ServerPath);
    m->set_clientpath(row.ClientPath);
  }
  return grpc::Status::OK;
}

base::Result<MountServer::Found> MountServer::getMountFromPathLocked(const std::string& path) const {
  for (const auto& row : mounts_) {
    if (row.ServerPath.empty() || !path.starts_with(row.ServerPath)) continue;
    std::string rest = path.substr(row.ServerPath.size());
    // Makes the rest relative when the server path has no trailing slash. For the row "/", the
    // prefix already took the slash: "/tmp/x" leaves "tmp/x".
    if (rest.size() >= 2 && rest[0] == '/') rest.erase(0, 1);
    return Found{row, rest};
  }
  // A row with an empty server path is the fallback, tried after the prefixes, and receives the
  // path unchanged.
  for (const auto& row : mounts_)
    if (row.ServerPath.empty()) return Found{row, path};
  return base::Error::New(base::Sprintf("server path %s is not mounted on the client", path));
}

base::Result<std::pair<std::string, std::string>> MountServer::GetClientPath(const std::string& serverPath) {
  std::lock_guard lock(m_);
  auto found = getMountFromPathLocked(serverPath);
  if (!found.ok()) return found.error();
  return std::pair<std::string, std::string>{found->row.ClientPath, found->relative};
}

base::Result<MountServer::Found> MountServer::GetMount(const std::vector<std::string>& components) {
  std::string path = ToUnix(components);
  if (!rewriter_) {
    std::lock_guard lock(m_);
    return getMountFromPathLocked(path);
  }
  // Mapped before locking, as the mutex guards just the table. {"C:", "Users"} becomes "C:/Users",
  // which GRPCFuseRewriter with its default root maps to "/host_mnt" and "c/Users"; the row
  // mounted at "/host_mnt" then answers.
  auto mapped = rewriter_->GetClientPath(path);
  if (!mapped.ok()) return mapped.error();
  std::lock_guard lock(m_);
  for (const auto& row : mounts_)
    if (row.ClientPath == mapped->first) return Found{row, mapped->second};
  return base::Error::New(base::Sprintf("server path %s is not mounted on the client", path));
}

}  // namespace norvak::osmason::init::fs
