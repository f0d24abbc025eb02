/*
 * Finds or creates the engine's bridge network for clusters and tells the engine's failures apart
 * by the text it printed. The engine can hold several networks of one name, so each creation is
 * followed by a cleanup that keeps one by a fixed order. Processes working at the same time thus
 * settle on the same network. No state is kept here: each step asks the engine again. The MTU
 * query, the subnet derivation and some of the error tests also serve the nerdctl provider.
 */
#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>

#include "base/format.h"
#include "base/panic.h"
#include "base/strings.h"
#include "kubeclusters/pkg/cluster/internal/providers/norvak/provider.h"
#include "kubeclusters/pkg/errors/errors.h"

namespace norvak::kubeclusters::pkg::cluster::internal::providers::norvak {
namespace {

// An error that holds no command failure gives an empty string, so the prefix tests built on this
// answer false.
std::string outputOf(const base::Error& err) {
  const exec::RunError* r = exec::RunErrorForError(err);
  return r ? r->Output : std::string();
}

// The engine reads the filter value as a regular expression. The anchors keep "kubox" from
// matching "kubox2", and escaping turns "a.b" into "^a\.b$", so the dot matches just a dot.
std::string nameFilter(const std::string& name) {
  std::string escaped;
  for (char c : name) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return "--filter=name=^" + escaped + "$";
}

base::Error createNetwork(const base::Context& ctx, const std::string& name, const std::string& subnet, int32_t mtu) {
  std::vector<std::string> args{"network", "create", "-d=bridge", "-o", std::string(kMasqueradeOption) + "=true"};
  if (mtu > 0) args.insert(args.end(), {"-o", base::Sprintf("%s=%d", kMTUOption, mtu)});
  if (!subnet.empty()) args.insert(args.end(), {"--ipv6", "--subnet", subnet});
  args.push_back(name);
  return exec::CommandContext(ctx, kProgram, args)->Run();
}

base::Result<std::vector<std::string>> networksWithName(const base::Context& ctx, const std::string& name) {
  auto cmd = exec::CommandContext(ctx, kProgram, {"network", "ls", nameFilter(name), "--format={{.ID}}"});
  auto [out, err] = exec::Output(*cmd);
  if (err) return err;
  // Without this the split would add an empty ID after the last line. Empty output is handled
  // apart, as splitting it would give one empty ID instead of none.
  if (out.ends_with("\n")) out.pop_back();
  if (out.empty()) return std::vector<std::string>{};
  return base::Split(out, "\n");
}

base::Result<bool> checkIfNetworkExists(const base::Context& ctx, const std::string& name) {
  auto cmd = exec::CommandContext(ctx, kProgram, {"network", "ls", nameFilter(name), "--format={{.Name}}"});
  auto [out, err] = exec::Output(*cmd);
  if (err) return err;
  // The filter has already limited the output to this exact name, so the prefix test just tells a
  // line from no output and ignores the newline.
  return out.starts_with(name);
}

base::Result<std::vector<NetworkEntry>> inspectNetworks(const base::Context& ctx, const std::vector<std::string>& ids) {
  std::vector<std::string> args{"network", "inspect"};
  args.insert(args.end(), ids.begin(), ids.end());
  auto cmd = exec::CommandContext(ctx, kProgram, args);
  auto [out, err] = exec::Output(*cmd);
  // A network may be removed between the listing and this call. The command then fails but still
  // prints those it found, so the output is decoded all the same.
  if (err && !IsOnlyErrorNoSuchNetwork(err)) return err;
  auto entries = ParseNetworks(out);
  if (!entries.ok()) return errors::New("failed to decode networks list");
  return entries;
}

// Fewer than two networks need no order, so the inspection is skipped. Otherwise the one with the
// most containers comes first, and the ID breaks ties so that each process gets the same order.
base::Result<std::vector<std::string>> sortedNetworksWithName(const base::Context& ctx, const std::string& name) {
  auto ids = networksWithName(ctx, name);
  if (!ids.ok() || ids->size() < 2) return ids;
  auto entries = inspectNetworks(ctx, *ids);
  if (!entries.ok()) return entries.error();
  std::sort(entries->begin(), entries->end(), [](const NetworkEntry& a, const NetworkEntry& b) {
    if (a.Containers != b.Containers) return a.Containers > b.Containers;
    return a.ID < b.ID;
  });
  std::vector<std::string> out;
  for (const auto& e : *entries) out.push_back(e.ID);
  return out;
}

// Keeps the first network in the sorted order and removes the others: of three IDs the last two
// go. One that another process removed meanwhile is no failure. The result tells whether there was
// a network of this name.
base::Result<bool> removeDuplicateNetworks(const base::Context& ctx, const std::string& name) {
  auto ids = sortedNetworksWithName(ctx, name);
  if (!ids.ok()) return ids.error();
  if (ids->size() > 1) {
    std::vector<std::string> args{"network", "rm"};
    args.insert(args.end(), ids->begin() + 1, ids->end());
    if (auto err = exec::CommandContext(ctx, kProgram, args)->Run(); err && !IsOnlyErrorNoSuchNetwork(err)) return err;
  }
  return !ids->empty();
}

// A network that already exists is what the caller wants, so that error passes. The cleanup is
// needed even after a success, since two processes may both have created one.
base::Error createNetworkNoDuplicates(const base::Context& ctx, const std::string& name, const std::string& subnet, int32_t mtu) {
  if (auto err = createNetwork(ctx, name, subnet, mtu); err && !IsNetworkAlreadyExistsError(err)) return err;
  auto exists = removeDuplicateNetworks(ctx, name);
  return exists.ok() ? base::Error() : exists.error();
}

}  // namespace

// Returns 0, which callers take as "leave the option out", on a failed query, a missing option or
// text that is not a plain number. The limit of 9 digits keeps the value at 999999999 or less, so
// stoi cannot overflow.
int32_t DefaultNetworkMTU(const base::Context& ctx, const std::string& program) {
  auto cmd = exec::CommandContext(ctx, program, {"network", "inspect", "bridge", "-f", base::Sprintf(R"({{ index .Options "%s" }})", kMTUOption)});
  auto [lines, err] = exec::OutputLines(*cmd);
  if (err || lines.size() != 1 || lines[0].empty() || lines[0].find_first_not_of("0123456789") != std::string::npos ||
      lines[0].size() > 9) {
    return 0;
  }
  return std::stoi(lines[0]);
}

bool IsIPv6UnavailableError(const base::Error& err) {
  return outputOf(err).starts_with("Error response from daemon: Cannot read IPv6 setup for bridge");
}

// There are two wordings of the same failure. The second is looked for anywhere in the output, as
// other text may come before it.
bool IsPoolOverlapError(const base::Error& err) {
  const std::string out = outputOf(err);
  return out.starts_with("Error response from daemon: Pool overlaps with other one on this address space") ||
         out.find("networks have overlapping") != std::string::npos;
}

bool IsNetworkAlreadyExistsError(const base::Error& err) {
  const std::string out = outputOf(err);
  // Two separate tests are needed because the network's name stands between the two parts of the
  // message.
  return out.starts_with("Error response from daemon: network with name") && out.find("already exists") != std::string::npos;
}

// Lines that do not begin with "Error: " are passed over. "Error: No such network: a" followed by
// "Error: denied" gives false, so a real failure is not hidden behind a missing network.
bool IsOnlyErrorNoSuchNetwork(const base::Error& err) {
  if (!exec::RunErrorForError(err)) return false;
  const std::string out = outputOf(err);
  size_t pos = 0;
  for (size_t nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    const std::string_view line(out.data() + pos, nl - pos);
    if (line.starts_with("Error: No such network:")) continue;
    if (line.starts_with("Error: ")) return false;
  }
  return true;
}

// The same name and attempt give the same subnet on each machine, and another attempt gives
// another hash. The attempt is appended as four bytes, lowest first, so 1 adds 01 00 00 00.
std::string GenerateULASubnetFromName(const std::string& name, int32_t attempt) {
  const uint32_t a = static_cast<uint32_t>(attempt);
  std::string input = name;
  for (int shift : {0, 8, 16, 24}) input.push_back(static_cast<char>((a >> shift) & 0xff));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-1 of a few bytes cannot fail short of a broken library: such a failure is a fault here.
  if (EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr) != 1 || size < 8) {
    base::ThrowPanic("SHA-1 digest failed");
  }
  // The prefix fc00 lies in the IPv6 range for unique local addresses. Digest bytes 2 to 7 fill
  // the same places in the address, and the last eight bytes stay zero, which makes it a network
  // address for a /64.
  unsigned char ip[16] = {0xfc, 0x00};
  std::copy(digest + 2, digest + 8, ip + 2);
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, ip, buf, sizeof buf);
  return std::string(buf) + "/64";
}

// Duplicates are cleaned up first, and a network that is left ends the call. If the engine has no
// IPv6, the network is made without a subnet. Just an overlap leads to further attempts, and other
// errors are returned as they are.
base::Error EnsureNetwork(const base::Context& ctx, const std::string& name) {
  auto exists = removeDuplicateNetworks(ctx, name);
  if (!exists.ok()) return exists.error();
  if (*exists) return {};
  const int32_t mtu = DefaultNetworkMTU(ctx, kProgram);
  base::Error err = createNetworkNoDuplicates(ctx, name, GenerateULASubnetFromName(name, 0), mtu);
  if (!err) return {};
  if (IsIPv6UnavailableError(err)) return createNetworkNoDuplicates(ctx, name, "", mtu);
  if (!IsPoolOverlapError(err)) return err;
  // Each pass first checks whether another process has made the network meanwhile. Passes 1 to 4
  // then try a new subnet, and the fifth just checks before giving up, so the last overlap is
  // followed by a check too.
  for (int32_t attempt = 1;; ++attempt) {
    auto now = checkIfNetworkExists(ctx, name);
    if (!now.ok()) return now.error();
    if (*now) return {};
    if (attempt > 4) break;
    err = createNetworkNoDuplicates(ctx, name, GenerateULASubnetFromName(name, attempt), mtu);
    if (!err) return {};
    if (!IsPoolOverlapError(err)) return err;
  }
  return errors::New("exhausted attempts trying to find a non-overlapping subnet");
}

}  // namespace norvak::kubeclusters::pkg::cluster::internal::providers::norvak
