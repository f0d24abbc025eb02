/*
 * Tests the in-memory provider through its public interface, and the metrics counter that the
 * cache uses. The provider tests store, read and clear descriptors globally and through repository
 * handles, and compare error texts exactly where callers may see them. An Error is true when it
 * holds a failure, so EXPECT_FALSE on a store or clear means that it succeeded.
 */
#include "registry/storage/cache/cache.h"

#include <gtest/gtest.h>

#include "registry/metrics/metrics.h"

namespace norvak::registry::storage::cache {
namespace {

const base::Context kCtx = base::Context::Background();
const std::string kA = "sha256:" + std::string(64, 'a');
const std::string kB = "sha512:" + std::string(128, 'b');

TEST(Provider, FirstDescriptorStaysAndOtherAlgorithmsAnswerToo) {
  auto p = NewInMemoryBlobDescriptorCacheProvider();
  EXPECT_FALSE(p->SetDescriptor(kCtx, kA, Descriptor{"x/a", 1, kA}));
  // The second store reports success although the first descriptor stays.
  EXPECT_FALSE(p->SetDescriptor(kCtx, kA, Descriptor{"x/other", 2, kA}));
  EXPECT_EQ(p->Stat(kCtx, kA)->MediaType, "x/a");
  // Keyed by a sha512 digest, a sha256 descriptor answers under both.
  std::string c = "sha256:" + std::string(64, 'c');
  EXPECT_FALSE(p->SetDescriptor(kCtx, kB, Descriptor{"x/c", 3, c}));
  EXPECT_EQ(p->Stat(kCtx, kB)->Digest, c);
  EXPECT_EQ(p->Stat(kCtx, c)->Digest, c);
  // Clearing a digest that was never stored succeeds.
  EXPECT_FALSE(p->Clear(kCtx, "sha256:" + std::string(64, 'd')));
  EXPECT_EQ(p->Stat(kCtx, "sha256:" + std::string(64, 'd')).error(), ErrUnknownBlob);
  EXPECT_EQ(p->Stat(kCtx, "sha256:zz").error().Message(), "invalid checksum digest length");
}

TEST(Provider, RefusedDescriptors) {
  auto p = NewInMemoryBlobDescriptorCacheProvider();
  EXPECT_EQ(p->SetDescriptor(kCtx, kA, Descriptor{"x/a", -1, kA}).Message(),
            "cache: invalid length in descriptor: -1 < 0");
  EXPECT_TRUE(base::HasPrefix(p->SetDescriptor(kCtx, kA, Descriptor{"", 1, kA}).Message(),
                              "cache: empty mediatype on descriptor: {"));
  // Neither refused descriptor left an entry behind.
  EXPECT_EQ(p->Stat(kCtx, kA).error(), ErrUnknownBlob);
}

TEST(Provider, RepositoryScoped) {
  auto p = NewInMemoryBlobDescriptorCacheProvider();
  // A bad repository name is refused when the handle is asked for, before any store.
  EXPECT_FALSE(p->RepositoryScoped("Not/Valid!").ok());
  auto scoped = p->RepositoryScoped("library/app");
  ASSERT_TRUE(scoped.ok());
  EXPECT_EQ((*scoped)->Stat(kCtx, kA).error(), ErrUnknownBlob);
  EXPECT_FALSE((*scoped)->SetDescriptor(kCtx, kA, Descriptor{"x/a", 1, kA}));
  EXPECT_EQ((*scoped)->Stat(kCtx, kA)->MediaType, "x/a");
  // A store through the handle also reaches the global map, while another repository's handle,
  // below, still does not know the digest.
  EXPECT_EQ(p->Stat(kCtx, kA)->MediaType, "x/a");
  auto other = p->RepositoryScoped("library/other");
  EXPECT_EQ((*other)->Stat(kCtx, kA).error(), ErrUnknownBlob);
}

TEST(Metrics, CounterNameAndSums) {
  auto ns = metrics::NewNamespace("registry", "storage");
  auto c = ns->NewLabeledCounter("cache", "The number of cache request received", {"type"});
  c->WithValues({"Hit"})->Inc();
  // A list adds its sum: 1 from the first call and 2 + 3 here make the 6 expected below.
  c->WithValues({"Hit"})->Inc({2, 3});
  auto collectors = ns->Metrics();
  ASSERT_EQ(collectors.size(), 1u);
  EXPECT_EQ(collectors[0]->FullName(), "registry_storage_cache_total");
  EXPECT_EQ(collectors[0]->Help(), "The number of cache request received");
  EXPECT_EQ(collectors[0]->Collect().at({"Hit"}), 6);
}

}  // namespace
}  // namespace norvak::registry::storage::cache
