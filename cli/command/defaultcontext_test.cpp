/*
 * Runs ContextStoreWithDefault over a real store in a temporary folder. One test follows the
 * default context through changes of NORVAK_HOST and through refused edits; the other takes a
 * metadata record through JSON, then saves a context and lists it beside the default one.
 */
#include "cli/command/defaultcontext.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "cli/context/norvak/endpoint.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::cli::command {
namespace {

namespace fs = std::filesystem;
namespace store = context::store;

// A new directory for each test, deleted with its contents on scope exit. Declared before the
// store in the tests, so it is destroyed after it.
struct Folder {
  Folder() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "norvak-cli-command-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~Folder() { fs::remove_all(path); }
  std::string path;
};

// The resolver runs long after this function returns, so it captures the options and the
// configuration by value.
std::unique_ptr<ContextStoreWithDefault> Open(const std::string& root, DefaultContextOptions o = {}) {
  auto config = DefaultContextStoreConfig();
  return std::make_unique<ContextStoreWithDefault>(store::New(root, config),
                                                   [o, config] { return ResolveDefaultContext(o, config); });
}

TEST(DefaultContextTest, TheDefaultContextIsComputedAndReadOnly) {
  Folder root;
  ::unsetenv("NORVAK_HOST");
  auto s = Open(root.path);
  auto list = s->List();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  auto ep = context::norvak::EndpointFromContext(list->at(0));
  ASSERT_TRUE(ep.ok()) << ep.error().Message();
  EXPECT_EQ(ep->Host, "npipe:////./pipe/norvak_engine");

  ::setenv("NORVAK_HOST", "tcp://h", 1);
  // The same store object sees the new value, because the context is computed again on each call.
  // The port 2375 is filled in for a tcp host without one.
  EXPECT_EQ(context::norvak::EndpointFromContext(*s->GetMetadata("default"))->Host, "tcp://h:2375");
  ::unsetenv("NORVAK_HOST");
  // Opening succeeds even with two hosts; the error appears once List runs the resolver.
  EXPECT_EQ(Open(root.path, {.Hosts = {"a", "b"}})->List().error().Message(), "Specify only one -H");

  auto tls = s->GetTLSData("default", "norvak", "ca.pem");
  EXPECT_TRUE(engineclient::errdefs::IsNotFound(tls.error()));
  EXPECT_EQ(tls.error().Message(), "TLS data for default/norvak/ca.pem does not exist");

  const std::pair<base::Error, std::string> refused[] = {
      {s->CreateOrUpdate({.Name = "default"}), "default context cannot be created nor updated"},
      {s->Remove("default"), "default context cannot be removed"},
      {s->ResetTLSMaterial("default", nullptr), "default context cannot be edited"},
      {s->ResetEndpointTLSMaterial("default", "norvak", nullptr), "default context cannot be edited"},
  };
  for (auto& [err, want] : refused) {
    EXPECT_EQ(err.Message(), want);
    EXPECT_TRUE(engineclient::errdefs::IsInvalidParameter(err));
  }
  // Neither the reads nor the refused changes have created the store's metadata folder.
  EXPECT_FALSE(fs::exists(root.path + "/meta"));
}

TEST(DefaultContextTest, StoredMetadataKeepsItsOtherMembers) {
  Folder root;
  auto s = Open(root.path);
  NorvakContext meta;
  // An Error converts to true when something failed, hence ASSERT_FALSE for success.
  ASSERT_FALSE(meta.UnmarshalJSON(R"({"otel":{"A":"b"},"Description":"x","zz":1})"));
  EXPECT_EQ(meta.Description, "x");
  ASSERT_TRUE(meta.AdditionalFields);
  EXPECT_EQ(meta.AdditionalFields->at("otel").bytes, R"({"A":"b"})");
  // Members come out in byte order of their keys, so the capital D precedes the lower-case names.
  EXPECT_EQ(*meta.MarshalJSON(), R"({"Description":"x","otel":{"A":"b"},"zz":1})");
  EXPECT_TRUE(meta.UnmarshalJSON(R"({"Description":7})"));

  ASSERT_FALSE(s->CreateOrUpdate({.Name = "mine",
                                  .Metadata = std::make_shared<store::Typed<NorvakContext>>(meta),
                                  .Endpoints = {{"norvak", std::make_shared<store::Typed<context::norvak::EndpointMeta>>(
                                                               context::norvak::EndpointMeta{"unix:///x", false})}}}));
  auto got = s->GetMetadata("mine");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*store::As<NorvakContext>(got->Metadata), meta);
  EXPECT_EQ(context::norvak::EndpointFromContext(*got)->Host, "unix:///x");
  auto list = s->List();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->back().Name, "default");  // after the stored ones
}

}  // namespace
}  // namespace norvak::cli::command
