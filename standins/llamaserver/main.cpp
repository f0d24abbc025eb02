// The inference server's stand-in, installed as com.norvak.llama-server: it loads the model
// named by --model with the GGUF reader (refusing a file that is not one), serves HTTP on the
// unix socket ND_INF_UDS and answers the OpenAI-compatible paths with output derived from the
// model's header, until an interrupt stops it. With --listen it plays the developers' local
// model server instead: on a TCP address, for the one model name it knows.
//
//   com.norvak.llama-server --model <file> [--jinja] [--embeddings]
//   com.norvak.llama-server --listen <host:port> --name <model>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/describe.h"
#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "common/pkg/ipc/http_server.h"
#include "lodestow/gguf/model.h"
#include "lodestow/gguf/reader.h"
#include "platform/conn.h"

namespace {

using namespace norvak;

struct message {
  std::string Role, Content;
};
BOOST_DESCRIBE_STRUCT(message, (), (Role, Content))
NORVAK_TAGS(message, {"Role", R"(json:"role")"}, {"Content", R"(json:"content")"})

struct chatRequest {
  std::string Model;
  std::vector<message> Messages;
  bool Stream = false;
};
BOOST_DESCRIBE_STRUCT(chatRequest, (), (Model, Messages, Stream))
NORVAK_TAGS(chatRequest, {"Model", R"(json:"model")"}, {"Messages", R"(json:"messages")"}, {"Stream", R"(json:"stream")"})

struct completionRequest {
  std::string Model, Prompt;
  bool Stream = false;
};
BOOST_DESCRIBE_STRUCT(completionRequest, (), (Model, Prompt, Stream))
NORVAK_TAGS(completionRequest, {"Model", R"(json:"model")"}, {"Prompt", R"(json:"prompt")"}, {"Stream", R"(json:"stream")"})

struct embeddingRequest {
  std::string Model, Input;
};
BOOST_DESCRIBE_STRUCT(embeddingRequest, (), (Model, Input))
NORVAK_TAGS(embeddingRequest, {"Model", R"(json:"model")"}, {"Input", R"(json:"input")"})

struct loaded {
  std::string path, architecture, quantization, parameters;
  // Seeds the embedding hash, so models with different tensor counts give different vectors; 0
  // with --listen, where no file is read.
  size_t tensors = 0;
};

// The words of the answer: what the model is, then the prompt's words back.
std::vector<std::string> answerWords(const loaded& m, const std::string& prompt) {
  std::vector<std::string> words{m.architecture, m.parameters, m.quantization, "heard:"};
  size_t start = 0;
  // Runs one step past the end so that the last word is pushed without a trailing space. Repeated
  // spaces give no empty words: for "a  b", i=1 pushes "a" and sets start to 2, i=2 finds nothing
  // between and moves start to 3, and i=4, the end, pushes "b".
  for (size_t i = 0; i <= prompt.size(); ++i) {
    if (i == prompt.size() || prompt[i] == ' ') {
      if (i > start) words.push_back(prompt.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

// The result carries its own surrounding quotes and escapes, so the JSON literals it is spliced
// into must not add any.
std::string quote(const std::string& s) { return base::json::Marshal(s).value(); }

// Sends the words of answerWords either as one JSON object or, with stream set, as one server-sent
// event per word. chat picks between the chat shape (message or delta) and the plain text shape.
// The caller returns the resulting error as the handler's own.
base::Error answer(ipc::HTTPContext& c, const loaded& m, const std::string& model, const std::string& prompt,
                   bool stream, bool chat) {
  const auto words = answerWords(m, prompt);
  const std::string object = chat ? "chat.completion" : "text_completion";
  if (!stream) {
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) text += (i ? " " : "") + words[i];
    const std::string choice = chat ? R"({"index":0,"message":{"role":"assistant","content":)" + quote(text) +
                                          R"(},"finish_reason":"stop"})"
                                    : R"({"index":0,"text":)" + quote(text) + R"(,"finish_reason":"stop"})";
    // completion_tokens counts the entries of words, the four leading ones included: the prompt
    // "hi there" gives 4 + 2 = 6.
    return c.JSON(200, R"({"id":"standin","object":")" + object + R"(","model":)" + quote(model) + R"(,"choices":[)" +
                           choice + R"(],"usage":{"completion_tokens":)" + std::to_string(words.size()) + "}}");
  }
  if (auto err = c.StartStream(200, "text/event-stream")) return err;
  for (size_t i = 0; i < words.size(); ++i) {
    // Each piece after the first brings its own leading space, so a client that joins the pieces
    // gets exactly the text of the unstreamed answer.
    const std::string piece = (i ? " " : "") + words[i];
    const std::string delta = chat ? R"({"index":0,"delta":{"content":)" + quote(piece) + "}}"
                                   : R"({"index":0,"text":)" + quote(piece) + "}";
    // The blank line after the data ends the event; without it a client would keep waiting for the
    // rest. A failed write stops the stream at once.
    if (auto err = c.WriteChunk("data: {\"object\":\"" + object + ".chunk\",\"model\":" + quote(model) +
                                ",\"choices\":[" + delta + "]}\n\n")) {
      return err;
    }
  }
  // The OpenAI protocol's end mark: clients read up to this event, which is not JSON.
  return c.WriteChunk("data: [DONE]\n\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string model, listen, name;
  bool embeddings = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A flag that takes a value matches only if an argument follows it, and ++i then consumes that
    // argument. As the last argument, --model therefore falls through to the unknown-argument
    // branch and exits with 2. --jinja is accepted and has no effect.
    if (a == "--model" && i + 1 < argc) model = argv[++i];
    else if (a == "--listen" && i + 1 < argc) listen = argv[++i];
    else if (a == "--name" && i + 1 < argc) name = argv[++i];
    else if (a == "--embeddings") embeddings = true;
    else if (a != "--jinja") {
      std::fprintf(stderr, "llama-server: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  loaded m;
  if (!listen.empty()) {
    if (name.empty()) {
      std::fprintf(stderr, "llama-server: --listen needs --name\n");
      return 2;
    }
    m = {name, "served", name, "Q4_0", 0};
    // /v1/models lists model, so it must be the name requests are checked against. Embeddings are
    // on here without their flag.
    model = name;
    embeddings = true;
  } else {
    const char* socket = std::getenv("ND_INF_UDS");
    if (model.empty() || socket == nullptr || *socket == '\0') {
      std::fprintf(stderr, "llama-server: --model and ND_INF_UDS are required\n");
      return 2;
    }
    // From here on listen holds the address for either mode: a socket path here, host:port with
    // --listen.
    listen = socket;
    auto file = lodestow::gguf::ReadFile(model);
    if (!file.ok()) {
      std::fprintf(stderr, "llama-server: loading %s: %s\n", model.c_str(), file.error().Message().c_str());
      return 1;
    }
    const auto cfg = lodestow::gguf::ConfigFromFile(*file);
    m = {model, cfg.Architecture, cfg.Quantization, cfg.Parameters, file->Tensors.size()};
    std::printf("llama-server: loaded %s (%s, %zu tensors)\n", model.c_str(), m.architecture.c_str(), m.tensors);
    // Standard output to a pipe or file is buffered in full, so without the flush a reader would
    // not see this line while the server runs.
    std::fflush(stdout);
  }
  const bool byName = !name.empty();

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the server starts any thread, because new threads inherit the mask. Otherwise a
  // signal could reach a thread that does not block it and kill the process instead of waiting for
  // sigwait. One that arrives during startup stays pending until then.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto listener = byName ? platform::ListenTCP(listen) : platform::ListenUnix(listen, 0600, nullptr);
  if (!listener.ok()) {
    std::fprintf(stderr, "llama-server: %s\n", listener.error().Message().c_str());
    return 1;
  }
  ipc::HTTPServer server(base::Context::Background(), "llama-server");
  // The local server answers only for the model names it knows.
  auto unknown = [&](ipc::HTTPContext& c, const std::string& asked) -> std::optional<base::Error> {
    if (!byName || asked == name) return std::nullopt;
    return c.JSON(404, R"({"error":{"message":)" + quote("model \"" + asked + "\" not found") + "}}");
  };
  server.Add("GET", "/v1/models", [&](ipc::HTTPContext& c) {
    return c.JSON(200, R"({"object":"list","data":[{"id":)" + quote(model) + R"(,"object":"model","owned_by":"llamacpp"}]})");
  });
  server.Add("POST", "/v1/chat/completions", [&](ipc::HTTPContext& c) {
    chatRequest r;
    if (base::json::Unmarshal(c.Body(), r)) return c.JSON(400, R"({"error":{"message":"invalid request"}})");
    if (auto refused = unknown(c, r.Model)) return *refused;
    // Only the last message is echoed, whatever its role; an empty list gives an empty prompt.
    const std::string prompt = r.Messages.empty() ? "" : r.Messages.back().Content;
    return answer(c, m, r.Model, prompt, r.Stream, true);
  });
  server.Add("POST", "/v1/completions", [&](ipc::HTTPContext& c) {
    completionRequest r;
    if (base::json::Unmarshal(c.Body(), r)) return c.JSON(400, R"({"error":{"message":"invalid request"}})");
    if (auto refused = unknown(c, r.Model)) return *refused;
    return answer(c, m, r.Model, r.Prompt, r.Stream, false);
  });
  server.Add("POST", "/v1/embeddings", [&](ipc::HTTPContext& c) {
    // Checked before the body is parsed, so even a malformed request gets 501 while embeddings are
    // off.
    if (!embeddings) return c.JSON(501, R"({"error":{"message":"embeddings are off: start with --embeddings"}})");
    embeddingRequest r;
    if (base::json::Unmarshal(c.Body(), r)) return c.JSON(400, R"({"error":{"message":"invalid request"}})");
    if (auto refused = unknown(c, r.Model)) return *refused;
    // A vector derived from the model and the input: the same text gives the same vector.
    std::string v;
    uint64_t h = 1469598103934665603ull ^ m.tensors;
    // Each round hashes the whole input again on top of the previous h and then mixes in i, so
    // even an empty input goes through eight distinct steps. The unsigned multiplication wraps,
    // which is well defined.
    for (int i = 0; i < 8; ++i) {
      for (char ch : r.Input) h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ull;
      h = (h ^ static_cast<uint64_t>(i)) * 1099511628211ull;
      // h % 20000 lies in 0 to 19999, so the values run from -1.0000 to 0.9999: a remainder of
      // 12345 gives 1.2345 - 1 = 0.2345.
      v += (i ? "," : "") + base::Sprintf("%.4f", static_cast<double>(h % 20000) / 10000.0 - 1.0);
    }
    return c.JSON(200, R"({"object":"list","model":)" + quote(r.Model) + R"(,"data":[{"object":"embedding","index":0,"embedding":[)" + v + "]}]}");
  });
  base::Error served;
  // Serves on a task of its own, since this thread is about to block in sigwait.
  base::Task serving("serve", [&] { served = server.Serve(**listener); });
  int sig = 0;
  sigwait(&stop, &sig);
  // Bounds the shutdown to five seconds, so that a request still open cannot hold up the exit for
  // good.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  server.Shutdown(ctx).IgnoreError();  // the process ends either way
  // The task uses server, listener and served by reference, so it has to end before main's locals
  // go.
  serving.Join();
  std::printf("llama-server: stopped by signal %d\n", sig);
  return 0;
}
