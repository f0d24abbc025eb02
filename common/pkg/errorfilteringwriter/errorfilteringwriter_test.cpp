#include "common/pkg/errorfilteringwriter/errorfilteringwriter.h"

#include <gtest/gtest.h>

#include "common/pkg/logger/logger_testing.h"

namespace norvak::errorfilteringwriter {
namespace {

TEST(ErrorFilteringWriterTest, KeepsFatalAndErrorMessagesAndPassesEverythingOn) {
  auto sink = std::make_shared<logger::testing::StringWriter>();
  auto w = New(sink, FilterLogLevelErrors);
  struct Chunk {
    std::string text;
  } chunks[] = {{"[2024][forgewatch] starting\n"},
                {"[2024][forgewatch][E] builder gone\n"},
                {"[W] slow\n"},
                {"[F] store corrupt [E] ignored\n"}};
  for (const auto& c : chunks) {
    auto [n, err] = w->Write(c.text);
    EXPECT_FALSE(err);
    EXPECT_EQ(n, c.text.size());
  }
  EXPECT_EQ(w->Error(), " builder gone\n\n store corrupt [E] ignored\n");
  EXPECT_EQ(sink->out, chunks[0].text + chunks[1].text + chunks[2].text + chunks[3].text);
  EXPECT_FALSE(w->Close());
  EXPECT_TRUE(w->Write("late").second);
  EXPECT_EQ(New(sink, nullptr)->Error(), "");
}

}  // namespace
}  // namespace norvak::errorfilteringwriter
