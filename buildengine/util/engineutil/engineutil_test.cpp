/*
 * Tests the identifiers' shape, the search for the system marker, the trace fields of the logger,
 * and two texts: the non-image error and the annotation pattern. Errors and span contexts are
 * built by hand, so no engine is needed.
 */
#include "buildengine/util/engineutil/engineutil.h"

#include <gtest/gtest.h>

#include <set>

#include "common/pkg/telemetry/trace.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::buildengine::util::engineutil {
namespace {

TEST(NewID, TwentyFiveLowerCaseBase36Characters) {
  // The set drops duplicates, so its final size of 200 shows that no identifier came twice.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewID();
    ASSERT_EQ(id.size(), 25u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(IsInternal, OnlyTheSystemMarkerCounts) {
  EXPECT_TRUE(IsInternal(base::Wrap(engineclient::errdefs::System(base::Error::New("disk")), "saving")));
  // The marker sits in the second joined error, so the search must go past the first branch.
  EXPECT_TRUE(IsInternal(base::Join({base::Error::New("a"), engineclient::errdefs::System(base::Error::New("b"))})));
  // A bare error number carries no marker, even for a full disk.
  EXPECT_FALSE(IsInternal(base::Errno(ENOSPC)));
  EXPECT_FALSE(IsResourceExhausted(base::Errno(ENOSPC)));
  EXPECT_FALSE(IsResourceExhausted(engineclient::errdefs::System(base::Error::New("b"))));
}

TEST(Logger, TraceFieldsOnlyWithAValidSpan) {
  EXPECT_EQ(G(base::Context::Background()).fields().count("traceID"), 0u);
  telemetry::SpanContext sc;
  // One nonzero byte in each identifier is enough for the span to count as valid.
  sc.trace_id[15] = 1;
  sc.span_id[7] = 2;
  sc.flags = 1;
  auto ctx = telemetry::ContextWithRemoteSpanContext(base::Context::Background(), sc);
  auto entry = G(ctx);
  ASSERT_EQ(entry.fields().count("traceID"), 1u);
  EXPECT_EQ(entry.fields().count("spanID"), 1u);
}

TEST(Texts, PolicyAndAnnotationOptions) {
  EXPECT_EQ(ResolveToNonImageError("alpine", "git://x").Message(),
            "ref mutated by policy to non-image: norvak-image://alpine -> git://x");
  auto m = AnnotationOptionPattern().FindStringSubmatch("annotation-manifest[linux/amd64].org.key");
  // The whole match comes first, followed by the three groups.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[1], "manifest");
  EXPECT_EQ(m[2], "linux/amd64");
  EXPECT_EQ(m[3], "org.key");
  // The space fits no part of the pattern, and a failed match gives an empty result.
  EXPECT_TRUE(AnnotationOptionPattern().FindStringSubmatch("annotation x").empty());
}

}  // namespace
}  // namespace norvak::buildengine::util::engineutil
