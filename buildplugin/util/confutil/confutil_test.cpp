/*
 * Exercises the configuration folder and the embedding of certificates on real files in temporary
 * folders. The folder cases go from choosing a path to the entries made in it. The loading cases
 * write a TOML file, load it, and check both the map of files and the rewritten text; several
 * write that text out and load it again, since the engine has to be able to read it.
 */
#include "buildplugin/util/confutil/confutil.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/config/config.h"
#include "platform/env_testing.h"

namespace norvak::buildplugin::util::confutil {
namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempDir;

// Makes missing parent folders and replaces earlier content. The stream is a temporary, so it is
// flushed and closed when the statement ends and the next line can read the file.
void write(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Supplies just the configuration file record, whose Filename is what NewConfig derives the folder
// from.
struct fakeCli : cli::config::Provider {
  cli::config::configfile::ConfigFile file;
  cli::config::configfile::ConfigFile& ConfigFile() override { return file; }
};

TEST(NewConfig, FolderByPrecedence) {
  ScopedEnv env;
  // A value from the surrounding environment would outrank the configuration file and spoil the
  // first check.
  env.Unset("MILLCTL_CONFIG");
  fakeCli cli;
  cli.file.Filename = "/home/u/.norvak/config.json";
  EXPECT_EQ(NewConfig(&cli).Dir(), "/home/u/.norvak/millctl");
  // Each step adds a stronger source while the weaker ones stay set, so the result shows
  // precedence and not mere presence.
  env.Set("MILLCTL_CONFIG", "/elsewhere");
  EXPECT_EQ(NewConfig(&cli).Dir(), "/elsewhere");
  EXPECT_EQ(NewConfig(&cli, {WithDir("/chosen")}).Dir(), "/chosen");
}

TEST(Config, FoldersAndDefaultFile) {
  TempDir tmp;
  Config c(tmp.path());
  EXPECT_EQ(c.CraftmillConfigFile(), std::make_pair(std::string(), false));
  ASSERT_FALSE(c.MkdirAll("a/b", 0700));
  struct stat st {};
  ASSERT_EQ(::stat(tmp.Join("a/b").c_str(), &st), 0);
  // The mode has owner bits only, which a usual umask such as 022 leaves untouched: 0700 less 022
  // is still 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing entry, even a file, is left as it is.
  write(tmp.Join("file"), "x");
  EXPECT_FALSE(c.MkdirAll("file", 0700));
  // An empty file is enough, as only its existence is tested.
  write(tmp.Join("craftmilld.default.toml"), "");
  EXPECT_EQ(c.CraftmillConfigFile(), std::make_pair(tmp.Join("craftmilld.default.toml"), true));
}

TEST(Config, NodeIdentifier) {
  TempDir tmp;
  Config c(tmp.path());
  const std::string id = c.TryNodeIdentifier();
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The second call must find the file made by the first; a fresh random identity would differ.
  EXPECT_EQ(c.TryNodeIdentifier(), id);
  struct stat st {};
  ASSERT_EQ(::stat(tmp.Join(".buildNodeID").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Whatever the file holds is the identity, with neither its form checked nor its line break
  // trimmed.
  write(tmp.Join(".buildNodeID"), "hand written\n");
  EXPECT_EQ(c.TryNodeIdentifier(), "hand written\n");
  // The identity file's folder is not created on demand, so the write fails and the result is
  // empty.
  EXPECT_EQ(Config(tmp.Join("missing/folder")).TryNodeIdentifier(), "");
}

TEST(LoadConfigTree, MissingAndBroken) {
  TempDir tmp;
  auto missing = LoadConfigTree(tmp.Join("none.toml"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // The first text is broken TOML and stops at the parser. The second is valid TOML with a text
  // where the engine wants a boolean, so it is the decoder that refuses it. Both must carry the
  // same prefix.
  for (std::string_view bad : {"[registry\n", "debug = \"yes\"\n"}) {
    write(tmp.Join("bad.toml"), bad);
    auto tree = LoadConfigTree(tmp.Join("bad.toml"));
    ASSERT_FALSE(tree.ok()) << bad;
    EXPECT_TRUE(tree.error().Message().starts_with("failed to parse craftmill config")) << tree.error().Message();
  }
}

TEST(LoadConfigFiles, EmbedsCertificates) {
  TempDir tmp;
  write(tmp.Join("certs/ca.pem"), "CA");
  write(tmp.Join("certs/client.key"), "KEY");
  // 2 << 20 is 2097152 bytes, twice kMaxFileSize, so the embedded copy is cut to 1048576.
  write(tmp.Join("big.pem"), std::string(2 << 20, 'b'));
  write(tmp.Join("c.toml"), "debug = true\n[registry.\"myregistry:5000\"]\nca = [\"" + tmp.Join("certs/ca.pem") +
                                "\"]\n[[registry.\"myregistry:5000\".keypair]]\nkey = \"" + tmp.Join("certs/client.key") +
                                "\"\ncert = \"\"\n[registry.\"[::1]:5000\"]\nca = [\"" + tmp.Join("big.pem") + "\"]\n");
  auto files = LoadConfigFiles(tmp.Join("c.toml"));
  ASSERT_TRUE(files.ok()) << files.error().Message();
  // Three embedded files and craftmilld.toml; the empty cert member adds none.
  EXPECT_EQ(files->size(), 4u);
  EXPECT_EQ(files->at("certs/myregistry_5000/ca.pem"), "CA");
  EXPECT_EQ(files->at("certs/myregistry_5000/client.key"), "KEY");
  EXPECT_EQ(files->at("certs/_1_5000/big.pem").size(), kMaxFileSize);
  const std::string& text = files->at("craftmilld.toml");
  EXPECT_NE(text.find("/etc/craftmill/certs/myregistry_5000/ca.pem"), std::string::npos) << text;
  EXPECT_NE(text.find("/etc/craftmill/certs/myregistry_5000/client.key"), std::string::npos) << text;
  // No path of this machine may remain in the text, since it would mean nothing inside the
  // engine's folder.
  EXPECT_EQ(text.find(tmp.path()), std::string::npos) << text;
  // What is written reads back as a configuration the engine accepts.
  write(tmp.Join("again.toml"), text);
  EXPECT_TRUE(LoadConfigTree(tmp.Join("again.toml")).ok());
}

TEST(LoadConfigFiles, Failures) {
  TempDir tmp;
  write(tmp.Join("plain.toml"), "debug = true\n");
  auto plain = LoadConfigFiles(tmp.Join("plain.toml"));
  ASSERT_TRUE(plain.ok());
  // With no registries there is nothing to embed, and the configuration travels alone.
  EXPECT_EQ(plain->size(), 1u);
  EXPECT_EQ(plain->count("craftmilld.toml"), 1u);

  auto missing = LoadConfigFiles(tmp.Join("none.toml"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Message().starts_with("craftmill configuration file not found: " + tmp.Join("none.toml")));

  write(tmp.Join("ca.toml"), "[registry.r]\nca = [\"" + tmp.Join("nope.pem") + "\"]\n");
  auto ca = LoadConfigFiles(tmp.Join("ca.toml"));
  ASSERT_FALSE(ca.ok());
  EXPECT_TRUE(ca.error().Message().starts_with("failed to read CA file: " + tmp.Join("nope.pem")));

  // Keys the TOML writer would leave bare, making a file the engine cannot read.
  for (const char* key : {"r'5000", "a\\tb", "a\\nb"}) {
    SCOPED_TRACE(key);
    // The key is tried once as a registry's name and once as a member inside a registry, since the
    // search for it has to reach nested tables.
    for (const std::string& text : {"[registry.\"" + std::string(key) + "\"]\nmirrors = [\"m\"]\n",
                                    "[registry.r]\n\"" + std::string(key) + "\" = 1\n"}) {
      write(tmp.Join("key.toml"), text);
      // Loading has to succeed first, which shows that the refusal comes from writing the document
      // back and not from reading it.
      ASSERT_TRUE(LoadConfigTree(tmp.Join("key.toml")).ok()) << text;
      auto key_files = LoadConfigFiles(tmp.Join("key.toml"));
      ASSERT_FALSE(key_files.ok()) << text;
      EXPECT_NE(key_files.error().Message().find("cannot be written back"), std::string::npos)
          << key_files.error().Message();
    }
  }
  // A double quote is escaped and reads back.
  write(tmp.Join("quote.toml"), "[registry.\"r\\\"1\"]\nmirrors = [\"m\"]\n");
  auto quote = LoadConfigFiles(tmp.Join("quote.toml"));
  ASSERT_TRUE(quote.ok()) << quote.error().Message();
  write(tmp.Join("again.toml"), quote->at("craftmilld.toml"));
  EXPECT_TRUE(LoadConfigTree(tmp.Join("again.toml")).ok()) << quote->at("craftmilld.toml");

  // The pair has no key member, which is skipped, so the failure can only come from cert, and the
  // message has to say so.
  write(tmp.Join("cert.toml"), "[[registry.r.keypair]]\ncert = \"" + tmp.Join("nope.crt") + "\"\n");
  auto cert = LoadConfigFiles(tmp.Join("cert.toml"));
  ASSERT_FALSE(cert.ok());
  EXPECT_TRUE(cert.error().Message().starts_with("failed to read cert file: " + tmp.Join("nope.crt")));
}

}  // namespace
}  // namespace norvak::buildplugin::util::confutil
