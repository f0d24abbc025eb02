/*
 * Turns progress messages into server-sent events on one HTTP response. The stream sets its
 * headers when it is built; SendJSON and Error then both go through write, which starts the
 * response on the first message and appends a chunk for each.
 */
#include "worktable/pkg/sse/sse.h"

#include "base/json.h"
#include "common/pkg/logger/logger.h"

namespace norvak::worktable::sse {

namespace {

logger::ComponentLogger& log() {
  static logger::ComponentLogger l = logger::Component("sse");
  return l;
}

class stream : public progress::Progress {
 public:
  explicit stream(ipc::HTTPContext& c) : c_(c) {
    c_.ResponseHeader().Set("Cache-Control", "no-cache");
    c_.ResponseHeader().Set("Connection", "keep-alive");
    c_.ResponseHeader().Set("Access-Control-Allow-Origin", "*");
  }

  base::Error SendJSON(std::string_view json) override { return write(json, false); }

  base::Error Error(const base::Error& err) override {
    log().Error(err.Message());
    // Encoding the message quotes and escapes it, so a line feed inside it cannot break the
    // "data:" line.
    auto text = base::json::Marshal(err.Message());
    if (!text) return text.error();
    return write(*text, true);
  }

 private:
  // {"message": value, "error": flag} on one "data:" line and an empty one.
  base::Error write(std::string_view message, bool isError) {
    std::string line = "data: {\"message\":" + std::string(message) + ",\"error\":" + (isError ? "true" : "false") + "}\n\n";
    // Headers can no longer change once the response is committed, so this runs for the first
    // message alone.
    if (!c_.Committed()) {
      if (base::Error err = c_.StartStream(200, "text/event-stream")) return err;
    }
    return c_.WriteChunk(line);
  }

  // Borrowed: the context must outlive the stream.
  ipc::HTTPContext& c_;
};

}  // namespace

std::unique_ptr<progress::Progress> NewStream(ipc::HTTPContext& c) { return std::make_unique<stream>(c); }

}  // namespace norvak::worktable::sse
