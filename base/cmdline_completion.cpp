/*
 * Answers completion requests for a command tree and prints the shell scripts that send them.
 * AddCompletionCommands hangs two commands on the root: one whose subcommands each print a script
 * for a shell, and a hidden one that those scripts call back with the words typed so far.
 * CompletionAnswer turns the words into one candidate per line, closed by a line with a colon and
 * a number that says whether file names may be offered. The scripts take that text apart by its
 * tabs, line breaks and last line, so the format must change on both sides together.
 */
#include <string>
#include <vector>

#include "base/cmdline.h"

namespace norvak::base::cmdline {
namespace {

std::string firstLine(const std::string& s) {
  const size_t nl = s.find('\n');
  return nl == std::string::npos ? s : s.substr(0, nl);
}

// A candidate line: a description never holds a tab or line break of its own.
std::string candidate(const std::string& word, const std::string& description, bool descriptions) {
  // Without a description the tab goes too; the zsh script then finds no tab to cut at and shows
  // the word itself as the description.
  if (!descriptions || description.empty()) return word + "\n";
  std::string d = firstLine(description);
  for (char& c : d) {
    if (c == '\t' || c == '\r') c = ' ';
  }
  return word + "\t" + d + "\n";
}

// Accepts nullptr, so a failed lookup can be passed straight in. A non-empty NoOptDefVal means the
// flag may stand without a value.
bool takesValue(const Flag* f) { return f != nullptr && f->NoOptDefVal.empty(); }

// The flag that the word names, when the word is a flag without its value attached.
const Flag* flagWaitingForValue(FlagSet& flags, const std::string& word) {
  if (word.starts_with("--")) {
    // "--output=x" already carries its value, so the word after it is an ordinary argument.
    if (word.find('=') != std::string::npos) return nullptr;
    return flags.Lookup(std::string_view(word).substr(2));
  }
  // Exactly two characters: "-o" may wait for its value, while "-ofile" has it attached.
  if (word.size() == 2 && word[0] == '-') return flags.ShorthandLookup(std::string_view(word).substr(1));
  return nullptr;
}

// The script cuts the answer at its last colon, so colons inside candidates do no harm, and drops
// each description from the tab on. File names are listed only when there is no candidate and the
// kCompleteNoFiles bit is clear.
std::string bashScript(const std::string& name, bool /*descriptions: bash shows none*/) {
  const std::string fn = "__" + name + "_complete";
  return "# bash completion for " + name + "\n"
         "# Load it with: source <(" + name + " completion bash)\n" +
         fn + "() {\n"
         "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" out directive line\n"
         "    out=$(\"${COMP_WORDS[0]}\" __complete \"${COMP_WORDS[@]:1:COMP_CWORD}\" 2>/dev/null) || return\n"
         "    directive=${out##*:}\n"
         "    out=${out%:*}\n"
         "    COMPREPLY=()\n"
         "    while IFS= read -r line; do\n"
         "        [ -n \"$line\" ] && COMPREPLY+=(\"${line%%$'\\t'*}\")\n"
         "    done <<< \"$out\"\n"
         "    if [ ${#COMPREPLY[@]} -eq 0 ] && [ $(( directive & " + std::to_string(kCompleteNoFiles) + " )) -eq 0 ]; then\n"
         "        mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
         "    fi\n"
         "}\n"
         "complete -F " + fn + " " + name + "\n";
}

// _describe splits its entries at a colon, so colons in the word are escaped before the
// description is joined on.
std::string zshScript(const std::string& name, bool descriptions) {
  const std::string request = descriptions ? "__complete" : "__complete --no-descriptions";
  return "#compdef " + name + "\n"
         "# Load it with: source <(" + name + " completion zsh)\n"
         "_" + name + "() {\n"
         "    local -a lines candidates\n"
         "    local out directive line\n"
         "    out=$(\"${words[1]}\" " + request + " \"${(@)words[2,CURRENT]}\" 2>/dev/null) || return 1\n"
         "    directive=${out##*:}\n"
         "    lines=(\"${(@f)${out%:*}}\")\n"
         "    for line in $lines; do\n"
         "        [[ -z $line ]] && continue\n"
         "        candidates+=(\"${${line%%$'\\t'*}//:/\\\\:}:${line#*$'\\t'}\")\n"
         "    done\n"
         "    if (( ${#candidates} )); then _describe 'command' candidates; "
         "elif (( ! (directive & " + std::to_string(kCompleteNoFiles) + ") )); then _files; fi\n"
         "}\n"
         "compdef _" + name + " " + name + "\n";
}

// Fish reads "word, tab, description" as it is; only the last line, with the number, has to be
// dropped.
std::string fishScript(const std::string& name, bool descriptions) {
  const std::string request = descriptions ? "__complete" : "__complete --no-descriptions";
  return "# fish completion for " + name + "\n"
         "# Load it with: " + name + " completion fish | source\n"
         "function __" + name + "_candidates\n"
         "    set -l words (commandline -opc) (commandline -ct)\n"
         "    set -l out ($words[1] " + request + " $words[2..-1] 2>/dev/null)\n"
         "    printf '%s\\n' $out[1..-2]\n"
         "end\n"
         "complete -c " + name + " -f -a '(__" + name + "_candidates)'\n";
}

// An empty word under the cursor has no element in the command's syntax tree, so '' is added by
// hand; otherwise the previous word would be completed again. CompletionResult rejects an empty
// tooltip, hence the fallback to the word.
std::string powershellScript(const std::string& name, bool descriptions) {
  const std::string request = descriptions ? "__complete" : "__complete --no-descriptions";
  return "# powershell completion for " + name + "\n"
         "# Load it with: " + name + " completion powershell | Out-String | Invoke-Expression\n"
         "Register-ArgumentCompleter -CommandName '" + name + "' -ScriptBlock {\n"
         "    param($wordToComplete, $commandAst, $cursorPosition)\n"
         "    $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })\n"
         "    if ($wordToComplete -eq '') { $words += '' }\n"
         "    $out = @(& '" + name + "' " + request + " @words 2>$null)\n"
         "    $out | Select-Object -SkipLast 1 | Where-Object { $_ -ne '' } | ForEach-Object {\n"
         "        $word, $description = $_ -split \"`t\", 2\n"
         "        if (-not $description) { $description = $word }\n"
         "        [System.Management.Automation.CompletionResult]::new($word, $word, 'ParameterValue', $description)\n"
         "    }\n"
         "}\n";
}

}  // namespace

// The last of the words is the one being typed and may be empty; those before it select the
// command. An empty list counts as one empty word, so everything visible is offered.
std::string CompletionAnswer(Command& root, const std::vector<std::string>& words, bool descriptions) {
  const std::string current = words.empty() ? "" : words.back();
  const std::vector<std::string> before = words.empty() ? words : std::vector<std::string>(words.begin(), words.end() - 1);
  auto found = root.Find(before);
  if (!found.ok()) return ":" + std::to_string(kCompleteNoFiles) + "\n";
  Command* cmd = found->first;
  FlagSet& flags = cmd->AllFlags();
  // This has to come before the test for a dash: after "--output" even a word that starts with "-"
  // is the value, not a flag.
  if (!before.empty() && takesValue(flagWaitingForValue(flags, before.back()))) return ":0\n";  // the flag's value
  std::string out;
  if (current.starts_with("-")) {
    for (const auto& f : flags.Flags()) {
      if (f->Hidden) continue;
      const std::string longName = "--" + f->Name;
      if (longName.starts_with(current)) out += candidate(longName, f->Usage, descriptions);
      // "-" matches both spellings of a flag, "--" only the long one.
      if (!f->Shorthand.empty() && ("-" + f->Shorthand).starts_with(current)) {
        out += candidate("-" + f->Shorthand, f->Usage, descriptions);
      }
    }
    return out + ":" + std::to_string(kCompleteNoFiles) + "\n";
  }
  for (const auto& sub : cmd->Commands()) {
    if (sub->Hidden) continue;
    if (sub->Name().starts_with(current)) out += candidate(sub->Name(), sub->Short, descriptions);
  }
  // A command with subcommands takes no file names; a leaf command's arguments may be any.
  return out + ":" + std::to_string(cmd->Commands().empty() ? 0 : kCompleteNoFiles) + "\n";
}

// The root's Use must be set before this call, because its name is copied into the scripts here.
void AddCompletionCommands(Command& root, CompletionOptions options) {
  const std::string name = root.Name();
  auto completion = std::make_unique<Command>();
  completion->Use = "completion";
  completion->Short = "Generate the autocompletion script for the specified shell";
  completion->Long = "Generate the autocompletion script for " + name +
                     " for the specified shell.\nSee each sub-command's help for details on how to use the "
                     "generated script.";
  completion->Hidden = options.Hidden;
  completion->Args = NoArgs;
  using Script = std::string (*)(const std::string&, bool);
  const std::vector<std::pair<std::string, Script>> shells = {
      {"bash", bashScript}, {"zsh", zshScript}, {"fish", fishScript}, {"powershell", powershellScript}};
  for (const auto& [shell, script] : shells) {
    auto c = std::make_unique<Command>();
    c->Use = shell;
    c->Short = "Generate the autocompletion script for " + shell;
    c->Args = NoArgs;
    // The flag keeps a plain pointer to this bool and writes it during parsing, after the loop has
    // ended. The shared pointer captured by RunE keeps it alive until then.
    auto noDescriptions = std::make_shared<bool>(false);
    if (shell != "bash") {
      c->Flags().BoolVar(noDescriptions.get(), "no-descriptions", "", false, "disable completion descriptions");
    }
    c->RunE = [name, script, noDescriptions, options](Command& cmd, const std::vector<std::string>&) -> Error {
      cmd.Print(script(name, !*noDescriptions && !options.NoDescriptions));
      return {};
    };
    completion->AddCommand(std::move(c));
  }
  root.AddCommand(std::move(completion));

  auto request = std::make_unique<Command>();
  request->Use = "__complete";
  request->Short = "Request shell completion choices for the specified command-line";
  request->Hidden = true;
  // The words belong to another command line; with parsing on, an unfinished "--o" would be
  // refused as an unknown flag of this command.
  request->DisableFlagParsing = true;
  request->RunE = [options](Command& cmd, const std::vector<std::string>& args) -> Error {
    std::vector<std::string> words = args;
    bool descriptions = !options.NoDescriptions;
    // Only the first word is read as this switch, which is where the scripts put it.
    if (!words.empty() && words.front() == "--no-descriptions") {
      descriptions = false;
      words.erase(words.begin());
    }
    cmd.Print(CompletionAnswer(cmd.Root(), words, descriptions));
    return {};
  };
  root.AddCommand(std::move(request));
}

}  // namespace norvak::base::cmdline
