/*
 * Turns progress messages into framed JSON events on an HTTP response and echoes each one to
 * standard output. Send and SendError build an event that write() marshals, writes and flushes; a
 * failure there is only logged, so the operation carries on.
 */
#include "common/pkg/extensions/jsonstream/jsonstream.h"

#include <cstdio>

#include "base/describe.h"
#include "base/json.h"

namespace norvak::extensions::jsonstream {
namespace {

struct event {
  std::string Message;
  bool Error = false;
};
BOOST_DESCRIBE_STRUCT(event, (), (Message, Error))
NORVAK_TAGS(event, {"Message", R"(json:"message")"}, {"Error", R"(json:"error")"})

void line(const std::string& text) { std::fprintf(stdout, "%s\n", text.c_str()); }

class jsonStream final : public JsonStream {
 public:
  explicit jsonStream(std::shared_ptr<ResponseWriter> w) : w_(std::move(w)) {}

  void Send(const std::string& message) override {
    line(message);
    report(write({message, false}));
  }
  void SendError(const base::Error& err) override {
    line(err.Message());
    report(write({err.Message(), true}));
  }

 private:
  static void report(const base::Error& err) {
    if (err) line("could not send message to client: " + err.Message());
  }
  base::Error write(const event& e) {
    auto json = base::json::Marshal(e);
    if (!json.ok()) return json.error();
    // Send("one") gives data: {"message":"one","error":false} followed by a blank line that ends
    // the event, all in a single Write.
    std::string buf = "data: " + *json + "\n\n";
    if (auto err = w_->Write(buf)) return err;
    return w_->Flush();
  }

  std::shared_ptr<ResponseWriter> w_;
};

}  // namespace

std::unique_ptr<JsonStream> StartNew(std::shared_ptr<ResponseWriter> w) {
  // Headers must be set before WriteHeader sends them, and w is moved away only after its last
  // use.
  w->SetHeader("Content-Type", "application/json");
  w->WriteHeader(200);
  return std::make_unique<jsonStream>(std::move(w));
}

}  // namespace norvak::extensions::jsonstream
