/*
 * Runs CheckSuccess over a fake answer and compares the error's text and its HTTPError fields with
 * a table of statuses and bodies. A second test checks that the HTTPError is still found once
 * another error wraps it.
 */
#include "common/pkg/httpstatus/httpstatus.h"

#include <gtest/gtest.h>

namespace norvak::httpstatus {
namespace {

// CheckSuccess is a template that needs just StatusCode and ReadBody(), so this plain struct can
// stand for an answer. `reads` shows whether the body was touched.
struct FakeAnswer {
  int StatusCode;
  std::string body;
  bool fail = false;
  int reads = 0;
  base::Result<std::string> ReadBody() {
    ++reads;
    if (fail) return base::Error::New("broken body");
    return body;
  }
};

TEST(CheckSuccess, Statuses) {
  struct Case {
    int code;
    std::string body;
    bool fail_read;
    std::string want;  // empty: success
    std::string want_data;
    std::string want_message;
  };
  // A JSON array is no object and a numeric "message" is no string, so the 400 and 409 cases fall
  // back to the status with the raw body. The 503 case fails its read, so "unread" must not appear
  // in Data.
  std::vector<Case> cases = {
      {404, R"({"message":"no such thing"})", false, "no such thing", R"({"message":"no such thing"})",
       "no such thing"},
      {404, R"({"Message":"case folded"})", false, "case folded", R"({"Message":"case folded"})", "case folded"},
      {500, "", false, "status code not OK but 500", "", ""},
      {502, "bad gateway text", false, "status code not OK but 502: bad gateway text", "bad gateway text", ""},
      {400, R"(["message"])", false, R"(status code not OK but 400: ["message"])", R"(["message"])", ""},
      {409, R"({"message":7})", false, R"(status code not OK but 409: {"message":7})", R"({"message":7})", ""},
      {503, "unread", true, "status code not OK but 503", "", ""},
      {200, "x", false, "", "", ""},
      {204, "", false, "", "", ""},
      {299, "x", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    FakeAnswer answer{c.code, c.body, c.fail_read};
    auto err = CheckSuccess(answer);
    if (c.want.empty()) {
      EXPECT_FALSE(err);
      EXPECT_EQ(answer.reads, 0) << "a successful answer's body stays unread";
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    auto* http = base::As<HTTPError>(err);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->Code, c.code);
    EXPECT_EQ(http->Data, c.want_data);
    EXPECT_EQ(http->BodyMessage, c.want_message);
  }
}

// "conflict" is not JSON, so BodyMessage stays empty and the text after the wrapper's prefix is
// built from status and Data.
TEST(CheckSuccess, WrappedErrorStillFound) {
  auto err = base::Wrap(NewHTTPError(409, "conflict"), "calling");
  auto* http = base::As<HTTPError>(err);
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->Code, 409);
  EXPECT_EQ(err.Message(), "calling: status code not OK but 409: conflict");
}

}  // namespace
}  // namespace norvak::httpstatus
