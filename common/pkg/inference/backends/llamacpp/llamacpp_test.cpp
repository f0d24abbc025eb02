/*
 * Runs the back-end against small shell scripts in the server program's place, so starting,
 * argument passing, failing and stopping are tried with real processes. withProgram writes a
 * script under the program's name into the temporary folder, and run turns the asynchronous Run
 * into a blocking call by way of a channel.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/channel.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/inference/backends/llamacpp/llamacpp.h"
#include "platform/env_testing.h"

namespace norvak::inference::backends::llamacpp {
namespace {

class LlamaCppTest : public ::testing::Test {
 protected:
  // The server program as a script: what it does is the case's.
  std::shared_ptr<Backend> withProgram(const std::string& script, base::Duration grace = std::chrono::seconds(10)) {
    const std::string path = dir.Join(kProgram);
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    ::chmod(path.c_str(), 0755);
    // No model manager is needed because modelPath answers instead. The weights file is never
    // created, as only its path is passed on.
    return New(nullptr, {.binDir = dir.path(), .stopGrace = grace, .modelPath = [this](const std::string&) {
                           return base::Result<std::string>(dir.Join("weights.gguf"));
                         }});
  }
  base::Error run(Backend& b, const base::Context& ctx, BackendMode mode = BackendMode::Completion) {
    // Room for one result lets the callback deliver even when it runs before Recv is reached.
    base::Channel<base::Error> done(1);
    b.Run(ctx, dir.Join("runner.sock"), "ns/m", mode, [&](base::Error err) { (void)done.TrySend(err); });
    return done.Recv().value();
  }
  platform::testing::TempDir dir;
};

TEST_F(LlamaCppTest, InstallsOnlyWhenTheProgramIsThere) {
  // The folder is still empty here; withProgram later fills the same one, and the check then
  // passes.
  auto none = New(nullptr, {.binDir = dir.path()});
  base::Error err = none->Install(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("com.norvak.llama-server is not installed"), std::string::npos) << err.Message();
  EXPECT_FALSE(withProgram("exit 0")->Install(base::Context::Background()));
}

TEST_F(LlamaCppTest, PassesTheModelTheModeAndTheSocket) {
  // Arguments and socket variable land on one line, so a single comparison covers their values and
  // their order.
  auto b = withProgram("echo \"$@ $ND_INF_UDS\" > " + dir.Join("seen") + "; exit 0");
  EXPECT_FALSE(run(*b, base::Context::Background(), BackendMode::Embedding));
  std::string seen;
  std::getline(std::ifstream(dir.Join("seen")), seen);
  EXPECT_EQ(seen, "--model " + dir.Join("weights.gguf") + " --jinja --embeddings " + dir.Join("runner.sock"));
  EXPECT_EQ(Arguments("w", BackendMode::Completion), (std::vector<std::string>{"--model", "w", "--jinja"}));
}

TEST_F(LlamaCppTest, ReportsAServerThatEndsByItself) {
  // A status of 3 with a context that never ends is what makes this an error; only the start of
  // the message is compared.
  base::Error err = run(*withProgram("exit 3"), base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("llama.cpp terminated unexpectedly: ", 0), 0u) << err.Message();
}

// A server that ignores the interrupt is killed after the grace period, so eviction ends.
TEST_F(LlamaCppTest, StopsWithAnInterruptThenAKill) {
  // The first script exits on the interrupt; the second ignores it and ends only by the kill.
  // Neither may report an error, since the context is done by then.
  struct Case {
    const char* script;
  } cases[] = {{"trap 'exit 0' INT; echo up > READY; while :; do sleep 0.01; done"},
               {"trap '' INT; echo up > READY; while :; do sleep 0.01; done"}};
  const std::string ready = dir.Join("ready");
  for (const auto& c : cases) {
    // Opening a FIFO to read blocks until the script opens it to write, which it does after
    // setting its trap. Without this the interrupt could arrive too early and end the second
    // script by itself.
    ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
    std::string script = c.script;
    script.replace(script.find("READY"), 5, ready);
    // A grace of 200 ms keeps the second case short, against the default of ten seconds.
    auto b = withProgram(script, std::chrono::milliseconds(200));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Channel<base::Error> done(1);
    b->Run(ctx, dir.Join("runner.sock"), "ns/m", BackendMode::Completion, [&](base::Error e) { (void)done.TrySend(e); });
    std::string up;
    std::ifstream(ready) >> up;  // the server has set its trap
    ASSERT_EQ(up, "up");
    // A running server is waited for by the event loop, not by a thread.
    EXPECT_TRUE(testmain::WaitUntil([] { return testmain::ThreadsNamed({"llama.cpp"}).empty(); }));
    cancel();
    auto err = done.Recv();
    ASSERT_TRUE(err.has_value());
    EXPECT_FALSE(*err) << c.script << ": " << err->Message();
    ::unlink(ready.c_str());
  }
}

}  // namespace
}  // namespace norvak::inference::backends::llamacpp
