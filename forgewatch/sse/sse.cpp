#include "forgewatch/sse/sse.h"

#include "base/json.h"
#include "common/pkg/ipc/http_server.h"
#include "forgewatch/errdefs/errdefs.h"

namespace norvak::forgewatch::sse {

std::string Event(std::string_view messageJSON, int status) {
  std::string out;
  out.reserve(messageJSON.size() + 40);
  out += "data: {\"message\":";
  out += messageJSON;
  out += ",\"status\":";
  out += std::to_string(status);
  out += "}\n\n";
  return out;
}

namespace {

class stream : public Progress {
 public:
  explicit stream(ipc::HTTPContext& c) : c_(c) {
    c_.ResponseHeader().Set("Cache-Control", "no-cache");
    c_.ResponseHeader().Set("Connection", "keep-alive");
    // No Access-Control-Allow-Origin: the UI reaches the pipe as a local program, and a
    // wildcard would let any web page read the build history once forgewatch listens on TCP.
  }

  base::Error Close() override { return write(kLastMessage); }

  base::Error Error(const base::Error& err) override {
    const errdefs::HTTPError st = errdefs::AsStatusError(err);
    std::string message;
    if (st.TextMessage()) {
      auto json = base::json::Marshal(st.MessageText());
      if (!json.ok()) return json.error();
      message = *json;
    } else {
      message = st.MessageJSON();
    }
    return write(Event(message, st.Code()));
  }

  base::Error SendJSON(std::string_view json) override {
    return write(Event(json, 200));
  }

 private:
  base::Error write(std::string_view bytes) {
    if (!c_.Committed()) {
      if (auto err = c_.StartStream(200, "text/event-stream")) return err;
    }
    return c_.WriteChunk(bytes);
  }

  ipc::HTTPContext& c_;
};

}  // namespace

std::unique_ptr<Progress> NewStream(ipc::HTTPContext& c) { return std::make_unique<stream>(c); }

}  // namespace norvak::forgewatch::sse
