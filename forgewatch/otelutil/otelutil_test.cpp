/*
 * Feeds hand-written span blobs to the decoder and checks the error texts, the decoded values, the
 * form written back and the Jaeger conversion. The helpers ctx and span build the JSON text, and
 * each test splices in just the members it is about. Output is parsed again before it is compared,
 * so most checks do not depend on member order.
 */
#include "forgewatch/otelutil/otelutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace norvak::forgewatch::otelutil {
namespace {

// 32 lower-case hex digits, the text of a 16-byte trace id.
const std::string kTrace = "0123456789abcdef0123456789abcdef";
const std::string kZeroTrace(32, '0');
// 16 digits for an 8-byte span id; together with the zero trace id it stands for no parent.
const std::string kZeroSpan(16, '0');

// The trace state is filled in on purpose: the decoded span has no place for it, and a later check
// expects it to be written back empty.
std::string ctx(const std::string& trace, const std::string& span, const std::string& flags = "01") {
  return R"({"TraceID":")" + trace + R"(","SpanID":")" + span + R"(","TraceFlags":")" + flags +
         R"(","TraceState":"k=v","Remote":false})";
}

// The extra text goes just before the closing brace, so it must start with a comma. The span is a
// root of internal kind that lasts 1.25 s, with times at an offset of one hour.
std::string span(const std::string& name, const std::string& extra = "") {
  return R"({"Name":")" + name + R"(","SpanContext":)" + ctx(kTrace, "00000000000000a1") + R"(,"Parent":)" +
         ctx(kZeroTrace, kZeroSpan, "00") +
         R"(,"SpanKind":1,"StartTime":"2025-03-21T13:26:59.5+01:00","EndTime":"2025-03-21T13:27:00.75+01:00")" + extra +
         "}";
}

TEST(SpansTest, DecodeErrors) {
  // In order: a span id one digit short, a parent left out, upper-case hex digits, a trace id one
  // digit short, a plain string where a list is declared, an unknown value type, an unknown status
  // name, and an array around the span. The last fails because a blob is a run of bare objects.
  const struct {
    std::string blob;
    std::string error;
  } cases[] = {
      {R"({"Name":"x","SpanContext":)" + ctx(kTrace, "00000000000000a") + R"(,"Parent":)" + ctx(kZeroTrace, kZeroSpan) + "}",
       "error decoding JSON: unable to decode spanCtx: unable to parse span id: unable to parse span id of length: 15"},
      {R"({"Name":"x","SpanContext":)" + ctx(kTrace, "00000000000000a1") + "}",
       "error decoding JSON: unable to decode parent: unable to parse trace id: unable to parse trace id"},
      {R"({"SpanContext":)" + ctx("0123456789ABCDEF0123456789abcdef", "00000000000000a1") + R"(,"Parent":)" +
           ctx(kZeroTrace, kZeroSpan) + "}",
       "error decoding JSON: unable to decode spanCtx: unable to parse trace id: unable to parse hex id"},
      {R"({"SpanContext":)" + ctx(kTrace.substr(1), "00000000000000a1") + R"(,"Parent":)" + ctx(kZeroTrace, kZeroSpan) + "}",
       "error decoding JSON: unable to decode spanCtx: unable to parse trace id: unable to parse trace id"},
      {span("x", R"(,"Attributes":[{"Key":"k","Value":{"Type":"STRINGSLICE","Value":"a"}}])"),
       "error decoding JSON: unable to decode attribute (k): got unsupported type \"string\" for STRINGSLICE"},
      {span("x", R"(,"Attributes":[{"Key":"k","Value":{"Type":"NOPE","Value":1}}])"),
       "error decoding JSON: unable to decode attribute (k): unknown value type NOPE"},
      {span("x", R"(,"Status":{"Code":"Broken"})"), "error decoding JSON: unable to decode to spanData: invalid code: \"Broken\""},
      {"[" + span("x") + "]", "error decoding JSON: invalid character '[' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto got = ParseSpanStubs(c.blob);
    ASSERT_FALSE(got.ok()) << c.blob;
    // The whole message is compared, so the order of the wrapping prefixes counts as well as the
    // innermost cause.
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(SpansTest, DecodeAndWriteBack) {
  // An empty or blank blob decodes to no spans without an error; it is TracesInfo that refuses it.
  EXPECT_TRUE(ParseSpanStubs("").value().empty());
  EXPECT_TRUE(ParseSpanStubs(" \n\t ").value().empty());
  // Blank lines separate the first two objects and nothing separates the last two; both must
  // decode.
  const std::string blob =
      span("a", R"(,"Attributes":[{"Key":"n","Value":{"Type":"INT64","Value":3.9}},)"
                R"({"Key":"s","Value":{"Type":"INT64","Value":"12"}},)"
                R"({"Key":"l","Value":{"Type":"STRINGSLICE","Value":["x",1,true]}}],)"
                R"("Resource":[{"Key":"service.name","Value":{"Type":"STRING","Value":"one"}},)"
                R"({"Key":"service.name","Value":{"Type":"STRING","Value":"two"}},)"
                R"({"Key":"","Value":{"Type":"STRING","Value":"dropped"}}],"Status":{"Code":1,"Description":"d"})") +
      "\n\n" + span("b") + span("c");
  auto spans = ParseSpanStubs(blob);
  ASSERT_TRUE(spans.ok()) << spans.error().Message();
  ASSERT_EQ(spans->size(), 3u);
  const Span& a = (*spans)[0];
  // A fraction is cut, not rounded: 3.9 gives 3.
  EXPECT_EQ(a.Attributes[0].Value.i, 3);
  // A number given as a string is not parsed; it reads as 0 and raises no error.
  EXPECT_EQ(a.Attributes[1].Value.i, 0);
  // List elements that are not strings are kept as their JSON text.
  EXPECT_EQ(a.Attributes[2].Value.ss, (std::vector<std::string>{"x", "1", "true"}));
  EXPECT_EQ(a.Resource.size(), 3u);  // the span keeps all of them
  auto res = resourceOf(a.Resource);
  // Of the three entries, the one with an empty key is dropped and the later service.name replaces
  // the earlier, which leaves "two".
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].Value.s, "two");
  EXPECT_EQ(a.SpanContext.TraceFlags, 1);
  EXPECT_EQ(a.Parent.TraceFlags, 0);

  auto out = nlohmann::json::parse(MarshalSpans(*spans));
  // The status went in as the number 1 and comes out by name.
  EXPECT_EQ(out[0]["Status"]["Code"], "Error");
  EXPECT_EQ(out[0]["SpanContext"]["TraceState"], "");
  // The time keeps the offset it was given in instead of moving to UTC.
  EXPECT_EQ(out[0]["StartTime"], "2025-03-21T13:26:59.5+01:00");
  // Empty lists are written as null, not as [].
  EXPECT_TRUE(out[1]["Attributes"].is_null());
  EXPECT_TRUE(out[1]["Events"].is_null());
  // The plain JSON type sorts members by key, which would put Attributes first, so the ordered
  // type is needed to see the written order.
  EXPECT_EQ(nlohmann::ordered_json::parse(MarshalSpans(*spans))[0].begin().key(), "Name");
}

TEST(JaegerTest, Conversion) {
  ::setenv("OTEL_SERVICE_NAME", "svc", 1);
  // The first span has a library version without a name and a description on an unset status,
  // neither of which may add a tag. The second has links, an error status and its own service
  // name. The third repeats the defaults.
  const std::string blob =
      span("root", R"(,"Attributes":[{"Key":"n","Value":{"Type":"INT64","Value":7}},)"
                   R"({"Key":"l","Value":{"Type":"STRINGSLICE","Value":["a","b"]}}],)"
                   R"("Events":[{"Name":"","Time":"2025-03-21T12:26:59Z"}],)"
                   R"("InstrumentationLibrary":{"Name":"","Version":"1"},"Status":{"Code":"Unset","Description":"x"})") +
      R"({"Name":"child","SpanContext":)" + ctx(kTrace, "00000000000000b2", "00") + R"(,"Parent":)" +
      ctx(kTrace, "00000000000000a1") +
      R"(,"SpanKind":0,"Links":[{"SpanContext":)" + ctx(kTrace, "00000000000000c3") + R"(},{"SpanContext":)" +
      ctx(kTrace, "00000000000000c4") +
      R"(}],"Status":{"Code":"Error"},"Resource":[{"Key":"service.name","Value":{"Type":"STRING","Value":"named"}}],)"
      R"("StartTime":"2025-03-21T12:00:00Z","EndTime":"2025-03-21T12:00:01.5Z"})" + span("third");
  auto spans = ParseSpanStubs(blob);
  ASSERT_TRUE(spans.ok()) << spans.error().Message();
  auto j = nlohmann::json::parse(JaegerData(*spans));
  const auto& trace = j["data"][0];
  EXPECT_EQ(trace["traceID"], kTrace);
  EXPECT_TRUE(trace["warnings"].is_null());
  EXPECT_EQ(trace["processes"].size(), 3u);
  // This span has no resource, so the name comes from the environment variable set above, not from
  // the test program's file name.
  EXPECT_EQ(trace["processes"]["p0"]["serviceName"], "svc");
  EXPECT_EQ(trace["processes"]["p1"]["serviceName"], "named");
  const auto& root = trace["spans"][0];
  EXPECT_EQ(root["processID"], "p0");
  EXPECT_EQ(root["flags"], 1);
  // Without links only the parent reference is left, and it points at the zero span id.
  ASSERT_EQ(root["references"].size(), 1u);
  EXPECT_EQ(root["references"][0]["refType"], "CHILD_OF");
  EXPECT_EQ(root["references"][0]["spanID"], kZeroSpan);
  // INT64 stays a number, a list becomes its JSON text; internal kind and unset status add nothing.
  EXPECT_EQ(root["tags"], nlohmann::json::parse(R"([{"key":"n","type":"int64","value":7},)"
                                                R"({"key":"l","type":"string","value":"[\"a\",\"b\"]"}])"));
  // The event has neither a name nor attributes, yet it keeps its entry with an empty field list.
  EXPECT_EQ(root["logs"][0]["fields"], nlohmann::json::array());
  const auto& child = trace["spans"][1];
  // Its flags are "00", and a zero is left out rather than written.
  EXPECT_FALSE(child.contains("flags"));
  // Two links come first, then the parent.
  ASSERT_EQ(child["references"].size(), 3u);
  EXPECT_EQ(child["references"][0]["refType"], "FOLLOWS_FROM");
  EXPECT_EQ(child["references"][2]["refType"], "CHILD_OF");
  // 1.5 s in microseconds.
  EXPECT_EQ(child["duration"], 1500000);
  // Kind 0 is tagged, unlike internal. The error status adds two tags but no description, since
  // none was given.
  EXPECT_EQ(child["tags"], nlohmann::json::parse(R"([{"key":"span.kind","type":"string","value":"unspecified"},)"
                                                 R"({"key":"error","type":"bool","value":true},)"
                                                 R"({"key":"otel.status_code","type":"string","value":"ERROR"}])"));
  ::unsetenv("OTEL_SERVICE_NAME");

  // An empty format stands for "otlp", whose data is an array of spans.
  auto info = TracesInfo(blob, "");
  ASSERT_TRUE(info.ok());
  auto ij = nlohmann::json::parse(*info);
  EXPECT_EQ(ij["format"], "otlp");
  EXPECT_EQ(ij["traceID"], kTrace);
  EXPECT_TRUE(ij["data"].is_array());
  // An unknown format is no error: its name is repeated in the head.
  EXPECT_EQ(nlohmann::json::parse(*TracesInfo(blob, "zipkin"))["format"], "zipkin");
  // The Jaeger form has a data member of its own, so it sits nested inside the outer one.
  EXPECT_TRUE(nlohmann::json::parse(*TracesInfo(blob, "jaeger"))["data"].contains("data"));
  EXPECT_FALSE(TracesInfo("", "otlp").ok());
}

}  // namespace
}  // namespace norvak::forgewatch::otelutil
