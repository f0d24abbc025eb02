#include <openssl/evp.h>

#include <filesystem>
#include <sstream>

#include "askmate/config/config.h"
#include "askmate/provider/quillonyml/quillonyml.h"
#include "base/file.h"
#include "base/format.h"
#include "platform/atomicwriter.h"
#include "platform/filepath.h"

namespace norvak::askmate::provider::quillonyml {

std::string Digest(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex = "sha256:";
  for (unsigned int i = 0; i < n; i++) hex += base::Sprintf("%02x", md[i]);
  return hex;
}

std::string Approvals::DefaultPath() {
  // Beside the history, in the user's profile: not in $HOME, which the profile need not be (and
  // which may be unset, leaving a path relative to wherever the process runs). Without a
  // profile the path is empty: nothing is remembered, so nothing is started.
  auto history = config::HistoryFile();
  return history.ok() ? platform::Join(platform::Dir(*history), "quillon-mcp-approved") : std::string();
}

base::Result<Approvals> Approvals::Load(std::string path) {
  Approvals a;
  a.path_ = std::move(path);
  // Bounded: a digest line is 72 bytes; a million approvals is far more than anyone makes.
  auto text = base::ReadFileLimited(a.path_, 72u << 20);
  if (!text.ok()) {
    if (base::IsNotExist(text.error())) return a;
    return text.error();
  }
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("sha256:")) a.digests_.insert(line);
  }
  return a;
}

base::Error Approvals::Add(const std::string& digest) {
  digests_.insert(digest);
  std::string text;
  for (const auto& d : digests_) text += d + "\n";
  std::error_code ec;
  std::filesystem::create_directories(platform::Dir(path_), ec);
  if (ec) return base::Error::New("creating " + platform::Dir(path_) + ": " + ec.message());
  return platform::atomicwriter::WriteFile(path_, text, 0600);
}

}  // namespace norvak::askmate::provider::quillonyml
