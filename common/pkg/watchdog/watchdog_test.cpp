/*
 * Checks that a new pipe yields the handshake text and nothing more.
 */
#include "common/pkg/watchdog/watchdog.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace norvak::watchdog {
namespace {

TEST(WatchdogTest, TheReaderHoldsExactlyTheHandshakeThenEndsWithTheCloser) {
  auto p = New();
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // Closed before the read: ReadAll needs an end, which an open write end withholds.
  ASSERT_FALSE(p->closer->Close());
  auto all = p->reader->ReadAll();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, kHandshake);
  EXPECT_EQ(all->size(), 69u);
}

}  // namespace
}  // namespace norvak::watchdog
