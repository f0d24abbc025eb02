#include "base/dynlib.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace norvak::base {
namespace {

// What a caller shows when a library its path needs is missing or lacks a function.
TEST(DynamicLibrary, FindsSymbolsAndNamesWhatIsMissing) {
  auto missing = DynamicLibrary::Open("libnorvak-no-such-library.so.1");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("libnorvak-no-such-library.so.1"), std::string::npos)
      << missing.error().Message();

  auto libc = DynamicLibrary::Open("libc.so.6");
  ASSERT_TRUE(libc.ok()) << libc.error().Message();
  pid_t (*pid)() = nullptr;
  ASSERT_FALSE(libc->Find(pid, "getpid"));
  EXPECT_EQ(pid(), ::getpid());

  int (*absent)() = nullptr;
  const Error err = libc->Find(absent, "norvak_no_such_function");
  EXPECT_EQ(err ? err.Message() : "", "libc.so.6 has no norvak_no_such_function");
  EXPECT_EQ(absent, nullptr);
}

}  // namespace
}  // namespace norvak::base
