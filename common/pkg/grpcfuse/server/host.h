// Serves the file-sharing services to the virtual machine's init, and to nobody else.
//
// Connections reach one gRPC server in two ways: accepted on a Unix socket, where the peer's
// credentials (SO_PEERCRED) must pass a check before any byte is read; or as a stream that
// has no credentials (the socket forwarder's in-process channel), whose first bytes must be
// the per-boot token that init was handed. Every connection's descriptors are released when
// it ends, so a virtual machine that goes away leaves no open host files behind.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "base/result.h"
#include "base/task.h"
#include "platform/netconn/conn.h"
#include "platform/conn.h"

namespace grpc {
class Server;
class Service;
}  // namespace grpc

namespace norvak::grpcfuse::server {

class Server;

// Decides whether a peer with these credentials is the virtual machine's init.
using PeerAdmit = std::function<base::Error(const struct ucred&)>;
// Admits exactly one user id (and, when pid is not 0, one process).
PeerAdmit AdmitPeer(uid_t uid, pid_t pid = 0);
// A Unix socket listener whose connections are refused unless admit passes their peer.
base::Result<std::shared_ptr<::norvak::netconn::SocketListener>> ListenUnixAdmitting(const std::string& path,
                                                                                PeerAdmit admit);

// A fresh random token (64 hexadecimal characters).
std::string NewBootToken();
// What a client without credentials sends first: the token and a line feed.
std::string TokenPreamble(const std::string& token);

class Host {
 public:
  // How the connections of a listener without credentials are let in.
  enum class Admission {
    // Each must send the boot token first.
    Token,
    // Each is init's at once: for a listener that only the socket forwarder's link to the
    // virtual machine reaches, where init has no token to send.
    Init,
  };

  // Serves the services (which must outlive the host); fs, when given, learns which
  // connection each call came on and is told when a connection ends.
  static base::Result<std::unique_ptr<Host>> New(std::vector<grpc::Service*> services, std::shared_ptr<Server> fs,
                                                 std::string token);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Listens on a Unix socket; only peers that admit passes are served.
  base::Error ListenUnix(const std::string& path, PeerAdmit admit);
  // Serves the connections of a listener made by ListenUnixAdmitting.
  void ServeUnix(std::shared_ptr<::norvak::netconn::SocketListener> listener);
  // Serves a connection that has no peer credentials once it is admitted.
  void ServeStream(std::unique_ptr<netconn::Conn> conn, Admission admission = Admission::Token);
  // Serves connections of a listener whose connections have no credentials, each admitted
  // as told, until the listener closes.
  void ServeListener(std::shared_ptr<netconn::Listener> listener, Admission admission = Admission::Token);
  // Stops accepting, ends every connection and waits for the tasks.
  void Stop();

  // Connections currently served.
  size_t Connections() const;

 private:
  Host() = default;
  base::Error AddFd(int fd);
  // The peer of connection id hung up: its files are released.
  void Hangup(uint64_t id);
  uint64_t ConnectionOf(const std::string& peer) const;

  base::Result<grpc::Server*> started();

  std::vector<grpc::Service*> services_;
  std::mutex serverM_;  // guards server_, made for the first connection
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<Server> fs_;
  std::string token_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex m_;
  struct Conn {
    uint64_t id;
    int watch_fd;  // a duplicate of the served descriptor, watched for hang-up
    std::string peer;
    base::LoopRegistration hangup;  // dropped before watch_fd closes
  };
  std::map<uint64_t, Conn> conns_;
  std::map<std::string, uint64_t> byPeer_;
  uint64_t nextId_ = 1;
  // Hang-ups that have taken their connection out of conns_ and are releasing it from the
  // file server: Stop waits for them, since they use this host and its file server.
  int releasing_ = 0;
  std::condition_variable released_;
  std::vector<std::shared_ptr<::norvak::netconn::SocketListener>> unixListeners_;
  // The loop's watches of unixListeners_, dropped before they close.
  std::vector<base::LoopRegistration> unixAccepts_;
  std::vector<std::shared_ptr<netconn::Listener>> streamListeners_;
  // The loop's watches of those stream listeners it can watch, dropped before they close;
  // a watch arms itself again under acceptM_ (a list: each callback holds its own element).
  std::mutex acceptM_;
  std::list<base::LoopRegistration> streamAccepts_;
  std::set<std::shared_ptr<netconn::Conn>> streams_;
  base::TaskGroup tasks_;
};

}  // namespace norvak::grpcfuse::server
