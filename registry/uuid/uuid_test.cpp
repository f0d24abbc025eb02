#include "registry/uuid/uuid.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/panic.h"

namespace norvak::registry::uuid {
namespace {

TEST(UUID, VersionAndVariant) {
  for (int i = 0; i < 64; i++) {
    auto text = Generate().String();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
  }
}

// A scripted source: each step gives some bytes or an error.
struct Script {
  std::vector<base::Result<size_t>> steps;
  size_t next = 0;
  base::Duration slept{};
  RandomSource source() {
    return [this](uint8_t* buf, size_t n) -> base::Result<size_t> {
      auto step = next < steps.size() ? steps[next++] : steps.back();
      if (!step.ok()) return step.error();
      size_t k = std::min(n, *step);
      for (size_t i = 0; i < k; i++) buf[i] = 0xff;
      return k;
    };
  }
  Sleeper sleeper() {
    return [this](base::Duration d) { slept += d; };
  }
};

base::Error EPERMError() { return base::NewPathError("read", "/dev/urandom", base::Errno(EPERM)); }

TEST(UUID, RandomSourceFailures) {
  Script once{{size_t{5}, EPERMError(), size_t{16}}};
  auto u = GenerateWith(once.source(), once.sleeper());
  EXPECT_EQ(once.slept, std::chrono::milliseconds(10));
  EXPECT_EQ(u.String(), "ffffffff-ffff-4fff-bfff-ffffffffffff");

  Script always{{EPERMError()}};
  try {
    GenerateWith(always.source(), always.sleeper());
    FAIL() << "an unusable source must be fatal";
  } catch (const base::Panic& p) {
    EXPECT_EQ(p.error().Message(),
              "error reading random number generator, retried for 450ms: read /dev/urandom: operation not permitted");
  }
  EXPECT_EQ(always.slept, std::chrono::milliseconds(450));

  Script other{{base::Errno(EIO)}};
  EXPECT_THROW(GenerateWith(other.source(), other.sleeper()), base::Panic);
  EXPECT_EQ(other.slept, base::Duration{}) << "other errors end it at once";
}

}  // namespace
}  // namespace norvak::registry::uuid
