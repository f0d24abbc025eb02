#include "askmate/references/references.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/error.h"

namespace norvak::askmate::references {
namespace {

namespace fs = std::filesystem;

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/askmate-refs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& rel, const std::string& content = "") {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << content;
  }
  void mkdir(const std::string& rel) { fs::create_directories(root_ + "/" + rel); }
  std::string structure(const std::string& dir, int depth = 8, int files = 10) {
    auto r = FetchProjectStructure(base::Context::Background(), dir, depth, files);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : "";
  }

  std::string root_;
};

TEST_F(TreeTest, SummaryAndTreeOfAProject) {
  write("README.md", std::string(1536, 'x'));
  write("app.min.js", "minified");  // neither listed nor counted
  write("src/main.go", "package main\n");
  write("src/util/strings.go", "package util\n");
  write("node_modules/left-pad/index.js", "module.exports = 1\n");
  mkdir("docs");
  for (int i = 0; i < 12; i++) write("many/f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt", "1");
  mkdir("many/sub");
  const std::string want =
      "PROJECT SUMMARY:\n"
      "- Total directories: 6 (skipped: 1)\n"
      "- Total files: 15 (skipped: 0)\n"
      "- File types:\n"
      "  - .txt: 12 files\n"
      "  - .go: 2 files\n"
      "  - .md: 1 files\n"
      "\n"
      "DIRECTORY STRUCTURE:\n"
      "./README.md (1.5 KB)\n"
      "./docs/\n"
      "    [empty]\n"
      "./many/\n"
      "├── f00.txt (1 B)\n"
      "├── f01.txt (1 B)\n"
      "├── f02.txt (1 B)\n"
      "├── f03.txt (1 B)\n"
      "├── f04.txt (1 B)\n"
      "├── f05.txt (1 B)\n"
      "├── f06.txt (1 B)\n"
      "├── f07.txt (1 B)\n"
      "├── f08.txt (1 B)\n"
      "├── f09.txt (1 B)\n"
      "├── ... (3 more files not shown)\n"
      "└── sub/\n"
      "└──     [empty]\n"
      "./node_modules/\n"
      "    ...\n"
      "./src/\n"
      "├── main.go (13 B)\n"
      "├── util/\n"
      "│   └── strings.go (13 B)\n";
  // An entry is last when the next one is shallower: "sub/" closes "many/", and its
  // "[empty]" line carries the same prefix.
  EXPECT_EQ(structure(root_), want);
}

TEST_F(TreeTest, EmptyTreesAndLimits) {
  EXPECT_EQ(structure(root_), "[empty]");

  // Only empty subdirectories: each is listed with "[empty]"; a root named like a skipped
  // directory is walked like any other.
  mkdir("build/a");
  mkdir("build/b");
  EXPECT_EQ(structure(root_ + "/build"),
            "PROJECT SUMMARY:\n- Total directories: 2 (skipped: 0)\n- Total files: 0 (skipped: 0)\n- File types:\n"
            "\nDIRECTORY STRUCTURE:\n./a/\n    [empty]\n./b/\n    [empty]\n");

  // A directory deeper than the limit is listed but never entered, so it shows as empty, and
  // so does its parent, which holds nothing else.
  write("d1/d2/d3/file.txt", "x");
  std::string tree = structure(root_ + "/d1", 1, 10);
  EXPECT_TRUE(tree.ends_with("DIRECTORY STRUCTURE:\n./d2/\n    [empty]\n└── d3/\n└──     [empty]\n")) << tree;
}

TEST_F(TreeTest, WalkFailuresAndCancellation) {
  auto missing = FetchProjectStructure(base::Context::Background(), root_ + "/nope", 8, 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Message().starts_with("error walking directory: open ")) << missing.error().Message();
  EXPECT_TRUE(missing.error().Message().ends_with("/nope: no such file or directory")) << missing.error().Message();

  write("a.txt", "x");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto cancelled = FetchProjectStructure(ctx, root_, 8, 10);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));
}

TEST(FormatSizeTest, Units) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {5LL << 30, "5.0 GB"}, {3LL << 50, "3.0 PB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(formatSize(n), want) << n;
}

TEST(LabelTest, References) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"!listing", "the listing of current directory"},
      {"!used_ports", "the ports used by Norvak"},
      {"!unknown", "unknown command"},
      {"src/main.go", "src/main.go"},
      {"", ""},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(Label(ref), want) << ref;
}

TEST_F(TreeTest, FetchFilesAndListing) {
  write("main.go", "package main\n");
  write("sub/notes.txt", "notes");
  write("creds.env", "aws_access_key_id = AKIAQ4J2Z7W3X5Y6V7U2\n");
  const auto ctx = base::Context::Background();

  auto r = Fetch(ctx, root_, "main.go");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Content, "package main\n");
  EXPECT_EQ(r->Label, "main.go");
  auto nested = Fetch(ctx, root_, "sub/notes.txt");
  ASSERT_TRUE(nested.ok()) << nested.error().Message();
  EXPECT_EQ(nested->Content, "notes");

  auto listing = Fetch(ctx, root_, "!listing");
  ASSERT_TRUE(listing.ok()) << listing.error().Message();
  EXPECT_EQ(listing->Content, "creds.env\nmain.go\nsub/\n");
  EXPECT_EQ(listing->Label, "the listing of current directory");

  // A missing file and a directory are empty content without an error.
  for (const std::string ref : {"missing.txt", "sub", "/"}) {
    auto empty = Fetch(ctx, root_, ref);
    ASSERT_TRUE(empty.ok()) << ref << ": " << empty.error().Message();
    EXPECT_EQ(empty->Content, "") << ref;
  }
  // An absolute name is joined to the working directory.
  auto joined = Fetch(ctx, root_, "/main.go");
  ASSERT_TRUE(joined.ok()) << joined.error().Message();
  EXPECT_EQ(joined->Content, "package main\n");
}

TEST_F(TreeTest, FetchRefusals) {
  // Outside the working directory: a secret-looking file that must never be read.
  const std::string outside = root_ + "-outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/id_rsa") << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  std::ofstream(outside + "/plain.txt") << "outside";
  mkdir("wd");
  write("wd/creds.env", "token=ghp_R4nd0mT0k3nV4lu3Xq9Zp2Lm8Kc7Wb5Yh1Dg\n");
  fs::create_symlink(outside + "/plain.txt", root_ + "/wd/link.txt");
  fs::create_symlink(outside, root_ + "/wd/keys");
  fs::create_symlink("../../" + fs::path(outside).filename().string() + "/plain.txt", root_ + "/wd/rel.txt");
  const std::string wd = root_ + "/wd";
  const auto ctx = base::Context::Background();

  struct Case {
    std::string ref;
    const base::Error* want;
  };
  const std::vector<Case> cases = {
      {"creds.env", &ErrFoundSecrets()},
      {"../plain.txt", &ErrOutsideWorkingDirectory()},
      {"sub/..", &ErrOutsideWorkingDirectory()},
      {"link.txt", &ErrOutsideWorkingDirectory()},
      {"keys/plain.txt", &ErrOutsideWorkingDirectory()},
      {"rel.txt", &ErrOutsideWorkingDirectory()},
      {"!unknown", &ErrUnknownCommand()},
  };
  for (const auto& c : cases) {
    auto r = Fetch(ctx, wd, c.ref);
    ASSERT_FALSE(r.ok()) << c.ref;
    EXPECT_TRUE(base::Is(r.error(), *c.want)) << c.ref << ": " << r.error().Message();
  }
  fs::remove_all(outside);
}

}  // namespace
}  // namespace norvak::askmate::references
