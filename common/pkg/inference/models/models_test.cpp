#include <gtest/gtest.h>

#include "base/json.h"
#include "common/pkg/inference/models/models.h"
#include "lodestow/gguf/gguf_testing.h"
#include "lodestow/gguf/model.h"
#include "lodestow/store/store.h"
#include "platform/env_testing.h"

namespace norvak::inference::models {
namespace {

TEST(ModelManager, EscapesProgressTexts) {
  EXPECT_EQ(EscapeProgress("Downloaded: <1> & 'two' \"3\"\n"),
            "Downloaded: &lt;1&gt; &amp; &#39;two&#39; &#34;3&#34;\n");
}

// A stored model without tags: its own form keeps the real ID, the OpenAI forms an empty one.
TEST(ModelManager, ConvertsAModelWithoutTags) {
  platform::testing::TempDir dir;
  lodestow::gguf::testing::Write(dir.Join("m.gguf"));
  auto s = lodestow::store::LocalStore::New(dir.Join("models")).value();
  auto packed = lodestow::gguf::NewModel(dir.Join("m.gguf")).value();
  ASSERT_FALSE(s->Write(*packed, {}));
  auto stored = s->Read(packed->ID().value()).value();
  auto own = ToModel(*stored).value();
  EXPECT_EQ(own.ID, packed->ID().value());
  EXPECT_TRUE(own.Tags.empty());
  EXPECT_GT(own.Created, 0);
  auto list = ToOpenAIList({stored}).value();
  EXPECT_EQ(base::json::Marshal(list).value(),
            R"({"object":"list","data":[{"id":"","object":"model","created":)" + std::to_string(own.Created) +
                R"(,"owned_by":"norvak"}]})");
}

}  // namespace
}  // namespace norvak::inference::models
