/*
 * Checks the GGUF reader and the packing of a file as a model artefact, on small files built in
 * memory or in a temporary directory. Reader tests parse good and deliberately broken headers, and
 * config tests follow a parsed header into the derived texts. The model tests go through NewModel
 * to the manifest and config JSON. Most inputs come from the Spec builder, whose defaults give 96
 * parameters and 384 bytes of tensor data.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "lodestow/gguf/gguf_testing.h"
#include "lodestow/gguf/model.h"
#include "lodestow/gguf/reader.h"
#include "platform/env_testing.h"

namespace norvak::lodestow::gguf {
namespace {

namespace gt = testing;

TEST(GGUFReader, ReadsHeaderMetadataAndTensors) {
  gt::Spec s;
  s.strings = {{"general.name", "tiny"}};
  // The buffer is a temporary that is gone after this statement, so everything checked below must
  // have been copied into the File.
  auto f = Parse(gt::Bytes(s));
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->Version, 3u);
  EXPECT_EQ(*f->String("general.architecture"), "llama");
  EXPECT_EQ(*f->String("general.name"), "tiny");
  // The builder writes this value as 32 bits; the reader widens it to 64.
  EXPECT_EQ(f->Unsigned("general.file_type"), 1u);
  ASSERT_EQ(f->Tensors.size(), 2u);
  EXPECT_EQ(f->Tensors[0].Name, "blk.0.attn_q.weight");
  EXPECT_EQ(f->Tensors[0].Dims, (std::vector<uint64_t>{8, 8}));
  EXPECT_EQ(f->DataOffset % 32, 0u);
  // The two default tensors have 8 x 8 = 64 and 8 x 4 = 32 elements, written as 4 bytes each.
  EXPECT_EQ(f->FileSize - f->DataOffset, (64u + 32u) * 4u);
}

// Every count and length of the header is checked against what is left of the file, so a
// hostile header fails cleanly instead of allocating or reading past the mapping.
TEST(GGUFReader, RefusesMalformedHeaders) {
  // These helpers emit the machine's own byte order, which matches GGUF on a little-endian host.
  auto u64 = [](uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  const std::string good = gt::Bytes({});
  // Several rows carry filler so that they get past the earlier checks. The five-dimension row
  // needs its 64 zero bytes because a tensor record must have at least 24 bytes left, or "cannot
  // fit" would come first. The truncated row keeps 704 - 430 = 274 bytes, which ends inside the
  // first dimension of the second tensor. The huge array asks for 2^62 four-byte elements, a
  // product that wraps to 0 in 64 bits.
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"empty", "", "not a GGUF file"},
      {"other magic", "GGML" + good.substr(4), "not a GGUF file"},
      {"version 1", "GGUF" + u32(1) + good.substr(8), "unsupported version 1"},
      {"truncated in the tensor records", good.substr(0, good.size() - 430), "runs past the end"},
      {"huge tensor count", "GGUF" + u32(3) + u64(UINT64_MAX) + u64(0), "cannot fit"},
      {"huge metadata count", "GGUF" + u32(3) + u64(0) + u64(1ull << 60), "cannot fit"},
      {"key longer than file", "GGUF" + u32(3) + u64(0) + u64(1) + u64(1ull << 40) + std::string(64, 'k'), "runs past the end"},
      {"unknown value type", "GGUF" + u32(3) + u64(0) + u64(1) + u64(1) + "k" + u32(99) + u64(0), "unknown value type"},
      {"huge array", "GGUF" + u32(3) + u64(0) + u64(1) + u64(1) + "k" + u32(9) + u32(6) + u64(1ull << 62), "runs past"},
      {"deep arrays", "GGUF" + u32(3) + u64(0) + u64(1) + u64(1) + "k" + u32(9) + u32(9) + u64(1) + u32(9) + u64(1) +
                          u32(9) + u64(1) + u32(9) + u64(1) + u32(9) + u64(1) + std::string(64, '\0'),
       "nested too deep"},
      {"five dimensions", "GGUF" + u32(3) + u64(1) + u64(0) + u64(1) + "t" + u32(5) + std::string(64, '\0'),
       "has 5 dimensions"},
  };
  for (const auto& c : cases) {
    auto f = Parse(c.bytes);
    ASSERT_FALSE(f.ok()) << c.name;
    // Compares a fragment, since errors in a metadata value are wrapped with the key's name and
    // others carry an offset.
    EXPECT_NE(f.error().Message().find(c.want), std::string::npos) << c.name << ": " << f.error().Message();
  }
}

TEST(GGUFConfig, DerivesTheConfigFromTheHeader) {
  // The expected values stand in the order format, quantisation, parameters, architecture, size.
  // In the guessed row, type 8 holds 100 elements and type 0 holds 10, so entry 8, "Q5_0", wins
  // and the total is 110. File type 40 is outside the table and is guessed as well, giving F32
  // from the default tensors.
  struct Case {
    const char* name;
    gt::Spec spec;
    types::Config want;
  } cases[] = {
      {"file type 15", {.fileType = 15}, {"gguf", "IQ2_XXS/Q4_K_M", "96", "llama", "384 B"}},
      {"no file type: guessed from the tensors",
       {.fileType = std::nullopt, .tensors = {{"a", {100}, 8}, {"b", {10}, 0}}},
       {"gguf", "Q5_0", "110", "llama", "440 B"}},
      {"no architecture, blk tensors", {.architecture = std::nullopt}, {"gguf", "F16", "96", "llama", "384 B"}},
      {"no architecture, diffusion tensors",
       {.architecture = std::nullopt, .tensors = {{"model.diffusion_model.x", {2}, 0}}},
       {"gguf", "F16", "2", "diffusion", "8 B"}},
      {"control vector hint wins",
       {.architecture = "llama", .strings = {{"controlvector.model_hint", " qwen2 "}}},
       {"gguf", "F16", "96", "qwen2", "384 B"}},
      {"file type above the table", {.fileType = 40}, {"gguf", "F32", "96", "llama", "384 B"}},
      {"data size", {.dataBytes = 1024}, {"gguf", "F16", "96", "llama", "1 KiB"}},
  };
  for (const auto& c : cases) {
    auto f = Parse(gt::Bytes(c.spec));
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.error().Message();
    const types::Config got = ConfigFromFile(*f);
    // Comparing the JSON covers every field that is marshalled and prints both configs in full on
    // a mismatch.
    EXPECT_EQ(base::json::Marshal(got).value(), base::json::Marshal(c.want).value()) << c.name;
  }
}

TEST(GGUFConfig, CountTexts) {
  EXPECT_EQ(ParameterCountText(0), "0");
  EXPECT_EQ(ParameterCountText(999), "999");
  // Units are tried from the largest down, and a ".00" is dropped. Decimal and binary byte units
  // are mixed: 1000000000 is below 1 GiB and reads "1 GB", while 2000000000 / 1073741824 = 1.8626
  // reads "1.86 GiB". File type 33 is the last table entry, so 34 is the first number shown as
  // such.
  EXPECT_EQ(ParameterCountText(1710000000), "1.71 B");
  EXPECT_EQ(ParameterCountText(360000000), "360 M");
  EXPECT_EQ(ByteSizeText(0), "0 B");
  EXPECT_EQ(ByteSizeText(999), "999 B");
  EXPECT_EQ(ByteSizeText(1024), "1 KiB");
  EXPECT_EQ(ByteSizeText(1000000000), "1 GB");
  EXPECT_EQ(ByteSizeText(1073741824), "1 GiB");
  EXPECT_EQ(ByteSizeText(2000000000), "1.86 GiB");
  EXPECT_EQ(FileTypeName(33), "Unknown");
  EXPECT_EQ(FileTypeName(34), "GGUFFileType(34)");
}

TEST(GGUFModel, PacksAFileAsAModelArtefact) {
  platform::testing::TempDir dir;
  const std::string path = dir.Join("m.gguf");
  gt::Write(path);
  // Packs one path twice, to separate what depends on the content from what depends on the moment
  // of packing.
  auto a = NewModel(path);
  auto b = NewModel(path);
  ASSERT_TRUE(a.ok() && b.ok());
  auto ma = (*a)->Manifest();
  ASSERT_TRUE(ma.ok());
  ASSERT_EQ(ma->Layers.size(), 1u);
  EXPECT_EQ(ma->Layers[0].MediaType, types::MediaTypeGGUF);
  EXPECT_EQ(ma->Config.MediaType, types::MediaTypeModelConfig);
  auto cf = types::ParseConfigFile((*a)->RawConfigFile().value());
  ASSERT_TRUE(cf.ok());
  // The layer is the uncompressed file, so its diff ID and its digest are the same.
  EXPECT_EQ(cf->RootFS.DiffIDs, std::vector<std::string>{ma->Layers[0].Digest});
  EXPECT_EQ((*a)->GGUFPath().value(), path);
  // The creation time is part of the config: the same file twice gives two IDs.
  EXPECT_EQ(ma->Layers[0].Digest, (*b)->Manifest().value().Layers[0].Digest);
  EXPECT_NE((*a)->ID().value(), (*b)->ID().value());
  const std::string raw = (*a)->RawManifest().value();
  EXPECT_EQ(raw.find("annotations"), std::string::npos);
  // Pins the order of the fields as well: the digest is taken over this text, so a reordering
  // would change every ID.
  EXPECT_EQ(raw.rfind(R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{)", 0), 0u)
      << raw;
}

TEST(GGUFModel, PacksAFileThatIsNotGGUFWithAnEmptyConfig) {
  platform::testing::TempDir dir;
  const std::string path = dir.Join("notes.txt");
  // The temporary stream closes here, so NewModel reads the complete file.
  std::ofstream(path) << "not weights";
  auto m = NewModel(path);
  ASSERT_TRUE(m.ok());
  const std::string raw = (*m)->RawConfigFile().value();
  EXPECT_EQ(raw.rfind(R"({"config":{},"descriptor":{"created":")", 0), 0u) << raw;
  EXPECT_NE(raw.find(R"("rootfs":{"type":"rootfs","diff_ids":["sha256:)"), std::string::npos) << raw;
  // Unparsable content is tolerated, but a file that cannot be opened is not: the layer is built
  // first and its error ends the packing.
  auto missing = NewModel(dir.Join("absent"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("create gguf layer: open ", 0), 0u) << missing.error().Message();
}

}  // namespace
}  // namespace norvak::lodestow::gguf
