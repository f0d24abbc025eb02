// The two apps that show an answer. App is the interactive one: an inline terminal view with a
// spinner until the first answer material, then the rendered answer revealed progressively,
// yes/no prompts inline, and at the end the print of what did not fit, the suggested command
// and the feedback links. TextApp writes the answer text as it arrives, with no prompts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "askmate/common/app.h"
#include "askmate/common/config.h"
#include "askmate/markdown/markdown.h"
#include "askmate/tui/chunks.h"
#include "askmate/tui/confirmation/confirmation.h"
#include "askmate/tui/reveal.h"
#include "cli/tui/program/program.h"

namespace norvak::askmate::tui {

// Where the UI hands the user's answer to the agent's task. The UI never waits here: the value
// is left for the agent, and once the UI has ended a waiting (or later) question gets "no".
class ConfirmationSlot {
 public:
  void Put(const std::string& value);
  void Close();
  // The next value put, or "no" once closed.
  std::string Take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> value_;
  bool closed_ = false;
};

struct chunkMsg {};
struct confirmationMsg {
  std::string prompt;
};
struct finishedReceivingChunks {};
struct quitMsg {};
struct renderTick {};

enum modelState { Waiting = 0, Prompting = 1, Receiving = 2, Finished = 3, EndingTall = 4, FinalPrint = 5 };

class Model : public cli::tui::program::Model {
 public:
  Model(std::shared_ptr<ConfirmationSlot> slot, int width, int height, const markdown::Renderer& renderer,
        std::string waitingMessage);

  cli::tui::program::Cmd Init() override;
  cli::tui::program::Cmd Update(const cli::tui::program::Msg& msg) override;
  std::string View() override;
  bool NeedsFinalRender() const;

  modelState state = Waiting;
  std::shared_ptr<Chunks> chunks = std::make_shared<Chunks>();
  int width = 0, height = 0;
  const markdown::Renderer& renderer() const { return renderer_; }
  const Reveal& reveal() const { return reveal_; }
  bool isDisplaying() const { return isDisplaying_; }
  bool prompting() const { return confirmation_.has_value(); }

 private:
  cli::tui::program::Cmd scheduleTick() const;
  void showPrompt(std::string prompt);

  std::shared_ptr<ConfirmationSlot> slot_;
  const markdown::Renderer& renderer_;
  std::string waitingMessage_;
  cli::tui::program::Spinner fetching_;
  Reveal reveal_;
  std::string fullText_;
  std::optional<confirmation::Model> confirmation_;
  std::deque<confirmationMsg> pendingConfirmations_;
  bool isDisplaying_ = false;
};

// The frame every view is drawn in: one empty line above and below, two columns each side.
std::string Frame(const std::string& content);

struct AppOptions {
  int Input = 0, Output = 1;
  // The terminal's size when it cannot be read from Output (tests).
  int Width = 0, Height = 0;
};

class App : public common::App {
 public:
  App(const base::Context& ctx, const common::QuillonConfig& cfg, AppOptions options = {});

  void OnChunk(const types::ProxyChunk& chunk) override;
  std::string OnConfirmation(const std::string& prompt) override;
  base::Result<common::AppAnswer> Run(const base::Context& ctx) override;
  void Stop() override;

 private:
  common::QuillonConfig cfg_;
  AppOptions options_;
  markdown::Renderer renderer_;
  std::shared_ptr<ConfirmationSlot> slot_;
  Model model_;
  cli::tui::program::Program program_;
};

class TextApp : public common::App {
 public:
  explicit TextApp(bool debug);

  void OnChunk(const types::ProxyChunk& chunk) override;
  std::string OnConfirmation(const std::string& prompt) override;
  base::Result<common::AppAnswer> Run(const base::Context& ctx) override;
  void Stop() override;

 private:
  const bool debug_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string response_;
  bool done_ = false;
};

std::unique_ptr<common::App> NewApp(const base::Context& ctx, const common::QuillonConfig& cfg);
std::unique_ptr<common::App> NewTextApp(bool debug);

// Asks one yes/no question on the terminal with the confirmation prompt and leaves its record
// on the screen; "no" when the user quits instead.
std::string AskOnTerminal(const std::string& question, int input = 0, int output = 1);

}  // namespace norvak::askmate::tui
