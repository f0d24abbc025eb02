// Records that carry times hold Go's zero time, which peers send for a time that is unset.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json.h"
#include "base/json_testing.h"
#include "common/pkg/backend/cadenza/cadenza.h"
#include "common/pkg/backend/debug/debug.h"
#include "common/pkg/backend/registryaccess/registryaccess.h"
#include "common/pkg/backend/volumebackup/volumebackup.h"

namespace norvak::backend {
namespace {

using base::json::testing::JSON;

struct Case {
  std::string name;
  // The record's JSON text as Go writes it with its times unset.
  std::string zero_json;
  // Decodes zero_json into a fresh record, checks its times are zero and writes it back;
  // also writes a default record.
  std::function<void(const std::string&, std::string& written, std::string& written_default)> round_trip;
};

template <typename T>
Case For(std::string name, std::string zero_json, std::function<bool(const T&)> times_zero) {
  return Case{std::move(name), std::move(zero_json),
              [times_zero](const std::string& json, std::string& written, std::string& written_default) {
                T record;
                base::Error err = base::json::Unmarshal(json, record);
                ASSERT_FALSE(err) << err.Message();
                EXPECT_TRUE(times_zero(record));
                written = JSON(record);
                written_default = JSON(T{});
              }};
}

TEST(RecordTimes, ZeroTimeRoundTrips) {
  const Case cases[] = {
      For<registryaccess::Policy>(
          "registry access policy",
          R"({"access":{},"enabled":true,"times":{"refresh_after":"0001-01-01T00:00:00Z",)"
          R"("refresh_grace_period_ends":"0001-01-01T00:00:00Z"}})",
          [](const registryaccess::Policy& p) {
            return p.Times.RefreshAfter.IsZero() && p.Times.RefreshGracePeriodEnds.IsZero();
          }),
      For<volumebackup::Recurrence>("volume backup recurrence",
                                    R"({"frequency":"daily","time":"0001-01-01T00:00:00Z"})",
                                    [](const volumebackup::Recurrence& r) { return r.Time.IsZero(); }),
      For<debug::OpenTcpConnection>("debug connection", R"({"openAt":"0001-01-01T00:00:00Z"})",
                                    [](const debug::OpenTcpConnection& c) { return c.OpenAt.IsZero(); }),
      For<cadenza::CloudEngineStatusConditionsInner>(
          "cloud engine condition", R"({"lastTransitionTime":"0001-01-01T00:00:00Z","status":"","type":""})",
          [](const cadenza::CloudEngineStatusConditionsInner& c) { return c.LastTransitionTime.IsZero(); }),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string written, written_default;
    c.round_trip(c.zero_json, written, written_default);
    EXPECT_EQ(written, c.zero_json);
    // An unset time is written as the zero time, never as the Unix epoch.
    EXPECT_EQ(written_default.find("1970-"), std::string::npos) << written_default;
    EXPECT_NE(written_default.find("0001-01-01T00:00:00Z"), std::string::npos) << written_default;
  }
}

TEST(RecordTimes, SetTimeKeepsItsFraction) {
  registryaccess::Times t;
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"refresh_after":"2025-01-02T03:04:05.5+01:00","refresh_grace_period_ends":"0001-01-01T00:00:00Z"})", t));
  ASSERT_FALSE(t.RefreshAfter.IsZero());
  EXPECT_EQ(JSON(t), R"({"refresh_after":"2025-01-02T02:04:05.5Z","refresh_grace_period_ends":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace norvak::backend
