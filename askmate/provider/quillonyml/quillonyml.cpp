/*
 * Starts each service of a project's Compose file as an MCP server and offers their tools as one
 * provider. Initialize reads the file, checks its digest against the stored approvals, parses it
 * and starts the servers in parallel batches. Tools asks each client for its list and notes which
 * client owns each name; CallTool routes by that note and falls back to the built-in tools. A
 * server's tool is therefore found only once Tools has run after Initialize.
 */
#include "askmate/provider/quillonyml/quillonyml.h"

#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "askmate/builtin/builtin.h"
#include "askmate/mcp/client/client.h"
#include "base/file.h"
#include "base/task.h"
#include "platform/filepath.h"

namespace norvak::askmate::provider::quillonyml {

namespace {

constexpr size_t kParallel = 10;
// A Compose file is a few kilobytes; the limit keeps a stray huge file from being read whole.
constexpr size_t kMaxFile = 4u << 20;

// fn(0) ... fn(n-1), at most kParallel at once; the first error in index order.
base::Error inBatches(size_t n, const std::function<base::Error(size_t)>& fn) {
  // One slot for each index lets the tasks store their errors without a lock.
  std::vector<base::Error> errs(n);
  // A batch is joined whole before the next begins: 23 services run as 10, 10 and 3.
  for (size_t start = 0; start < n; start += kParallel) {
    std::vector<base::Task> batch;
    for (size_t i = start; i < std::min(n, start + kParallel); i++) {
      // i is captured by value because the loop moves on while the task runs; the references hold
      // because the batch is joined before they go out of scope.
      batch.emplace_back("mcp server", [&, i] { errs[i] = fn(i); });
    }
    for (auto& t : batch) t.Join();
  }
  // An error does not stop the other calls. If fn(2) and fn(7) both fail, the error of 2 is
  // returned whichever failed first.
  for (auto& e : errs) {
    if (e) return e;
  }
  return {};
}

}  // namespace

base::Result<std::vector<mcpService>> ParseServices(const std::string& text, const std::string& path) {
  try {
    YAML::Node doc = YAML::Load(text);
    // Empty text loads as a null node, so an empty file is an error, while a mapping without
    // services is an empty list.
    if (!doc.IsMap()) return base::Error::New(path + ": the top level must be a mapping");
    YAML::Node svcs = doc["services"];
    if (!svcs) return std::vector<mcpService>{};
    // A "services:" key with nothing under it is defined but null, so it fails here and does not
    // count as absent.
    if (!svcs.IsMap()) return base::Error::New(path + ": services must be a mapping");
    std::vector<mcpService> out;
    for (const auto& kv : svcs) {
      mcpService s;
      s.name = kv.first.as<std::string>();
      // Only a boolean false keeps the container: the quoted text "false" is no boolean.
      YAML::Node ar = kv.second.IsMap() ? kv.second["x-mcp-autoremove"] : YAML::Node();
      // yaml-cpp tags a quoted scalar "!" and a plain one "?", which is how the two are told apart
      // after parsing.
      if (ar && ar.IsScalar() && ar.Tag() != "!") {
        const std::string& v = ar.Scalar();
        if (v == "false" || v == "False" || v == "FALSE") s.autoremove = false;
      }
      out.push_back(std::move(s));
    }
    return out;
  } catch (const YAML::Exception& e) {
    // Catches syntax errors from Load and also a service key that cannot be read as a string, such
    // as a nested mapping.
    return base::Error::New(path + ": " + e.what());
  }
}

namespace {

class quillonYmlProvider final : public Provider {
 public:
  quillonYmlProvider(std::string rootDir, bool debug, ApproveFunc approve, std::string approvalsPath)
      : rootDir_(std::move(rootDir)), debug_(debug), approve_(std::move(approve)), approvalsPath_(std::move(approvalsPath)) {}

  base::Error Initialize(const base::Context& ctx) override {
    const std::string path = platform::Join(rootDir_, std::string(kFileName));
    auto text = base::ReadFileLimited(path, kMaxFile);
    if (!text.ok()) {
      // Having no file is the ordinary case for a project: Initialize succeeds with no clients,
      // and Tools then lists nothing.
      if (base::IsNotExist(text.error())) {
        if (debug_) std::fprintf(stderr, "No mcp configuration: %s not found\n", path.c_str());
        return {};
      }
      return text.error();
    }
    auto approvals = Approvals::Load(approvalsPath_);
    if (!approvals.ok()) return approvals.error();
    const std::string digest = Digest(*text);
    if (!approvals->Has(digest)) {
      // The function is tested first because calling an empty std::function throws. A refusal is
      // not stored, so the next Initialize asks again.
      if (!approve_ || !approve_(path)) {
        if (debug_) std::fprintf(stderr, "MCP servers of %s not approved\n", path.c_str());
        return {};
      }
      // Saved before the file is parsed, so approved content that then fails to parse is not asked
      // about again. If saving fails, no server starts.
      if (auto err = approvals->Add(digest)) return err;
    }
    auto list = ParseServices(*text, path);
    if (!list.ok()) return list.error();
    return inBatches(list->size(), [&](size_t i) { return startService(ctx, path, (*list)[i]); });
  }

  base::Result<std::vector<mcp::Tool>> Tools(const base::Context& ctx) override {
    std::vector<mcp::Tool> out;
    for (auto& [name, c] : clients_) {
      auto listed = c->ListTools(ctx, "");
      if (!listed.ok()) return listed.error();
      for (auto& t : listed->Tools) {
        // The last server in name order wins: if alpha and beta both offer "echo", both entries
        // are listed but calls go to beta. The name is read here before t is moved below.
        clientsByTool_[t.Name] = c;
        out.push_back(std::move(t));
      }
    }
    return out;
  }

  base::Result<std::optional<mcp::CallToolResult>> CallTool(const base::Context& ctx, const ToolCall& call) override {
    auto it = clientsByTool_.find(call.Name);
    if (it != clientsByTool_.end()) {
      mcp::CallToolParams p;
      p.Name = call.Name;
      p.Arguments = call.Args;
      // A server is not sent an empty argument map: a call without arguments goes out as
      // {"args":"..."}. The built-in fallback below gets the arguments unchanged.
      if (p.Arguments.empty()) p.Arguments["args"] = "...";
      auto r = it->second->CallTool(ctx, p);
      if (!r.ok()) return r.error();
      return std::optional<mcp::CallToolResult>(std::move(*r));
    }
    // Any built-in tool, whether or not its toolbox is on: a declared server may ask for it.
    auto r = askmate::builtin::RunTool(ctx, call.Name, call.Args, rootDir_);
    if (!r) return base::Error::New("tool " + call.Name + " not found");
    return std::optional<mcp::CallToolResult>(std::move(*r));
  }

  base::Result<std::optional<provider::Toolboxes>> Toolboxes(const base::Context&, const config::Config&) override {
    return std::optional<provider::Toolboxes>();
  }

  base::Error Close(const base::Context&) override {
    // Copied into a vector because inBatches works by index, which the map does not offer. Every
    // client is closed even when one fails.
    std::vector<std::shared_ptr<mcp::client::MCPClient>> all;
    for (auto& [name, c] : clients_) all.push_back(c);
    return inBatches(all.size(), [&](size_t i) { return all[i]->Close(); });
  }

 private:
  base::Error startService(const base::Context& ctx, const std::string& path, const mcpService& s) {
    if (debug_) std::fprintf(stderr, "Initializing %s\n", s.name.c_str());
    std::vector<std::string> args = {"compose", "-f", path, "run", "-i", "--pull", "missing"};
    if (s.autoremove) args.push_back("--rm");
    // The service name follows the options: a service "kept" with autoremove off runs as compose
    // -f <path> run -i --pull missing kept.
    args.push_back(s.name);
    auto c = mcp::client::NewStdioMCPClient("norvak", {}, args);
    if (!c.ok()) return c.error();
    std::shared_ptr<mcp::client::MCPClient> client(std::move(*c));
    {
      std::lock_guard lock(mu_);
      // Stored before the handshake, so Close also reaches a server whose handshake fails. The
      // lock is needed because up to kParallel starts insert at once.
      clients_[s.name] = client;
    }
    auto [hctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));
    auto init = client->Initialize(hctx, "2024-11-05", {}, {"quillon", "1.0.0"});
    // Called ahead of the error check so that both outcomes release the timeout, which bounds the
    // handshake alone.
    cancel();
    if (!init.ok()) return init.error().Wrap("Failed to initialize MCP server " + s.name);
    if (debug_) std::fprintf(stderr, "Initialized %s\n", s.name.c_str());
    return {};
  }

  std::string rootDir_;
  bool debug_;
  ApproveFunc approve_;
  std::string approvalsPath_;
  std::mutex mu_;  // clients_ while the servers start
  std::map<std::string, std::shared_ptr<mcp::client::MCPClient>> clients_;
  // Written by Tools and read by CallTool without a lock, so the two must not overlap on one
  // provider.
  std::map<std::string, std::shared_ptr<mcp::client::MCPClient>> clientsByTool_;
};

}  // namespace

// Only stores its arguments; reading the file, asking the user and starting servers wait for
// Initialize.
ProviderPtr New(std::string rootDir, bool debug, ApproveFunc approve, std::string approvalsPath) {
  return std::make_shared<quillonYmlProvider>(std::move(rootDir), debug, std::move(approve), std::move(approvalsPath));
}

}  // namespace norvak::askmate::provider::quillonyml
