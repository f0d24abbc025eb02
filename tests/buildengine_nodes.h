// For the end-to-end tests of build engine nodes: the stand-in node on a socket of a test's
// folder, and a node checked and built through as a builder reaches it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "buildengine/client/client.h"
#include "buildengine/client/client_testing.h"
#include "buildengine/client/graph/exec.h"
#include "buildengine/client/graph/fileop.h"
#include "buildengine/client/solve.h"
#include "buildengine/client/solvestatus.h"
#include "buildengine/util/progress/progressui/progressui_testing.h"
#include "platform/env_testing.h"
#include "tests/buildengine_state.h"

namespace norvak::buildengine::buildnodes {

namespace fs = std::filesystem;

// The stand-in node on a Unix socket of dir, recording its calls in dir's "calls.jsonl"; stopped
// with the object.
class Node {
 public:
  explicit Node(const std::string& dir) : sock_(dir + "/craftmilld.sock") {
    std::ofstream(dir + "/state.json") << kState;
    cmd_ = std::make_unique<base::Command>(
        CRAFTMILLD_PATH, std::vector<std::string>{"--state", dir + "/state.json", "--addr", "unix://" + sock_,
                                                  "--ready", dir + "/ready", "--record", dir + "/calls.jsonl"});
    if (cmd_->Start()) return;
    for (int i = 0; i < 500 && !fs::exists(dir + "/ready"); ++i) ::usleep(10'000);
  }
  ~Node() {
    cmd_->Signal(SIGTERM).IgnoreError();  // it may have gone already
    cmd_->Wait().IgnoreError();           // stopped by the signal
  }
  const std::string& socket() const { return sock_; }
  // What the node recorded of its calls so far.
  static std::function<std::string()> Calls(const platform::testing::TempDir& dir) {
    return [path = dir.Join("calls.jsonl")] {
      std::ifstream in(path);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
  }

 private:
  std::string sock_;
  std::unique_ptr<base::Command> cmd_;
};

inline void expectNode(const std::string& address) {
  auto c = client::New(base::Context::Background(), address);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  if (auto err = (*c)->Wait(ctx)) FAIL() << err.Message();
  auto info = (*c)->Info(ctx);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->CraftmillVersion.Version, "v-node");
  auto workers = (*c)->ListWorkers(ctx);
  ASSERT_TRUE(workers.ok()) << workers.error().Message();
  ASSERT_EQ(workers->size(), 1u);
  EXPECT_EQ((*workers)[0].ID, "w0");
  cancel();
  ASSERT_FALSE((*c)->Close());
}

// A folder of programs put first on PATH for the helpers' commands.
inline std::string programsDir(const std::string& dir) {
  const std::string bin = dir + "/bin";
  fs::create_directories(bin);
  return bin;
}

class stringWriter final : public util::progress::progressui::Writer {
 public:
  void Write(std::string_view data) override { out += data; }
  std::string out;
};

// What a display in mode writes of the records; on a terminal of 80 by 24, every byte it wrote.
inline std::string shown(const std::vector<std::shared_ptr<const client::SolveStatus>>& records, const std::string& mode) {
  namespace ui = util::progress::progressui;
  std::optional<ui::testing::PseudoTerminal> pty;
  std::shared_ptr<ui::Writer> out = std::make_shared<stringWriter>();
  if (mode == "tty") out = pty.emplace(80, 24).Output();
  auto d = ui::NewDisplay(out, mode);
  if (!d.ok()) {
    ADD_FAILURE() << mode << ": " << d.error().Message();
    return "";
  }
  ui::StatusQueue ch(records.size());
  for (const auto& r : records) EXPECT_FALSE(ch.Send(r));
  ch.Close();
  EXPECT_TRUE(d->UpdateFrom(base::Context::Background(), ch).ok());
  return pty ? pty->Captured() : static_cast<stringWriter&>(*out).out;
}

// A build sent to the node at address as a user's goes: its graph marshalled and solved through
// the client, the node's record of calls (what calls() reads) checked, its progress read back and
// shown in every mode; a folder of dir goes out and comes back through a folder export.
inline void buildThrough(const std::string& address, const platform::testing::TempDir& dir,
                  const std::function<std::string()>& calls) {
  namespace graph = client::graph;
  namespace v1 = tavro::craftmill::v1;
  auto c = client::New(base::Context::Background(), address);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  ASSERT_FALSE((*c)->Wait(ctx));

  // A two-step build with the lines of its build file it was made from.
  auto file = graph::NewSourceMap(std::nullopt, "Containerfile", "Containerfile", "FROM scratch\nRUN cat /out/hello\n");
  ::pb::Range line2;
  line2.mutable_start()->set_line(2);
  line2.mutable_end()->set_line(2);
  graph::State files = graph::State().Dir("/").File(graph::Mkdir("/out", 0755).Mkfile("/out/hello", 0644, "hi\n"));
  auto run = files.WithValue(graph::keyArgs, std::vector<std::string>{"cat", "/out/hello"})
                 .Run({graph::Location(file, {line2})});
  auto def = run.Root().Marshal(ctx);
  ASSERT_TRUE(def.ok()) << def.error().Message();
  // The build goes through the client's Solve, which streams the build's progress back.
  std::vector<std::shared_ptr<const client::SolveStatus>> records;
  {
    client::SolveOpt opt;
    opt.Ref = "build-1";
    base::Channel<client::SolveStatus> ch(0);
    std::thread take([&] {
      while (auto r = ch.Recv()) records.push_back(std::make_shared<const client::SolveStatus>(std::move(*r)));
    });
    auto res = (*c)->Solve(ctx, *def, opt, &ch);
    take.join();
    ASSERT_TRUE(res.ok()) << res.error().Message();
  }
  // The node read every operation under its digest, and the source map with it, and was told
  // of the session that dialled it, whose services it reached.
  std::istringstream recorded(calls());
  std::string line, solve, session, health;
  while (std::getline(recorded, line)) {
    if (line.find("\"method\":\"Solve\"") != std::string::npos) solve = line;
    if (line.find("\"method\":\"Session\"") != std::string::npos) session = line;
    if (line.find("\"method\":\"SessionHealth\"") != std::string::npos) health = line;
  }
  // The node called back into the client's session over the same connection.
  EXPECT_NE(health.find("\"status\":\"SERVING\""), std::string::npos) << health;
  ASSERT_FALSE(solve.empty());
  for (const auto& [dgst, md] : (*def)->Metadata) EXPECT_NE(solve.find("\"" + dgst + "\""), std::string::npos) << dgst;
  EXPECT_NE(solve.find("\"filename\":\"Containerfile\""), std::string::npos) << solve;
  auto at = solve.find("\"Session\":\"");
  ASSERT_NE(at, std::string::npos) << solve;
  EXPECT_NE(session.find("\"x-norvak-expose-session-uuid\":\"" + solve.substr(at + 11, 25) + "\""), std::string::npos)
      << session;
  // A graph whose operation no longer matches its digest is refused.
  v1::SolveRequest req;
  req.set_ref("build-2");
  *req.mutable_definition() = (*def)->ToPB();
  req.mutable_definition()->mutable_def(0)->append("x");
  {
    auto stub = (*c)->ControlClient();
    grpc::ClientContext cc;
    v1::SolveResponse res;
    auto st = stub->Solve(&cc, req, &res);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }

  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(shown(records, "plain"),
            "#1 [1/2] FROM scratch\n#1 CACHED\n\n#2 [2/2] RUN cat /out/hello\n#2 0.200 hi\n#2 DONE 0.7s\n");
  std::string json = shown(records, "rawjson");
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 3);
  EXPECT_NE(json.find("\"data\":\"aGkK\""), std::string::npos) << json;
  std::string tty = shown(records, "tty");
  EXPECT_NE(tty.find("(2/2) FINISHED"), std::string::npos) << tty;
  EXPECT_NE(tty.find(" => CACHED [1/2] FROM scratch"), std::string::npos) << tty;
  EXPECT_TRUE(shown(records, "quiet").empty());

  // A local folder goes to the node through the session and comes back through a folder
  // export, over the same connection.
  {
    const std::string src = dir.Join("context"), out = dir.Join("exported");
    fs::create_directories(src + "/sub");
    std::ofstream(src + "/sub/a.txt") << "alpha";
    fs::create_symlink("sub/a.txt", src + "/link");
    client::SolveOpt opt;
    opt.Ref = "build-1";
    opt.LocalDirs = {{"context", src}};
    opt.Exports = {{.Type = "local", .OutputDir = out}};
    auto res = (*c)->Solve(ctx, client::testing::LocalBuild("context"), opt, nullptr);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    std::ifstream in(out + "/sub/a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "alpha");
    EXPECT_EQ(fs::read_symlink(out + "/link"), "sub/a.txt");
  }
  cancel();
  ASSERT_FALSE((*c)->Close());
}

}  // namespace norvak::buildengine::buildnodes
