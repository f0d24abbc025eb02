/*
 * Turns calls from the agent's task into messages for a UI loop and carries the user's answers
 * back. A chunk is stored in the shared Chunks before an empty chunkMsg is sent, so Update reads
 * the text from there, copies what is new into fullText_ and feeds it to the reveal. One chain of
 * render ticks runs until the reveal has caught up, and both questions and quitting wait for that.
 * When the loop ends, App::Run closes the answer slot first, then prints and runs what is left
 * over.
 */
#include "askmate/tui/app.h"

#include <unistd.h>

#include <cstdio>

#include "askmate/common/client.h"
#include "askmate/exec/exec.h"
#include "cli/term/term.h"

namespace norvak::askmate::tui {

namespace program = cli::tui::program;
using program::Cmd;
using program::Msg;

namespace {

// The frames are equally wide, so the sparkle moves within its space and back without shifting
// anything else.
const std::vector<std::string> kSparkles = {"✨   ", " ✨  ", "  ✨ ", "   ✨", "  ✨ ", " ✨  ", "✨   "};
constexpr std::chrono::nanoseconds kSparkleInterval(66'666'666);
constexpr std::chrono::milliseconds kQuitRecheck(100);

bool isQuitKey(const std::string& k) { return k == "q" || k == "esc" || k == "ctrl+c"; }

}  // namespace

void ConfirmationSlot::Put(const std::string& value) {
  std::lock_guard lock(mu_);
  // An answer put before anyone waits is kept for the next Take; a second one put before that
  // replaces it.
  value_ = value;
  cv_.notify_all();
}

void ConfirmationSlot::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::string ConfirmationSlot::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return value_.has_value() || closed_; });
  // The value is looked at before the closed flag, so an answer given just before the UI ended
  // still counts.
  if (!value_) return "no";
  std::string v = std::move(*value_);
  // Emptied so that the next question waits for its own answer instead of getting this one again.
  value_.reset();
  return v;
}

// Indents line by line: "a\nb" becomes "\n  a\n  b\n". Content that ends in a newline gains a last
// line of two spaces, and empty content still gives one such line.
std::string Frame(const std::string& content) {
  std::string out = "\n";
  size_t start = 0;
  while (true) {
    size_t nl = content.find('\n', start);
    out.append("  ").append(content, start, nl == std::string::npos ? std::string::npos : nl - start).append("\n");
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The renderer is kept by reference and must outlive the model. The text is laid out four columns
// narrower than the terminal, so 80 columns leave 76.
Model::Model(std::shared_ptr<ConfirmationSlot> slot, int w, int h, const markdown::Renderer& renderer,
             std::string waitingMessage)
    : width(w),
      height(h),
      slot_(std::move(slot)),
      renderer_(renderer),
      waitingMessage_(std::move(waitingMessage)),
      fetching_(kSparkles, kSparkleInterval),
      reveal_(renderer, w - 4) {}

Cmd Model::Init() { return fetching_.Tick(); }

static Msg makeRenderTick() { return renderTick{}; }

Cmd Model::scheduleTick() const { return program::Later(reveal_.interval(), makeRenderTick); }

void Model::showPrompt(std::string prompt) {
  confirmation_ = confirmation::New(std::move(prompt));
  state = Prompting;
}

Cmd Model::Update(const Msg& msg) {
  // Ticks come by the thousand: they are looked for first.
  if (std::any_cast<renderTick>(&msg)) {
    // While text remains, each tick schedules the next one. isDisplaying_ stays true for as long
    // as this chain runs.
    if (reveal_.Tick()) return scheduleTick();
    isDisplaying_ = false;
    // A question that arrived during the reveal is shown now, below the text that came before it.
    if (!pendingConfirmations_.empty()) {
      showPrompt(pendingConfirmations_.front().prompt);
      pendingConfirmations_.pop_front();
    }
    return {};
  }
  if (std::any_cast<chunkMsg>(&msg)) {
    if (state == Finished) return program::Quit();
    state = Receiving;
    const size_t before = fullText_.size();
    chunks->AppendTextSince(fullText_);
    // One message may pick up the text of several chunks. If two chunks are stored before the
    // first message is handled, the second message finds the size unchanged and has nothing to do.
    if (fullText_.size() == before) return {};
    reveal_.Append(std::string_view(fullText_).substr(before));
    // The running chain of ticks will reach the appended text; starting another would double the
    // pace.
    if (isDisplaying_) return {};
    isDisplaying_ = true;
    return scheduleTick();
  }
  if (const auto* key = std::any_cast<program::KeyMsg>(&msg)) {
    // Quit keys are checked before the prompt sees the key, so they end the program during a
    // question too. The waiting agent then gets "no" when Run closes the slot.
    if (isQuitKey(key->String())) return program::Quit();
    if (state == Prompting && confirmation_) return confirmation_->Update(msg);
    return {};
  }
  if (const auto* size = std::any_cast<program::WindowSizeMsg>(&msg)) {
    width = size->Width;
    height = size->Height;
    reveal_.SetWidth(width - 4);
    return {};
  }
  if (const auto* ask = std::any_cast<confirmationMsg>(&msg)) {
    if (isDisplaying_) {
      pendingConfirmations_.push_back(*ask);
    } else {
      showPrompt(ask->prompt);
    }
    return {};
  }
  if (std::any_cast<confirmation::SelectedMsg>(&msg)) {
    // Without an open prompt there is nothing to record, so a repeated selection is dropped.
    if (!confirmation_) return {};
    state = Receiving;
    chunks->AddText(confirmation_->FormatConfirmationResponse());
    // The prompt came once the reveal had caught up, so the record is shown at once.
    const size_t before = fullText_.size();
    chunks->AppendTextSince(fullText_);
    reveal_.Append(std::string_view(fullText_).substr(before));
    reveal_.ShowAll();
    // Put lets the agent's task go on, so it comes after the record is in the text: chunks added
    // from then on follow the record. The value must also be read before the prompt is reset.
    slot_->Put(confirmation_->value());
    confirmation_.reset();
    return {};
  }
  if (std::any_cast<program::SpinnerTickMsg>(&msg)) {
    // Returning no command ends the spinner's ticks once answer material is coming in.
    if (state == Receiving) return {};
    return fetching_.Update(msg);
  }
  if (std::any_cast<finishedReceivingChunks>(&msg)) {
    state = Finished;
    return program::Do([] { return Msg(quitMsg{}); });
  }
  if (std::any_cast<quitMsg>(&msg)) {
    // The quit message sends itself again every 100 ms until the reveal is done and no question is
    // queued, so a finished answer is not cut off halfway.
    if (isDisplaying_ || !pendingConfirmations_.empty()) {
      return program::Tick(kQuitRecheck, [] { return Msg(quitMsg{}); });
    }
    // In this state View returns an empty string, which clears the inline view before App::Run
    // prints the whole text.
    if (NeedsFinalRender()) state = EndingTall;
    return program::Quit();
  }
  return {};
}

std::string Model::View() {
  std::string content;
  switch (state) {
    case Waiting:
      content = waitingMessage_ + " " + fetching_.View();
      break;
    case Prompting:
    case Receiving:
    case Finished:
    case FinalPrint:
      content = reveal_.View();
      if (confirmation_) content += confirmation_->View();
      break;
    case EndingTall:
      return "";
  }
  return Frame(content);
}

// With a height of 24, 24 lines fit and 25 need the final print. A negative height is raised to 0
// first, as the cast would turn it into a huge number.
bool Model::NeedsFinalRender() const { return static_cast<size_t>(std::max(height, 0)) < reveal_.Lines(); }

namespace {

std::pair<int, int> terminalSize(const AppOptions& o) {
  auto ws = cli::term::GetWinsize(o.Output);
  // A failed read or a reported width of 0 falls back to the sizes in the options.
  if (ws.ok() && ws->Width > 0) return {ws->Width, ws->Height};
  return {o.Width, o.Height};
}

}  // namespace

// model_ refers to renderer_ and program_ is built on model_, so the order in which the members
// are declared matters for both construction and destruction.
App::App(const base::Context& ctx, const common::QuillonConfig& cfg, AppOptions options)
    : cfg_(cfg),
      options_(options),
      renderer_(markdown::NewRenderer()),
      slot_(std::make_shared<ConfirmationSlot>()),
      model_(slot_, terminalSize(options).first, terminalSize(options).second, renderer_, common::RandomWaitingMessage()),
      program_(model_, {.Input = options.Input, .Output = options.Output, .Context = ctx}) {}

void App::OnChunk(const types::ProxyChunk& chunk) {
  model_.chunks->AddChunk(chunk);
  program_.Send(chunkMsg{});
}

std::string App::OnConfirmation(const std::string& prompt) {
  // If the message cannot be delivered, no prompt will appear and waiting would be pointless. If
  // the loop ends after delivery, Run's Close releases Take.
  if (!program_.Send(confirmationMsg{prompt})) return "no";
  return slot_->Take();
}

void App::Stop() { program_.Send(finishedReceivingChunks{}); }

base::Result<common::AppAnswer> App::Run(const base::Context&) {
  base::Error err = program_.Run();
  // Questions still waiting, or asked from now on, can get no answer from the screen.
  slot_->Close();
  if (err) return err;
  common::AppAnswer answer;
  if (model_.NeedsFinalRender()) {
    // FinalPrint makes View return the text again after EndingTall had blanked it.
    model_.state = FinalPrint;
    answer.Text = model_.View();
    program::WriteAll(options_.Output, answer.Text + "\n");
  }
  answer.Commands = model_.chunks->ExecCommands();
  // Only a single command outside chat is offered here; several commands are just returned in the
  // answer.
  if (answer.Commands.size() == 1 && !cfg_.ClientConfig.Chat) {
    const int width = model_.width;
    auto render = [this, width](const std::string& md) { return renderer_.Render(md, width - 4); };
    auto ask = [this](const std::string& q) { return AskOnTerminal(q, options_.Input, options_.Output); };
    if (auto e = exec::RunOrCopy(answer.Commands.front(), cfg_.ClientConfig.ShellOut, render, ask)) return e;
  }
  const std::string id = model_.chunks->QuestionAnswerId();
  if (!id.empty() && markdown::SupportsHyperlinks()) {
    program::WriteAll(options_.Output, FeedbackLinks(id, cfg_.BackendConfig.BaseURL, model_.width));
  }
  return answer;
}

TextApp::TextApp(bool debug) : debug_(debug) {}

void TextApp::OnChunk(const types::ProxyChunk& chunk) {
  std::string out;
  if (debug_ && !chunk.SendingFile.empty()) out.append("Collecting:" + chunk.SendingFile + "\n");
  if (debug_ && !chunk.Status.empty()) out.append("Status:" + chunk.Status + "\n");
  {
    std::lock_guard lock(mu_);
    for (const auto& c : chunk.Choices) {
      response_.append(c.Delta.Content);
      out.append(c.Delta.Content);
    }
  }
  // Written after the lock is released, so slow output does not hold up Run or Stop. The debug
  // lines are printed but stay out of response_.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::string TextApp::OnConfirmation(const std::string& prompt) {
  const std::string line = prompt + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return "no";
}

base::Result<common::AppAnswer> TextApp::Run(const base::Context& ctx) {
  // The wait gives up the lock, so OnChunk can append meanwhile. Nothing notifies on cancellation,
  // so the context is looked at about every 50 ms, and a cancelled run returns the text gathered
  // so far.
  std::unique_lock lock(mu_);
  while (!done_ && !ctx.IsDone()) cv_.wait_for(lock, std::chrono::milliseconds(50));
  return common::AppAnswer{response_, {}};
}

// Never waits: the agent's task calls it also after Run has returned.
void TextApp::Stop() {
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

std::unique_ptr<common::App> NewApp(const base::Context& ctx, const common::QuillonConfig& cfg) {
  return std::make_unique<App>(ctx, cfg);
}

std::unique_ptr<common::App> NewTextApp(bool debug) { return std::make_unique<TextApp>(debug); }

namespace {

// A one-question program: a selection marks it answered and quits, a quit key leaves it
// unanswered. The last view then shows the record instead of the prompt, and value() gives "no"
// unless a selection was made.
class askModel : public program::Model {
 public:
  explicit askModel(std::string question) : prompt_(confirmation::New(std::move(question))) {}
  Cmd Init() override { return {}; }
  Cmd Update(const Msg& msg) override {
    if (const auto* key = std::any_cast<program::KeyMsg>(&msg); key && isQuitKey(key->String())) {
      return program::Quit();
    }
    if (std::any_cast<confirmation::SelectedMsg>(&msg)) {
      answered_ = true;
      return program::Quit();
    }
    return prompt_.Update(msg);
  }
  std::string View() override {
    if (!answered_) return "  " + prompt_.View();
    std::string record = prompt_.FormatConfirmationResponse();
    while (!record.empty() && record.back() == '\n') record.pop_back();
    return "  " + record;
  }
  std::string value() const { return answered_ ? prompt_.value() : "no"; }

 private:
  confirmation::Model prompt_;
  bool answered_ = false;
};

}  // namespace

std::string AskOnTerminal(const std::string& question, int input, int output) {
  askModel model(question);
  program::Program p(model, {.Input = input, .Output = output});
  // A program that fails to run counts as a refusal.
  if (p.Run()) return "no";
  return model.value();
}

}  // namespace norvak::askmate::tui
