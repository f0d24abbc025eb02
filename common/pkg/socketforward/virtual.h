// In-process listeners known by name. A dial makes a loopback pair and waits until the
// listener accepts it or closes; the forwarding answers a channel from the other end by
// dialling its name here first.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/channel.h"
#include "common/pkg/loopback/loopback.h"
#include "platform/netconn/conn.h"
#include "common/pkg/socket/socket.h"

namespace norvak::socketforward {

// "virtual listen address is already in use" and "virtual connection refused".
extern const base::Error ErrAddressInUse;
extern const base::Error ErrConnectionRefused;

class VirtualListeners;

// "buffer" of a listener whose pairs are connected Unix sockets: a stream that is relayed to
// and from a channel is then spliced on both sides instead of copied through memory.
inline constexpr size_t kSocketPair = static_cast<size_t>(-1);

// One dial and the two ends of its pair, the accepting one taken by the listener's accept,
// the other returned to the dialler once accepted.
struct connection {
  std::unique_ptr<netconn::Conn> accepting, dialling;
  // The listener's answer to the dialler: empty when accepted.
  base::Channel<base::Error> dialErr{1};
};

class listener : public netconn::Listener, public netconn::ReadyListener, public socket::Unblockable {
 public:
  listener(std::shared_ptr<VirtualListeners> vl, std::string address, size_t buffer = 0);
  base::Result<std::unique_ptr<netconn::Conn>> Accept(const base::Context& ctx) override;
  base::Error Close() override;
  netconn::Addr Addr() const override { return {"socketforward", address_}; }
  base::Result<std::unique_ptr<netconn::Conn>> Unblock() override;
  ~listener() override;

  // Readable while a dial waits to be accepted, for the event loop to watch in place of a
  // thread in Accept; owned by the listener.
  int ReadyFd() const override { return ready_; }
  // Accepts a waiting dial without waiting: nothing when none waits, ErrFileClosed once closed.
  std::optional<base::Result<std::unique_ptr<netconn::Conn>>> TryAccept() override;

  // From now on a channel forwarded to this name comes itself (VirtualListeners::HandOver) in
  // place of one end of a pair that the forwarder copies it into: a server that reads it where it
  // arrives saves the copy and the forwarder's thread per direction. The connection accepted is
  // then a netconn::PollableConn, whose descriptor lives as long as the connection, closed or
  // not. Dials still get pairs.
  void TakeChannels();

 private:
  friend class VirtualListeners;
  base::Error addPending(const std::shared_ptr<connection>& c);
  // With m_ held: takes the first waiting dial.
  std::unique_ptr<netconn::Conn> takeLocked();

  std::weak_ptr<VirtualListeners> vl_;
  std::string address_;
  const size_t buffer_;  // of each pair dialled to it (loopback::New), or kSocketPair
  std::mutex m_;
  bool takes_channels_ = false;  // under m_
  std::condition_variable c_;
  bool closed_ = false;
  std::deque<std::shared_ptr<connection>> pending_;
  int ready_ = -1;  // an eventfd, readable exactly while pending_ is not empty (under m_)
};

class VirtualListeners : public std::enable_shared_from_this<VirtualListeners> {
 public:
  // buffer: what each direction of a connection to it holds, for a server that asks for a
  // buffered pair (loopback::New); 0, the default, buffers nothing; kSocketPair makes each
  // pair a pair of sockets.
  base::Result<std::shared_ptr<listener>> Listen(const std::string& name, size_t buffer = 0);
// HandOver to the process-wide registry.
std::optional<base::Error> HandOverLocal(const std::string& name, const std::shared_ptr<netconn::Conn>& channel);
  // The dialler's end once the listener accepted.
  base::Result<std::unique_ptr<netconn::Conn>> Dial(const std::string& name);
  // Gives a forwarded channel (a libproxy::MultiplexedConn) to the listener of that name, where
  // it takes channels (listener::TakeChannels), once accepted: nothing where no listener takes
  // it (the caller dials), else how the hand-over ended (empty once accepted; the channel is
  // the listener's then, else still the caller's).
  std::optional<base::Error> HandOver(const std::string& name, const std::shared_ptr<netconn::Conn>& channel);
  base::Result<std::shared_ptr<listener>> GetListener(const std::string& name);
  // The read buffer of each channel forwarded to the service `name` from now on, for a service
  // whose one channel carries many streams (a multiplexer's link); 0 leaves a channel's own.
  void SetChannelReadBuffer(const std::string& name, size_t size);
  size_t ChannelReadBuffer(const std::string& name);
  // Takes self out of the registry; the registry's reference, or null when self is not the one registered.
  std::shared_ptr<listener> deleteListener(const std::string& name, const listener* self);

 private:
  std::mutex m_;
  std::map<std::string, std::shared_ptr<listener>> listening_;
  std::map<std::string, size_t> read_buffers_;
};

std::shared_ptr<VirtualListeners> NewVirtualListeners();
// The process-wide registry.
std::shared_ptr<VirtualListeners> ProcessListeners();
base::Result<std::shared_ptr<listener>> Listen(const std::string& name, size_t buffer = 0);
// HandOver to the process-wide registry.
std::optional<base::Error> HandOverLocal(const std::string& name, const std::shared_ptr<netconn::Conn>& channel);
base::Result<std::unique_ptr<netconn::Conn>> DialLocal(const std::string& name);
// SetChannelReadBuffer and ChannelReadBuffer of the process-wide registry.
void SetChannelReadBuffer(const std::string& name, size_t size);
size_t ChannelReadBuffer(const std::string& name);

}  // namespace norvak::socketforward
