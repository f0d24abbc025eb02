// The IPC client: bound to one server address (named pipe, "unix://" socket or TCP
// "host:port"). Every call dials its own connection (or takes the one kept), sends the identity headers, logs its
// C->S and C<-S lines, counts calls per route and turns a non-2xx answer into an
// httpstatus::HTTPError. A call that got no answer pings the server for up to 8 seconds and
// is sent once more, when sending it again cannot repeat its effect.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "common/pkg/ipc/identity.h"
#include "common/pkg/ipc/transport.h"
#include "common/pkg/ipc/session.h"

namespace norvak::ipc {

namespace ipcstream {
struct Event;
class EventsReader;
}  // namespace ipcstream

class Client;
// An option of NewClient; a failing option is logged and skipped.
using Option = std::function<base::Error(Client&)>;
// No ping-and-retry after a call without answer.
Option WithPingDisabled();
// Calls keep their connection for the next call where the server keeps it open, instead of
// dialling one each (for a client that makes many small calls).
Option WithKeptConnection();
// Calls say they are the product's own background work ("X-Norvak-Desktop-Idle: background"):
// the proxies in front of the VM's services then do not count them as a user's activity, which
// would keep an unused VM from pausing.
Option WithBackgroundCalls();

// "connection closed": a client made by IgnoringClose treats it as success.
extern const base::Error errConnectionClosed;

// Receives the body of a raw GET piece by piece.
using Writer = std::function<base::Error(std::string_view data)>;

class Client {
 public:
  Client(const std::string& component, std::string server_path, std::string server_name);

  const std::string& ID() const { return common_.id; }
  const std::string& Name() const { return common_.name; }
  const std::string& ServerPath() const { return server_path_; }

  void LogFilter(const std::vector<std::string>& paths);
  void LogSkipPayload(const std::vector<std::string>& paths);
  // Calls per method text followed by path ("GET/ping").
  std::map<std::string, int64_t> Records() const;

  // A copy for which a connection closed by the server counts as success.
  std::unique_ptr<Client> IgnoringClose() const;
  // A copy that dials with `dial`.
  std::unique_ptr<Client> WithDial(DialFunc dial) const;

  base::Error Ping(const base::Context& ctx);
  // The server's clock.
  base::Result<base::Time> ServerTime(const base::Context& ctx);

  // A timeout of 0 means no deadline; these forms never inherit a caller's context.
  base::Error GET(std::string_view path, base::Duration timeout, const ResultRef& result = nullptr);
  base::Error POST(std::string_view path, base::Duration timeout, const Payload& payload,
                   const ResultRef& result = nullptr);
  base::Error PUT(std::string_view path, base::Duration timeout, const Payload& payload,
                  const ResultRef& result = nullptr);
  base::Error DELETE(std::string_view path, base::Duration timeout, const Payload& payload = nullptr);
  base::Error HEAD(std::string_view path, base::Duration timeout);
  base::Error CONNECT(std::string_view path, base::Duration timeout);

  base::Error GETWithContext(const base::Context& ctx, std::string_view path, const ResultRef& result = nullptr);
  base::Error POSTWithContext(const base::Context& ctx, std::string_view path, const Payload& payload,
                              const ResultRef& result = nullptr);
  base::Error PUTWithContext(const base::Context& ctx, std::string_view path, const Payload& payload,
                             const ResultRef& result = nullptr);
  base::Error DELETEWithContext(const base::Context& ctx, std::string_view path, const Payload& payload = nullptr);
  base::Error HEADWithContext(const base::Context& ctx, std::string_view path);
  base::Error CONNECTWithContext(const base::Context& ctx, std::string_view path);
  // The answer's body is copied to the writer.
  base::Error GETRaw(const base::Context& ctx, std::string_view path, const Writer& writer);

  // Line-delimited event streams (defined with the stream reader in ipcstream). A queue of
  // every event of `path`, with "connecting" and "disconnected" markers; it is fed until
  // CloseEventStream or the IPC shutdown, and never closed.
  std::shared_ptr<base::Channel<ipcstream::Event>> GetEventsChan(const std::string& path);
  void CloseEventStream(const std::shared_ptr<base::Channel<ipcstream::Event>>& ch);
  // A reader fed from `path` until it is closed or `ctx` ends.
  std::shared_ptr<ipcstream::EventsReader> GetEventsReader(const base::Context& ctx, const std::string& path);

  // Server-sent events: the raw payload of every "data:" line of `path` (the text after
  // "data:", line break included), one connection after another, each at most `limit`
  // long; each connection's end arrives on `errors`. `data` is closed once `ctx` ends.
  struct RawSSE {
    std::shared_ptr<base::Channel<std::string>> data;
    std::shared_ptr<base::Channel<base::Error>> errors;
  };
  RawSSE SubscribeRawSSE(const base::Context& ctx, const std::string& path, base::Duration limit);

 private:
  friend Option WithPingDisabled();
  friend Option WithKeptConnection();
  friend Option WithBackgroundCalls();
  class Call;
  using RequestFunc = std::function<Answer(const base::Context&, const HTTPClient&, const HeaderTable&)>;

  Client(const Client& other);
  base::Error DoRequest(const base::Context& ctx, std::string_view path, std::string_view method,
                        const Payload& payload, const ResultRef& result, const RequestFunc& request);
  Answer Handle(const base::Context& ctx, std::string_view path, std::string_view method, const Payload& payload,
                const ResultRef& result, const RequestFunc& request);
  base::Error PingUntilServerIsUpOrTimeout(const base::Context& ctx);
  base::Result<base::Time> GetServerTime(const base::Context& ctx);
  std::string NextID(const base::Context& ctx);
  HeaderTable Metadata(const std::string& session_id) const;
  // The transport of one call (or one stream): the client's dial function and address.
  HTTPClient CreateClient() const;

  Common common_;
  std::string server_path_;
  std::string server_name_;
  std::string binary_;
  mutable std::shared_mutex m_;
  std::mutex pinging_;
  bool disable_ping_ = false;
  bool background_ = false;
  std::shared_ptr<SessionID> sid_;
  DialFunc dial_;
  std::shared_ptr<KeptConn> kept_;  // shared by the copies that dial alike
  bool ignore_close_ = false;
  std::map<std::string, int64_t> records_;
  // The queues of GetEventsChan with their stop signals; shared by all copies.
  struct EventStreams {
    std::mutex m;
    std::map<const base::Channel<ipcstream::Event>*, base::CancelFunc> stop;
  };
  std::shared_ptr<EventStreams> close_stream_chans_ = std::make_shared<EventStreams>();
};

std::unique_ptr<Client> NewClient(const std::string& component, const std::string& server_path,
                                  const std::string& server_name, const std::vector<Option>& options = {});

}  // namespace norvak::ipc
