#include "cli/context/store/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/pkg/tarcache/tar_reader.h"
#include "engineclient/errdefs/errdefs.h"

namespace norvak::cli::context::store {
namespace {

namespace fs = std::filesystem;

struct Folder {
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "norvak-context-archive-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~Folder() { fs::remove_all(path); }
  std::string path;
};

Config Generic() { return NewConfig(nullptr, {}); }

// Archives written entry by entry, including the kinds of entry the export never writes.
struct TarBuilder {
  std::string out;
  TarBuilder& Add(const std::string& name, const std::string& data, char type = '0', const std::string& link = "") {
    std::string b(512, '\0');
    std::memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 100));
    std::snprintf(&b[100], 8, "%07o", 0644);
    std::snprintf(&b[124], 12, "%011llo", static_cast<unsigned long long>(data.size()));
    b[156] = type;
    std::memcpy(&b[157], link.data(), std::min<size_t>(link.size(), 100));
    std::memcpy(&b[257], "ustar\0" "00", 8);
    std::memset(&b[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : b) sum += c;
    std::snprintf(&b[148], 8, "%06o", sum);
    out += b + data + std::string((512 - data.size() % 512) % 512, '\0');
    return *this;
  }
  std::string End() const { return out + std::string(1024, '\0'); }
};

// A zip archive; deflated entries are raw deflate streams, as zip stores them.
struct ZipBuilder {
  std::string local, central;
  int count = 0;
  static void le(std::string& s, uint32_t v, int n) {
    for (int i = 0; i < n; i++) s.push_back(static_cast<char>(v >> (8 * i)));
  }
  ZipBuilder& Add(const std::string& name, const std::string& data, bool compress = false, uint32_t unixMode = 0100644) {
    std::string packed = data;
    if (compress) {
      z_stream zs{};
      deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      packed.assign(deflateBound(&zs, data.size()), '\0');
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zs.avail_in = static_cast<uInt>(data.size());
      zs.next_out = reinterpret_cast<Bytef*>(packed.data());
      zs.avail_out = static_cast<uInt>(packed.size());
      ::deflate(&zs, Z_FINISH);
      packed.resize(zs.total_out);
      deflateEnd(&zs);
    }
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    uint32_t offset = static_cast<uint32_t>(local.size());
    le(local, 0x04034b50, 4), le(local, 20, 2), le(local, 0, 2), le(local, compress ? 8 : 0, 2), le(local, 0, 4);
    le(local, crc, 4), le(local, packed.size(), 4), le(local, data.size(), 4), le(local, name.size(), 2), le(local, 0, 2);
    local += name + packed;
    le(central, 0x02014b50, 4), le(central, 3 << 8 | 20, 2), le(central, 20, 2), le(central, 0, 2);
    le(central, compress ? 8 : 0, 2), le(central, 0, 4), le(central, crc, 4), le(central, packed.size(), 4);
    le(central, data.size(), 4), le(central, name.size(), 2), le(central, 0, 2), le(central, 0, 2), le(central, 0, 2);
    le(central, 0, 2), le(central, unixMode << 16, 4), le(central, offset, 4);
    central += name;
    count++;
    return *this;
  }
  std::string End() const {
    std::string end;
    le(end, 0x06054b50, 4), le(end, 0, 4), le(end, count, 2), le(end, count, 2);
    le(end, central.size(), 4), le(end, local.size(), 4), le(end, 0, 2);
    return local + central + end;
  }
};

struct Entry {
  std::string name;
  char type;
  int64_t mode;
  std::string data;
};

std::vector<Entry> ReadTar(const std::string& archive) {
  auto body = httpclient::StringBody(archive);
  tarcache::Reader tr(*body);
  std::vector<Entry> out;
  for (;;) {
    auto h = tr.Next();
    if (!h.ok()) {
      EXPECT_TRUE(base::Is(h.error(), base::ErrEOF)) << h.error().Message();
      return out;
    }
    std::string data(static_cast<size_t>(h->Size), '\0');
    size_t got = 0;
    while (got < data.size()) {
      auto r = tr.Read(data.data() + got, data.size() - got);
      if (!r.ok()) break;
      got += *r;
    }
    out.push_back({h->Name, h->Typeflag, h->Mode, data});
  }
}

base::Error ImportText(const std::string& name, Store& s, const std::string& archive) {
  auto in = httpclient::StringBody(archive);
  return Import(name, s, *in);
}

std::string Message(const base::Error& err) { return err ? err.Message() : "<success>"; }

const std::string kMeta = R"({"Name":"elsewhere","Endpoints":{"norvak":{"Host":"tcp://h:2376"}}})";

TEST(ContextArchiveTest, ExportsTheLayoutAndImportsItUnderTheGivenName) {
  Folder from, to;
  auto src = New(from.path, Generic());
  auto meta = ParseMetadata(kMeta, "meta.json", Generic());
  ASSERT_TRUE(meta.ok());
  meta->Name = "remote";
  ASSERT_FALSE(src->CreateOrUpdate(*meta));
  const std::string longFile(120, 'k');
  ContextTLSData tls;
  tls.Endpoints["norvak"].Files = {{"ca.pem", "CA"}, {"key.pem", std::string(100000, 'x')}, {longFile, "long"}};
  tls.Endpoints["kubernetes"].Files = {{"cert.pem", "CERT"}};
  ASSERT_FALSE(src->ResetTLSMaterial("remote", &tls));

  auto stream = Export("remote", *src);
  auto archive = httpclient::ReadAll(*stream);
  ASSERT_TRUE(archive.ok()) << archive.error().Message();
  ASSERT_FALSE(stream->Close());
  ASSERT_EQ(archive->size() % 512, 0u);
  EXPECT_EQ(archive->substr(archive->size() - 1024), std::string(1024, '\0'));
  auto entries = ReadTar(*archive);
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.name);
  std::vector<std::string> want = {"meta.json", "tls"};
  auto listed = src->ListTLSFiles("remote");
  ASSERT_TRUE(listed.ok());
  for (auto& [ep, files] : *listed) {
    want.push_back("tls/" + ep);
    for (auto& f : files) want.push_back("tls/" + ep + "/" + f);
  }
  EXPECT_EQ(names, want) << "in the order the store lists them";
  EXPECT_EQ(want.size(), 8u);
  EXPECT_EQ(entries[0].mode, 0644);
  EXPECT_EQ(entries[0].data, R"({"Name":"remote","Endpoints":{"norvak":{"Host":"tcp://h:2376"}}})");
  EXPECT_EQ(entries[1].type, '5');
  EXPECT_EQ(entries[1].mode, 0700);
  EXPECT_EQ(entries[3].mode, 0600);

  auto dst = New(to.path, Generic());
  ASSERT_FALSE(ImportText("copy", *dst, *archive));
  auto got = dst->GetMetadata("copy");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Name, "copy");
  EXPECT_EQ(*MarshalMetadata(*got), R"({"Name":"copy","Endpoints":{"norvak":{"Host":"tcp://h:2376"}}})");
  for (auto& [ep, files] : tls.Endpoints)
    for (auto& [file, data] : files.Files) EXPECT_EQ(*dst->GetTLSData("copy", ep, file), data) << ep << "/" << file;

  // A context without TLS files: meta.json and the folder only.
  ASSERT_FALSE(src->ResetTLSMaterial("remote", nullptr));
  auto bare = Export("remote", *src);
  auto bareArchive = httpclient::ReadAll(*bare);
  ASSERT_TRUE(bareArchive.ok());
  names.clear();
  for (auto& e : ReadTar(*bareArchive)) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"meta.json", "tls"}));
  EXPECT_EQ(bareArchive->size(), 5u * 512) << "two headers, one data block, the end blocks";
}

TEST(ContextArchiveTest, ExportOfAMissingContextFailsTheStreamAndAnEarlyCloseStopsTheWriter) {
  Folder root;
  auto s = New(root.path, Generic());
  auto missing = Export("absent", *s);
  auto read = httpclient::ReadAll(*missing);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(engineclient::errdefs::IsNotFound(read.error())) << read.error().Message();

  auto meta = ParseMetadata(kMeta, "meta.json", Generic());
  meta->Name = "big";
  ASSERT_FALSE(s->CreateOrUpdate(*meta));
  ContextTLSData tls;
  tls.Endpoints["norvak"].Files = {{"key.pem", std::string(1 << 20, 'x')}};
  ASSERT_FALSE(s->ResetTLSMaterial("big", &tls));
  auto stream = Export("big", *s);
  char buf[100];
  ASSERT_TRUE(stream->Read(buf, sizeof buf).ok());
  // The writer waits in a write of the large file; closing must end it rather than hang.
  EXPECT_FALSE(stream->Close());
}

struct HostileCase {
  std::string what;
  std::string archive;
  std::string importName;
  std::string error;  // "" for success
};

TEST(ContextArchiveTest, RefusesHostileAndMalformedArchives) {
  const std::string meta = R"({"Name":"x"})";
  std::vector<HostileCase> cases = {
      {"climbs out", TarBuilder().Add("meta.json", meta).Add("../etc/passwd", "x").End(), "ok",
       "../etc/passwd: unexpected context file"},
      {"climbs inside tls", TarBuilder().Add("meta.json", meta).Add("tls/../../x", "x").End(), "ok",
       "tls/../../x: unexpected path format"},
      {"dot element", TarBuilder().Add("meta.json", meta).Add("tls/./ep/f", "x").End(), "ok",
       "tls/./ep/f: unexpected path format"},
      {"doubled slash", TarBuilder().Add("meta.json", meta).Add("tls/ep//f", "x").End(), "ok",
       "tls/ep//f: unexpected path format"},
      {"absolute", TarBuilder().Add("meta.json", meta).Add("/tls/ep/f", "x").End(), "ok",
       "/tls/ep/f: unexpected context file"},
      {"backslash", TarBuilder().Add("meta.json", meta).Add("tls/ep/..\\..\\f", "x").End(), "ok",
       "tls/ep/..\\..\\f: unexpected '\\' in path"},
      {"no file part", TarBuilder().Add("meta.json", meta).Add("tls/ep", "x").End(), "ok", "archive format is invalid"},
      {"no metadata", TarBuilder().Add("tls/ep/ca.pem", "x").End(), "ok", "invalid context: no metadata found"},
      {"empty input", "", "ok", "invalid context: no metadata found"},
      {"reserved name", TarBuilder().Add("meta.json", meta).End(), "default", "\"default\" is a reserved context name"},
      {"empty name", TarBuilder().Add("meta.json", meta).End(), "", "context name cannot be empty"},
      {"short name", TarBuilder().Add("meta.json", meta).End(), "a",
       "context name \"a\" is invalid, names are validated against regexp \"^[a-zA-Z0-9][a-zA-Z0-9_.+-]+$\""},
      {"bad json", TarBuilder().Add("meta.json", "{nope").End(), "ok", "parsing meta.json: "},
      {"broken header", std::string(512, 'z'), "ok", "archive/tar: invalid tar header"},
      {"zip climbs out", ZipBuilder().Add("meta.json", meta).Add("../x", "x").End(), "ok", "../x: unexpected context file"},
      {"zip name with a NUL", ZipBuilder().Add("meta.json", meta).Add(std::string("tls/ep/f\0../../x", 16), "x").End(),
       "ok", std::string("tls/ep/f\0../../x", 16) + ": unexpected path format"},
      {"zip no metadata", ZipBuilder().Add("tls/ep/f", "x").End(), "ok", "invalid context: no metadata found"},
      {"zip truncated", ZipBuilder().Add("meta.json", meta).End().substr(0, 40), "ok", "zip: not a valid zip file"},
  };
  for (const auto& c : cases) {
    Folder root;
    auto s = New(root.path, Generic());
    base::Error err = ImportText(c.importName, *s, c.archive);
    EXPECT_THAT(Message(err), testing::StartsWith(c.error)) << c.what;
    // A refused archive leaves no TLS material behind, whatever it held.
    EXPECT_FALSE(fs::exists(root.path + "/tls")) << c.what;
    if (c.what.ends_with("no metadata")) {
      EXPECT_TRUE(engineclient::errdefs::IsInvalidParameter(err)) << c.what;
      EXPECT_FALSE(fs::exists(root.path + "/meta")) << c.what;
    }
  }
}

TEST(ContextArchiveTest, KeepsOnlyRegularFilesAndTakesZipByItsContent) {
  const std::string meta = R"({"Name":"x","Metadata":{"Description":"d"}})";
  struct Case {
    std::string what, archive;
  };
  std::vector<Case> cases = {
      {"tar", TarBuilder()
                  .Add("meta.json", meta)
                  .Add("tls/ep", "", '5')
                  .Add("tls/ep/link", "", '2', "/etc/shadow")
                  .Add("tls/ep/hard", "", '1', "/etc/shadow")
                  .Add("tls/ep/fifo", "", '6')
                  .Add("../outside", "", '2', "/")
                  .Add("tls/ep/ca.pem", "first")
                  .Add("tls/ep/ca.pem", "CA")
                  .End()},
      {"zip", ZipBuilder()
                  .Add("meta.json", meta, true)
                  .Add("tls/ep/", "", false, 040755)
                  .Add("tls/ep/link", "/etc/shadow", false, 0120777)
                  .Add("../outside", "/", false, 0120777)
                  .Add("tls/ep/ca.pem", "first")
                  .Add("tls/ep/ca.pem", std::string("CA"), true)
                  .End()},
  };
  for (const auto& c : cases) {
    Folder root;
    auto s = New(root.path, Generic());
    ASSERT_FALSE(ImportText("imported", *s, c.archive)) << c.what;
    auto files = s->ListTLSFiles("imported");
    ASSERT_TRUE(files.ok());
    EXPECT_EQ(*files, (std::map<std::string, EndpointFiles>{{"ep", {"ca.pem"}}})) << c.what;
    EXPECT_EQ(*s->GetTLSData("imported", "ep", "ca.pem"), "CA") << c.what << ": the later entry wins";
    EXPECT_EQ(*MarshalMetadata(*s->GetMetadata("imported")), R"({"Name":"imported","Metadata":{"Description":"d"}})");
  }
}

TEST(ContextArchiveTest, BoundsWhatAnImportReads) {
  const std::string meta = R"({"Name":"x"})";
  // Sized so that the tar stream, end blocks included, is the given length.
  auto tarOf = [&](int64_t total) {
    int64_t data = total - 512 - 512 - 512 - 1024;
    return TarBuilder().Add("meta.json", meta).Add("tls/ep/big", std::string(static_cast<size_t>(data), 'b')).End();
  };
  std::string bomb(kImportLimit + 1, '0');
  struct Case {
    std::string what, archive, error;
  };
  std::vector<Case> cases = {
      {"tar of exactly the limit", tarOf(kImportLimit), ""},
      {"tar whose last entry ends past the limit", tarOf(kImportLimit + 2048), "read exceeds the defined limit"},
      {"tar past the limit in a skipped entry",
       TarBuilder().Add("meta.json", meta).Add("tls/ep/odd", std::string(kImportLimit, 'o'), 'Z').End(),
       "read exceeds the defined limit"},
      {"zip input past the limit",
       ZipBuilder().Add("meta.json", meta).Add("tls/ep/big", std::string(kImportLimit, 'b')).End(),
       "read exceeds the defined limit"},
      {"zip entry unpacking past the limit", ZipBuilder().Add("meta.json", meta).Add("tls/ep/big", bomb, true).End(),
       "read exceeds the defined limit"},
      {"zip entries unpacking past the limit together",
       ZipBuilder()
           .Add("meta.json", meta)
           .Add("tls/ep/a", bomb.substr(0, kImportLimit / 2 + 1), true)
           .Add("tls/ep/b", bomb.substr(0, kImportLimit / 2 + 1), true)
           .End(),
       "read exceeds the defined limit"},
  };
  for (const auto& c : cases) {
    Folder root;
    auto s = New(root.path, Generic());
    EXPECT_EQ(Message(ImportText("bounded", *s, c.archive)), c.error.empty() ? "<success>" : c.error) << c.what;
  }
}

TEST(ContextArchiveTest, LimitedReaderLetsOneBytePastThenFails) {
  auto in = httpclient::StringBody("abcdef");
  LimitedReader r(*in, 3);
  char buf[16];
  auto first = r.Read(buf, sizeof buf);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 4u);
  EXPECT_EQ(r.Remaining(), -1);
  auto second = r.Read(buf, sizeof buf);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "read exceeds the defined limit");

  auto exact = httpclient::StringBody("abc");
  LimitedReader e(*exact, 3);
  ASSERT_EQ(*e.Read(buf, 3), 3u);
  auto end = e.Read(buf, sizeof buf);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(base::Is(end.error(), base::ErrEOF));
}

}  // namespace
}  // namespace norvak::cli::context::store
