#include "common/pkg/obfuscate/obfuscate.h"

#include <pwd.h>
#include <re2/re2.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <optional>
#include <bit>
#include <algorithm>
#include <cstdint>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/json_any.h"
#include "base/json_scan.h"
#include "base/no_destructor.h"
#include "base/regex.h"
#include "base/strings.h"
#include "common/pkg/stringutil/stringutil.h"

namespace norvak::obfuscate {
namespace {

using base::json::Any;

// A key is secret when its lower-cased form contains one of these.
constexpr std::array<std::string_view, 12> kSecretKeyWords = {
    "id",          "token", "user",  "username", "password",      "certificates",
    "authorities", "http",  "https", "secret",   "authorization", "key",
};
// Never secret although they contain a secret word.
constexpr std::array<std::string_view, 1> kAllowedKeys = {"idle"};

// A query parameter is secret when its upper-cased name occurs inside one of these, or when
// its lower-cased name contains one of kSecretQueryWords.
constexpr std::array<std::string_view, 8> kSecretQueryNames = {
    "CLIENT_ID", "CODE_CHALLENGE", "STATE", "LOGIN", "PASSWORD", "TOKEN", "ACCESS_TOKEN", "REFRESH_TOKEN",
};
constexpr std::array<std::string_view, 5> kSecretQueryWords = {"token", "password", "secret", "key", "authorization"};

// Texts that can hold a URL the finder would report; other texts skip the finder.
constexpr std::array<std::string_view, 2> kURLMarkers = {"://", "norvak-desktop:"};
constexpr std::string_view kPEMMarker = "-----BEGIN ";

// The URL finder: a scheme (any "name://", or one of the schemes without authority and a
// colon), then characters that may stand inside a URL, ending with one that may end it, with
// brackets only in balanced pairs. The double quote and the backslash are not URL characters,
// so that a URL inside a quoted or JSON-escaped string ends with the string. `letters` are the
// letters, marks, numbers and symbols a URL may hold.
std::string urlPattern(const std::string& letters) {
  const std::string end = letters + R"(/\-_+&~%=#)";
  const std::string mid = end + R"(*!',.:;?@)";
  auto balanced = [&](const std::string& open, const std::string& close) {
    return open + "[" + mid + "]*(?:" + open + "[" + mid + "]*" + close + "[" + mid + "]*)*" + close;
  };
  return R"((?i:[a-z][a-z.+\-]*://|(?:bitcoin|cid|file|magnet|mailto|mid|sms|tel|xmpp):))"
         "(?:[" +
         mid + "]*(?:" + balanced(R"(\()", R"(\))") + "|" + balanced(R"(\[)", R"(\])") + "|" +
         balanced(R"(\{)", R"(\})") + "|[" + end + "]))+";
}

// The patterns are never destroyed: tasks still log (and so redact) while the process exits,
// after function-local statics would have been torn down.

// The URL finder takes the longest match at each position, which base::Regexp does not
// offer, so it is an RE2 of its own.
RE2::Options urlFinderOptions() {
  RE2::Options o;
  o.set_longest_match(true);
  o.set_log_errors(false);
  return o;
}

// The Unicode classes make a program of some 17,000 instructions, and its first search builds
// a reverse one as large: tens of milliseconds and a few MiB, paid by the first logged line
// that holds a URL. Texts of ASCII alone, nearly every one, take the finder restricted to the
// ASCII members of those classes, which finds the same URLs in them.
const RE2& asciiURLFinder() {
  static const base::NoDestructor<RE2> re(urlPattern("A-Za-z0-9$"), urlFinderOptions());
  return *re;
}
const RE2& unicodeURLFinder() {
  static const base::NoDestructor<RE2> re(urlPattern(R"(\p{L}\p{M}\p{N}\p{Sc}\p{So})"), urlFinderOptions());
  return *re;
}

bool isASCII(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Calls found(url) for every URL of text, in order.
template <typename Found>
void forEachURL(const RE2& re, std::string_view text, Found found) {
  size_t pos = 0;
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const std::string_view url(match.data(), match.size());
    found(url);
    const size_t last = static_cast<size_t>(url.data() - text.data()) + url.size();
    pos = url.empty() ? last + 1 : last;
  }
}

// PEM blocks: the boundaries stay, the body goes (shortest match, so blocks stay separate).
const base::Regexp& privateKeyBlock() {
  static const base::NoDestructor<base::Regexp> re(
      base::Regexp::MustCompile(R"((?s)(-----BEGIN [^-]*? KEY-----).*?(-----END [^-]*? KEY-----))"));
  return *re;
}
const base::Regexp& certificateBlock() {
  static const base::NoDestructor<base::Regexp> re(
      base::Regexp::MustCompile(R"((?s)(-----BEGIN CERTIFICATE-----).*?(-----END CERTIFICATE-----))"));
  return *re;
}

}  // namespace

std::string RedactPrivateKeys(std::string_view text) {
  std::string out;
  for (const auto& m : privateKeyBlock().FindAllStringSubmatch(text, -1)) out += m[1] + "\n<REDACTED>\n" + m[2] + "\n";
  return out;
}

namespace {

std::once_flag identityOnce;
Identity identity;  // written once under identityOnce (or by tests), read-only afterwards

// Tells in one pass over a text whether any redaction could change it: almost no line
// holds a URL, a key block or the user's names, and those skip the redaction's copies and
// repeated searches. Built with the identity it looks for.
//
// Each needle has a bit of its own. Four tables indexed by the low and the high half of a
// text's byte and of the byte after it give the needles whose first two bytes could stand
// there; with one needle per bit, the bits left after the four lookups are exactly those whose
// first two bytes do. A vector's byte shuffle makes the four lookups for sixteen positions at
// once, in the same few steps however many needles there are.
class secretScanner {
 public:
  // The URL markers, the key block marker and five names: one bit each.
  static constexpr size_t kMaxNeedles = 8;

  void Reset(const Identity& id) {
    needles_.clear();
    tables_ = {};
    auto add = [&](std::string_view needle) {
      // Too short or the product's own name: replaceString leaves those alone.
      if (needle.size() < 3 || needle == "norvak") return;
      const auto bit = static_cast<uint8_t>(1u << needles_.size());
      for (size_t k = 0; k < 2; ++k) {
        const auto c = static_cast<unsigned char>(needle[k]);
        tables_[2 * k][c & 0x0f] |= bit;
        tables_[2 * k + 1][c >> 4] |= bit;
      }
      needles_.emplace_back(needle);
    };
    for (std::string_view marker : kURLMarkers) add(marker);
    add(kPEMMarker);
    add(id.homeDir);
    add(id.userName);
    add(id.displayName);
    add(id.hostName);
    add(id.hostNameUpper);
#if defined(__x86_64__)
    shuffles_ = __builtin_cpu_supports("ssse3");
    wideShuffles_ = shuffles_ && __builtin_cpu_supports("avx2");
#endif
  }

  bool MayChange(std::string_view text) const {
#if defined(__x86_64__)
    if (shuffles_ && text.size() >= 17) return vectorScan(text);
#endif
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      if (startsWithNeedle(text, i)) return true;
    }
    return false;
  }

 private:
  // The needles whose first two bytes stand at text[at], one bit each.
  uint8_t candidates(std::string_view text, size_t at) const {
    const auto a = static_cast<unsigned char>(text[at]);
    const auto b = static_cast<unsigned char>(text[at + 1]);
    return tables_[0][a & 0x0f] & tables_[1][a >> 4] & tables_[2][b & 0x0f] & tables_[3][b >> 4];
  }

  // With at + 1 inside the text.
  bool startsWithNeedle(std::string_view text, size_t at) const {
    const std::string_view rest = text.substr(at);
    for (unsigned m = candidates(text, at); m != 0; m &= m - 1) {
      if (rest.starts_with(needles_[static_cast<size_t>(std::countr_zero(m))])) return true;
    }
    return false;
  }

#if defined(__x86_64__)
  // The bits of the tables of a byte's low and high half, for sixteen bytes.
  __attribute__((target("ssse3"))) static __m128i lookup(__m128i lowTable, __m128i highTable, __m128i bytes) {
    const __m128i half = _mm_set1_epi8(0x0f);
    return _mm_and_si128(_mm_shuffle_epi8(lowTable, _mm_and_si128(bytes, half)),
                         _mm_shuffle_epi8(highTable, _mm_and_si128(_mm_srli_epi16(bytes, 4), half)));
  }
  // Looks at every position of a text of at least 17 bytes, 32 (with AVX2, from 33 bytes on)
  // or 16 at a time; the last step overlaps the one before it rather than leaving a tail.
  bool vectorScan(std::string_view text) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const bool wide = wideShuffles_ && text.size() >= 33;
    const size_t width = wide ? 32 : 16;
    const size_t last = text.size() - width - 1;
    for (size_t at = 0;; at += width) {
      const step found = wide ? wideCandidates(p, std::min(at, last), last) : nextCandidates(p, std::min(at, last), last);
      at = found.at;
      for (unsigned m = found.mask; m != 0; m &= m - 1) {
        if (startsWithNeedle(text, at + static_cast<size_t>(std::countr_zero(m)))) return true;
      }
      if (at == last) return false;
    }
  }
  struct step {
    size_t at;      // where the step starts
    unsigned mask;  // its positions that hold a candidate, one bit each
  };
  // The first step from `at` on that holds a candidate, else the last step. The steps without
  // one, nearly all, run with no call in between, so that the loop stays in registers.
  __attribute__((target("ssse3"), noinline)) step nextCandidates(const unsigned char* p, size_t at, size_t last) const {
    const __m128i lowFirst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables_[0].data()));
    const __m128i highFirst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables_[1].data()));
    const __m128i lowSecond = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables_[2].data()));
    const __m128i highSecond = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables_[3].data()));
    for (;; at = std::min(at + 16, last)) {
      const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 1));
      const __m128i hits = _mm_and_si128(lookup(lowFirst, highFirst, here), lookup(lowSecond, highSecond, next));
      const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(hits, _mm_setzero_si128()))) ^ 0xffffu;
      if (m != 0 || at == last) return {at, m};
    }
  }
  // The same, 32 positions at a time (the shuffles look up each half of a vector in its own
  // copy of the tables).
  __attribute__((target("avx2"), noinline)) step wideCandidates(const unsigned char* p, size_t at, size_t last) const {
    const __m256i lowFirst = wideTable(0), highFirst = wideTable(1), lowSecond = wideTable(2), highSecond = wideTable(3);
    for (;; at = std::min(at + 32, last)) {
      const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
      const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + 1));
      const __m256i hits =
          _mm256_and_si256(wideLookup(lowFirst, highFirst, here), wideLookup(lowSecond, highSecond, next));
      const auto m = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hits, _mm256_setzero_si256())));
      if (m != 0 || at == last) return {at, m};
    }
  }
  __attribute__((target("avx2"), always_inline)) __m256i wideTable(size_t k) const {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tables_[k].data())));
  }
  __attribute__((target("avx2"), always_inline)) static __m256i wideLookup(__m256i lowTable, __m256i highTable,
                                                                           __m256i bytes) {
    const __m256i half = _mm256_set1_epi8(0x0f);
    return _mm256_and_si256(_mm256_shuffle_epi8(lowTable, _mm256_and_si256(bytes, half)),
                            _mm256_shuffle_epi8(highTable, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), half)));
  }
  bool shuffles_ = false;      // the processor has the byte shuffle (SSSE3)
  bool wideShuffles_ = false;  // and its 32-byte form (AVX2)
#endif
  // By the low and high half of a needle's first byte, then of its second: the needles' bits.
  std::array<std::array<uint8_t, 16>, 4> tables_{};
  std::vector<std::string> needles_;  // at most kMaxNeedles
};
// Follows identity; never destroyed, as the patterns above.
secretScanner& scanner() {
  static base::NoDestructor<secretScanner> s;
  return *s;
}

Identity osIdentity() {
  Identity id;
  long bufSize = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(bufSize > 0 ? static_cast<size_t>(bufSize) : 16384, '\0');
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return id;
  id.userName = pw.pw_name ? pw.pw_name : "";
  std::string_view gecos = pw.pw_gecos ? pw.pw_gecos : "";
  id.displayName = std::string(gecos.substr(0, gecos.find(',')));
  id.homeDir = pw.pw_dir ? pw.pw_dir : "";
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof(host) - 1) == 0) {
    id.hostName = host;
    id.hostNameUpper = base::ToUpper(id.hostName);
  }
  return id;
}

const Identity& currentIdentity() {
  std::call_once(identityOnce, [] {
    identity = osIdentity();
    scanner().Reset(identity);
  });
  return identity;
}

// Replaces every occurrence of old, unless old is too short or the product's own name to
// be told apart from ordinary text.
void replaceString(std::string& text, std::string_view old, std::string_view replacement) {
  if (old.size() < 3 || old == "norvak") return;
  size_t pos = text.find(old);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t last = 0;
  for (; pos != std::string::npos; pos = text.find(old, last)) {
    out.append(text, last, pos - last);
    out.append(replacement);
    last = pos + old.size();
  }
  out.append(text, last, std::string::npos);
  text = std::move(out);
}

bool isSecretQueryParam(std::string_view name) {
  const std::string upper = base::ToUpper(name);
  for (std::string_view secret : kSecretQueryNames) {
    if (secret.find(upper) != std::string_view::npos) return true;
  }
  return stringutil::Contains(base::ToLower(name), kSecretQueryWords);
}

std::string obfuscateProtectedKeyString(std::string_view s) { return s.empty() ? "" : "..."; }

// What stands for a value under a secret key: nothing of its content.
Any obfuscateValue(const Any& value) {
  switch (value.type()) {
    case Any::value_t::string:
      return obfuscateProtectedKeyString(value.get_ref<const std::string&>());
    case Any::value_t::null:
      return "null";
    case Any::value_t::object:
      return "map[string]interface {}";
    case Any::value_t::array:
      return "[]interface {}";
    default:
      return value.type_name();
  }
}

}  // namespace

void SetIdentityForTesting(const Identity& id) {
  currentIdentity();
  identity = id;
  scanner().Reset(identity);
}

bool MayChange(std::string_view text) {
  currentIdentity();
  return scanner().MayChange(text);
}

void AppendObfuscated(std::string& out, std::string_view text) {
  currentIdentity();
  if (scanner().MayChange(text)) {
    out += ObfuscateString(text);
  } else {
    out += text;
  }
}

std::string ObfuscateString(std::string_view text) {
  const Identity& id = currentIdentity();
  if (!scanner().MayChange(text)) return std::string(text);
  std::string out = stringutil::Contains(text, kURLMarkers) ? URLFromString(text) : std::string(text);
  replaceString(out, id.homeDir, "<HOME>");
  replaceString(out, id.userName, "<USER>");
  replaceString(out, id.displayName, "<USER>");
  replaceString(out, id.hostName, "<HOST>");
  replaceString(out, id.hostNameUpper, "<HOST>");
  if (out.find(kPEMMarker) != std::string::npos) {
    out = privateKeyBlock().ReplaceAllString(out, "${1}<REDACTED>${2}");
    out = certificateBlock().ReplaceAllString(out, "${1}<REDACTED>${2}");
  }
  return out;
}

std::string URLFromString(std::string_view text) {
  std::string out;
  size_t last = 0;
  forEachURL(isASCII(text) ? asciiURLFinder() : unicodeURLFinder(), text, [&](std::string_view match) {
    const size_t start = static_cast<size_t>(match.data() - text.data());
    out.append(text.substr(last, start - last));
    auto parsed = base::ParseURL(match);
    out.append(parsed.ok() ? URL(*std::move(parsed)) : std::string(match));
    last = start + match.size();
  });
  out.append(text.substr(std::min(last, text.size())));
  return out;
}

std::string URL(base::URL u) {
  if (u.User) u.User = base::Userinfo{"USERINFO", "", false};
  base::Values query = u.Query();
  for (auto& [name, values] : query) {
    if (isSecretQueryParam(name)) values = {"REDACTED"};
  }
  for (auto& [name, values] : query) {
    if (values.empty()) continue;
    const std::string& first = values.front();
    if (first.size() > 4 && first.starts_with("https")) {
      auto unescaped = base::QueryUnescape(first);
      values = {URLFromString(unescaped.ok() ? *unescaped : std::string())};
    }
  }
  u.RawQuery = base::EncodeValues(query);
  return u.String();
}

namespace internal {

std::vector<std::string_view> FindURLs(std::string_view text, bool unicode) {
  std::vector<std::string_view> urls;
  forEachURL(unicode || !isASCII(text) ? unicodeURLFinder() : asciiURLFinder(), text,
             [&](std::string_view url) { urls.push_back(url); });
  return urls;
}

bool IsSecretKey(std::string_view key) {
  const std::string lower = base::ToLower(key);
  for (std::string_view allowed : kAllowedKeys) {
    if (lower == allowed) return false;
  }
  return stringutil::Contains(lower, kSecretKeyWords);
}

std::string ObfuscateKVString(std::string_view key, const std::string& value) {
  return IsSecretKey(key) ? obfuscateProtectedKeyString(value) : ObfuscateString(value);
}

std::string MapToJsonString(const Any& object) {
  Any redacted = SensitiveValue(object);
  auto encoded = base::json::Marshal(redacted);
  if (!encoded.ok()) return base::Sprintf("obfuscate failed to marshal %+v: %v", redacted.dump(), encoded.error());
  return *std::move(encoded);
}

std::string JsonStringOfAny(const Any& value) {
  if (value.is_object()) return MapToJsonString(value);
  auto encoded = base::json::Marshal(value);
  if (!encoded.ok()) return base::Sprintf("obfuscate failed to marshal %+v: %v", value.dump(), encoded.error());
  return *std::move(encoded);
}

namespace {

// A string as it reads back from its JSON text: each byte that is not part of valid UTF-8
// became U+FFFD.
std::string asReadBack(const std::string& s) {
  if (base::ValidUTF8(s)) return s;
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    const size_t size = base::json::detail::DecodeRune(p + i, s.size() - i, r);
    if (r == 0xfffd && size == 1) {
      base::json::detail::AppendRune(out, r);
    } else {
      out.append(s, i, size);
    }
    i += size;
  }
  return out;
}

// Whether the value has a JSON text: no NaN, infinity or discarded value anywhere in it.
bool encodable(const Any& value) {
  switch (value.type()) {
    case Any::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Any::value_t::discarded:
      return false;
    case Any::value_t::array:
    case Any::value_t::object:
      for (const Any& v : value) {
        if (!encodable(v)) return false;
      }
      return true;
    default:
      return true;
  }
}

std::string base64Of(const Any& binary) {
  const auto& b = binary.get_binary();
  std::string text;
  base::json::detail::AppendBase64(text, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return text;
}

Any redactedReadBack(const Any& value);

// ObfuscateKV of a member as it reads back.
Any redactedMember(const std::string& key, const Any& value) {
  if (!value.is_boolean() && !value.is_number() && IsSecretKey(key)) {
    return obfuscateValue(value.is_binary() ? Any(base64Of(value)) : value);
  }
  return redactedReadBack(value);
}

// An object of the members (key, value) as it reads back, each member redacted.
template <typename Members>
Any redactedObject(const Members& members) {
  Any out = Any::object();
  for (const auto& [k, v] : members) {
    std::string key = asReadBack(k);
    Any member = redactedMember(key, v);
    out[std::move(key)] = std::move(member);
  }
  return out;
}

// SensitiveValue of what the value reads back as from its JSON text (numbers as float64,
// bytes as their base64 text), made in one pass. The value must be encodable.
Any redactedReadBack(const Any& value) {
  switch (value.type()) {
    case Any::value_t::number_integer:
      return static_cast<double>(value.get<int64_t>());
    case Any::value_t::number_unsigned:
      return static_cast<double>(value.get<uint64_t>());
    case Any::value_t::string:
      return ObfuscateString(asReadBack(value.get_ref<const std::string&>()));
    case Any::value_t::binary:
      return ObfuscateString(base64Of(value));
    case Any::value_t::array: {
      Any out = Any::array();
      for (const Any& v : value) out.push_back(redactedReadBack(v));
      return out;
    }
    case Any::value_t::object:
      return redactedObject(value.items());
    default:
      return value;
  }
}

}  // namespace

// What the general path gives (the value's JSON text decoded, then redacted), without making
// and reading that text.
std::string MapOfAnyToJsonString(const std::map<std::string, Any>& value) {
  if (!std::all_of(value.begin(), value.end(), [](const auto& member) { return encodable(member.second); })) {
    auto encoded = base::json::Marshal(value);
    if (!encoded.ok()) return base::Sprintf("obfuscate failed to marshal %+v: %v", value, encoded.error());
    return JsonObjectString(*encoded);
  }
  const Any out = redactedObject(value);
  auto encoded = base::json::Marshal(out);
  if (!encoded.ok()) return base::Sprintf("obfuscate failed to marshal %+v: %v", out.dump(), encoded.error());
  return *std::move(encoded);
}

}  // namespace internal

namespace {

// JsonObjectString of an object whose members are all integers or booleans, as the answers of
// a clock, a count or a status are: no redaction can touch them, so the text needs only its
// members in order. Empty for an object of any other kind, which goes the general way.
std::optional<std::string> scalarObjectString(std::string_view encoded) {
  struct member {
    std::string_view key, value;
    bool rounded;  // an integer that reads back as the nearest float64, written as Go writes that
  };
  constexpr size_t kMostMembers = 16;  // a larger object is rare and goes the general way
  member members[kMostMembers];
  size_t count = 0;
  size_t at = 0;
  auto next = [&](char c) {
    if (at >= encoded.size() || encoded[at] != c) return false;
    ++at;
    return true;
  };
  if (!next('{')) return std::nullopt;
  if (!next('}')) {
    do {
      if (count == kMostMembers || !next('"')) return std::nullopt;
      const size_t keyStart = at;
      // Escapes, what the encoder escapes and bytes beyond ASCII would be written anew: those keys
      // go the general way.
      while (at < encoded.size() && encoded[at] != '"') {
        const auto c = static_cast<unsigned char>(encoded[at]);
        if (c == '\\' || c == '<' || c == '>' || c == '&' || c < 0x20 || c >= 0x80) return std::nullopt;
        ++at;
      }
      const std::string_view key = encoded.substr(keyStart, at - keyStart);
      if (!next('"') || !next(':')) return std::nullopt;
      const size_t valueStart = at;
      if (at == encoded.size()) return std::nullopt;
      bool rounded = false;
      if (encoded.substr(at).starts_with("true")) {
        at += 4;
      } else if (encoded.substr(at).starts_with("false")) {
        at += 5;
      } else {
        // An integer that reads back as itself: no fraction, exponent, "-0" or overflow.
        int64_t v = 0;
        const char* end = encoded.data() + encoded.size();
        const auto [p, ec] = std::from_chars(encoded.data() + at, end, v);
        const size_t digitsStart = at + (encoded[at] == '-' ? 1 : 0);
        if (ec != std::errc() || (p < end && (*p == '.' || *p == 'e' || *p == 'E'))) return std::nullopt;
        at = static_cast<size_t>(p - encoded.data());
        if (encoded[digitsStart] == '0' && (at - digitsStart > 1 || digitsStart != valueStart)) return std::nullopt;
        constexpr int64_t kExact = int64_t{1} << 53;
        rounded = v > kExact || v < -kExact;
      }
      members[count++] = {key, encoded.substr(valueStart, at - valueStart), rounded};
    } while (next(','));
    if (!next('}')) return std::nullopt;
  }
  if (at != encoded.size()) return std::nullopt;
  std::sort(members, members + count, [](const member& a, const member& b) { return a.key < b.key; });
  std::string out = "{";
  for (size_t i = 0; i < count; ++i) {
    if (i > 0 && members[i].key == members[i - 1].key) return std::nullopt;  // the last one counts there
    if (i > 0) out += ',';
    out += '"';
    out += members[i].key;
    out += "\":";
    if (!members[i].rounded) {
      out += members[i].value;
      continue;
    }
    int64_t v = 0;
    std::from_chars(members[i].value.data(), members[i].value.data() + members[i].value.size(), v);
    if (base::json::detail::AppendFloat(out, static_cast<double>(v), 64)) return std::nullopt;  // never: it is finite
  }
  out += '}';
  return out;
}

}  // namespace

std::string JsonObjectString(const std::string& encoded) {
  if (auto scalars = scalarObjectString(encoded)) return *std::move(scalars);
  Any decoded;
  if (base::Error err = base::json::Unmarshal(encoded, decoded)) {
    return base::Sprintf("obfuscate failed to unmarshal %s: %v", encoded, err);
  }
  return internal::MapToJsonString(decoded);
}

Any ObfuscateKV(const Any& key, const Any& value) {
  if (value.is_boolean() || value.is_number()) return value;
  if (key.is_string() && internal::IsSecretKey(key.get_ref<const std::string&>())) return obfuscateValue(value);
  return SensitiveValue(value);
}

Any SensitiveValue(const Any& value) {
  switch (value.type()) {
    case Any::value_t::object: {
      Any out = Any::object();
      for (const auto& [k, v] : value.items()) out[k] = ObfuscateKV(k, v);
      return out;
    }
    case Any::value_t::array: {
      Any out = Any::array();
      for (const auto& v : value) out.push_back(SensitiveValue(v));
      return out;
    }
    case Any::value_t::string:
      return ObfuscateString(value.get_ref<const std::string&>());
    default:
      return value;
  }
}

}  // namespace norvak::obfuscate
