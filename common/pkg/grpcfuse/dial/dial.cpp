#include "common/pkg/grpcfuse/dial/dial.h"

#include <absl/synchronization/mutex.h>
#include <grpc/support/sync.h>
#include <grpcpp/version_info.h>
#include <malloc.h>
#include <sys/socket.h>

#include <charconv>
#include <mutex>

#include "base/format.h"
#include "common/pkg/hvsock/hvsock.h"
#include "platform/pipe.h"

// gRPC's hook on the sockets it makes, as gRPC defines it in its own sources: its installed
// headers only name the type. The layout is gRPC 1.51's, the version the build links; another
// version must be checked against its sources before this builds with it.
static_assert(GRPC_CPP_VERSION_MAJOR == 1 && GRPC_CPP_VERSION_MINOR == 51, "grpc_socket_mutator's layout is 1.51's");
struct grpc_socket_mutator_vtable {
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  void* mutate_fd_2;
};
struct grpc_socket_mutator {
  const grpc_socket_mutator_vtable* vtable;
  gpr_refcount refcount;
};
void grpc_socket_mutator_init(grpc_socket_mutator* mutator, const grpc_socket_mutator_vtable* vtable);
grpc_socket_mutator* grpc_socket_mutator_ref(grpc_socket_mutator* mutator);

namespace norvak::grpcfuse {

namespace {

// The client's end of each connection gets the send buffer too: a write's request of a MiB
// goes out as the host's answers do.
bool growSendBuffer(int fd, grpc_socket_mutator*) {
  SetSendBuffer(fd);
  return true;
}
int sameMutator(grpc_socket_mutator* a, grpc_socket_mutator* b) { return a == b ? 0 : (a < b ? -1 : 1); }
void keepMutator(grpc_socket_mutator*) {}
constexpr grpc_socket_mutator_vtable kSendBufferMutator = {growSendBuffer, sameMutator, keepMutator, nullptr};

// One mutator for every channel, with a reference for the caller's arguments: channels to the
// same address still compare equal and share one connection, as they did without it.
grpc_socket_mutator* sendBufferMutator() {
  static grpc_socket_mutator* const kOne = [] {
    auto* m = new grpc_socket_mutator;
    grpc_socket_mutator_init(m, &kSendBufferMutator);  // its first reference is never given up
    return m;
  }();
  grpc_socket_mutator_ref(kOne);
  return kOne;
}

}  // namespace

void SetSendBuffer(int fd) {
  const int size = kSendBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

base::Result<Addr> ParseAddr(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return base::Error::New("address format is <protocol>:<address>");
  return Addr{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

void TuneTransport() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Blocks up to a few MiB come from the heap; a heap keeps up to one largest message free.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, kMaxMessage);
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  });
}

base::Result<std::string> DialTarget(const std::string& network, const std::string& address) {
  std::string target;
  if (network == "unix") {
    target = "unix:" + address;
  } else if (network == "npipe") {
    if (address.starts_with("unix://")) {
      target = "unix:" + address.substr(7);
    } else {
      // A named pipe is a Unix socket in the pipe folder on this machine.
      auto path = platform::PipeSocketPath(address);
      if (!path.ok()) return path.error();
      target = "unix:" + *path;
    }
  } else if (network == "vsock") {
    uint32_t port = 0;
    auto [p, ec] = std::from_chars(address.data(), address.data() + address.size(), port);
    if (address.empty() || ec != std::errc() || p != address.data() + address.size())
      return base::Error::New(base::Sprintf("unable to parse %s as an AF_VSOCK port number", address));
    // A Hyper-V socket to the VM's parent is the Unix socket named by the port's service in
    // the VM folder.
    auto dir = hvsock::SocketDir();
    if (!dir.ok()) return dir.error();
    target = "unix:" + *dir + "/" + hvsock::PortGUID(port).String();
  } else {
    return base::Error::New(base::Sprintf("unsupported network %q", network));
  }
  return target;
}

std::vector<std::pair<std::string, int>> TransportSettings() {
  constexpr int kWindow = 8 << 20;
  constexpr int kLargestFrame = (1 << 24) - 1;  // HTTP/2's own bound
  return {
      {GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kWindow},
      {GRPC_ARG_HTTP2_MAX_FRAME_SIZE, kLargestFrame},
  };
}

base::Result<std::shared_ptr<grpc::Channel>> DialGRPC(const std::string& network, const std::string& address,
                                                      bool own) {
  TuneTransport();
  auto target = DialTarget(network, address);
  if (!target.ok()) return target.error();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessage);
  args.SetMaxSendMessageSize(kMaxMessage);
  for (const auto& [name, value] : TransportSettings()) args.SetInt(name, value);
  args.SetSocketMutator(sendBufferMutator());  // the arguments give the reference back
  if (own) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(*target, grpc::InsecureChannelCredentials(), args);
}

void WithCallOptions(grpc::ClientContext& ctx) { ctx.set_wait_for_ready(true); }

}  // namespace norvak::grpcfuse
