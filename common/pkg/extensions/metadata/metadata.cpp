/*
 * Derives the VM and host names of an extension's backend socket, reads and writes the metadata
 * JSON, and decides whether a version meets a constraint. For that check, parseVersion turns text
 * into three numbers and a pre-release, parseConstraint splits a comma-separated list into
 * operator and version pairs, and satisfies tests one pair through compare. Nothing here keeps
 * state between calls.
 */
#include "common/pkg/extensions/metadata/metadata.h"

#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "common/pkg/jsonutil/jsonutil.h"

namespace norvak::extensions::metadata {
namespace {

// At most the first two "/" of a repository become "_", as the folder names have it.
std::string pipeName(std::string_view name) {
  std::string out(name);
  // "a/b/c/d" gives "a_b_c/d"; a name already in folder form, such as "org_ext", comes through
  // unchanged.
  int n = 0;
  for (char& c : out) {
    if (c == '/' && n < 2) {
      c = '_';
      ++n;
    }
  }
  return out;
}

std::string derivedHostPath(std::string_view name, std::string_view socket) {
  return base::Sprintf("\\\\.\\pipe\\norvakExtensions-%s-%s", pipeName(name), base::TrimSuffix(socket, ".sock"));
}

struct version {
  std::vector<uint64_t> nums;  // always three
  std::string pre;
};

std::optional<version> parseVersion(std::string_view s) {
  s = base::TrimSpace(s);
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  // Build metadata goes first, so a "-" inside it, as in "1.0.0+a-b", is not taken for a
  // pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  version v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    s = s.substr(0, dash);
  }
  for (const std::string& part : base::Split(s, ".")) {
    // Eighteen digits fit in 64 bits, so the stoull below cannot throw.
    if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    v.nums.push_back(std::stoull(part));
  }
  if (v.nums.empty() || v.nums.size() > 3) return std::nullopt;
  // Missing numbers count as zero, "1.2" being 1.2.0; compare and satisfies index the numbers
  // without checking the size.
  v.nums.resize(3, 0);
  return v;
}

int compare(const version& a, const version& b) {
  for (size_t i = 0; i < 3; ++i) {
    if (a.nums[i] != b.nums[i]) return a.nums[i] < b.nums[i] ? -1 : 1;
  }
  if (a.pre == b.pre) return 0;
  if (a.pre.empty()) return 1;  // a release orders after its pre-releases
  if (b.pre.empty()) return -1;
  return a.pre < b.pre ? -1 : 1;
}

struct comparison {
  std::string op;
  version v;
  size_t segments;  // how many numbers the constraint wrote, for "~>"
};

base::Result<std::vector<comparison>> parseConstraint(std::string_view text) {
  std::vector<comparison> out;
  for (const std::string& raw : base::Split(text, ",")) {
    std::string_view c = base::TrimSpace(raw);
    std::string op = "=";
    // Two-character operators stand before their one-character beginnings; were ">" tried first,
    // ">=1" would leave "=1", which does not parse.
    for (std::string_view o : {"~>", ">=", "<=", "!=", ">", "<", "="}) {
      if (c.starts_with(o)) {
        op = std::string(o);
        c.remove_prefix(o.size());
        break;
      }
    }
    auto v = parseVersion(c);
    if (!v) return base::Errorf("malformed constraint: %s", text);
    // Counted from the text because parseVersion has already padded the numbers to three: "0.2"
    // gives 2, "0.2.0" gives 3.
    std::string_view numbers = base::TrimSpace(c);
    numbers = numbers.substr(0, numbers.find_first_of("-+"));
    out.push_back({op, *v, base::Split(numbers, ".").size()});
  }
  return out;
}

bool satisfies(const comparison& c, const version& v) {
  int r = compare(v, c.v);
  if (c.op == "=") return r == 0;
  if (c.op == "!=") return r != 0;
  if (c.op == ">") return r > 0;
  if (c.op == "<") return r < 0;
  if (c.op == ">=") return r >= 0;
  if (c.op == "<=") return r <= 0;
  // "~>": at least the version, and the same leading segments (all but the last written one).
  if (r < 0) return false;
  // "~> 0.2.0" fixes two numbers and so refuses 0.3.4; "~> 0.2" fixes only the first and accepts
  // it. A single number fixes itself.
  size_t fixed = c.segments > 1 ? c.segments - 1 : 1;
  for (size_t i = 0; i < fixed; ++i) {
    if (v.nums[i] != c.v.nums[i]) return false;
  }
  return true;
}

}  // namespace

std::string BackendConnection::GetHostPath(std::string_view name) const {
  // With an empty socket this is the bare prefix, ending in "-", so for "org_ext" a pipe of
  // "org_extra" does not match.
  const std::string own = derivedHostPath(name, "");
  if (!HostSocket.empty() && HostSocket.starts_with(own) && HostSocket.size() > own.size() &&
      HostSocket.find_first_of("\\/", own.size()) == std::string::npos) {
    return HostSocket;
  }
  return derivedHostPath(name, Socket);
}

// Unlike in GetHostPath, slashes in name are kept, so it must already be the folder name.
std::string BackendConnection::GetVmPath(std::string_view name) const {
  return base::Concat({GuestServicesDir, "/", name, "/", Socket});
}

base::Error CheckSocketName(std::string_view socket) {
  if (socket.empty() || socket == "." || socket == ".." || socket.find('/') != std::string_view::npos ||
      socket.find('\0') != std::string_view::npos) {
    return base::Errorf("invalid backend socket %q: it must be a plain file name", socket);
  }
  return {};
}

base::Result<ExtensionMetadata> LoadMetadata(const std::string& path) {
  auto data = jsonutil::ReadBytes(path);
  if (!data.ok()) return data.error();
  ExtensionMetadata md;
  if (auto err = base::json::Unmarshal(*data, md)) {
    return base::Wrap(err, "reading extension metadata: " + *data);
  }
  return md;
}

base::Result<std::string> MarshalMetadata(const ExtensionMetadata& md) { return jsonutil::Marshal(md); }

base::Result<bool> VersionSupported(std::string_view constraint, std::string_view versionText) {
  auto v = parseVersion(versionText);
  if (!v) return base::Errorf("invalid semantic version %q", versionText);
  std::vector<comparison> cs;
  // A lone version means a minimum: "0.3.0" admits 0.3.4. Inside a list the same text means
  // equality, parseConstraint's default operator.
  if (auto plain = parseVersion(constraint)) {
    cs.push_back({">=", *plain, 3});
  } else {
    auto parsed = parseConstraint(constraint);
    if (!parsed.ok()) return parsed.error();
    cs = *parsed;
  }
  for (const comparison& c : cs) {
    if (!satisfies(c, *v)) return false;
  }
  return true;
}

}  // namespace norvak::extensions::metadata
