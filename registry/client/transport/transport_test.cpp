/*
 * Checks the range parser, the modifying transport and the seekable reader, the last two against a
 * local test server. The parser is driven by a table of headers, while the other tests look at
 * what the server recorded or at the error text the caller gets. Successful results are turned
 * into strings so that one expected column covers both values and errors.
 */
#include "registry/client/transport/transport.h"

#include <gtest/gtest.h>

#include "common/pkg/httpclient/httptest/server.h"

namespace norvak::registry::client::transport {
namespace {

namespace httptest = httpclient::httptest;

TEST(ParseContentRange, PartialAnswers) {
  struct Case {
    std::string header;
    // The start that was asked for, which the header's own start has to match.
    int64_t offset;
    std::string want;  // the total, or the error's text
  } cases[] = {
      {"bytes 100-999/1000", 100, "1000"},
      {"prefix bytes 5-9/10 suffix", 5, "10"},
      {"bytes 5-9/*", 5, "-1"},
      {"bytes 5-9/11", 5, "range in Content-Range stops before the end of the content: bytes 5-9/11"},
      {"bytes 4-9/10", 5, "received Content-Range starting at offset 4 instead of requested 5"},
      {"bytes=5-9/10", 5, "could not parse Content-Range header: bytes=5-9/10"},
      {"bytes 99999999999999999999-9/10", 5,
       "could not parse start of range in Content-Range header: bytes 99999999999999999999-9/10"},
      // A range that ends before it starts describes nothing, whatever its total says.
      {"bytes 100-9/10", 100, "could not parse Content-Range header: bytes 100-9/10"},
  };
  for (const auto& c : cases) {
    // Names the header in a failure message, since all cases share one expectation.
    SCOPED_TRACE(c.header);
    auto got = ParseContentRange(c.header, c.offset);
    EXPECT_EQ(got.ok() ? std::to_string(*got) : got.error().Message(), c.want);
  }
}

class failing : public RequestModifier {
 public:
  // Stops RoundTrip before the request reaches the base round-tripper.
  base::Error ModifyRequest(httpclient::Request&) override { return base::Error::New("no credentials today"); }
};

TEST(Transport, ModifiersChangeACopyInOrder) {
  auto server = httptest::Server::Start([](const httptest::RecordedRequest&) { return httptest::Reply{200, {}, "ok"}; });
  ASSERT_TRUE(server.ok());
  httpclient::Header a, b;
  a.Set("User-Agent", "first");
  b.Set("User-Agent", "second");
  // A null base makes RoundTrip use its shared default transport. Both modifiers set the same
  // header name, so the order of the recorded values shows the order they ran in.
  auto t = NewTransport(nullptr, {NewHeaderRequestModifier(a), NewHeaderRequestModifier(b)});
  auto req = httpclient::NewRequestWithContext(base::Context::Background(), "GET", (*server)->URL() + "/x");
  auto resp = t->RoundTrip(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  // The response has arrived but its body is unread, so the copy still counts as in flight.
  EXPECT_EQ(t->InFlight(), 1u);
  EXPECT_EQ(*httpclient::ReadAll(*(*resp)->Body), "ok");
  EXPECT_EQ(t->InFlight(), 0u) << "the body's end forgets the copy";
  EXPECT_EQ((*server)->Requests()[0].Header.Values("User-Agent"), (std::vector<std::string>{"first", "second"}));
  EXPECT_FALSE((*req)->Header.Has("User-Agent")) << "the caller's request is unchanged";

  auto stopped = NewTransport(nullptr, {std::make_shared<failing>()})->RoundTrip(*req);
  EXPECT_EQ(stopped.error().Message(), "no credentials today");
  // The count is still 1 from the first request, so the second RoundTrip reached no server.
  EXPECT_EQ((*server)->Requests().size(), 1u) << "a failing modifier sends nothing";
}

// Expects the refusals to come from Seek itself, since Seek opens the body before it works out a
// position. The first two cases seek to 3 and so send a range; the 404 case starts at 0 and fails
// on its status, with no handler to supply another message.
TEST(HTTPReadSeeker, AnswersThatCannotServeARange) {
  struct Case {
    httptest::Reply reply;
    int64_t seek;
    int whence;
    std::string want;
  } cases[] = {
      {{200, {}, "whole"}, 3, 0, "expected HTTP 206 from byte range request"},
      {{206, {}, "x"}, 3, 0, "no Content-Range header found in HTTP 206 response"},
      {{404, {}, ""}, 0, 0, "unexpected status resolving reader: 404 Not Found"},
  };
  for (auto& c : cases) {
    // Copied so the server's callback holds its own reply rather than a reference to the loop's
    // case.
    auto reply = c.reply;
    auto server = httptest::Server::Start([reply](const httptest::RecordedRequest&) { return reply; });
    ASSERT_TRUE(server.ok());
    auto rs = NewHTTPReadSeeker(httpclient::Client{}, (*server)->URL() + "/blob", nullptr);
    auto pos = rs->Seek(c.seek, c.whence);
    EXPECT_EQ(pos.ok() ? std::to_string(*pos) : pos.error().Message(), c.want);
  }
  // A total of "*" leaves the length unknown: no seek from the end.
  auto star = httptest::Server::Start([](const httptest::RecordedRequest&) {
    return httptest::Reply{206, {{"Content-Range", "bytes 3-4/*"}}, "de"};
  });
  auto rs = NewHTTPReadSeeker(httpclient::Client{}, (*star)->URL() + "/blob", nullptr);
  // The answer starts at 3, as requested, so the seek succeeds although its total is "*"; that
  // leaves size_ at -1 for the next check.
  ASSERT_TRUE(rs->Seek(3, 0).ok());
  EXPECT_EQ(rs->Seek(-1, 2).error().Message(), "content length not known");
}

}  // namespace
}  // namespace norvak::registry::client::transport
