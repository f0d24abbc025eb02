// The desktop UI program's stand-in. Records how it was started, then plays the destination it
// was started for: the error window reads the shown error on its pipe and answers with an
// action (NORVAK_STANDIN_ERROR_ACTION, else the first one offered; none while
// NORVAK_STANDIN_ERROR_AWAY is set), keeping what it showed as a line of
// <$NORVAK_STANDIN_RECORDS>/error-windows.jsonl; a message box closes at
// once; every other window stays open until it is told to stop. The backend's message boxes go
// unanswered, as with a user who is away, unless NORVAK_STANDIN_MESSAGEBOX_ANSWER names the
// button to click on each. The question whether to share a host folder is answered with the
// user's choice NORVAK_STANDIN_SHARE_ANSWER ("Yes" or "No") when it is set.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/json_any.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/paths/paths.h"
#include "standins/launchrecord/launchrecord.h"

namespace {

std::string flagValue(int argc, char** argv, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.rfind(prefix, 0) == 0) return std::string(a.substr(prefix.size()));
    if (a == name && i + 1 < argc) return argv[i + 1];
  }
  return "";
}

int errorWindow(const std::string& pipe) {
  using namespace norvak;
  auto client = ipc::NewClient("desktopui", pipe, "ErrorReportAPI");
  base::json::Any shown;
  if (base::Error err = client->GET("/error", std::chrono::seconds(30), &shown)) {
    std::fprintf(stderr, "desktopui: reading the error: %s\n", err.Message().c_str());
    return 1;
  }
  if (const char* records = std::getenv("NORVAK_STANDIN_RECORDS")) {
    if (FILE* f = std::fopen((std::string(records) + "/error-windows.jsonl").c_str(), "a")) {
      std::fprintf(f, "%s\n", shown.dump().c_str());
      std::fclose(f);
    }
  }
  // A user who is away: the window stays open, unanswered, until it is closed.
  if (std::getenv("NORVAK_STANDIN_ERROR_AWAY")) {
    for (;;) ::pause();
  }
  std::string action;
  if (const char* chosen = std::getenv("NORVAK_STANDIN_ERROR_ACTION")) action = chosen;
  if (action.empty() && shown["actions"].is_array() && !shown["actions"].empty()) action = shown["actions"][0];
  if (base::Error err = client->POST("/action", std::chrono::seconds(30), base::json::Any{{"action", action}})) {
    std::fprintf(stderr, "desktopui: answering %s: %s\n", action.c_str(), err.Message().c_str());
    return 1;
  }
  return 0;
}

constexpr std::string_view kSharingTitle = "Norvak Desktop - Filesharing";

// Clicks a button on the message boxes the backend shows, until ctx ends: the sharing question's
// with share (when not empty), every other box's with label (when not empty).
void answerMessageBoxes(const norvak::base::Context& ctx, const std::string& label, const std::string& share) {
  using namespace norvak;
  auto client = ipc::NewClient("desktopui", paths::HostServiceSockets().Backend(), "BackendAPI");
  auto boxes = client->SubscribeRawSSE(ctx, "/notify/messagebox/events", std::chrono::hours(24));
  while (auto data = boxes.data->Recv(ctx)) {
    base::json::Any box = base::json::Any::parse(*data, nullptr, false);
    if (!box.is_object() || !box.contains("id") || !box["id"].is_string()) continue;
    const base::json::Any& shown = box.contains("messageBox") ? box["messageBox"] : base::json::Any();
    const bool sharing = shown.is_object() && shown.contains("title") && shown["title"] == kSharingTitle;
    const std::string& click = sharing && !share.empty() ? share : label;
    if (click.empty()) continue;  // left for a user who is away
    base::json::Any answer{{"buttonClicked", click}, {"id", box["id"]}};
    // A box shown again on a new connection was answered already: the backend says so.
    if (base::Error err = client->POST("/notify/messagebox/response", std::chrono::seconds(30), answer)) {
      std::fprintf(stderr, "desktopui: answering message box: %s\n", err.Message().c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (norvak::base::Error err = norvak::standins::launchrecord::Record("desktopui", argc, argv)) {
    std::fprintf(stderr, "desktopui: recording the launch: %s\n", err.Message().c_str());
  }
  const std::string name = flagValue(argc, argv, "--name");
  if (name == "error-dialog") {
    norvak::paths::Init(norvak::paths::ModeHost);
    return errorWindow(flagValue(argc, argv, "--socket"));
  }
  if (name == "message-box") return 0;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  auto [ctx, cancel] = norvak::base::WithCancel(norvak::base::Context::Background());
  std::thread answering;
  const char* label = std::getenv("NORVAK_STANDIN_MESSAGEBOX_ANSWER");
  const char* share = std::getenv("NORVAK_STANDIN_SHARE_ANSWER");
  if ((label && *label) || (share && *share)) {
    norvak::paths::Init(norvak::paths::ModeHost);
    answering = std::thread(answerMessageBoxes, ctx, std::string(label ? label : ""), std::string(share ? share : ""));
  }
  int sig = 0;
  sigwait(&stop, &sig);
  cancel();
  if (answering.joinable()) answering.join();
  return 0;
}
