// The terminal app's reveal of a 20 KB answer beside one cmark-gfm render of the same answer,
// in the same run (the goal: the whole reveal costs at most three such renders). The reveal is
// driven through the app's model as the UI's task drives it (a chunk message per piece of
// answer, a render tick per step), without the timer waits between ticks: what is measured is
// the work. Three arrivals: the answer at once; streamed in 32-byte pieces faster than it is
// shown (a piece every other tick); and streamed slower (a piece every 48 ticks, so the reveal
// catches up with every piece). Our own one-shot render is shown beside them.
#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <string>

#include "askmate/markdown/markdown.h"
#include "askmate/tui/app.h"
#include "bench/bench_stats.h"

namespace {

namespace tui = norvak::askmate::tui;
namespace markdown = norvak::askmate::markdown;

// An answer of the kind the assistant writes: headings, paragraphs with inline styles and
// links, lists, code blocks and a table, repeated to 20 KB.
const std::string& Answer() {
  static const std::string answer = [] {
    const std::string section =
        "## Why the container exits\n\n"
        "Your container **exits** right after it starts because its main process ends: the image's "
        "`CMD` runs `sh -c 'echo ready'`, which prints one line and returns. A container lives as long "
        "as its first process, so the engine marks it *Exited (0)*. See [the run reference](https://docs.example/run) "
        "for the details.\n\n"
        "1. Check the command with `norvak inspect --format '{{.Config.Cmd}}' web`.\n"
        "2. Keep a process in the foreground, for example a server:\n"
        "   - `nginx -g 'daemon off;'`\n"
        "   - `python -m http.server 8000`\n"
        "3. Restart the container.\n\n"
        "```norvakfile\nFROM alpine:3.19\nRUN apk add --no-cache python3\nCMD [\"python3\", \"-m\", \"http.server\", \"8000\"]\n```\n\n"
        "| option | effect |\n|---|---|\n| `--restart=always` | starts it again when it ends |\n| `-it` | keeps a shell open |\n\n"
        "~~Running it detached fixes this~~: it does not, the process still ends.\n\n";
    std::string a;
    while (a.size() < 20 * 1024) a += section;
    a.resize(20 * 1024);
    return a;
  }();
  return answer;
}

void BM_CmarkRender(benchmark::State& state) {
  cmark_gfm_core_extensions_ensure_registered();
  for (auto _ : state) {
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("table"));
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("strikethrough"));
    cmark_parser_feed(parser, Answer().data(), Answer().size());
    cmark_node* doc = cmark_parser_finish(parser);
    char* html = cmark_render_html(doc, CMARK_OPT_DEFAULT, cmark_parser_get_syntax_extensions(parser));
    benchmark::DoNotOptimize(html);
    free(html);
    cmark_node_free(doc);
    cmark_parser_free(parser);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Answer().size()));
}
BENCHMARK(BM_CmarkRender)->Apply(norvak::bench::MinMedianMax<7>);

void BM_OurRender(benchmark::State& state) {
  const markdown::Renderer r(markdown::ThemeFor(true), true);
  for (auto _ : state) benchmark::DoNotOptimize(r.Render(Answer(), 96));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Answer().size()));
}
BENCHMARK(BM_OurRender)->Apply(norvak::bench::MinMedianMax<7>);

// ticksPerPiece 0: the whole answer at once.
void BM_Reveal(benchmark::State& state) {
  const int ticksPerPiece = static_cast<int>(state.range(0));
  const markdown::Renderer r(markdown::ThemeFor(true), true);
  int64_t ticks = 0;
  for (auto _ : state) {
    auto slot = std::make_shared<tui::ConfirmationSlot>();
    tui::Model m(slot, 100, 50, r, "Thinking...");
    auto piece = [&](std::string_view text) {
      norvak::askmate::types::ProxyChunk c;
      c.Choices.push_back({{std::string(text)}});
      m.chunks->AddChunk(c);
      m.Update(tui::chunkMsg{});
    };
    const std::string& a = Answer();
    size_t at = 0;
    if (ticksPerPiece == 0) {
      piece(a);
      at = a.size();
    }
    int untilPiece = 0;
    while (true) {
      if (at < a.size() && untilPiece-- == 0) {
        piece(std::string_view(a).substr(at, 32));
        at += 32;
        untilPiece = ticksPerPiece - 1;
      }
      // A tick reaches the model only while it has one scheduled, as in the program: once the
      // reveal has caught up it waits for the next chunk without ticking, so nothing happens
      // until that chunk comes and the loop goes straight to it.
      if (m.isDisplaying()) {
        m.Update(tui::renderTick{});
        ++ticks;
      } else if (at < a.size()) {
        untilPiece = 0;
      } else {
        break;
      }
    }
    benchmark::DoNotOptimize(m.reveal().Shown());
  }
  state.counters["ticks"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Answer().size()));
}
BENCHMARK(BM_Reveal)->ArgName("ticks_per_piece")->Arg(0)->Arg(2)->Arg(48)->Apply(norvak::bench::MinMedianMax<7>);

}  // namespace
BENCHMARK_MAIN();
