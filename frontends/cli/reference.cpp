#include "cli/reference.h"

#include <algorithm>
#include <vector>

#include "cli/exit_codes.h"
#include "media/memory_budget.h"

namespace huevane::cli {

namespace {

// The commands in the order --help lists them.
std::vector<const CLI::App*> Commands(const CommandLine& commandLine) {
  return commandLine.app.get_subcommands([](const CLI::App*) { return true; });
}

// An option's names as given on a command line: "-q", "--quiet".
std::vector<std::string> Names(const CLI::Option& option) {
  std::vector<std::string> names;
  for (const std::string& name : option.get_snames()) names.push_back("-" + name);
  for (const std::string& name : option.get_lnames()) names.push_back("--" + name);
  return names;
}

// The word --help shows for an option's value ("FILE", "N"), without the
// check CLI11 appends after a colon to an option that has one; empty for a
// flag.
std::string ValueWord(const CommandLine& commandLine, const CLI::Option& option) {
  if (option.get_items_expected_max() == 0) return "";
  std::string word = option.get_type_name();
  if (commandLine.Takes(&option) != word) word = word.substr(0, word.find(':'));
  return word;
}

bool TakesFile(const CommandLine& commandLine, const CLI::Option& option) {
  const std::string word = ValueWord(commandLine, option);
  return word == "FILE" || word == "PATH" || option.get_positional();
}

// --help's text of --max-memory names this machine's memory: an installed
// page names no build machine's.
std::string WithoutMachine(std::string text) {
  const std::string machine = ", " + media::DescribeBytes(media::DefaultMemoryBudget());
  for (std::size_t at = text.find(machine); at != std::string::npos; at = text.find(machine))
    text.erase(at, machine.size());
  return text;
}

// Text for a roff line: backslashes escaped, and a line that would start
// with a control character made plain.
std::string Roff(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (const char c : text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

// An option name or word as roff shows it: its hyphens typed as hyphens.
std::string RoffWord(std::string_view word) {
  std::string out;
  for (const char c : Roff(word)) {
    if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Joined(const std::vector<std::string>& words, std::string_view between) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) joined += (i == 0 ? "" : std::string(between)) + words[i];
  return joined;
}

// One option as a tagged paragraph: its names and value word, then what it
// does, what it takes where --help shows that as a check, and the options
// it excludes.
std::string OptionEntry(const CommandLine& commandLine, const CLI::Option& option) {
  std::vector<std::string> names;
  for (const std::string& name : option.get_positional() ? std::vector<std::string>{option.get_name()}
                                                         : Names(option))
    names.push_back((option.get_positional() ? "\\fI" : "\\fB") + RoffWord(name) + "\\fR");
  std::string entry = ".TP\n" + Joined(names, ", ");
  if (!option.get_positional())
    if (const std::string word = ValueWord(commandLine, option); !word.empty()) entry += " \\fI" + RoffWord(word) + "\\fR";
  entry += "\n";
  std::string text = WithoutMachine(option.get_description());
  const std::string takes = commandLine.Takes(&option);
  if (!takes.empty() && takes != ValueWord(commandLine, option) && text.find(takes) == std::string::npos)
    text += ". Takes " + takes;
  if (!option.get_excludes().empty()) {
    std::vector<std::string> excluded;
    for (const CLI::Option* other : option.get_excludes()) excluded.push_back(other->get_name());
    std::sort(excluded.begin(), excluded.end());
    text += ". Not with " + Joined(excluded, " or ");
  }
  if (!text.empty() && text.back() != '.' && text.back() != ')') text += ".";
  return entry + Roff(text) + "\n";
}

// A command's options, positionals first, then each group under its
// heading, in the order --help lists them.
std::string OptionsOf(const CommandLine& commandLine, const CLI::App& command) {
  std::string page;
  const auto options = command.get_options();
  for (const CLI::Option* option : options)
    if (option->get_positional()) page += OptionEntry(commandLine, *option);
  for (const std::string& group : command.get_groups()) {
    if (group.empty()) continue;
    page += ".PP\n\\fI" + Roff(group) + "\\fR\n";
    for (const CLI::Option* option : options)
      if (!option->get_positional() && option->get_group() == group) page += OptionEntry(commandLine, *option);
  }
  return page;
}

std::string Usage(const CLI::App& command) {
  std::string usage = "\\fBhuevane\\fR [\\fB\\-\\-effect\\fR \\fIPATH\\fR] \\fB" + RoffWord(command.get_name()) + "\\fR";
  for (const CLI::Option* option : command.get_options())
    if (option->get_positional()) usage += " \\fI" + RoffWord(option->get_name()) + "\\fR";
  if (command.get_options([](const CLI::Option* option) { return !option->get_positional(); }).size() > 1)
    usage += " [\\fIoptions\\fR]";
  return usage;
}

}  // namespace

std::string ManPage(const CommandLine& commandLine, std::string_view version) {
  const CLI::App& app = commandLine.app;
  std::string page;
  page += ".\\\" The manual page of huevane, written from the program's own tables.\n";
  page += ".TH HUEVANE 1 \"\" \"huevane " + Roff(version) + "\" \"User Commands\"\n";
  page += ".SH NAME\nhuevane \\- recolour images, image sequences and clips with the Huevane effect\n";
  page += ".SH SYNOPSIS\n";
  for (const CLI::App* command : Commands(commandLine)) page += Usage(*command) + "\n.br\n";
  page += "\\fBhuevane\\fR \\fB\\-\\-version\\fR\n.br\n\\fBhuevane\\fR [\\fIcommand\\fR] \\fB\\-\\-help\\fR\n";
  page += ".SH DESCRIPTION\n" + Roff(app.get_description()) + "\n";
  page += ".PP\nThe program loads the effect library \\fIhuevane.so\\fR beside itself, as a build tree "
          "has it, else \\fI../lib/huevane/huevane.so\\fR from its own folder, as installed, unless "
          "\\fB\\-\\-effect\\fR names another. The effect's controls are options of "
          "\\fBrender\\fR and \\fBpreview\\fR.\n";
  page += ".SH OPTIONS\n";
  for (const CLI::Option* option : app.get_options()) page += OptionEntry(commandLine, *option);
  page += ".SH COMMANDS\n";
  for (const CLI::App* command : Commands(commandLine)) {
    page += ".SS \"" + Roff(command->get_name()) + "\"\n";
    page += Roff(command->get_description()) + ".\n";
    page += OptionsOf(commandLine, *command);
  }
  page += ".SH \"EXIT STATUS\"\n";
  for (const ExitCodeMeaning& row : kExitCodeMeanings)
    page += ".TP\n.B " + std::to_string(static_cast<int>(row.code)) + "\n" + Roff(row.meaning) + "\n";
  page += ".SH FILES\n.TP\n.I ../lib/huevane/huevane.so\nThe effect library, from the program's folder.\n";
  page += ".SH \"SEE ALSO\"\n\\fBffmpeg\\fR(1), \\fBmelt\\fR(1)\n";
  return page;
}

namespace {

// A bash word list, each word single-quoted where it needs it.
std::string Words(const std::vector<std::string>& words) {
  std::string list;
  for (const std::string& word : words) {
    if (!list.empty()) list += ' ';
    if (word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.,:/+=") ==
        std::string::npos) {
      list += word;
    } else {
      list += '\'';
      for (const char c : word) list += c == '\'' ? std::string("'\\''") : std::string(1, c);
      list += '\'';
    }
  }
  return list;
}

// The `case $prev` branches of one command: what follows each option that
// takes a value, and what the other words are (options, or files where the
// command takes them, or its commands for the program itself).
std::string CompleteCommand(const CommandLine& commandLine, const CLI::App& command, bool program) {
  std::vector<const CLI::Option*> options;
  for (const CLI::Option* option : command.get_options()) options.push_back(option);
  if (!program)  // the program's own options are taken after a command too
    for (const CLI::Option* option : commandLine.app.get_options())
      if (option != commandLine.app.get_help_ptr()) options.push_back(option);
  std::vector<std::string> names, files, free;
  std::string choiceBranches;
  bool positionalFiles = false;
  for (const CLI::Option* option : options) {
    if (option->get_positional()) {
      positionalFiles = positionalFiles || TakesFile(commandLine, *option);
      continue;
    }
    const std::vector<std::string> own = Names(*option);
    names.insert(names.end(), own.begin(), own.end());
    if (option->get_items_expected_max() == 0) continue;
    const std::string pattern = Joined(own, "|");
    if (const std::vector<std::string> choices = commandLine.Choices(option); !choices.empty()) {
      choiceBranches += "        " + pattern + ") _huevane_words " + Words({Joined(choices, " ")}) + "; return ;;\n";
    } else if (TakesFile(commandLine, *option)) {
      files.insert(files.end(), own.begin(), own.end());
    } else {
      free.insert(free.end(), own.begin(), own.end());
    }
  }
  std::string script = "      case $prev in\n" + choiceBranches;
  if (!files.empty()) script += "        " + Joined(files, "|") + ") _huevane_files; return ;;\n";
  if (!free.empty()) script += "        " + Joined(free, "|") + ") return ;;  # a value of its own\n";
  script += "      esac\n";
  std::string others;
  if (program) {
    std::vector<std::string> commands;
    for (const CLI::App* sub : Commands(commandLine)) commands.push_back(sub->get_name());
    others = "_huevane_words " + Words({Joined(commands, " ")});
  } else if (positionalFiles) {
    others = "_huevane_files";
  } else {
    others = ":";
  }
  script += "      if [[ $cur == -* ]]; then _huevane_words " + Words({Joined(names, " ")}) + "; else " + others +
            "; fi\n";
  return script;
}

}  // namespace

std::string BashCompletion(const CommandLine& commandLine) {
  const std::vector<const CLI::App*> commands = Commands(commandLine);
  std::vector<std::string> commandNames;
  for (const CLI::App* command : commands) commandNames.push_back(command->get_name());
  // The program's own options that take a value, skipped with their value
  // while looking for the command.
  std::vector<std::string> valued;
  for (const CLI::Option* option : commandLine.app.get_options())
    if (!option->get_positional() && option->get_items_expected_max() > 0)
      for (const std::string& name : Names(*option)) valued.push_back(name);

  std::string script =
      "# bash completion for huevane(1), written from the program's own tables:\n"
      "# its commands, their options, the words of options that take one of a\n"
      "# list, and file names where a command or an option takes a file.\n"
      "\n"
      "_huevane_words() {\n"
      "  mapfile -t COMPREPLY < <(compgen -W \"$1\" -- \"$cur\")\n"
      "}\n"
      "\n"
      "_huevane_files() {\n"
      "  compopt -o filenames 2>/dev/null\n"
      "  mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
      "}\n"
      "\n"
      "_huevane() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev='' command='' i\n"
      "  COMPREPLY=()\n"
      "  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
      "  # --option=value: bash splits the word at '='.\n"
      "  if [[ $cur == = ]]; then\n"
      "    cur=''\n"
      "  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n"
      "    prev=${COMP_WORDS[COMP_CWORD - 2]}\n"
      "  fi\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    case ${COMP_WORDS[i]} in\n";
  if (!valued.empty()) script += "      " + Joined(valued, "|") + ") ((i++)) ;;\n";
  script += "      " + Joined(commandNames, "|") + ") command=${COMP_WORDS[i]}; break ;;\n";
  script += "    esac\n  done\n  case $command in\n";
  for (const CLI::App* command : commands)
    script += "    " + command->get_name() + ")\n" + CompleteCommand(commandLine, *command, false) + "      ;;\n";
  script += "    *)\n" + CompleteCommand(commandLine, commandLine.app, true) + "      ;;\n";
  script += "  esac\n}\n\ncomplete -F _huevane huevane\n";
  return script;
}

}  // namespace huevane::cli
