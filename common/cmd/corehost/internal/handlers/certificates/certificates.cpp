#include "common/cmd/corehost/internal/handlers/certificates/certificates.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/cmd/corehost/internal/handlers/answer.h"
#include "common/pkg/logger/logger.h"
#include "common/pkg/paths/paths.h"
#include "platform/certstore.h"

namespace norvak::corehost::handlers::certificates {
namespace {

const logger::ComponentLogger& Log() {
  static const logger::ComponentLogger log = logger::Component("certs");
  return log;
}

std::string pemBlock(std::string_view der) {
  const std::string b64 = base::Base64Encode(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END CERTIFICATE-----\n";
  return out;
}

base::Result<std::string> readStore(const std::string& name) {
  if (!base::ValidUTF8(name) || name.find('\0') != std::string::npos) {
    return base::Error::New("converting store name to UTF16");
  }
  auto store = platform::OpenCurrentUserSystemStore(name);
  if (!store.ok()) return base::Errorf("opening cert store: %w", store.error());
  std::string text;
  while (auto cert = store->Next()) text += pemBlock(*cert);
  return text;
}

base::Result<std::string> authorities() {
  std::string all;
  for (const char* name : {"AuthRoot", "Root", "CA"}) {
    auto text = readStore(name);
    if (!text.ok()) {
      return base::Errorf("fetching ca-certificates.crt: %w",
                          base::Errorf("reading CURRENT_USER, store %s: %w", name, text.error()));
    }
    all += *text;
  }
  return all;
}

base::Result<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("reading %s: %w", path.string(), base::PathErrno("open", path.string(), errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return base::Errorf("reading %s: %w", path.string(), base::PathErrno("read", path.string(), EIO));
  return std::move(bytes).str();
}

// Depth first, each folder's entries in lexical order.
base::Error walk(const std::filesystem::path& root, const std::filesystem::path& dir,
                 std::map<std::string, std::string>& out) {
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return base::PathErrno("open", dir.string(), ec.value());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : entries) {
    if (e.is_directory(ec) && !e.is_symlink(ec)) {
      if (auto err = walk(root, e.path(), out)) return err;
      continue;
    }
    auto content = readFile(e.path());
    if (!content.ok()) return content.error();
    const std::string rel = std::filesystem::relative(e.path(), root, ec).generic_string();
    if (ec || rel.empty()) {
      return base::Errorf("computing relative path from %s to %s: %w", root.string(), e.path().string(),
                          base::PathErrno("rel", e.path().string(), ec ? ec.value() : EINVAL));
    }
    out[fixRegistryPath(rel)] = std::move(*content);
  }
  return {};
}

base::Result<std::map<std::string, std::string>> readTree(const std::string& folder) {
  Log().Infof("looking for registries certs in %s", folder);
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (std::filesystem::symlink_status(folder, ec).type() == std::filesystem::file_type::not_found) return out;
  if (auto err = walk(folder, folder, out)) {
    return base::Errorf("fetching %s: %w", folder, base::Errorf("unable to read from %s: %w", folder, err));
  }
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string fixRegistryName(const std::string& name) {
  size_t digits = name.size();
  while (digits > 0 && isDigit(name[digits - 1])) --digits;
  if (digits == name.size()) return name;
  const std::string_view prefix(name.data(), digits);
  if (prefix.size() < 2) return name;
  size_t cut = std::string_view::npos;
  if (prefix.back() == ' ' || prefix.back() == '_') {
    cut = prefix.size() - 1;
  } else {
    for (std::string_view sep : {"\xEF\x80\xBA", "\xEF\x80\xA2"}) {  // U+F03A, U+F022
      if (prefix.ends_with(sep)) cut = prefix.size() - sep.size();
    }
  }
  if (cut == std::string_view::npos) return name;
  std::string fixed = std::string(prefix.substr(0, cut)) + ":" + name.substr(digits);
  if (!base::ParseURL("https://" + fixed).ok()) return name;
  return fixed;
}

std::string fixRegistryPath(const std::string& path) {
  std::string slashed = path;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const size_t slash = slashed.find('/');
  if (slash == std::string::npos) return fixRegistryName(slashed);
  return fixRegistryName(slashed.substr(0, slash)) + slashed.substr(slash);
}

std::vector<ipc::Route> Handler::Routes() {
  return {{ipc::Method::GET, "/certificates",
           [this](ipc::Session& s) {
             const std::string& peer = s.Context().RemoteAddr();
             return Answer(s, certificates(IsHostPeer(peer) || IsVMInitPeer(peer)));
           },
           {AllowAny}}};
}

base::Result<backend::certificates::Certificates> Handler::GetCertificates(const base::Context&) {
  return certificates(true);
}

base::Result<backend::certificates::Certificates> Handler::certificates(bool withClient) {
  auto cas = authorities();
  if (!cas.ok()) return cas.error();
  backend::certificates::Certificates out{std::move(*cas), {}};
  if (!withClient) return out;
  auto client = readTree(paths::Home(".norvak", "certs.d"));
  if (!client.ok()) return client.error();
  out.Client = std::move(*client);
  return out;
}

}  // namespace norvak::corehost::handlers::certificates
