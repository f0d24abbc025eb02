/*
 * Gives a command tree its shared root behaviour and renders its usage text.
 * setupCommonRootCommand installs the option flags, the usage, help and flag-error functions and
 * the help command; usageText then builds a page when asked, sorting the children into blocks by
 * their annotations, their availability and whether they have children of their own.
 * TopLevelCommand works ahead of the tree: HandleGlobalFlags parses the options in front of the
 * command name, and Initialize fills in defaults before it hands the options to the command-line
 * object. Wrong flags and wrong argument counts become errors that carry the usage line.
 */
#include "cli/plugins/plugin/root.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"

namespace norvak::cli::plugins::plugin {
namespace cmdline = base::cmdline;
namespace {

constexpr std::string_view kAnnotationPlugin = "com.norvak.cli.plugin";
constexpr std::string_view kAnnotationInvalid = "com.norvak.cli.plugin-invalid";
constexpr std::string_view kAnnotationVendor = "com.norvak.cli.plugin.vendor";
constexpr std::string_view kAnnotationVersion = "com.norvak.cli.plugin.version";

std::string annotation(const cmdline::Command& c, std::string_view key) {
  auto it = c.Annotations.find(std::string(key));
  return it == c.Annotations.end() ? "" : it->second;
}
bool hasAnnotation(const cmdline::Command& c, std::string_view key) {
  return c.Annotations.contains(std::string(key));
}

bool isPlugin(const cmdline::Command& c) { return annotation(c, kAnnotationPlugin) == "true"; }
// Matches the exact Use text that setupCommonRootCommand gives the help command, so the two
// strings have to change together.
bool isHelpCommand(const cmdline::Command& c) { return c.Use == "help [command]"; }

// A command is listed if it can run itself or has an available child, so a group with nothing
// runnable below it disappears. A hidden command takes its subtree with it. The help command is
// left out wherever it has a parent.
bool isAvailable(const cmdline::Command& c) {
  if (c.Hidden || (c.HasParent() && isHelpCommand(c))) return false;
  if (c.Runnable()) return true;
  return std::any_of(c.Commands().begin(), c.Commands().end(), [](const auto& s) { return isAvailable(*s); });
}

std::vector<cmdline::Command*> sortedChildren(const cmdline::Command& c) {
  std::vector<cmdline::Command*> out;
  for (const auto& s : c.Commands()) out.push_back(s.get());
  std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->Name() < b->Name(); });
  return out;
}

// Runs of digits compare as numbers.
bool naturalLess(std::string_view a, std::string_view b) {
  // i and j move separately because equal numbers may differ in length: 07 and 7 count as the
  // same, and the comparison goes on behind them.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
      size_t ie = i, je = j;
      while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
      while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
      std::string_view na = a.substr(i, ie - i), nb = b.substr(j, je - j);
      while (na.size() > 1 && na[0] == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb[0] == '0') nb.remove_prefix(1);
      // Without leading zeros the longer run is the larger number, so 2 sorts before 10, and no
      // conversion can overflow on long runs of digits.
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  // Reached when at least one text has run out: the one with less left comes first. If both have
  // run out the answer is false in either direction, which the sort needs for equal items.
  return a.size() - i < b.size() - j;
}

// Only a root has this block. The children arrive in name order and the second sort is stable, so
// commands with an equal category-top value stay alphabetical.
std::vector<cmdline::Command*> topCommands(const cmdline::Command& c) {
  std::vector<cmdline::Command*> out;
  if (c.HasParent()) return out;
  for (auto* s : sortedChildren(c)) {
    if (isAvailable(*s) && !isPlugin(*s) && hasAnnotation(*s, "category-top")) out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) {
    return naturalLess(annotation(*a, "category-top"), annotation(*b, "category-top"));
  });
  return out;
}

std::vector<cmdline::Command*> operationSubCommands(const cmdline::Command& c) {
  std::vector<cmdline::Command*> out;
  for (auto* s : sortedChildren(c)) {
    if (!isAvailable(*s) || isPlugin(*s) || !s->Commands().empty()) continue;
    if (!c.HasParent() && hasAnnotation(*s, "category-top")) continue;
    out.push_back(s);
  }
  return out;
}

// A valid plug-in is listed without the availability check and even without children of its own;
// other commands need both.
std::vector<cmdline::Command*> allManagementSubCommands(const cmdline::Command& c) {
  std::vector<cmdline::Command*> out;
  for (auto* s : sortedChildren(c)) {
    if (isPlugin(*s)) {
      if (annotation(*s, kAnnotationInvalid).empty()) out.push_back(s);
    } else if (isAvailable(*s) && !s->Commands().empty()) {
      out.push_back(s);
    }
  }
  return out;
}

std::vector<cmdline::Command*> managementSubCommands(const cmdline::Command& c, bool swarm) {
  std::vector<cmdline::Command*> out;
  for (auto* s : allManagementSubCommands(c)) {
    if (hasAnnotation(*s, "swarm") == swarm) out.push_back(s);
  }
  return out;
}

std::vector<cmdline::Command*> invalidPlugins(const cmdline::Command& c) {
  std::vector<cmdline::Command*> out;
  for (auto* s : sortedChildren(c)) {
    if (isPlugin(*s) && !annotation(*s, kAnnotationInvalid).empty()) out.push_back(s);
  }
  return out;
}

bool isExperimental(const cmdline::Command& c) {
  for (const cmdline::Command* p = &c; p; p = p->Parent()) {
    if (hasAnnotation(*p, "experimentalCLI")) return true;
  }
  return false;
}

// An aliases annotation replaces the computed text. Otherwise an alias gets the parent's path in
// front: prog image ls with the alias list gives prog image ls, prog image list.
std::string commandAliases(const cmdline::Command& c) {
  if (std::string a = annotation(c, "aliases"); !a.empty()) return a;
  std::string out = c.CommandPath();
  for (const std::string& alias : c.Aliases) {
    out += ", ";
    if (c.HasParent()) out += c.Parent()->CommandPath() + " ";
    out += alias;
  }
  return out;
}

std::string vendorAndVersion(const cmdline::Command& c) {
  std::string vendor = annotation(c, kAnnotationVendor);
  if (vendor.empty()) return "";
  std::string version = annotation(c, kAnnotationVersion);
  return "(" + vendor + (version.empty() ? "" : ", " + version) + ")";
}

std::string padRight(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// The longest name among the command's siblings, and at least 11.
size_t namePadding(const cmdline::Command& parent) {
  size_t pad = 11;
  for (const auto& s : parent.Commands()) pad = std::max(pad, s->Name().size());
  return pad;
}

std::string decoratedName(const cmdline::Command& c) { return c.Name() + (isPlugin(c) ? "*" : " "); }

// decoratedName adds one character, an asterisk or a blank, hence pad + 1 below. The width comes
// from all children of parent, not just from cmds, so the descriptions line up across the blocks
// of one page.
std::string commandBlock(const std::string& title, const std::vector<cmdline::Command*>& cmds,
                         const cmdline::Command& parent) {
  std::string s = title + "\n";
  const size_t pad = namePadding(parent);
  for (auto* c : cmds) {
    std::string line = "  " + padRight(decoratedName(*c), pad + 1) + c->Short;
    if (std::string vv = vendorAndVersion(*c); !vv.empty()) line += " " + vv;
    s += line + "\n";
  }
  return s;
}

// Asks the terminal on standard input; when input is piped the call fails and 79 applies. One
// column is kept free, so a terminal of 120 gives 119.
size_t terminalColumns() {
  winsize ws{};
  if (ioctl(0, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col - 1;
  return 79;
}

// A flag value of its own, so that every tree's help flag starts out false.
class boolValue : public cmdline::Value {
 public:
  base::Error Set(std::string_view text) override {
    auto v = base::ParseBool(text);
    if (!v.ok()) return v.error();
    value_ = *v;
    return {};
  }
  std::string String() const override { return value_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }

 private:
  bool value_ = false;
};

std::string trimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

}  // namespace

std::string StatusError::Message() const {
  if (!Status.empty()) return Status;
  if (Cause) return Cause.Message();
  return "";
}

base::Error NewStatusError(base::Error cause, std::string status, int statusCode) {
  return base::Error(std::make_shared<StatusError>(std::move(cause), std::move(status), statusCode));
}

std::string wrapFlagUsages(const std::string& usages, size_t cols) {
  std::string out;
  for (const std::string& line : base::Split(usages, "\n")) {
    if (line.empty()) continue;
    // The usage text starts after the widest flag column: the first run of blanks after the flag.
    const size_t flag = line.find_first_not_of(' ');
    // The search starts at the flag itself, since the indent in front of it can also hold two
    // blanks.
    size_t col = flag == std::string::npos ? std::string::npos : line.find("  ", flag);
    while (col != std::string::npos && col < line.size() && line[col] == ' ') ++col;
    // Lines stay whole if they have no usage column, already fit, or would leave less than 24
    // columns for the text: with 79 columns, a text starting at 56 isn't wrapped.
    if (col == std::string::npos || col >= line.size() || line.size() <= cols || col + 24 > cols) {
      out += line + "\n";
      continue;
    }
    std::string head = line.substr(0, col);
    std::vector<std::string> words = base::Split(line.substr(col), " ");
    std::string current = head;
    bool first = true;
    for (const std::string& w : words) {
      // The first word joins the head, which already ends in blanks, whatever its length. Later
      // words count one more for the blank between them; a word too long for a line stays in one
      // piece.
      if (!first && current.size() + 1 + w.size() > cols) {
        out += current + "\n";
        current = std::string(col, ' ') + w;
      } else {
        current += (first ? "" : " ") + w;
      }
      first = false;
    }
    out += current + "\n";
  }
  return out;
}

// Each block ends in a newline and Join adds another between blocks, which makes the blank line
// separating them. Blocks with nothing to show are not added, so they leave no gap.
std::string usageText(cmdline::Command& cmd) {
  std::vector<std::string> blocks;
  cmdline::FlagSet& all = cmd.AllFlags();
  const bool visibleFlags = all.HasAvailableFlags();
  const bool hasSubs = !cmd.Commands().empty();
  blocks.push_back("Usage:  " + (hasSubs ? cmd.CommandPath() + (visibleFlags ? " [OPTIONS]" : "") + " COMMAND"
                                         : cmd.UseLine()) +
                   "\n");
  std::string text(base::TrimSpace(cmd.Long.empty() ? cmd.Short : cmd.Long));
  if (!text.empty()) blocks.push_back(text + "\n");
  if (isExperimental(cmd)) {
    blocks.push_back("EXPERIMENTAL:\n  " + cmd.CommandPath() +
                     " is an experimental feature.\n"
                     "  Experimental features provide early access to product functionality. These\n"
                     "  features may change between releases without warning, or can be removed from a\n"
                     "  future release. Learn more about experimental features in our documentation:\n  " +
                     std::string(kExperimentalDocs) + "\n");
  }
  if (!cmd.Aliases.empty() || !annotation(cmd, "aliases").empty()) {
    blocks.push_back("Aliases:\n  " + commandAliases(cmd) + "\n");
  }
  if (!cmd.Example.empty()) blocks.push_back("Examples:\n" + cmd.Example + "\n");
  // Computed once and placed in one of two spots: a subcommand shows its flags before the command
  // lists, the root shows them after. trimRight drops the final newline, which the block adds
  // back.
  const std::string flagUsages = visibleFlags ? trimRight(wrapFlagUsages(all.FlagUsages(), terminalColumns())) : "";
  if (cmd.HasParent() && visibleFlags) blocks.push_back("Options:\n" + flagUsages + "\n");
  if (auto top = topCommands(cmd); !top.empty()) blocks.push_back(commandBlock("Common Commands:", top, cmd));
  if (auto mgmt = managementSubCommands(cmd, false); !mgmt.empty()) {
    blocks.push_back(commandBlock("Management Commands:", mgmt, cmd));
  }
  if (auto swarm = managementSubCommands(cmd, true); !swarm.empty()) {
    blocks.push_back(commandBlock("Swarm Commands:", swarm, cmd));
  }
  const size_t pad = namePadding(cmd);
  if (auto ops = operationSubCommands(cmd); !ops.empty()) {
    std::string s = "Commands:\n";
    for (auto* c : ops) s += "  " + padRight(c->Name(), pad) + " " + c->Short + "\n";
    blocks.push_back(s);
  }
  if (auto invalid = invalidPlugins(cmd); !invalid.empty()) {
    std::string s = "Invalid Plugins:\n";
    for (auto* c : invalid) s += "  " + padRight(c->Name(), pad) + " " + annotation(*c, kAnnotationInvalid) + "\n";
    blocks.push_back(s);
  }
  if (!cmd.HasParent() && visibleFlags) blocks.push_back("Global Options:\n" + flagUsages + "\n");
  if (hasSubs) blocks.push_back("Run '" + cmd.CommandPath() + " COMMAND --help' for more information on a command.\n");
  if (std::string more = annotation(cmd, "additionalHelp"); !more.empty()) blocks.push_back(more + "\n");
  return base::Join(blocks, "\n");
}

std::shared_ptr<flags::ClientOptions> setupCommonRootCommand(cmdline::Command& root) {
  auto opts = std::make_shared<flags::ClientOptions>();
  opts->InstallFlags(root.Flags());
  root.UsageFunc = usageText;
  root.HelpFunc = [](cmdline::Command& c) -> std::string {
    if (c.Runnable() || !c.Commands().empty()) return c.UsageString();
    return "";
  };
  root.FlagErrorFunc = FlagErrorFunc;

  auto help = std::make_unique<cmdline::Command>();
  help->Use = "help [command]";
  help->Short = "Help about the command";
  // Replaces the root's persistent hook for this command, so help is printed without the plug-in
  // initialisation.
  help->PersistentPreRunE = [](cmdline::Command&, const std::vector<std::string>&) { return base::Error(); };
  help->RunE = [](cmdline::Command& c, const std::vector<std::string>& args) -> base::Error {
    // Find returns the command it matched and the words left over. Left-over words that aren't
    // flags mean the topic doesn't exist, so help ab nosuch fails even though ab is known.
    auto found = c.Root().Find(args);
    if (!found.ok() || !found->first) return base::Errorf("unknown help topic: %v", base::Join(args, " "));
    std::vector<std::string> rest;
    for (const std::string& a : found->second) {
      if (!a.starts_with("-")) rest.push_back(a);
    }
    if (!rest.empty()) return base::Errorf("unknown help topic: %v", base::Join(rest, " "));
    c.Print(found->first->HelpString());
    return {};
  };
  root.AddCommand(std::move(help));

  // Persistent, so subcommands accept it too. NoOptDefVal lets a bare --help stand for true, and
  // Hidden keeps the flag from counting as visible: a command with no other flags shows no
  // [OPTIONS].
  cmdline::Flag& h = root.PersistentFlags().Var(std::make_shared<boolValue>(), "help", "h", "Print usage");
  h.NoOptDefVal = "true";
  h.ShorthandDeprecated = "use --help";
  h.Hidden = true;

  // Assigns the whole map, so annotations put on the root before this call are lost; add them
  // afterwards.
  root.Annotations = {{"additionalHelp", std::string(kAdditionalHelp)}, {"docs.code-delimiter", "\""}};
  return opts;
}

std::pair<std::shared_ptr<flags::ClientOptions>, cmdline::FlagSet*> SetupPluginRootCommand(cmdline::Command& root) {
  auto opts = setupCommonRootCommand(root);
  return {opts, &root.Flags()};
}

// A null error stays null. Otherwise the text goes into the status and no cause is attached, so
// the original error can't be found again by unwrapping.
base::Error FlagErrorFunc(cmdline::Command& cmd, const base::Error& err) {
  if (!err) return {};
  return NewStatusError(base::Error(), base::Sprintf("%s\n\nUsage:  %s\n\nRun '%s --help' for more information",
                                                      err.Message(), cmd.UseLine(), cmd.CommandPath()),
                        125);
}

base::Result<std::pair<cmdline::Command*, std::vector<std::string>>> TopLevelCommand::HandleGlobalFlags() {
  cmdline::FlagSet fs(cmd_->Name());
  // Parsing stops at the first word that isn't a flag, which leaves the command's own flags alone:
  // --help convert -f y returns convert -f y for the tree to parse.
  fs.SetInterspersed(false);
  fs.AddFlagSet(*flags_);
  fs.AddFlagSet(cmd_->PersistentFlags());
  if (base::Error err = fs.Parse(args_)) {
    // Initialisation comes before the flag error is returned, and if it fails its error is
    // reported instead.
    if (base::Error initErr = Initialize()) return initErr;
    return cmd_->FlagErrorFunc ? cmd_->FlagErrorFunc(*cmd_, err) : err;
  }
  return std::pair{cmd_, fs.Args()};
}

base::Error TopLevelCommand::Initialize(const std::vector<command::CLIOption>& ops) {
  opts_->SetDefaultOptions(*flags_);
  return norvakCli_->Initialize(*opts_, ops);
}

void VisitAll(cmdline::Command& root, const std::function<void(cmdline::Command&)>& fn) {
  for (auto* c : sortedChildren(root)) VisitAll(*c, fn);
  fn(root);
}

std::string binName(cmdline::Command& cmd) { return cmd.Root().Name(); }

std::string pluralize(std::string word, int count) { return count == 1 ? word : word + "s"; }

// Surplus words after a command with children are reported as an unknown command, naming just the
// first; on a leaf they are surplus arguments.
base::Error NoArgs(cmdline::Command& cmd, const std::vector<std::string>& args) {
  if (args.empty()) return {};
  if (!cmd.Commands().empty()) {
    return base::Errorf("%s: unknown command: %s %s\n\nUsage:  %s\n\nRun '%s --help' for more information",
                        binName(cmd), cmd.CommandPath(), args[0], cmd.UseLine(), cmd.CommandPath());
  }
  return base::Errorf("%s: '%s' accepts no arguments\n\nUsage:  %s\n\nRun '%s --help' for more information",
                      binName(cmd), cmd.CommandPath(), cmd.UseLine(), cmd.CommandPath());
}

// The returned check holds its own copy of n. Only a count of 1 takes the singular, so 0 and 2
// both read "arguments".
cmdline::PositionalArgs ExactArgs(size_t n) {
  return [n](cmdline::Command& cmd, const std::vector<std::string>& args) -> base::Error {
    if (args.size() == n) return {};
    return base::Errorf("%s: '%s' requires %d %s\n\nUsage:  %s\n\nRun '%s --help' for more information", binName(cmd),
                        cmd.CommandPath(), n, pluralize("argument", static_cast<int>(n)), cmd.UseLine(),
                        cmd.CommandPath());
  };
}

}  // namespace norvak::cli::plugins::plugin
