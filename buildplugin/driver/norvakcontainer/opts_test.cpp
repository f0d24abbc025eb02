#include "buildplugin/driver/norvakcontainer/opts.h"

#include <gtest/gtest.h>

namespace norvak::buildplugin::driver::norvakcontainer {
namespace {

std::string msg(const base::Error& e) { return e ? e.Message() : ""; }

TEST(Opts, Sizes) {
  struct Case {
    std::string in;
    bool swap;
    int64_t want;
    std::string err;  // a part of the error; empty for success
  } cases[] = {
      {"2g", false, 2147483648, ""}, {"1.5k", false, 1536, ""}, {"10", false, 10, ""},
      {"1kib", false, 1024, ""},     {"1KB", false, 1024, ""},  {"0", false, 0, ""},
      {"1x", false, -1, "invalid"},  {"-1", false, -1, "invalid"}, {"-1", true, -1, ""},
      {"-2", true, -1, "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    base::Error err;
    int64_t got;
    if (c.swap) {
      MemSwapBytes v;
      err = v.Set(c.in);
      got = v.Value();
    } else {
      MemBytes v;
      err = v.Set(c.in);
      got = v.Value();
    }
    EXPECT_EQ(got, c.want);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_NE(msg(err).find(c.err), std::string::npos) << msg(err);
    }
  }
  MemBytes j;
  EXPECT_FALSE(j.UnmarshalJSON(R"("512m")"));
  EXPECT_EQ(j.Value(), 536870912);
  EXPECT_EQ(j.UnmarshalJSON("512").Message(), R"(invalid size: "512")");
  EXPECT_EQ(j.UnmarshalJSON(R"("")").Message(), R"(invalid size: "\"\"")");
  EXPECT_EQ(j.Value(), 536870912);  // a refused input leaves the value

  struct Shown {
    double v;
    std::string want;
  } shown[] = {{1536, "1.5KiB"}, {1024, "1KiB"}, {1000, "1000B"}, {1048575, "1024KiB"}, {-1, "-1B"},
               {2147483648.0, "2GiB"}};
  const std::vector<std::string> units = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  for (const auto& s : shown) EXPECT_EQ(CustomSize("%.4g%s", s.v, 1024, units), s.want) << s.v;
  MemBytes two;
  ASSERT_FALSE(two.Set("2g"));
  EXPECT_EQ(two.String(), "2GiB");
  MemBytes zero;
  EXPECT_EQ(zero.String(), "0");
  EXPECT_EQ(zero.Type(), "bytes");
}

TEST(Opts, GpuRequests) {
  struct Case {
    std::string in;
    std::string err;
    int64_t count = 0;
    std::string driver;
    std::vector<std::string> devices;
    std::vector<std::string> caps = {"gpu"};
    std::map<std::string, std::string> options;
  } cases[] = {
      {.in = "all", .count = -1},
      {.in = "device=0", .count = 0, .devices = {"0"}},
      {.in = "driver=vendorgpu,count=2", .count = 2, .driver = "vendorgpu"},
      {.in = "count=3,2", .count = 2},
      {.in = "2,count=3", .err = "gpu request key 'count' can be specified only once"},
      {.in = "count=x", .err = "count must be an integer: "},
      {.in = "foo=1", .err = "unexpected key 'foo' in 'foo=1'"},
      {.in = "capabilities=compute", .count = 1, .caps = {"compute", "gpu"}},
      {.in = R"("options=a=1,b",driver=x)", .count = 1, .driver = "x", .options = {{"a", "1"}, {"b", ""}}},
      {.in = "", .err = "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    GpuOpts g;
    base::Error err = g.Set(c.in);
    if (!c.err.empty()) {
      EXPECT_TRUE(msg(err).starts_with(c.err)) << msg(err);
      EXPECT_TRUE(g.Value().empty());
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(g.Value().size(), 1u);
    const auto& r = g.Value()[0];
    EXPECT_EQ(r.Count, c.count);
    EXPECT_EQ(r.Driver, c.driver);
    EXPECT_EQ(r.DeviceIDs.value_or(std::vector<std::string>{}), c.devices);
    EXPECT_EQ(r.Capabilities, (std::vector<std::vector<std::string>>{c.caps}));
    EXPECT_EQ(r.Options, c.options);
  }
}

TEST(Opts, RestartPoliciesAndKeyValues) {
  struct Case {
    std::string in, name;
    int64_t count;
    std::string err;
  } cases[] = {
      {"on-failure:5", "on-failure", 5, ""},
      {"always", "always", 0, ""},
      {"on-failure:", "on-failure", 0, ""},
      {"", "", 0, ""},
      {":5", "", 0, "invalid restart policy format: no policy provided before colon"},
      {"no:x", "", 0, "invalid restart policy format: maximum retry count must be an integer"},
  };
  for (const auto& c : cases) {
    auto p = ParseRestartPolicy(c.in);
    if (!c.err.empty()) {
      EXPECT_EQ(msg(p.ok() ? base::Error() : p.error()), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.in;
    EXPECT_EQ(std::string(p->Name), c.name);
    EXPECT_EQ(p->MaximumRetryCount, c.count);
  }
  EXPECT_EQ(ConvertKVStringsToMap({"a=1", "b", "a=2"}), (std::map<std::string, std::string>{{"a", "2"}, {"b", ""}}));
}

TEST(Opts, SecurityOptions) {
  auto ok = DecodeSecurityOptions({"name=seccomp,profile=builtin", "userns"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<SecurityOpt>{{"seccomp", {{"profile", "builtin"}}}, {"userns", {}}}));
  EXPECT_TRUE(DecodeSecurityOptions({})->empty());
  struct Case {
    std::vector<std::string> in;
    std::string err;
  } refused[] = {
      {{"name=,x=1"}, "invalid empty security option"},
      {{"name=a,b"}, R"(invalid security option "b")"},
      {{"userns", "=x"}, "invalid empty security option"},
  };
  for (const auto& c : refused) EXPECT_EQ(DecodeSecurityOptions(c.in).error().Message(), c.err) << c.in[0];
}

}  // namespace
}  // namespace norvak::buildplugin::driver::norvakcontainer
