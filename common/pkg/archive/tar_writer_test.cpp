#include "common/pkg/archive/tar_writer.h"

#include "common/pkg/archive/tar_reader.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/process.h"

namespace norvak::archive {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What the writer makes, GNU tar unpacks as it was given: folders, files with their modes,
// and a name too long for a ustar header.
TEST(TarWriter, GNUTarUnpacksWhatItWrites) {
  char tmpl[] = "/tmp/tar-writer-test-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::string stream;
  const std::string longName = "deep/" + std::string(120, 'n') + ".txt";
  {
    TarWriter w([&](std::string_view b) {
      stream.append(b);
      return base::Error();
    });
    ASSERT_FALSE(w.WriteHeader({.name = "deep", .directory = true, .mode = 0700}));
    ASSERT_FALSE(w.WriteFile("meta.json", R"({"a":1})"));
    ASSERT_FALSE(w.WriteFile("deep/key", "secret", 0600));
    ASSERT_FALSE(w.WriteHeader({.name = longName, .size = 10}));
    ASSERT_FALSE(w.Write("01234"));
    ASSERT_FALSE(w.Write("56789"));
    ASSERT_FALSE(w.Close());
  }
  EXPECT_EQ(stream.size() % 512, 0u);
  std::ofstream(dir + "/out.tar") << stream;
  std::filesystem::create_directories(dir + "/x");
  ASSERT_FALSE(base::Command("tar", {"-C", dir + "/x", "-xf", dir + "/out.tar"}).Run());
  EXPECT_EQ(readFile(dir + "/x/meta.json"), R"({"a":1})");
  EXPECT_EQ(readFile(dir + "/x/deep/key"), "secret");
  EXPECT_EQ(readFile(dir + "/x/" + longName), "0123456789");
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(dir + "/x/deep/key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::is_directory(dir + "/x/deep"));
  fs::remove_all(dir);
}

// A sink that fails ends the stream with its error.
TEST(TarWriter, ASinkFailureIsTheStreamsError) {
  const base::Error gone = base::Error::New("reader gone");
  TarWriter w([&](std::string_view) { return gone; });
  base::Error err = w.WriteFile("f", std::string(4096, 'x'));
  if (!err) err = w.Close();
  EXPECT_TRUE(base::Is(err, gone)) << err.Message();
}

}  // namespace
}  // namespace norvak::archive

namespace norvak::archive {
namespace {

// Names are bytes: one in UTF-8 and one that is not UTF-8 at all come back from GNU tar and
// from the reader as they were written.
TEST(TarWriter, NamesKeepTheirBytes) {
  std::string stream;
  const std::string utf8 = "caf\xc3\xa9-" + std::string(120, 'n'), raw = "raw-\xff\xfe";
  {
    TarWriter w([&](std::string_view b) {
      stream.append(b);
      return base::Error();
    });
    ASSERT_FALSE(w.WriteFile(utf8, "1"));
    ASSERT_FALSE(w.WriteFile(raw, "2"));
    ASSERT_FALSE(w.Close());
  }
  char tmpl[] = "/tmp/tar-writer-test-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  { std::ofstream(dir + "/t.tar", std::ios::binary) << stream; }
  base::Command tar("tar", {"--quoting-style=literal", "-tf", dir + "/t.tar"});
  auto out = tar.Output();
  ASSERT_FALSE(out.second) << out.second.Message();
  EXPECT_EQ(out.first, utf8 + "\n" + raw + "\n");
  auto body = httpclient::StringBody(stream);
  TarReader r(*body);
  EXPECT_EQ(r.Next()->name, utf8);
  EXPECT_EQ(r.Next()->name, raw);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norvak::archive
