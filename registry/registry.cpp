/*
 * Implements the registry client's shared ground: digest checking and hashing, content-type
 * parsing, tagged and digested names, and the process-wide table of manifest parsers. Schemas file
 * their parser through RegisterOrDie or RegisterManifestSchema; UnmarshalManifest later reduces a
 * content type to its bare media type, finds the parser in that table and hands it the bytes.
 * Parsed builds a descriptor from those same bytes. The table has no lock, so registrations must
 * be finished before lookups can run on other threads.
 */
#include "registry/registry.h"

#include <openssl/evp.h>

#include "base/format.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "base/regex.h"
#include "base/strings.h"

namespace norvak::registry {
namespace {

using ManifestTable = std::map<std::string, UnmarshalFunc, std::less<>>;

// A function-local static is built on the first call, so a registration made during static
// initialisation finds a constructed table whichever source file is initialised first.
ManifestTable& manifestTable() {
  static base::NoDestructor<ManifestTable> t;
  return *t;
}

// The high half of each byte comes first: 0xAF gives "af", so n bytes make 2n digits.
std::string hex(const unsigned char* md, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; i++) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// One word character, then up to 127 more that may also be '.' or '-': at most 128 in all, and
// "-x" or an empty tag is refused.
const base::Regexp& tagRegexp() {
  static const base::NoDestructor<base::Regexp> re(base::Regexp::MustCompile(R"(^[\w][\w.-]{0,127}$)"));
  return *re;
}

// Bytes above ASCII are refused whether char is signed or not: they compare either below the space
// or at 127 and up.
bool isTokenChar(char c) {
  if (c <= ' ' || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

}  // namespace

const base::Error ErrUnknownBlob = base::Error::New("unknown blob");
const base::Error ErrUnknownUpload = base::Error::New("blob upload unknown");
const base::Error ErrManifestUnchanged = base::Error::New("manifest not modified");

// Annotations come out in key order, since the map is sorted: a=1 and b=2 give "map[a:1 b:2]".
std::string DescriptorText(const Descriptor& d) {
  std::string urls = "[" + base::Join(d.URLs, " ") + "]";
  std::string annotations = "map[";
  bool first = true;
  for (const auto& [k, v] : d.Annotations) {
    if (!first) annotations += " ";
    first = false;
    annotations += k + ":" + v;
  }
  annotations += "]";
  std::string platform = "<nil>";
  if (d.Platform) {
    platform = base::Sprintf("&{%s %s %s [%s] %s}", d.Platform->Architecture, d.Platform->OS, d.Platform->OSVersion,
                             base::Join(d.Platform->OSFeatures, " "), d.Platform->Variant);
  }
  return base::Sprintf("{%s %d %s %s %s %s}", d.MediaType, d.Size, d.Digest, urls, annotations, platform);
}

std::string ErrBlobMounted::Message() const {
  return base::Sprintf("blob mounted from: %v to: %v", From.String(), DescriptorText(Descriptor));
}

// The first check catches text without two halves ("abc", ":abc", "sha256:"); whatever has both
// goes to ValidateDigest, whose error is passed on unchanged.
base::Result<std::string> ParseDigest(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return base::Error::New("invalid checksum digest format");
  }
  if (auto err = engineclient::reference::ValidateDigest(text)) return err;
  return std::string(text);
}

std::string FromBytes(std::string_view bytes) {
  Digester d;
  d.Write(bytes.data(), bytes.size());
  return d.Digest();
}

Digester::Digester() : Digester("sha256") {}
// An algorithm other than "sha512" or "sha384" falls back to SHA-256, and the stored name is then
// rewritten so that the prefix of the digest names the hash really computed.
Digester::Digester(std::string_view algorithm) : ctx_(EVP_MD_CTX_new()), algorithm_(algorithm) {
  const EVP_MD* md = algorithm == "sha512" ? EVP_sha512() : algorithm == "sha384" ? EVP_sha384() : EVP_sha256();
  if (md == EVP_sha256()) algorithm_ = "sha256";
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), md, nullptr);
}
Digester::~Digester() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Digester::Write(const char* data, size_t n) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n); }
// Finalises the context, so call it once, after the last Write; the context is not initialised
// again for further data.
std::string Digester::Digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
  return algorithm_ + ":" + hex(md, n);
}

// Works on a copy: the argument stays as it was, and a digest it already carries is kept beside
// the new tag.
base::Result<Named> NameWithTag(const Named& name, std::string_view tag) {
  if (!tagRegexp().MatchString(tag)) return base::Error::New("invalid tag format");
  Named out = name;
  out.Tag = std::string(tag);
  return out;
}

base::Result<Named> NameWithDigest(const Named& name, std::string_view digest) {
  auto d = ParseDigest(digest);
  if (!d.ok()) return d.error();
  Named out = name;
  out.Digest = *d;
  return out;
}

// Splits at the first ';', checks the type, then takes the parameters one by one. 'Text/Plain;
// Charset="utf-8"' gives "text/plain" and charset = utf-8: names are lower-cased, values keep
// their case and lose one pair of surrounding quotes.
base::Result<std::pair<std::string, std::map<std::string, std::string>>> ParseMediaType(std::string_view v) {
  auto semi = v.find(';');
  std::string type = base::ToLower(base::TrimSpace(v.substr(0, semi)));
  auto slash = type.find('/');
  bool ok = !type.empty();
  // '/' passes here because isTokenChar refuses it; the next test sees to it that a slash is
  // neither first, last nor repeated.
  for (size_t i = 0; ok && i < type.size(); i++) ok = type[i] == '/' || isTokenChar(type[i]);
  if (!ok || (slash != std::string::npos && (slash == 0 || slash + 1 == type.size() ||
                                               type.find('/', slash + 1) != std::string::npos))) {
    return base::Error::New("mime: expected token after slash");
  }
  if (slash == std::string::npos) return base::Error::New("mime: expected slash after first token");
  std::map<std::string, std::string> params;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  // A trailing ';' is accepted, as only blanks are left after it; an empty piece between two
  // semicolons has no '=' and is an error.
  while (!base::TrimSpace(rest).empty()) {
    auto end = rest.find(';');
    auto pair = base::TrimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) return base::Error::New("mime: invalid media parameter");
    auto value = pair.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // A repeated parameter name overwrites the earlier value.
    params[base::ToLower(pair.substr(0, eq))] = std::string(value);
  }
  return std::make_pair(type, params);
}

base::Error RegisterManifestSchema(std::string_view media_type, UnmarshalFunc fn) {
  auto& t = manifestTable();
  // A second parser for a media type is refused and the first one stays. The lookup takes a
  // string_view without building a string because the table's comparator is transparent.
  if (t.count(media_type)) {
    return base::Errorf("manifest media type registration would overwrite existing: %s", media_type);
  }
  t.emplace(std::string(media_type), std::move(fn));
  return {};
}

std::vector<std::string> ManifestMediaTypes() {
  std::vector<std::string> out;
  for (const auto& [k, v] : manifestTable()) {
    if (!k.empty()) out.push_back(k);
  }
  return out;
}

// Parameters of the content type play no part in the choice. An empty content type skips parsing,
// which would reject it, and looks up the empty key directly.
base::Result<UnmarshalResult> UnmarshalManifest(std::string_view content_type, std::string_view bytes) {
  std::string media_type;
  if (!content_type.empty()) {
    auto parsed = ParseMediaType(content_type);
    if (!parsed.ok()) return parsed.error();
    media_type = parsed->first;
  }
  auto& t = manifestTable();
  auto it = t.find(media_type);
  // The parser filed under the empty media type is the default for types without their own; it is
  // not listed by ManifestMediaTypes.
  if (it == t.end()) it = t.find("");
  if (it == t.end()) return base::Errorf("unsupported manifest media type and no default available: %s", media_type);
  return it->second(bytes);
}

UnmarshalResult Parsed(ManifestPtr manifest, std::string_view media_type, std::string_view bytes) {
  registry::Descriptor d;
  d.MediaType = std::string(media_type);
  d.Size = static_cast<int64_t>(bytes.size());
  d.Digest = FromBytes(bytes);
  return UnmarshalResult{std::move(manifest), std::move(d)};
}

// Returns only on success, so the true result can initialise a static variable and run the
// registration at start-up.
bool RegisterOrDie(std::string_view media_type, UnmarshalFunc fn, std::string_view what) {
  if (auto err = RegisterManifestSchema(media_type, std::move(fn))) {
    base::ThrowPanic(base::Errorf("%s: %s", what, err));
  }
  return true;
}

ManifestOption WithTag(std::string tag) { return std::make_shared<WithTagOption>(std::move(tag)); }
ManifestOption WithManifestMediaTypes(std::vector<std::string> types) {
  return std::make_shared<WithManifestMediaTypesOption>(std::move(types));
}

}  // namespace norvak::registry
