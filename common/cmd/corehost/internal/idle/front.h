// The engine-API front of the resource saver: event streams go to the event-stream proxy,
// which keeps clients' streams open while the VM is stopped and forwards them again once it
// runs; reads go to the cache while the VM is reduced; everything else to the engine.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "common/pkg/proxy/http.h"

namespace norvak::corehost::idle {

// The Content-Length text as a number; -1 when empty or not a decimal number below 2^63.
int64_t parseContentLength(std::string_view text);

// A body that blocks its reader until data or the end arrives. It holds at most `capacity`
// bytes: a client reading slowly makes the engine side wait instead of filling memory.
class BodyBuffer {
 public:
  static constexpr size_t kDefaultCapacity = 1 << 20;
  explicit BodyBuffer(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  // Fails with "can't write, buffer is closed" once closed, also while waiting for room.
  base::Result<size_t> Write(const char* data, size_t n);
  // 0 bytes and no error once closed and drained.
  base::Result<size_t> Read(char* buf, size_t n);
  // Waits for data for at most until ctx ends (then 0 bytes, no error, as if closed).
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n);
  void Close();

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable c_;
  std::string body_;
  bool closed_ = false;
};

// What a RespBuff hands the streamer: the status and a copy of the header as they were when
// the engine handler first wrote, and the body.
struct Response {
  int StatusCode = 200;
  std::string Status;  // "200 OK"
  ::norvak::httpclient::Header Header;
  std::shared_ptr<BodyBuffer> Body;
  int64_t ContentLength = -1;
};

// A response writer that buffers for a reader in another task.
class RespBuff : public proxy::ResponseWriter {
 public:
  RespBuff() : body_(std::make_shared<BodyBuffer>()) {}
  ::norvak::httpclient::Header& header() override { return header_; }
  void WriteHeader(int code) override;
  base::Error Write(const char* data, size_t n) override;
  base::Error Flush() override { return {}; }
  base::Result<proxy::Hijacked> Hijack() override { return base::Error::New("event streams cannot be hijacked"); }
  void Abort() override { Close(); }
  void Close();
  // Marks the answer begun even if the handler returned without writing.
  void HandlerReturned();
  // The response, once the handler has set its status or returned; none when ctx ends first.
  std::optional<Response> GetResponse(const base::Context& ctx);

 private:
  void begin();  // with mu_ held

  std::mutex mu_;
  std::condition_variable began_;
  ::norvak::httpclient::Header header_;
  int statusCode_ = 0;
  std::shared_ptr<BodyBuffer> body_;
  std::optional<Response> resp_;
};

// Keeps clients' event streams across stops of the VM.
class eventsProxy {
 public:
  void setNorvakHandler(proxy::Handler h);
  void setNorvakActive(bool active);
  bool active();
  // True when the request was answered here; false: the caller passes it on.
  bool handleReq(proxy::ResponseWriter& w, proxy::Request& r, bool pauseMode);
  size_t handlers();

 private:
  using queue = base::Channel<bool>;
  base::Result<std::string> registerHandler(std::shared_ptr<queue> q);
  void unregisterHandler(const std::string& id);

  std::shared_mutex mu_;
  bool norvakActive_ = true;
  proxy::Handler norvak_;
  std::map<std::string, std::shared_ptr<queue>> handlers_;
};

// Whether a request is an event stream: GET of /events, alone or behind an API version.
bool isEventStream(std::string_view method, std::string_view path);

}  // namespace norvak::corehost::idle
