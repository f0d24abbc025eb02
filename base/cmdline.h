// Command lines: flag sets in two styles (GNU long and short flags, or Go's single-dash flags)
// with the error texts users of those conventions know, and command trees whose commands run
// with their own and their ancestors' persistent flags, print "Error:" lines and usage.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace norvak::base::cmdline {

// A flag's value: set from the text given on the command line, printed back for usage.
class Value {
 public:
  virtual ~Value() = default;
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // The type name shown in usage ("string", "bool", "list", ...).
  virtual std::string Type() const = 0;
};

struct Flag {
  std::string Name;
  std::string Shorthand;  // one character, or empty
  std::string Usage;
  std::string DefValue;     // the value's text when it was registered
  std::string NoOptDefVal;  // the value a flag given without one takes ("true" for booleans)
  std::shared_ptr<Value> value;
  bool Changed = false;  // given on the command line
  bool Hidden = false;
  // When set, using the shorthand prints "Flag shorthand -X has been deprecated, <notice>".
  std::string ShorthandDeprecated;
};

enum class Style {
  GNU,  // --name, --name=value, -n, -nvalue, -abc; flags and arguments may mix
  Go,   // -name or --name, -name=value; the first argument that is not a flag ends them
};

// Returned by Parse when -h or --help was given and no help flag is defined.
const Error& ErrHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name = {}, Style style = Style::GNU) : name_(std::move(name)), style_(style) {}

  // Registers a flag; a second flag of the same name (or shorthand) is a programming error.
  Flag& Var(std::shared_ptr<Value> value, std::string name, std::string shorthand, std::string usage);
  Flag& BoolVar(bool* p, std::string name, std::string shorthand, bool def, std::string usage);
  Flag& StringVar(std::string* p, std::string name, std::string shorthand, std::string def, std::string usage);
  Flag& IntVar(int64_t* p, std::string name, std::string shorthand, int64_t def, std::string usage);
  Flag& StringSliceVar(std::vector<std::string>* p, std::string name, std::string shorthand,
                       std::vector<std::string> def, std::string usage);

  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(std::string_view shorthand);
  bool Changed(std::string_view name) const;
  // Sets a flag by name as if it had been given; an unknown name is "no such flag -%v".
  Error Set(std::string_view name, std::string_view value);

  // Parses the arguments after the program or command name.
  Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  // The arguments that are not flags, in order.
  const std::vector<std::string>& Args() const { return args_; }
  // With interspersing off, the first argument that is not a flag ends the flags (GNU style).
  void SetInterspersed(bool on) { interspersed_ = on; }
  // Where deprecation notices go; standard error when unset.
  void SetOutput(std::function<void(std::string_view)> w) { output_ = std::move(w); }

  // Adds the other set's flags that this set lacks; the flags are shared, not copied.
  void AddFlagSet(const FlagSet& other);
  void AddFlag(std::shared_ptr<Flag> f);
  const std::vector<std::shared_ptr<Flag>>& Flags() const { return flags_; }
  bool HasAvailableFlags() const;
  // The usage lines of all flags that are not hidden, sorted by name.
  std::string FlagUsages() const;
  // Go's PrintDefaults: "  -name type" then the usage on a tab-indented line, sorted by name.
  std::string GoDefaults() const;
  Style style() const { return style_; }

 private:
  Error parseLong(std::string_view arg, std::vector<std::string>::const_iterator& it,
                  std::vector<std::string>::const_iterator end);
  Error parseShort(std::string_view arg, std::vector<std::string>::const_iterator& it,
                   std::vector<std::string>::const_iterator end);
  Error parseGo(std::string_view arg, std::vector<std::string>::const_iterator& it,
                std::vector<std::string>::const_iterator end, bool& stop);
  Error setFlag(Flag& f, std::string_view value, std::string_view as);

  std::string name_;
  Style style_;
  std::vector<std::shared_ptr<Flag>> flags_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  bool interspersed_ = true;
  std::function<void(std::string_view)> output_;
};

class Command;
using RunFunc = std::function<Error(Command& cmd, const std::vector<std::string>& args)>;
using PositionalArgs = std::function<Error(Command& cmd, const std::vector<std::string>& args)>;

Error NoArgs(Command& cmd, const std::vector<std::string>& args);
PositionalArgs ExactArgs(size_t n);
PositionalArgs MinimumNArgs(size_t n);
PositionalArgs MaximumNArgs(size_t n);
PositionalArgs RangeArgs(size_t min, size_t max);

// One command of a tree: the root is the program, the others its subcommands.
class Command {
 public:
  std::string Use;  // the first word is the command's name
  std::vector<std::string> Aliases;
  std::string Short, Long, Example;
  bool Hidden = false;
  PositionalArgs Args;  // absent: any arguments (and "unknown command" on a root with subcommands)
  // Of the command or its nearest ancestor that has one, run before the command's own.
  RunFunc PersistentPreRunE;
  RunFunc PreRunE;
  RunFunc RunE;
  bool SilenceErrors = false;  // no "Error:" line
  bool SilenceUsage = false;   // no usage after an error
  bool DisableFlagParsing = false;
  bool DisableFlagsInUseLine = false;  // no " [flags]" after the use line
  // Flags given before a subcommand's name are this command's, parsed on the way to the
  // subcommand, which gets only the words after its name.
  bool TraverseChildren = false;
  // Free-form key/value notes that usage layouts and plug-in managers read.
  std::map<std::string, std::string> Annotations;
  // Of the command or its nearest ancestor that has one: the help and usage texts, and what a
  // flag parsing error becomes.
  std::function<std::string(Command&)> HelpFunc;
  std::function<std::string(Command&)> UsageFunc;
  std::function<Error(Command&, const Error&)> FlagErrorFunc;

  Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  Command& AddCommand(std::unique_ptr<Command> cmd);
  Command* Parent() const { return parent_; }
  Command& Root();
  const std::vector<std::unique_ptr<Command>>& Commands() const { return commands_; }
  std::string Name() const;
  // The names from the root down to this command, joined by blanks.
  std::string CommandPath() const;
  std::string UseLine() const;
  bool Runnable() const { return static_cast<bool>(RunE); }
  bool HasParent() const { return parent_ != nullptr; }
  // The context the command runs with: its own, else its parent's, else the background.
  const Context& GetContext() const;
  void SetContext(Context ctx) { ctx_ = std::move(ctx); }

  // The command's own flags, then the persistent ones it gives its subcommands.
  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistentFlags_; }
  // Local and persistent flags with the persistent flags of every ancestor.
  FlagSet& AllFlags();
  FlagSet InheritedFlags();
  FlagSet LocalFlags();

  // Output of usage and errors; standard output and error when unset.
  void SetOut(std::function<void(std::string_view)> w) { out_ = std::move(w); }
  void SetErr(std::function<void(std::string_view)> w) { err_ = std::move(w); }
  void SetArgs(std::vector<std::string> args) { args_ = std::move(args); }
  void Print(std::string_view s);
  void PrintErr(std::string_view s);

  // Finds the command that the arguments name and the arguments left for it.
  Result<std::pair<Command*, std::vector<std::string>>> Find(const std::vector<std::string>& args);
  // Runs the command the arguments (SetArgs) name, from the root; returns that command too.
  Result<Command*> ExecuteC();
  Error Execute();

  // The layout of UsageFunc or HelpFunc when an ancestor sets one, else the built-in one.
  std::string UsageString();
  std::string HelpString();
  std::string DefaultUsageString();
  std::string DefaultHelpString();

 private:
  Result<std::pair<Command*, std::vector<std::string>>> find(const std::vector<std::string>& args, bool traverse);
  Error execute(const std::vector<std::string>& args);
  Command* findNext(std::string_view name) const;
  std::vector<std::string> stripFlags(const std::vector<std::string>& args);
  // Where the first word that is neither a flag nor a flag's value stands, if any.
  std::optional<size_t> firstPositional(const std::vector<std::string>& args);
  std::function<void(std::string_view)> writer(bool err);

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> commands_;
  FlagSet flags_, persistentFlags_;
  std::optional<FlagSet> all_;
  std::optional<std::vector<std::string>> args_;
  std::function<void(std::string_view)> out_, err_;
  bool help_ = false;
  std::optional<Context> ctx_;
};

// Shell completion. AddCompletionCommands gives the root a "completion" command, whose
// subcommands write the completion script of a shell (bash, zsh, fish, powershell), and the
// hidden "__complete" command those scripts run with the words typed so far: it prints one
// candidate per line ("word" or "word<TAB>description") and last a line ":<directive>", where
// the directive bit kCompleteNoFiles tells the shell not to fall back to file names.
inline constexpr int kCompleteNoFiles = 4;

struct CompletionOptions {
  bool Hidden = false;          // "completion" left out of the help
  bool NoDescriptions = false;  // candidates without their descriptions, whatever the script asks
};

void AddCompletionCommands(Command& root, CompletionOptions options = {});

// What "__complete" prints for the words after the program's name (the last one is the word
// being completed, possibly empty).
std::string CompletionAnswer(Command& root, const std::vector<std::string>& words, bool descriptions);

}  // namespace norvak::base::cmdline
