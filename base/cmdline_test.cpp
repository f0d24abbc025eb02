/*
 * Checks flag parsing, command dispatch, help texts and shell completion, largely by comparing
 * exact strings. The table tests that parse or execute build a new flag set or command tree for
 * each row, so no parsed value leaks into the next one; the completion table asks one tree
 * repeatedly without executing it. Install, Tree and completionTree set up the flags and commands,
 * and the variables they bind receive the parsed values. Output callbacks collect the printed text
 * in strings, which grow until a test clears them.
 */
#include "base/cmdline.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace norvak::base::cmdline {
namespace {

// Targets of the flags that Install registers. Parse writes through pointers to these members, so
// a Vars must still exist, at the same place, when Parse runs.
struct Vars {
  bool debug = false, tls = false;
  std::string level, ctx;
  int64_t n = 0;
  std::vector<std::string> hosts;
};

// The mix matters to the tests: a switch with and one without a shorthand, a string with a
// default, a number and a list.
void Install(FlagSet& fs, Vars& v) {
  fs.BoolVar(&v.debug, "debug", "D", false, "Enable debug mode");
  fs.BoolVar(&v.tls, "tls", "", false, "Use TLS");
  fs.StringVar(&v.level, "log-level", "l", "info", "Set the logging level");
  fs.StringVar(&v.ctx, "context", "c", "", "Name of the context");
  fs.IntVar(&v.n, "count", "n", 0, "How many");
  fs.StringSliceVar(&v.hosts, "host", "H", {}, "Daemon socket");
}

TEST(FlagSetTest, GNUFlagsAndGoTexts) {
  // A row with err set is compared by that text alone. Fields left out at the end of a row take
  // the defaults below, which equal what Install leaves behind when no flag is given.
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string level = "info", ctx;
    bool debug = false;
    int64_t n = 0;
    std::vector<std::string> positional;
  };
  // In "-Dlerror", D is a switch, so reading goes on to l, which takes the rest, "error", as its
  // value. "0x10" is read as 16, a lone "-" is positional, and "-3" after "-n" is a value despite
  // its dash. After "--" everything is positional. 9223372036854775808 is one more than an int64_t
  // can hold, hence the range error instead of the syntax error.
  const std::vector<Case> cases = {
      {{"-D", "-l", "debug", "run", "x"}, "", "debug", "", true, 0, {"run", "x"}},
      {{"--log-level=warn", "--debug=false", "a", "--context", "c1"}, "", "warn", "c1", false, 0, {"a"}},
      {{"-Dlerror"}, "", "error", "", true},
      {{"-c=ctx", "-n", "0x10"}, "", "info", "ctx", false, 16},
      {{"-cfoo", "--", "-D", "--x"}, "", "info", "foo", false, 0, {"-D", "--x"}},
      {{"-", "-n", "-3"}, "", "info", "", false, -3, {"-"}},
      {{"--nope"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-Dx"}, "unknown shorthand flag: 'x' in -x"},
      {{"--context"}, "flag needs an argument: --context"},
      {{"-c"}, "flag needs an argument: 'c' in -c"},
      {{"-Dc"}, "flag needs an argument: 'c' in -c"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--debug=maybe"},
       R"(invalid argument "maybe" for "-D, --debug" flag: strconv.ParseBool: parsing "maybe": invalid syntax)"},
      {{"--tls=2"}, R"(invalid argument "2" for "--tls" flag: strconv.ParseBool: parsing "2": invalid syntax)"},
      {{"-n", "1x"}, R"(invalid argument "1x" for "-n, --count" flag: strconv.ParseInt: parsing "1x": invalid syntax)"},
      {{"-n", "9223372036854775808"},
       R"(invalid argument "9223372036854775808" for "-n, --count" flag: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagSet fs("norvak");
    Vars v;
    Install(fs, v);
    Error err = fs.Parse(c.args);
    if (!c.err.empty()) {
      EXPECT_EQ(err.Message(), c.err);
      continue;
    }
    // An Error tests true when it holds a failure. ASSERT leaves the whole test here, since the
    // values of a failed parse would say nothing.
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(v.level, c.level);
    EXPECT_EQ(v.ctx, c.ctx);
    EXPECT_EQ(v.debug, c.debug);
    EXPECT_EQ(v.n, c.n);
    EXPECT_EQ(fs.Args(), c.positional);
  }
}

TEST(FlagSetTest, ChangedDefaultsListsAndHelp) {
  FlagSet fs("norvak");
  Vars v;
  Install(fs, v);
  // Parsing must replace this default, not add to it: "-H a,b" puts a and b in its place, and
  // "--host=c" then appends. The assignment touches only the variable, so the default's text is
  // set separately on the next line.
  v.hosts = {"default"};
  fs.Lookup("host")->DefValue = "[default]";
  ASSERT_FALSE(fs.Parse({"-H", "a,b", "--host=c", "--debug=false"}));
  EXPECT_EQ(v.hosts, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(fs.Changed("debug"));  // given, even with its default value
  EXPECT_FALSE(fs.Changed("tls"));
  // Install registers no help flag; the parser itself answers both spellings with the ErrHelp
  // error.
  EXPECT_TRUE(Is(fs.Parse({"--help"}), ErrHelp()));
  EXPECT_TRUE(Is(fs.Parse({"-h"}), ErrHelp()));

  FlagSet strict("norvak");
  Vars w;
  Install(strict, w);
  // Parsing now stops at the first positional word. "-D" is still read, but "-l x" after "run"
  // stays in the arguments and the level keeps its default.
  strict.SetInterspersed(false);
  ASSERT_FALSE(strict.Parse({"-D", "run", "-l", "x"}));
  EXPECT_EQ(strict.Args(), (std::vector<std::string>{"run", "-l", "x"}));
  EXPECT_EQ(w.level, "info");
}

TEST(FlagSetTest, GoStyleFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::vector<std::string> positional;
  };
  // In this style "-debug" is one long name, not a group of shorthands, and two dashes mean the
  // same as one. Parsing ends at the first word that is not a flag, so "-tls" after "rest" is
  // positional. Error texts name the flag with a single dash even where the row uses the shared
  // Install definitions.
  const std::vector<Case> cases = {
      {{"-debug", "--log-level", "warn", "rest", "-tls"}, "", {"rest", "-tls"}},
      {{"-log-level=x", "--", "-debug"}, "", {"-debug"}},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-log-level"}, "flag needs an argument: -log-level"},
      {{"-debug=maybe"}, R"(invalid boolean value "maybe" for -debug: parse error)"},
      {{"-count", "abc"}, R"(invalid value "abc" for flag -count: parse error)"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagSet fs("inject", Style::Go);
    Vars v;
    Install(fs, v);
    Error err = fs.Parse(c.args);
    if (!c.err.empty()) {
      EXPECT_EQ(err.Message(), c.err);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(fs.Args(), c.positional);
  }
}

// A small tree: norvak [--context] {context {use NAME}, version}.
struct Tree {
  Command root;
  // Both the output strings and ran only grow, so a test that needs a clean record makes a new
  // Tree.
  std::string out, err;
  std::vector<std::string> ran;
  std::string ctx;
  bool quiet = false;

  Tree() {
    root.Use = "norvak [OPTIONS] COMMAND";
    root.Short = "A self-sufficient runtime for containers";
    root.PersistentFlags().StringVar(&ctx, "context", "c", "", "Name of the context to use");
    // The callbacks and flags point into this object, so a Tree has to stay where it was
    // constructed; a moved one would still write to the old place.
    root.SetOut([this](std::string_view s) { out += s; });
    root.SetErr([this](std::string_view s) { err += s; });
    // Set on the root, yet it also runs for the commands below it, and before their RunE; its
    // entry in ran therefore comes first.
    root.PersistentPreRunE = [this](Command& c, const std::vector<std::string>&) {
      ran.push_back("pre:" + c.Name());
      return Error();
    };
    auto context = std::make_unique<Command>();
    context->Use = "context";
    context->Short = "Manage contexts";
    auto use = std::make_unique<Command>();
    use->Use = "use CONTEXT";
    use->Short = "Set the current norvak context";
    use->Args = ExactArgs(1);
    use->Flags().BoolVar(&quiet, "quiet", "q", false, "Only show names");
    use->RunE = [this](Command& c, const std::vector<std::string>& args) {
      // args[0] exists because ExactArgs(1) turns away every other count before RunE is reached.
      ran.push_back(c.CommandPath() + " " + args[0] + " ctx=" + ctx);
      return Error();
    };
    context->AddCommand(std::move(use));
    root.AddCommand(std::move(context));
    auto version = std::make_unique<Command>();
    version->Use = "version";
    version->Short = "Show the version";
    version->Args = NoArgs;
    // Fails on purpose, so that a test can look at an error from the command itself rather than
    // from parsing.
    version->RunE = [](Command&, const std::vector<std::string>&) { return Error::New("engine down"); };
    root.AddCommand(std::move(version));
  }
};

TEST(CommandTreeTest, FindsRunsAndReportsLikeTheCommandLineTools) {
  {
    Tree t;
    // "ctx1" is the value of the root's flag and must not be taken for a command name. The value
    // also has to reach ctx before use runs, which the recorded "ctx=ctx1" shows.
    t.root.SetArgs({"--context", "ctx1", "context", "use", "-q", "prod"});
    auto c = t.root.ExecuteC();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ((*c)->CommandPath(), "norvak context use");
    EXPECT_EQ(t.ran, (std::vector<std::string>{"pre:use", "norvak context use prod ctx=ctx1"}));
    EXPECT_TRUE(t.quiet);
    EXPECT_EQ(t.err, "");
  }
  {
    Tree t;
    // One letter short of "context", near enough for a suggestion. The returned message already
    // ends in a line break; the printed form adds the "Error: " prefix, a blank line and the hint
    // about help.
    t.root.SetArgs({"contxt"});
    EXPECT_EQ(t.root.Execute().Message(),
              "unknown command \"contxt\" for \"norvak\"\n\nDid you mean this?\n\tcontext\n");
    EXPECT_EQ(t.err,
              "Error: unknown command \"contxt\" for \"norvak\"\n\nDid you mean this?\n\tcontext\n\n"
              "Run 'norvak --help' for usage.\n");
  }
  {
    Tree t;
    // A wrong argument count prints the usage after the error. The root's --context is listed
    // there under "Global Flags", because use inherits it.
    t.root.SetArgs({"context", "use"});
    EXPECT_EQ(t.root.Execute().Message(), "accepts 1 arg(s), received 0");
    EXPECT_TRUE(t.err.starts_with("Error: accepts 1 arg(s), received 0\nUsage:\n  norvak context use CONTEXT [flags]\n"))
        << t.err;
    EXPECT_NE(t.err.find("Global Flags:\n  -c, --context string   Name of the context to use\n"), std::string::npos)
        << t.err;
  }
  {
    Tree t;
    t.root.SetArgs({"version", "extra"});
    EXPECT_EQ(t.root.Execute().Message(), "unknown command \"extra\" for \"norvak version\"");
    Tree u;
    // Set only on the root, it also silences the usage for version, leaving just the error line.
    u.root.SilenceUsage = true;
    u.root.SetArgs({"version"});
    EXPECT_EQ(u.root.Execute().Message(), "engine down");
    EXPECT_EQ(u.err, "Error: engine down\n");
  }
  {
    Tree t;
    // The unknown flag is reported although "x" alone would satisfy the argument count.
    t.root.SetArgs({"context", "use", "--bogus", "x"});
    EXPECT_EQ(t.root.Execute().Message(), "unknown flag: --bogus");
  }
}

// With TraverseChildren the words before a subcommand's name are the parent's flags; without it
// they reach the subcommand (one whose flag parsing is off sees them as they are).
TEST(CommandTreeTest, TraverseChildrenParsesFlagsOnTheWay) {
  struct Case {
    bool traverse;
    std::vector<std::string> args;
    std::string err;
    std::string name;
    bool verbose;
    std::string ran;  // the subcommand's name and words
  };
  // In the first row "--name" takes the first "pass" as its value, the second "pass" is the
  // command, and the later "--name b" is handed to it untouched. In "sub -v" the shorthand follows
  // the command name, where the root's own, non-persistent flag is unknown. In the last row
  // nothing is parsed on the way: name stays empty and pass gets "--name n a", without its own
  // name.
  const std::vector<Case> cases = {
      {true, {"--name", "pass", "pass", "a", "--name", "b"}, "", "pass", false, "pass a --name b"},
      {true, {"-v", "sub", "--x", "1", "w"}, "", "", true, "sub x=1 w"},
      {true, {"--name=n", "-v", "pass"}, "", "n", true, "pass"},
      {true, {"--bogus", "pass"}, "unknown flag: --bogus", "", false, ""},
      {true, {"sub", "-v"}, "unknown shorthand flag: 'v' in -v", "", false, ""},
      {false, {"--name", "n", "pass", "a"}, "", "", false, "pass --name n a"},
  };
  for (const auto& c : cases) {
    Command root;
    root.Use = "tool";
    root.TraverseChildren = c.traverse;
    // No output callbacks are set here, so both switches keep the failing rows from printing; the
    // returned error is what counts.
    root.SilenceErrors = root.SilenceUsage = true;
    std::string name, x, ran;
    bool verbose = false;
    root.Flags().StringVar(&name, "name", "", "", "a name");
    root.Flags().BoolVar(&verbose, "verbose", "v", false, "more");
    auto pass = std::make_unique<Command>();
    pass->Use = "pass";
    // Makes every word after the name reach RunE as typed, even those that look like flags.
    pass->DisableFlagParsing = true;
    pass->RunE = [&](Command&, const std::vector<std::string>& a) {
      ran = "pass" + (a.empty() ? "" : " " + Join(a, " "));
      return Error();
    };
    auto sub = std::make_unique<Command>();
    sub->Use = "sub";
    sub->Flags().StringVar(&x, "x", "", "", "x");
    sub->RunE = [&](Command&, const std::vector<std::string>& a) {
      ran = "sub x=" + x + (a.empty() ? "" : " " + Join(a, " "));
      return Error();
    };
    root.AddCommand(std::move(pass));
    root.AddCommand(std::move(sub));
    root.SetArgs(c.args);
    const Error err = root.Execute();
    const std::string words = Join(c.args, " ");
    EXPECT_EQ(err ? err.Message() : "", c.err) << words;
    EXPECT_EQ(name, c.name) << words;
    EXPECT_EQ(verbose, c.verbose) << words;
    EXPECT_EQ(ran, c.ran) << words;
  }
}

TEST(CommandTreeTest, HelpAndUsage) {
  Tree t;
  t.root.SetArgs({"--help"});
  // ErrHelp from the flag parser does not come out of Execute: asking for help counts as success
  // and the text goes to the normal output. The "--help" line appears although Tree never
  // registers such a flag.
  ASSERT_FALSE(t.root.Execute());
  EXPECT_EQ(t.out,
            "A self-sufficient runtime for containers\n\n"
            "Usage:\n"
            "  norvak [command]\n\n"
            "Available Commands:\n"
            "  context     Manage contexts\n"
            "  version     Show the version\n\n"
            "Flags:\n"
            "  -c, --context string   Name of the context to use\n"
            "  -h, --help             help for norvak\n\n"
            "Use \"norvak [command] --help\" for more information about a command.\n");
  Tree u;
  u.root.SetArgs({"context"});  // not runnable: its help
  ASSERT_FALSE(u.root.Execute());
  EXPECT_NE(u.out.find("Usage:\n  norvak context [command]\n"), std::string::npos) << u.out;
}

}  // namespace
}  // namespace norvak::base::cmdline

namespace norvak::base::cmdline {
namespace {

// Go's PrintDefaults: a one-letter switch shares its line with the usage; other flags put the
// usage on the next line behind a tab; defaults that are not the zero value follow it.
TEST(GoDefaults, Layout) {
  FlagSet f("prog", Style::Go);
  bool x = false, on = false;
  std::string name, path;
  int64_t n = 0;
  f.BoolVar(&x, "x", "", false, "one letter");
  f.BoolVar(&on, "on", "", true, "two\nlines");
  f.StringVar(&name, "name", "", "", "a `file` to read");
  f.StringVar(&path, "path", "", "/tmp", "where");
  f.IntVar(&n, "n", "", 3, "count");
  // The flags come out sorted by name, not in the order of registration. The word in backquotes
  // replaces the type, so "a `file` to read" gives "-name file" and loses its quotes in the usage.
  // A string default is quoted, a number is not, and the second line of a usage text gets the same
  // indent as the first.
  EXPECT_EQ(f.GoDefaults(),
            "  -n int\n    \tcount (default 3)\n"
            "  -name file\n    \ta file to read\n"
            "  -on\n    \ttwo\n    \tlines (default true)\n"
            "  -path string\n    \twhere (default \"/tmp\")\n"
            "  -x\tone letter\n");
}

}  // namespace
}  // namespace norvak::base::cmdline

namespace norvak::base::cmdline {
namespace {

// A tree as the small programs build theirs: subcommands, a leaf with flags, a hidden command.
std::unique_ptr<Command> completionTree(bool hidden) {
  // Static because the flags keep pointers to these variables and the returned tree outlives this
  // call. All trees built here share them.
  static bool debug = false, secret = false;
  static std::string output;
  auto root = std::make_unique<Command>();
  root->Use = "tool";
  root->PersistentFlags().BoolVar(&debug, "debug", "D", false, "Enable debug mode");
  for (const char* name : {"generate", "get", "apply"}) {
    auto c = std::make_unique<Command>();
    c->Use = name;
    // The second line must never show up in an answer; the tab in the usage of "output" below
    // likewise has to come out as a space.
    c->Short = std::string("Run ") + name + "\nsecond line";
    c->RunE = [](Command&, const std::vector<std::string>&) { return Error(); };
    if (std::string(name) == "generate") {
      c->Flags().StringVar(&output, "output", "o", "", "Output\tdirectory");
      // BoolVar returns the flag itself, so it can be hidden in place; "--secret" is then missing
      // from the row that completes "-".
      c->Flags().BoolVar(&secret, "secret", "", false, "hidden").Hidden = true;
    }
    root->AddCommand(std::move(c));
  }
  auto quiet = std::make_unique<Command>();
  quiet->Use = "internal";
  quiet->Hidden = true;
  quiet->RunE = [](Command&, const std::vector<std::string>&) { return Error(); };
  root->AddCommand(std::move(quiet));
  AddCompletionCommands(*root, {.Hidden = hidden});
  return root;
}

TEST(CompletionTest, CandidatesForTheWordBeingTyped) {
  auto root = completionTree(true);
  struct Case {
    std::vector<std::string> words;
    bool descriptions;
    std::string want;
  };
  // The closing number is 4 where file names are ruled out and 0 where the shell may offer them.
  // No words at all give the same candidates as one empty word. After "--output" the empty word is
  // the flag's value, but after "--output=x" it is an argument of generate; both end in 0. An
  // unknown command yields no candidates, only the closing line.
  for (const Case& c : std::vector<Case>{
           {{""}, true, "generate\tRun generate\nget\tRun get\napply\tRun apply\n:4\n"},
           {{}, false, "generate\nget\napply\n:4\n"},
           {{"ge"}, false, "generate\nget\n:4\n"},
           {{"in"}, false, ":4\n"},  // hidden commands are not offered
           {{"co"}, false, ":4\n"},  // nor the hidden completion command
           {{"generate", "--o"}, true, "--output\tOutput directory\n:4\n"},
           {{"generate", "-"}, false, "--output\n-o\n--debug\n-D\n--help\n-h\n:4\n"},
           {{"-D", "generate", "--output", ""}, false, ":0\n"},  // the flag's value: file names
           {{"generate", "--output=x", ""}, false, ":0\n"},
           {{"generate", ""}, false, ":0\n"},  // a leaf's arguments
           {{"nosuch", ""}, false, ":4\n"},
           {{"completion", ""}, false, "bash\nzsh\nfish\npowershell\n:4\n"},
       }) {
    std::string joined;
    for (const auto& w : c.words) joined += "[" + w + "]";
    EXPECT_EQ(CompletionAnswer(*root, c.words, c.descriptions), c.want) << joined;
  }
}

TEST(CompletionTest, TheRequestCommandAndTheHiddenCompletionCommand) {
  // The option hides just the completion command; the request command must stay out of the help in
  // both rounds.
  for (bool hidden : {true, false}) {
    auto root = completionTree(hidden);
    std::string out;
    root->SetOut([&](std::string_view s) { out += s; });
    root->SetArgs({"--help"});
    ASSERT_FALSE(root->Execute());
    // "__complete" does not contain "completion", so this check and the next one cannot trip over
    // each other.
    EXPECT_EQ(base::Contains(out, "completion"), !hidden) << out;
    EXPECT_FALSE(base::Contains(out, "__complete")) << out;

    // The callback appends, so the text of the previous run has to go before the next exact
    // comparison.
    out.clear();
    root->SetArgs({"__complete", "--no-descriptions", "a"});
    ASSERT_FALSE(root->Execute());
    EXPECT_EQ(out, "apply\n:4\n");
    out.clear();
    root->SetArgs({"completion", "fish", "--no-descriptions"});
    ASSERT_FALSE(root->Execute());
    // The flag given to the fish subcommand has to end up inside the printed script, as part of
    // the request it sends.
    EXPECT_TRUE(base::Contains(out, " __complete --no-descriptions ")) << out;
    EXPECT_TRUE(base::Contains(out, "complete -c tool")) << out;
  }
}

}  // namespace
}  // namespace norvak::base::cmdline
