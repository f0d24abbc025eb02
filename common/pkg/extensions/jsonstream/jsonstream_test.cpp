/*
 * Checks the event framing and the handling of a lost client against an in-memory response. The
 * recorder collects headers, body and call counts, and its gone flag makes later writes fail.
 */
#include "common/pkg/extensions/jsonstream/jsonstream.h"

#include <gtest/gtest.h>

namespace norvak::extensions::jsonstream {
namespace {

class recorder : public ResponseWriter {
 public:
  void SetHeader(std::string_view k, std::string_view v) override { headers += std::string(k) + "=" + std::string(v); }
  void WriteHeader(int s) override { status = s; }
  base::Error Write(std::string_view d) override {
    // Fails before touching body or writes, so both hold only what was delivered.
    if (gone) return base::Error::New("broken pipe");
    body += d;
    ++writes;
    return {};
  }
  base::Error Flush() override {
    ++flushes;
    return {};
  }
  std::string headers, body;
  int status = 0, writes = 0, flushes = 0;
  bool gone = false;
};

TEST(JsonStream, EventsAreFramedOneWriteAndOneFlushEach) {
  auto w = std::make_shared<recorder>();
  auto s = StartNew(w);
  EXPECT_EQ(w->status, 200);
  EXPECT_EQ(w->headers, "Content-Type=application/json");
  s->Send("Extension containers removed");
  EXPECT_EQ(w->body, "data: {\"message\":\"Extension containers removed\",\"error\":false}\n\n");
  s->SendError(base::Error::New("it <failed>"));
  EXPECT_EQ(w->body.substr(w->body.find("\n\n") + 2), "data: {\"message\":\"it \\u003cfailed\\u003e\",\"error\":true}\n\n");
  EXPECT_EQ(w->writes, 2);
  EXPECT_EQ(w->flushes, 2);
}

TEST(JsonStream, AGoneClientDoesNotStopTheOperation) {
  auto w = std::make_shared<recorder>();
  auto s = StartNew(w);
  // Set after StartNew, so the stream begins normally and both later calls must return despite the
  // failed writes.
  w->gone = true;
  s->Send("one");
  s->SendError(base::Error::New("two"));
  EXPECT_EQ(w->body, "");
}

}  // namespace
}  // namespace norvak::extensions::jsonstream
