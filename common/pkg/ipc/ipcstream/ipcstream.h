// Line-delimited event streams: the stream event, the serving handler (bounded history,
// replay after the client's last event, the "ready" and "shutdown" markers) and the
// receiving reader.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/describe.h"
#include "base/error.h"
#include "base/json_any.h"
#include "base/task.h"
#include "common/pkg/ipc/server.h"

namespace norvak::ipc::ipcstream {

// The component that emitted an event; "ipc" is reserved for the stream's own markers.
using Source = std::string;
// A state word ("running", "ready", ...).
using Status = std::string;

inline constexpr const char* kSourceIPC = "ipc";
inline constexpr const char* kStatusReady = "ready";
inline constexpr const char* kStatusShutdown = "shutdown";
inline constexpr const char* kStatusConnecting = "connecting";
inline constexpr const char* kStatusDisconnected = "disconnected";
inline constexpr const char* kStatusClosed = "closed";
inline constexpr const char* kStatusContextClosed = "context closed";
inline constexpr const char* kStatusNoEventReceived = "no event received";
inline constexpr const char* kStatusInit = "init";

// Capacity of the owner's queue, of a reader's input queue and of subscriber queues.
inline constexpr size_t kQueueSize = 128;
// Events a server keeps for replay, and a reader keeps for its callers.
inline constexpr size_t kHistorySize = 1024;

struct Event {
  ipcstream::Source Source;
  ipcstream::Status Status;
  std::string ID;
  // Nanoseconds since the Unix epoch.
  int64_t Timestamp = 0;
  base::json::Any Content;
  std::string Error;

  // "<RFC 3339 time, nine digits> (<id>) <source> <status>:" and the redacted content.
  std::string String() const;
  // Decodes Content into `target` through its JSON form.
  template <typename T>
  base::Error BindContent(T& target) const {
    auto encoded = base::json::Marshal(Content);
    if (!encoded.ok()) return encoded.error();
    return base::json::Unmarshal(*encoded, target);
  }
  bool IsBefore(const Event& other) const;
};
BOOST_DESCRIBE_STRUCT(Event, (), (Source, Status, ID, Timestamp, Content, Error))
NORVAK_TAGS(Event, {"Source", R"(json:"source")"}, {"Status", R"(json:"status")"}, {"ID", R"(json:"id")"},
            {"Timestamp", R"(json:"timestamp")"}, {"Content", R"(json:"content")"},
            {"Error", R"(json:"error,omitempty")"})

Event NewEvent(const ipcstream::Source& source, const ipcstream::Status& status, base::json::Any content = nullptr);
// Stands in when a history holds nothing but markers: the same event every time.
const Event& NoEventReceived();

// ---- serving side ----

class ServerHandler : public EventStreamHandler {
 public:
  // The owner's queue.
  virtual base::Channel<Event>& EventCh() = 0;
};

// Starts the handler's forwarding task, which ends on `shutdown` (or when the handler goes).
std::shared_ptr<ServerHandler> NewServerHandler(const std::string& server, const std::string& path,
                                                const base::Context& shutdown);

// The queue into which the owner pushes the events of the stream that `server` serves at
// `path`; the stream's handler is made on first use and ends with the IPC shutdown signal.
base::Channel<Event>& PushEventsChan(Server& server, const std::string& path);

// ---- receiving side ----

class EventsReader {
 public:
  virtual ~EventsReader() = default;
  virtual base::Error Close() = 0;
  // Unsubscribes and closes a queue made by NewChan; other queues are left alone.
  virtual void CloseChan(const std::shared_ptr<base::Channel<Event>>& ch) = 0;
  virtual Status ConnectionStatus() = 0;
  // The newest non-marker event once the stream is ready.
  virtual Event LastEvent(const base::Context& ctx) = 0;
  // The history, oldest first, markers included.
  virtual std::vector<Event> List() = 0;
  // A subscriber queue (capacity 128) that sees every later event.
  virtual std::shared_ptr<base::Channel<Event>> NewChan() = 0;
  // The first non-marker event after `after`.
  virtual Event WaitEventAfter(const base::Context& ctx, const Event& after) = 0;
};

struct NewEventsReaderResult {
  std::shared_ptr<EventsReader> reader;
  // Fed by the connection task.
  std::shared_ptr<base::Channel<Event>> ch;
  // Done once the reader is closed; the connection task ends on it too.
  base::Context closeCh;
};

NewEventsReaderResult NewEventsReader(const std::string& client, const std::string& path);

}  // namespace norvak::ipc::ipcstream
