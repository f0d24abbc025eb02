// A path file system whose operations are calls of the host's file server, one call each,
// for the FUSE mounts of host folders in the VM.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/time.h"
#include "common/pkg/grpcfuse/client/eventcalls.h"
#include "common/pkg/grpcfuse/client/modes.h"
#include "common/pkg/grpcfuse/pb/pathfs.grpc.pb.h"
#include "fuse/pathfs/pathfs.h"

namespace norvak::grpcfuse::client {

using fuse::Status;

// What a request answers when the host's file server cannot be reached: the kernel answers
// the same when the program behind a FUSE mount has gone, so tools report it as a lost
// server rather than as a failed disk (EIO stays for the host's own failures).
inline constexpr int kUnreachable = ENOTCONN;

// How long a request waits for a connection to the host that is down: long enough to ride
// out a restart of the file server, short enough that a shell on the mount does not look hung.
inline constexpr base::Duration kConnectWait = std::chrono::seconds(10);

// How many connections to the host a mount's calls spread over at most (see Connection).
inline constexpr size_t kConnections = 4;

// The connections to the host's file server that the mounts share. A request waits for one
// only so long: once one has waited the whole bound, the outage is logged once and later
// requests wait a short while each (for a new attempt, so that the first request after the
// host is back succeeds) until a connection is made again.
//
// A call made while others are under way goes out on an idle connection, one dialled when none
// is idle, up to a most: calls made at once (a tool's threads stating a tree) then go through
// several connections' readers and writers on both ends side by side, where on one connection
// they went through its one reader and writer in turn. A file's calls all go on the connection
// that opened it: the host ties a descriptor to that connection and releases it when the
// connection goes, so a lost connection fails the files opened on it and no others, and a write
// sent again after the loss meets an unknown descriptor instead of being applied twice.
class Connection {
 public:
  // One connection of the pool and the calls under way on it.
  struct Lane {
    explicit Lane(std::shared_ptr<grpc::Channel> c);
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<pb::PathFS::StubInterface> remote;
    grpc::internal::RpcMethod write;
    // Under the pool's lock: the calls under way; whether its connection was seen up; the
    // pool's count of lost connections when this one last answered or was made.
    int busy = 0;
    bool up = false;
    uint64_t sure = 0;
  };
  using LaneRef = std::shared_ptr<Lane>;
  // Makes another connection to the same server; nullptr when it cannot.
  using Dialer = std::function<std::shared_ptr<grpc::Channel>()>;

  // server names the host's end in the log. channel is the first connection; dial makes the
  // others, up to most in all (without it, channel is the only one).
  Connection(std::shared_ptr<grpc::Channel> channel, std::string server, base::Duration connectWait = kConnectWait,
             Dialer dial = nullptr, size_t most = kConnections);

  // One call to the host, on the connection on (a file's), else on an idle one, which used
  // receives; false with st set when it failed (Unreachable(st) when the host was not reached
  // within the bound).
  //
  // The connection may have gone while it still looked up (a restarted server's close not yet
  // read): a request that repeats harmlessly is sent once more, on the connection made
  // again. One that changes the tree by name is not, since the host may have done it; once
  // any connection has been seen lost, it goes out only on one shown alive since (see Begin).
  template <class Req, class Resp, class Method>
  bool Call(Method method, const Req& req, Resp* resp, grpc::Status* st, const LaneRef& on = nullptr,
            LaneRef* used = nullptr) {
    Held lane(*this, on);
    if (used) *used = lane.ref;
    for (int attempt = 0;; ++attempt) {
      grpc::ClientContext cc;
      uint64_t seen;
      // A file's calls need no proof: its descriptor dies with its connection anyway.
      if (!Begin(*lane.ref, &cc, st, &seen, !Repeatable<Req>() && !on)) return false;
      *st = (lane.ref->remote.get()->*method)(&cc, req, resp);
      End(*lane.ref, &cc, *st, seen);
      if (st->ok() || attempt > 0 || !Repeatable<Req>() || !Lost(*st)) return st->ok();
      resp->Clear();
      settle(*lane.ref->channel);
    }
  }
  // One Write call on a file's connection, its request made straight from the caller's data;
  // with an owner of the data, without copying it (see WriteRequestBytes).
  bool Write(const LaneRef& on, std::string_view fd, std::span<const uint8_t> data, uint64_t off,
             pb::WriteResponse* resp, grpc::Status* st, std::shared_ptr<const void> owner = nullptr);
  // Whether a failed call's status says the host was not reached.
  static bool Unreachable(const grpc::Status& st);
  // How many of the pool's connections are up.
  size_t Connected();

  // Ends the calls waiting for the host and fails every later one.
  void Shut();

 private:
  // A connection taken for one call, given back at its end.
  struct Held {
    Held(Connection& c, const LaneRef& on) : pool(c), ref(on ? c.hold(on) : c.take()) {}
    ~Held() { pool.let(*ref); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Connection& pool;
    LaneRef ref;
  };
  template <class Req>
  static constexpr bool Repeatable() {
    return !(std::is_same_v<Req, pb::LinkRequest> || std::is_same_v<Req, pb::MkdirRequest> ||
             std::is_same_v<Req, pb::MknodRequest> || std::is_same_v<Req, pb::RenameRequest> ||
             std::is_same_v<Req, pb::RmdirRequest> || std::is_same_v<Req, pb::UnlinkRequest> ||
             std::is_same_v<Req, pb::CreateRequest> || std::is_same_v<Req, pb::SymlinkRequest> ||
             std::is_same_v<Req, pb::ReleaseRequest>);
  }
  // Whether a call failed because the connection it went out on was lost.
  static bool Lost(const grpc::Status& st) {
    return st.error_code() == grpc::StatusCode::UNAVAILABLE && !Unreachable(st);
  }
  // The first idle connection, a new one while there are fewer than the most, else the least
  // busy; counted busy until let.
  LaneRef take();
  LaneRef hold(const LaneRef& lane);
  void let(Lane& lane);
  // Registers a call and waits for its connection; seen is the pool's count of lost
  // connections when it goes out. With proven, a connection not shown alive since the last
  // loss is first asked something harmless (made again when that finds it gone).
  bool Begin(Lane& lane, grpc::ClientContext* cc, grpc::Status* st, uint64_t* seen, bool proven = false);
  // Ends a call begun on lane: an answer shows the connection alive, a loss is counted.
  void End(Lane& lane, grpc::ClientContext* cc, const grpc::Status& st, uint64_t seen);
  void forget(grpc::ClientContext* cc);
  // Asks the host something harmless on lane: true when it answers, or when the connection it
  // found gone has been made again.
  bool prove(Lane& lane, grpc::Status* st, uint64_t* seen);
  // Waits, within the bound, until a channel whose connection was just lost no longer looks up:
  // until then a call made on it goes out on the lost connection again.
  void settle(grpc::Channel& channel);
  // Waits for the connection within the bound; false (and the outage noted) when it does not
  // come. doubt: whether it has not answered since the last loss the pool saw.
  bool awaitConnected(Lane& lane, uint64_t* seen, bool* doubt);
  // Ends an outage noted before; called with mu_ held.
  void noteUp(std::chrono::steady_clock::time_point now);

  std::string server_;
  base::Duration connectWait_;
  Dialer dial_;
  size_t most_;

  std::mutex mu_;
  std::vector<LaneRef> lanes_;
  std::set<grpc::ClientContext*> calls_;
  bool shut_ = false;
  // Connections seen lost, on any lane: a server that went took the others' connections too,
  // whether or not they have read its close yet.
  uint64_t losses_ = 0;
  // Set when a request has waited the whole bound, until a connection is made; one for the
  // pool, so that an outage is told once whatever the number of connections.
  bool down_ = false;
  std::chrono::steady_clock::time_point downSince_;
};

class GrpcFs final : public fuse::pathfs::FileSystem {
 public:
  GrpcFs(std::shared_ptr<Connection> conn, uint64_t exportID) : conn_(std::move(conn)), exportID_(exportID) {}

  Status Access(std::string_view path, uint32_t mode, fuse::Context* ctx) override;
  Status Chmod(std::string_view path, uint32_t mode, fuse::Context* ctx) override;
  Status Chown(std::string_view path, uint32_t uid, uint32_t gid, fuse::Context* ctx) override;
  std::pair<std::shared_ptr<fuse::nodefs::File>, Status> Create(std::string_view path, uint32_t flags, uint32_t mode,
                                                                fuse::Context* ctx) override;
  std::pair<std::optional<fuse::Attr>, Status> GetAttr(std::string_view path, fuse::Context* ctx) override;
  std::pair<std::vector<uint8_t>, Status> GetXAttr(std::string_view path, std::string_view attr,
                                                   fuse::Context* ctx) override;
  Status Link(std::string_view oldPath, std::string_view newPath, fuse::Context* ctx) override;
  std::pair<std::vector<std::string>, Status> ListXAttr(std::string_view path, fuse::Context* ctx) override;
  Status Mkdir(std::string_view path, uint32_t mode, fuse::Context* ctx) override;
  Status Mknod(std::string_view path, uint32_t mode, uint32_t dev, fuse::Context* ctx) override;
  void OnMount(fuse::pathfs::PathNodeFs*) override {}
  void OnUnmount() override {}
  std::pair<std::shared_ptr<fuse::nodefs::File>, Status> Open(std::string_view path, uint32_t flags,
                                                              fuse::Context* ctx) override;
  std::pair<std::vector<fuse::DirEntry>, Status> OpenDir(std::string_view path, fuse::Context* ctx) override;
  std::pair<std::string, Status> Readlink(std::string_view path, fuse::Context* ctx) override;
  Status RemoveXAttr(std::string_view path, std::string_view attr, fuse::Context* ctx) override;
  Status Rename(std::string_view oldPath, std::string_view newPath, fuse::Context* ctx) override;
  Status Rmdir(std::string_view path, fuse::Context* ctx) override;
  void SetDebug(bool) override {}
  Status SetXAttr(std::string_view path, std::string_view attr, std::span<const uint8_t> data, int flags,
                  fuse::Context* ctx) override;
  std::optional<fuse::StatfsOut> StatFs(std::string_view path) override;
  std::string String() const override { return "grpcfuse"; }
  Status Symlink(std::string_view value, std::string_view linkName, fuse::Context* ctx) override;
  Status Truncate(std::string_view path, uint64_t size, fuse::Context* ctx) override;
  Status Unlink(std::string_view path, fuse::Context* ctx) override;
  Status Utimens(std::string_view path, fuse::nodefs::OptionalTime atime, fuse::nodefs::OptionalTime mtime,
                 fuse::Context* ctx) override;
  bool OwnCall(std::string_view path, fuse::Context* ctx) override;

  Connection& conn() const { return *conn_; }
  // The VM's own calls that raise change events, answered without the host (see EventCalls).
  EventCalls& Events() { return events_; }
  // Permission bits kept in the VM (see Modes).
  Modes& KeptModes() const { return modes_; }
  // Ends the calls waiting for the host and fails every later one: taking the mount down must
  // not wait for a host that has gone.
  void Shutdown();
  // The caller context sent with path calls; without a caller: uid, gid and pid 0.
  pb::Context CallerContext(const fuse::Caller* caller) const;

 private:
  // The attributes as the host answers them.
  std::pair<std::optional<fuse::Attr>, Status> hostAttr(std::string_view path, fuse::Context* ctx);

  std::shared_ptr<Connection> conn_;
  uint64_t exportID_;
  EventCalls events_;
  mutable Modes modes_;
};

// Nanoseconds since the Unix epoch; 0 for an absent time.
int64_t UnixNanos(const fuse::nodefs::OptionalTime& t);
// A field-for-field copy; false when the answer lacks its attributes or their owner.
bool ToFuseAttr(fuse::Attr* out, const pb::GetAttrResponse& resp);
bool ToFuseAttr(fuse::Attr* out, const pb::Attr& attr);

}  // namespace norvak::grpcfuse::client
