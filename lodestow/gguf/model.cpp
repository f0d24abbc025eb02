/*
 * Turns a GGUF file into a model artefact and its header into the short texts of the model's
 * config. NewModel builds the layer, parses the header if it can and hands both to a Model. The
 * Model's accessors then derive config bytes, manifest, digest and size on demand, each from the
 * one before, and pass on the first error. ConfigFromFile relies on the naming helpers here and
 * guesses the quantisation from the tensors when the header gives no usable file type.
 */
#include "lodestow/gguf/model.h"

#include <array>
#include <map>

#include "base/format.h"
#include "base/strings.h"

namespace norvak::lodestow::gguf {

// Hashes the same bytes that RawConfigFile returns, so name and content agree.
base::Result<std::string> Model::ConfigName() const {
  auto raw = RawConfigFile();
  if (!raw.ok()) return raw.error();
  return registry::FromBytes(*raw);
}

base::Result<std::string> Model::RawManifest() const {
  auto m = Manifest();
  if (!m.ok()) return m.error();
  return types::MarshalManifest(*m);
}

// The digest of the marshalled manifest, not of the weights. The manifest is rebuilt on each call,
// so the result is stable only while marshalling the same config and layer gives the same bytes.
base::Result<std::string> Model::Digest() const {
  auto raw = RawManifest();
  if (!raw.ok()) return raw.error();
  return registry::FromBytes(*raw);
}

// The length of the manifest text; the size of the weights is not included.
base::Result<int64_t> Model::Size() const {
  auto raw = RawManifest();
  if (!raw.ok()) return raw.error();
  return static_cast<int64_t>(raw->size());
}

base::Result<std::string> Model::MediaType() const {
  auto m = Manifest();
  if (!m.ok()) return base::Errorf("compute maniest: %w", m.error());
  return m->MediaType;
}

// Also serves LayerByDiffID, because the uncompressed layer has one value for both. The comparison
// is on the whole string, algorithm prefix included.
base::Result<partial::LayerPtr> Model::LayerByDigest(const std::string& digest) const {
  auto d = layer_->Digest();
  if (!d.ok()) return base::Errorf("get layer digest: %w", d.error());
  if (*d == digest) return partial::LayerPtr(layer_);
  return base::Error::New("layer not found");
}

namespace {

// "360.00" becomes "360", but "1.50" keeps its zero. Rounding can reach the next unit without
// switching to it: 999999 is shown as "1000 K".
std::string twoDecimals(double v) {
  std::string s = base::Sprintf("%.2f", v);
  if (s.size() > 3 && s.compare(s.size() - 3, 3, ".00") == 0) s.resize(s.size() - 3);
  return s;
}

// The file type when the header names none (or an unknown one): the element type that holds
// most of the weights, whose number names the same quantisation in the table.
uint64_t guessFileType(const File& f) {
  // The map runs through type numbers in ascending order and the comparison below is strict, so on
  // a tie the lowest number wins.
  std::map<uint32_t, unsigned __int128> weight;
  for (const auto& t : f.Tensors) {
    unsigned __int128 n = 1;
    for (uint64_t d : t.Dims) n *= d;
    weight[t.Type] += n;
  }
  // Entry 33 of the name table is "Unknown"; it stays when there are no tensors, when none has
  // elements, or when their types are all above 32.
  uint64_t best = 33;
  unsigned __int128 most = 0;
  for (const auto& [type, n] : weight) {
    if (type <= 32 && n > most) {
      most = n;
      best = type;
    }
  }
  return best;
}

}  // namespace

std::string ParameterCountText(uint64_t v) {
  if (v == 0) return "0";
  static constexpr std::array<std::pair<double, const char*>, 5> units{
      {{1e15, "Q"}, {1e12, "T"}, {1e9, "B"}, {1e6, "M"}, {1e3, "K"}}};
  const auto d = static_cast<double>(v);
  for (const auto& [size, unit] : units) {
    if (size <= d) return twoDecimals(d / size) + " " + unit;
  }
  return twoDecimals(d);
}

std::string ByteSizeText(uint64_t v) {
  if (v == 0) return "0 B";
  // The list must stay in descending order, since the first unit that fits is taken. 1000000 gives
  // "1 MB", and 1500000 / 1048576 gives "1.43 MiB".
  static constexpr std::array<std::pair<double, const char*>, 10> units{
      {{1125899906842624.0, "Pi"}, {1e15, "P"}, {1099511627776.0, "Ti"}, {1e12, "T"}, {1073741824.0, "Gi"},
       {1e9, "G"}, {1048576.0, "Mi"}, {1e6, "M"}, {1024.0, "Ki"}, {1e3, "K"}}};
  const auto d = static_cast<double>(v);
  for (const auto& [size, unit] : units) {
    if (size <= d) return twoDecimals(d / size) + " " + unit + "B";
  }
  return twoDecimals(d) + " B";
}

std::string FileTypeName(uint64_t n) {
  static constexpr std::array<const char*, 34> names{
      "F32",          "F16",           "Q4_0",           "Q4_1",           "Q4_1_F16",       "Q4_2",
      "Q4_3",         "Q8_0",          "Q5_0",           "Q5_1",           "Q2_K",           "Q3_K/Q3_K_S",
      "Q4_K/Q3_K_M",  "Q5_K/Q3_K_L",   "Q6_K/Q4_K_S",    "IQ2_XXS/Q4_K_M", "IQ2_XS/Q5_K_S",  "IQ3_XXS/Q5_K_M",
      "IQ1_S/Q6_K",   "IQ4_NL",        "IQ3_S",          "IQ2_S",          "IQ4_XS",         "IQ1_M",
      "BF16",         "Q4_0_4x4",      "Q4_0_4x8",       "Q4_0_8x8",       "TQ1_0",          "TQ2_0",
      "IQ4_NL_4x4",   "IQ4_NL_4x8",    "IQ4_NL_8x8",     "Unknown"};
  if (n < names.size()) return names[n];
  return base::Sprintf("GGUFFileType(%d)", n);
}

types::Config ConfigFromFile(const File& f) {
  types::Config c;
  c.Format = types::FormatGGUF;
  // The control vector hint goes before the architecture key. Tensor names are consulted only if
  // both are absent or are not strings.
  if (const auto* hint = f.String("controlvector.model_hint")) {
    c.Architecture = *hint;
  } else if (const auto* arch = f.String("general.architecture")) {
    c.Architecture = *arch;
  } else {
    c.Architecture = "llama";
    for (const auto& t : f.Tensors) {
      if (t.Name.starts_with("model.diffusion_model.") || t.Name.starts_with("double_blocks.")) {
        c.Architecture = "diffusion";
        break;
      }
    }
  }
  auto ft = f.Unsigned("general.file_type");
  // Numbers above 32 count as missing here, so a header that says 33 gets a guess and not the
  // table's "Unknown".
  c.Quantization = FileTypeName(ft && *ft <= 32 ? *ft : guessFileType(f));
  // Summed in 128 bits and capped below, so a total beyond 64 bits shows as the largest value
  // instead of wrapping to a small one.
  unsigned __int128 params = 0;
  for (const auto& t : f.Tensors) {
    unsigned __int128 n = 1;
    for (uint64_t d : t.Dims) n *= d;
    params += n;
  }
  const uint64_t capped = params > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(params);
  c.Parameters = ParameterCountText(capped);
  // Parse accepts a file without tensors that ends before its padded data offset. The unsigned
  // subtraction would then wrap, so the size is 0.
  c.Size = ByteSizeText(f.FileSize > f.DataOffset ? f.FileSize - f.DataOffset : 0);
  c.Architecture = std::string(base::TrimSpace(c.Architecture));
  c.Quantization = std::string(base::TrimSpace(c.Quantization));
  c.Parameters = std::string(base::TrimSpace(c.Parameters));
  c.Size = std::string(base::TrimSpace(c.Size));
  return c;
}

base::Result<std::shared_ptr<Model>> NewModel(const std::string& path) {
  auto layer = partial::NewLayer(path, types::MediaTypeGGUF);
  if (!layer.ok()) return base::Errorf("create gguf layer: %w", layer.error());
  types::ConfigFile cf;
  cf.Descriptor.Created = base::Now();
  // A parse error is dropped on purpose: the config stays empty and the file is packed all the
  // same.
  if (auto f = ReadFile(path); f.ok()) cf.Config = ConfigFromFile(*f);
  cf.RootFS.DiffIDs = {(*layer)->Descriptor().Digest};
  return std::make_shared<Model>(std::move(cf), *layer);
}

}  // namespace norvak::lodestow::gguf
