// A multiplexer (the engine end) fed by a peer that sends whatever it likes: the input is the
// byte stream of the link after the handshake (or, when its first byte is odd, from the very
// start). Channels the peer opens are accepted; the first few are read until they end (their
// readers then read the link themselves), the others closed at once. The link ends with the
// input.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/socketforward/libproxy/multiplexer.h"

namespace {

using namespace norvak;
using namespace norvak::socketforward::libproxy;

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w <= 0) return;  // the multiplexer hung up
    bytes.remove_prefix(static_cast<size_t>(w));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::ProcessLogger()->SetLevel(logger::Level::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string stream;
  if (data[0] % 2 == 0) {
    stream.assign(kMagic);
    stream.append(2, '\0');
  }
  stream.append(reinterpret_cast<const char*>(data + 1), size - 1);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int raw = fds[1];
  // Whatever the multiplexer writes is read and dropped, so that it never blocks on us.
  base::Task drain("drain", [raw] {
    char buf[65536];
    while (::read(raw, buf, sizeof buf) > 0) {
    }
  });
  base::Task feed("feed", [raw, &stream] {
    SendAll(raw, stream);
    ::shutdown(raw, SHUT_WR);
  });
  {
    auto mux = NewMultiplexer("fuzz", NewFdTransport(fds[0], fds[0]), PeerType::Engine);
    if (mux.ok()) {
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      base::Task run("run", [&, m = *mux, cancel = cancel] {
        m->Run(ctx);
        cancel();
      });
      std::vector<base::Task> readers;
      for (;;) {
        auto a = (*mux)->Accept(ctx);
        if (!a.ok()) break;
        (void)a->destination.String();
        if (readers.size() >= 4) {
          a->conn->Close().IgnoreError();
          continue;
        }
        readers.emplace_back("reader", [conn = std::shared_ptr<MultiplexedConn>(std::move(a->conn))] {
          char buf[4096];
          while (conn->Read(buf, sizeof buf).ok()) {
          }
          conn->Close().IgnoreError();
        });
      }
      run.Join();
      for (auto& r : readers) r.Join();
      (*mux)->Close().IgnoreError();
    }
  }
  feed.Join();
  ::shutdown(raw, SHUT_RDWR);
  drain.Join();
  ::close(raw);
  return 0;
}
