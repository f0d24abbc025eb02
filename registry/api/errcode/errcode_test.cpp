/*
 * Checks the table of error codes and the JSON error body in both directions: the first test reads
 * the registered general group, the second turns error values into text and text back into error
 * values. The encoded text is compared as one string, so key order and spacing are part of what is
 * tested.
 */
#include "registry/api/errcode/errcode.h"

#include <gtest/gtest.h>

namespace norvak::registry::api::errcode {
namespace {

TEST(ErrorCode, GeneralCodesAndTheirTexts) {
  // The whole list is compared, so a code added to this group or a changed order fails here.
  auto general = GetGroupCodes("errcode");
  std::vector<std::string> values;
  for (const auto& d : general) values.push_back(std::to_string(d.Code) + " " + d.Value);
  EXPECT_EQ(values, (std::vector<std::string>{"1000 UNKNOWN", "1001 UNSUPPORTED", "1002 UNAUTHORIZED", "1003 DENIED",
                                              "1004 UNAVAILABLE", "1005 TOOMANYREQUESTS"}));
  EXPECT_EQ(ErrorCodeTooManyRequests.Error(), "toomanyrequests");
  EXPECT_EQ(ErrorCode(99999).String(), "UNKNOWN");
  EXPECT_EQ(ErrorCode::UnmarshalText("NOT_A_CODE"), ErrorCodeUnknown);
  EXPECT_EQ(ErrorCodeDenied.WithMessage("no").Message(), "denied: no");
}

TEST(Errors, WireForm) {
  EXPECT_EQ(*MarshalErrors({}), "{}");
  // One entry of each kind: a bare code, a registry error with a detail, and a foreign error,
  // whose text "plain" is dropped in favour of UNKNOWN's default message.
  auto text = MarshalErrors({ErrorCodeDenied.AsError(), ErrorCodeUnknown.WithDetail(R"({"a":1})"),
                             base::Error::New("plain")});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"errors":[{"code":"DENIED","message":"requested access to the resource is denied"},)"
                   R"({"code":"UNKNOWN","detail":{"a":1},"message":"unknown error"},)"
                   R"({"code":"UNKNOWN","detail":{},"message":"unknown error"}]})");

  // The first two entries differ only in message: the default text gives a bare CodeError, "other"
  // gives an error that keeps it.
  auto back = UnmarshalErrors(R"({"errors":[{"code":"DENIED","message":"requested access to the resource is denied"},
      {"code":"DENIED","message":"other"},{"code":"NOPE"},{"code":"UNKNOWN","message":"","detail":[1]}]})");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_EQ(back->size(), 4u);
  EXPECT_NE(dynamic_cast<const CodeError*>((*back)[0].get()), nullptr) << "default message: the bare code";
  EXPECT_EQ((*back)[1].Message(), "denied: other");
  EXPECT_EQ(CodeOf((*back)[2]), ErrorCodeUnknown);
  EXPECT_TRUE(dynamic_cast<const Error*>((*back)[3].get())->Detail.has_value());
  EXPECT_FALSE(UnmarshalErrors("{not json").ok());

  Errors two({ErrorCodeDenied.AsError(), ErrorCodeUnknown.AsError()});
  EXPECT_EQ(two.Message(), "errors:\ndenied\nunknown\n");
  EXPECT_EQ(Errors().Message(), "<nil>");
}

}  // namespace
}  // namespace norvak::registry::api::errcode
