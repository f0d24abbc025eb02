// Redaction of personal and secret data before it reaches a log, a crash report or a
// stored analytics entry. Best effort: nothing here fails or throws.
//
// Three shapes: free text (ObfuscateString), URLs (URL, URLFromString) and structured
// values (JsonString, SensitiveValue, ObfuscateKV).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/url.h"

namespace norvak::obfuscate {

// Masks the home folder ("<HOME>"), the account and display names ("<USER>"), the host
// name ("<HOST>"), the bodies of PEM key and certificate blocks ("<REDACTED>") and, in every
// URL found anywhere in the text, the user information and secret query parameters.
std::string ObfuscateString(std::string_view text);
// Only the private-key blocks of a key file, each as its boundary lines around "<REDACTED>";
// every other byte is left out. "" when the text holds no whole block.
std::string RedactPrivateKeys(std::string_view text);
// Appends ObfuscateString(text) to out; a text with nothing to redact is copied as it is.
void AppendObfuscated(std::string& out, std::string_view text);
// False when ObfuscateString(text) is text itself, as for nearly every text; true when it may
// differ.
bool MayChange(std::string_view text);

// The text with every URL found in it replaced by URL() of it (unparsable ones stay).
std::string URLFromString(std::string_view text);

// The URL with its user information replaced by "USERINFO", secret query parameters set to
// "REDACTED", nested https addresses in parameters redacted in turn, and the query rebuilt
// in sorted form-encoding.
std::string URL(base::URL u);

// The value to log for a key: booleans and numbers as they are; under a secret key a
// non-empty string becomes "...", null becomes "null" and containers their type's name;
// under any other key SensitiveValue of the value.
base::json::Any ObfuscateKV(const base::json::Any& key, const base::json::Any& value);

// A redacted copy of a decoded JSON value of the same shape.
base::json::Any SensitiveValue(const base::json::Any& value);

// A redacted copy for the common typed containers; any other value is returned unchanged.
template <typename T>
T SensitiveValue(const T& value);

// Compact JSON of the value (members sorted, "<>&" escaped) with the members under secret
// keys masked. A value whose JSON is not an object is printed with "%+v", unredacted.
template <typename T>
std::string JsonString(const T& value);
// JsonString of a value whose JSON, an object, is `encoded`.
std::string JsonObjectString(const std::string& encoded);

// The identity that ObfuscateString masks: taken once from the operating system at the
// first call (empty when the user record cannot be read).
struct Identity {
  std::string userName;
  std::string displayName;
  std::string homeDir;
  std::string hostName;
  std::string hostNameUpper;
};
// Replaces the identity for the rest of the process (tests only; call before logging).
void SetIdentityForTesting(const Identity& identity);

// ---- implementation of templates ----

namespace internal {
// The URLs that URLFromString finds in text, in order; `unicode` takes the finder for texts
// beyond ASCII whatever the text holds.
std::vector<std::string_view> FindURLs(std::string_view text, bool unicode);
// True when a value stored under this key must not be shown (case-insensitive).
bool IsSecretKey(std::string_view key);
std::string ObfuscateKVString(std::string_view key, const std::string& value);
std::string MapToJsonString(const base::json::Any& object);
// A decoded value that is not an object is shown as its JSON text.
std::string JsonStringOfAny(const base::json::Any& value);
// JsonString of a map of decoded values.
std::string MapOfAnyToJsonString(const std::map<std::string, base::json::Any>& value);
template <typename T>
inline constexpr bool kIsStringMap = false;
template <typename C, typename A>
inline constexpr bool kIsStringMap<std::map<std::string, std::string, C, A>> = true;
}  // namespace internal

template <typename T>
T SensitiveValue(const T& value) {
  static_assert(!std::is_convertible_v<T, const char*>, "pass a std::string: a pointer cannot hold the redacted copy");
  if constexpr (std::is_same_v<T, base::json::Any>) {
    return SensitiveValue(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return ObfuscateString(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    T out;
    out.reserve(value.size());
    for (const auto& s : value) out.push_back(ObfuscateString(s));
    return out;
  } else if constexpr (internal::kIsStringMap<T>) {
    T out;
    for (const auto& [k, v] : value) out.emplace(k, internal::ObfuscateKVString(k, v));
    return out;
  } else {
    return value;
  }
}

template <typename T>
std::string JsonString(const T& value) {
  if constexpr (std::is_same_v<T, base::json::Any>) {
    return internal::JsonStringOfAny(value);
  } else if constexpr (std::is_same_v<T, std::map<std::string, base::json::Any>>) {
    return internal::MapOfAnyToJsonString(value);
  } else {
    auto encoded = base::json::Marshal(value);
    if (!encoded.ok()) return base::Sprintf("obfuscate failed to marshal %+v: %v", value, encoded.error());
    if (encoded->empty() || encoded->front() != '{') return base::Sprintf("%+v", value);
    return JsonObjectString(*encoded);
  }
}

}  // namespace norvak::obfuscate
