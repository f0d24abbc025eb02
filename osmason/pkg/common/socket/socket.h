// The sockets of init and the VM's other programs: listening and dialling by network
// name, Unix socket paths made ready, an accept that a context ends, and descriptors
// received over Unix sockets.
//
// Unix sockets made here can be connected to by every user of the VM: container processes
// run as any user and reach the host's services through them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/netconn/conn.h"
#include "common/pkg/socket/socket.h"

namespace norvak::osmason::common::socket {

// A descriptor this process owns, closed on destruction. `name` appears in error texts:
// "fd:%v" for an inherited one, "recvfd:%d" for a received one.
class File {
 public:
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~File() { Close(); }
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), name_(std::move(o.name_)) {}
  File& operator=(File&&) = delete;
  File(const File&) = delete;
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  void Close();

 private:
  int fd_;
  std::string name_;
};

// By network name: "fd", "unix" (a plain path), "npipe" (refused), "vsock" (a port),
// "unix+listen+fd", and "tcp", "tcp4", "tcp6" on "host:port"; anything else fails.
base::Result<std::unique_ptr<netconn::Listener>> Listen(std::string_view network, std::string_view address);
// An inherited listening descriptor, given as decimal text.
base::Result<std::unique_ptr<netconn::Listener>> ListenFD(std::string_view fd);
// Any context at the port (0x, 0o, 0b prefixes and a leading 0 select the base).
base::Result<std::unique_ptr<netconn::Listener>> ListenVsock(std::string_view port);
// Each connection accepted here hands over one connected descriptor, which Accept
// returns as the connection.
base::Result<std::unique_ptr<netconn::Listener>> ListenReceiveFileDescriptor(std::string_view path);
// The same over a Unix listener that the caller keeps open while the receiver is used.
std::unique_ptr<netconn::Listener> NewFileDescriptorReceiver(netconn::Listener& l);
// Replaces a stale file at path, creates the missing folders (0755) and listens there.
base::Result<std::unique_ptr<netconn::Listener>> listenAFUnix(std::string_view path);
// listenAFUnix after stripping a leading "unix://", unless ctx has ended.
base::Result<std::unique_ptr<netconn::Listener>> ListenAFUnixContext(const base::Context& ctx,
                                                                     std::string_view address);

// A Unix stream connection to address (a leading "unix://" is stripped), no time limit.
base::Result<std::unique_ptr<netconn::Conn>> DialUnix(std::string_view address);
// The same under ctx's cancellation and deadline.
base::Result<std::unique_ptr<netconn::Conn>> DialUnixContext(const base::Context& ctx, std::string_view address);

// The VM's listeners are accepted from as the host's are.
using ::norvak::socket::AcceptWithContext;

struct Received {
  size_t n = 0;  // data bytes read into the caller's buffer
  std::vector<File> files;
};
// Reads one message and the descriptors passed with it from the connected Unix socket
// fd. With an empty buffer one data byte is read and dropped (the sender sends at least
// one). Never succeeds without a descriptor.
base::Result<Received> ReceiveFileDescriptors(int fd, std::span<uint8_t> buf);

}  // namespace norvak::osmason::common::socket
