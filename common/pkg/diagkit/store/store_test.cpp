#include "common/pkg/diagkit/store/store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/process.h"
#include "common/pkg/obfuscate/obfuscate.h"
#include "platform/env_testing.h"

namespace norvak::diagkit::store {
namespace {

// The entries of an archive as Python's reader sees them, after unzip -t passed it.
std::string Entries(const std::string& zip, const std::string& dir) {
  const std::string path = dir + "/bundle.zip";
  std::ofstream(path, std::ios::binary) << zip;
  base::Command t("unzip", {"-t", path});
  auto [out, err] = t.CombinedOutput();
  EXPECT_FALSE(err) << out;
  base::Command py("python3", {"-c",
                               "import sys,zipfile\n"
                               "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                               "  print(i.filename + '=' + zipfile.ZipFile(sys.argv[1]).read(i).decode('utf-8','replace'))\n",
                               path});
  auto [listing, pyErr] = py.CombinedOutput();
  EXPECT_FALSE(pyErr) << listing;
  return listing;
}

TEST(RewritePath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"backend/events.json", "backend/events.json"},
      {"vm\\etc\\hosts", "vm/etc/hosts"},
      {"C:\\ProgramData\\x.log", "C/ProgramData/x.log"},
      {"/a/./b/../c", "a/c"},
      {"C:\\Users\\someone\\file.txt", "C/Users/someone/file.txt"},
      {"//lead", "lead"},
      {"a//b/", "a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rewritePath(in), want) << in;
}

class StoreTest : public ::testing::Test {
 protected:
  platform::testing::TempDir dir_;
};

TEST_F(StoreTest, EntriesInWriteOrder) {
  zipstream::StringSink sink;
  auto zw = NewZipWriter(sink, "");
  zw->WriteString("", "empty.txt");
  zw->WriteString("one", "same.log");
  zw->WriteString("two", "same.log");
  zw->WriteString("x", "C:\\Users\\someone\\file.txt");
  zw->WriteString("escape", "../outside.txt");  // left out: it would land outside the bundle
  ASSERT_FALSE(zw->Close());
  zw->WriteString("late", "late.txt");  // after Close: logged, nothing written
  EXPECT_EQ(Entries(sink.out, dir_.path()), "empty.txt=\nsame.log=one\nsame.log=two\nC/Users/someone/file.txt=x\n");
}

TEST_F(StoreTest, PrefixAndTar) {
  // A folder, a file in it, and members whose names climb out of the prefix.
  const std::string tarPath = dir_.path() + "/a.tar";
  base::Command tar("python3", {"-c",
                                "import sys,tarfile,io\n"
                                "t=tarfile.open(sys.argv[1],'w',format=tarfile.USTAR_FORMAT)\n"
                                "d=tarfile.TarInfo('etc/');d.type=tarfile.DIRTYPE;t.addfile(d)\n"
                                "for n,b in [('etc/hosts',b'127.0.0.1 localhost\\n'),('../evil',b'x'),('etc/../../evil',b'y')]:\n"
                                "  i=tarfile.TarInfo(n);i.size=len(b);t.addfile(i,io.BytesIO(b))\n"
                                "t.close()\n",
                                tarPath});
  auto [out, err] = tar.CombinedOutput();
  ASSERT_FALSE(err) << out;
  std::ifstream in(tarPath, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  for (const std::string prefix : {"vm", ""}) {
    SCOPED_TRACE("prefix " + prefix);
    zipstream::StringSink sink;
    auto zw = NewZipWriter(sink, "");
    auto body = httpclient::StringBody(bytes);
    EXPECT_FALSE(WriteTar(*zw, *body, prefix));
    ASSERT_FALSE(zw->Close());
    const std::string p = prefix.empty() ? "" : prefix + "/";
    EXPECT_EQ(Entries(sink.out, dir_.path()), p + "etc=\n" + p + "etc/hosts=127.0.0.1 localhost\n\n");
  }
  // An empty stream adds nothing and succeeds; a cut one fails with the members so far kept.
  zipstream::StringSink sink;
  auto zw = NewZipWriter(sink, "");
  auto empty = httpclient::StringBody(std::string(1024, '\0'));
  EXPECT_FALSE(WriteTar(*zw, *empty, "vm"));
  auto cut = httpclient::StringBody(bytes.substr(0, 512 * 2 + 10));
  EXPECT_TRUE(WriteTar(*zw, *cut, "vm"));
  ASSERT_FALSE(zw->Close());
  EXPECT_EQ(Entries(sink.out, dir_.path()), "vm/etc=\n");
}

TEST_F(StoreTest, ObfuscatedWriterRedactsContentNotNames) {
  obfuscate::SetIdentityForTesting({"alice", "Alice Smith", "/home/alice", "buildhost9", "BUILDHOST9"});
  zipstream::StringSink sink;
  auto ow = std::make_shared<ObfuscatedWriter>(NewZipWriter(sink, ""));
  ow->WriteString("config in /home/alice/.norvak on buildhost9\n"
                  "-----BEGIN RSA PRIVATE KEY-----\nMIIEsecretsecret\n-----END RSA PRIVATE KEY-----\n",
                  "alice/home.txt");
  ASSERT_FALSE(ow->Close());
  const std::string listing = Entries(sink.out, dir_.path());
  EXPECT_EQ(listing.find("secretsecret"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("/home/alice"), std::string::npos) << listing;
  EXPECT_NE(listing.find("alice/home.txt=config in <HOME>/.norvak on <HOST>"), std::string::npos) << listing;
  EXPECT_NE(listing.find("<REDACTED>"), std::string::npos) << listing;
  EXPECT_NE(listing.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos) << listing;
}

}  // namespace
}  // namespace norvak::diagkit::store
