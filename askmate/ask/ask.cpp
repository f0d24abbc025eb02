#include "askmate/ask/ask.h"

#include <iostream>
#include <map>
#include <thread>

#include "askmate/ask/stream.h"
#include "askmate/builtin/builtin.h"
#include "askmate/desktop/desktop.h"
#include "askmate/fake/fake.h"
#include "askmate/history/history.h"
#include "askmate/provider/builtin/builtin.h"
#include "askmate/provider/quillonyml/quillonyml.h"
#include "askmate/references/references.h"
#include "askmate/toolclient/toolclient.h"
#include "askmate/writes/writes.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace norvak::askmate::ask {

namespace {

using Any = base::json::Any;

std::string jsonString(std::string_view s) {
  std::string out;
  base::json::detail::AppendString(out, s, false);
  return out;
}

template <typename T>
std::string jsonOf(const T& v) {
  auto text = base::json::Marshal(v);
  return text.ok() ? *text : std::string("{}");
}

std::string needWorkingDir(const common::QuillonConfig& cfg) {
  return "{\"needWorkingDir\": true, \"threadId\": " + jsonString(cfg.ThreadID) + "}";
}

// Names that need no project: the pseudo-references of the machine itself.
bool needsNoProject(const std::string& name) { return name == "!used_ports" || name.starts_with("!norvak_"); }

// The tools of the built-in toolboxes, the catalog extension and the project's declared servers;
// a declared server starts only once the user has approved its file's content.
std::unique_ptr<toolclient::Client> newToolClient(const common::QuillonConfig& cfg,
                                                  std::shared_ptr<const config::Config> features,
                                                  const ConfirmFunc& confirm) {
  const std::string& wd = cfg.ClientConfig.WorkingDir;
  auto approve = [confirm](const std::string& path) {
    return confirm(true, "Can I start the MCP servers that " + path + " declares?", "") == "yes";
  };
  return toolclient::New(wd, features,
                         {toolclient::WithDebug(cfg.ClientConfig.Debug), toolclient::WithDefaultProviders(approve)});
}

// The loop's state through one question.
class Loop {
 public:
  Loop(const base::Context& ctx, OutputFunc output, ConfirmFunc confirm, common::QuillonConfig cfg, FlushFunc flush)
      : ctx_(ctx), output_(std::move(output)), confirm_(std::move(confirm)), cfg_(std::move(cfg)),
        flush_(flush ? std::move(flush) : [] {}) {}

  base::Error Run(const ClientFunc& makeClient);

 private:
  enum class Next { Pass, Done };

  void status(const std::string& text) { output_(member("status", text)); }
  void append(types::Message m) {
    output_(jsonOf(m));
    cfg_.Thread->push_back(std::move(m));
  }
  base::Error fetchPending();
  base::Result<Next> read(httpclient::ReadCloser& stream);
  base::Error callTools(const std::vector<types::ToolCall>& calls);
  base::Error write(const std::vector<types::Write>& writes);

  base::Context ctx_;
  OutputFunc output_;
  ConfirmFunc confirm_;
  common::QuillonConfig cfg_;
  FlushFunc flush_;
  std::unique_ptr<toolclient::Client> tools_;
  std::map<std::string, std::string> sent_;
  std::vector<std::string> pending_;
  std::vector<std::string> announce_;
  bool structure_ = false;
  std::string answerID_;
};

base::Error Loop::fetchPending() {
  announce_.clear();
  const std::string& wd = cfg_.ClientConfig.WorkingDir;
  for (const auto& name : pending_) {
    if (sent_.count(name)) continue;
    std::string value;
    if (cfg_.Context.SupportsMoreFiles &&
        confirm_(false, base::Sprintf("Do you want to send %s?", references::Label(name)), "") == "yes") {
      auto got = references::Fetch(ctx_, wd, name);
      if (got.ok()) {
        if (!got->Content.empty()) announce_.push_back(got->Label);
        value = std::move(got->Content);
      } else if (base::Is(got.error(), references::ErrFoundSecrets())) {
        status(base::Sprintf("Will NOT send %s because it seems to contain secrets", name));
      } else if (!base::Is(got.error(), references::ErrUnknownCommand())) {
        return got.error();
      }
    }
    sent_[name] = std::move(value);
  }
  return {};
}

base::Error Loop::callTools(const std::vector<types::ToolCall>& calls) {
  append({.Role = "assistant", .ToolCalls = calls});
  for (const auto& call : calls) {
    auto argsText = base::json::MarshalIndent(call.Args, "", "  ");
    const std::string args = argsText.ok() ? *argsText : std::string();
    const bool mustAsk = builtin::AsksFirst(call.Name, call.Args);
    if (confirm_(mustAsk, base::Sprintf("Can I call %s?", call.Name), args) != "yes") {
      append({.Role = "tool", .Content = "The user denied the tool call", .ToolCallID = call.ID});
      continue;
    }
    output_(jsonOf(call));
    flush_();
    auto result = tools_->CallTool(ctx_, provider::ToolCall{call.ID, call.Name, call.Args});
    if (!result.ok()) return result.error();
    for (const auto& item : result->Content) {
      if (!item.is_object()) break;
      auto text = item.find("text");
      if (text == item.end() || !text->is_string()) break;
      append({.Role = "tool", .Content = text->get<std::string>(), .ToolCallID = call.ID});
    }
  }
  return {};
}

base::Error Loop::write(const std::vector<types::Write>& writes) {
  for (const auto& w : writes) {
    if (confirm_(true, base::Sprintf("Can I write %s?", w.Path), "") != "yes") continue;
    status(base::Sprintf("Writing %s", w.Path));
    if (auto err = writes::WriteFile(cfg_.ClientConfig.WorkingDir, w.Path, w.Content)) return err;
  }
  return {};
}

base::Result<Loop::Next> Loop::read(httpclient::ReadCloser& stream) {
  LineReader lines(stream, flush_);
  const bool noProject = cfg_.ClientConfig.WorkingDir.empty();
  while (true) {
    if (auto err = ctx_.Err()) return err;
    auto line = lines.Next();
    if (!line.ok()) {
      if (auto err = ctx_.Err()) return err;
      // A cut answer is not a complete one: say so rather than end as if it were.
      status("The answer could not be read to its end: " + line.error().Message());
      return base::Errorf("reading the answer: %w", line.error());
    }
    if (!*line) return Next::Done;
    auto data = DataOf(**line);
    if (!data || data->empty()) continue;
    auto chunk = DecodeChunk(*data);
    if (!chunk.ok()) return chunk.error();
    if (chunk->FetchProjectStructure) {
      if (noProject) {
        output_(needWorkingDir(cfg_));
        return Next::Done;
      }
      structure_ = true;
      return Next::Pass;
    }
    if (chunk->Fetch && !chunk->Fetch->empty()) {
      if (noProject && std::any_of(chunk->Fetch->begin(), chunk->Fetch->end(), [](auto& n) { return !needsNoProject(n); })) {
        output_(needWorkingDir(cfg_));
        return Next::Done;
      }
      pending_ = *chunk->Fetch;
      structure_ = false;
      return Next::Pass;
    }
    if (chunk->ToolCalls && !chunk->ToolCalls->empty()) {
      if (auto err = callTools(*chunk->ToolCalls)) return err;
      structure_ = false;
      pending_.clear();
      return Next::Pass;
    }
    if (chunk->Write && !chunk->Write->empty() && cfg_.Context.AllowWritingFiles) {
      if (auto err = write(*chunk->Write)) return err;
    }
    output_(std::string(*data));
  }
}

base::Error Loop::Run(const ClientFunc& makeClient) {
  if (!cfg_.Thread || cfg_.Thread->empty()) return base::Error::New("the thread has no message to ask about");
  history::Append(cfg_.Thread->back().Content).IgnoreError();  // the question is asked whether or not it is remembered
  config::Manager manager;
  auto features = manager.GetConfig();
  if (!features.ok()) return features.error();
  auto client = makeClient(ctx_, *features, cfg_);
  if (!client.ok()) return client.error();

  tools_ = newToolClient(cfg_, std::make_shared<const config::Config>(*features), confirm_);
  if (auto err = tools_->Initialize(ctx_)) {
    status("Could not initialize MCP: " + err.Message());
  } else if (auto listed = tools_->ListTools(ctx_); listed.ok()) {
    cfg_.LocalTools = std::move(*listed);
  } else {
    status("Failed to list MCP tools");
  }
  // Closed also after a failed start: a provider that started its servers before another failed
  // must not leave them running.
  struct CloseTools {
    Loop* loop;
    ~CloseTools() { loop->tools_->Close(loop->ctx_).IgnoreError(); }  // the question is over either way
  } closeTools{this};

  while (true) {
    flush_();
    if (auto err = ctx_.Err()) return err;
    if (!cfg_.ClientConfig.ThreadID.empty()) cfg_.ThreadID = cfg_.ClientConfig.ThreadID;
    if (structure_) {
      if (cfg_.Context.SupportsProjectStructure) {
        auto tree = references::FetchProjectStructure(ctx_, cfg_.ClientConfig.WorkingDir, 8, 10);
        if (!tree.ok()) return tree.error();
        status("Collecting project structure");
        cfg_.Context.ProjectStructure = std::move(*tree);
      } else {
        cfg_.Context.ProjectStructure.clear();
      }
    }
    if (auto err = fetchPending()) return err;
    std::map<std::string, Any> files;
    for (const auto& [name, value] : sent_) files[name] = value;
    cfg_.Thread->back().AddFiles(files);
    for (const auto& label : announce_) output_(member("sendingFile", label));
    flush_();

    // The client's waiting texts come while it waits to try again.
    auto answer = (*client)->Ask(ctx_, cfg_, [this](const std::string& text) {
      status(text);
      flush_();
    });
    if (!answer.ok()) return answer.error();
    struct CloseStream {
      httpclient::Body body;
      ~CloseStream() {
        if (body) body->Close().IgnoreError();  // read to its end or abandoned with the question
      }
    } closeStream{answer->Stream};
    if (!answer->ThreadID.empty()) cfg_.ThreadID = answer->ThreadID;
    if (!answer->QuestionAnswerID.empty()) answerID_ = answer->QuestionAnswerID;
    auto next = read(*answer->Stream);
    if (!next.ok()) return next.error();
    if (*next == Next::Done) {
      if (!answerID_.empty()) output_(member("norvakAIQuestionAnswerId", answerID_));
      return {};
    }
  }
}

}  // namespace

std::string member(std::string_view name, std::string_view text) {
  return "{" + jsonString(name) + ": " + jsonString(text) + "}";
}

base::Result<std::shared_ptr<common::AskClient>> newClient(const base::Context& ctx, const config::Config& features,
                                                           const common::QuillonConfig& cfg) {
  if (cfg.ClientConfig.FakeData) return std::shared_ptr<common::AskClient>(std::make_shared<fake::Client>(features));
  auto client = common::NewClientForDesktop(ctx, desktop::GetLoginInfo(ctx).Token, cfg);
  if (!client.ok()) return client.error();
  return std::shared_ptr<common::AskClient>(std::move(*client));
}

base::Error proxy(const base::Context& ctx, const OutputFunc& output, const ConfirmFunc& confirm,
                  common::QuillonConfig cfg, const ClientFunc& makeClient, const FlushFunc& flush) {
  OutputFunc out = output;
  if (cfg.ClientConfig.Debug) {
    out = [output](const std::string& text) {
      std::cout << "<< " << text << std::endl;
      output(text);
    };
  }
  Loop loop(ctx, out, confirm, std::move(cfg), flush);
  return loop.Run(makeClient);
}

base::Error ProxyOut(const base::Context& ctx, std::ostream& out, std::istream& in, const common::QuillonConfig& cfg,
                     const ClientFunc& makeClient) {
  // The client reads the output line by line: lines are held back whole and handed on together
  // whenever the loop may wait, so one read of the answer costs one write.
  std::string pending;
  auto writeLine = [&pending](const std::string& text) {
    pending.append("data: ").append(text).push_back('\n');
  };
  auto flush = [&pending, &out] {
    if (pending.empty()) return;
    out.write(pending.data(), static_cast<std::streamsize>(pending.size()));
    out.flush();
    pending.clear();
  };
  const bool obnoxious = cfg.ClientConfig.Obnoxious;
  auto confirm = [&, obnoxious](bool mustAsk, const std::string& question, const std::string& args) -> std::string {
    if (!mustAsk && !obnoxious) return "yes";
    writeLine("{\"confirmation\": " + jsonString(question) + ", \"args\": " + jsonString(args) + "}");
    flush();
    std::string answer;
    if (!std::getline(in, answer)) return "no";
    // Only a plain yes consents: a blank line, "n" or anything unexpected refuses.
    return base::TrimSpace(answer) == "yes" ? "yes" : "no";
  };
  base::Error err = proxy(ctx, writeLine, confirm, cfg, makeClient, flush);
  flush();
  return err;
}

base::Result<common::AppAnswer> Run(const base::Context& ctx, const common::QuillonConfig& cfg, const AppFunc& newApp,
                                    const ClientFunc& makeClient) {
  std::unique_ptr<common::App> app = newApp(ctx, cfg);
  common::App* shown = app.get();
  const bool obnoxious = cfg.ClientConfig.Obnoxious;
  // The user may end the app before the answer is complete: the loop then stops too.
  auto [loopCtx, cancelLoop] = base::WithCancel(ctx);
  std::thread agent([&, loopCtx = loopCtx, shown, obnoxious] {
    auto output = [shown](const std::string& text) {
      types::ProxyChunk chunk;
      base::json::Unmarshal(text, chunk).IgnoreError();  // a step it cannot read still counts as one
      shown->OnChunk(chunk);
    };
    auto confirm = [shown, obnoxious](bool mustAsk, const std::string& question, const std::string&) -> std::string {
      if (!mustAsk && !obnoxious) return "yes";
      return shown->OnConfirmation(question);
    };
    proxy(loopCtx, output, confirm, cfg, makeClient).IgnoreError();  // the user saw its statuses
    shown->Stop();
  });
  auto result = app->Run(ctx);
  cancelLoop();
  agent.join();
  return result;
}

}  // namespace norvak::askmate::ask
