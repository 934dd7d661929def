/*
 * Builds the bash, zsh or fish completion script of quav-scan from option descriptions, and
 * CompletionScript picks the writer by shell name. Every writer offers each option under all its
 * names. An option with choices offers those choices, an option whose value is a file completes a
 * file name, and any other option that takes a value offers nothing. Each writer appends plain
 * text to one string and keeps no state between calls.
 */
#include "cli/completions.h"

#include <string>

namespace quav::cli {
namespace {

// Puts `between` only after text already joined, so {"a","b"} gives "a b", and a leading empty
// word adds no separator.
std::string Joined(const std::vector<std::string>& words, std::string_view between = " ") {
  std::string joined;
  for (const std::string& word : words) {
    if (!joined.empty()) joined += between;
    joined += word;
  }
  return joined;
}

// The names of every option, as typed ("-o --output").
std::vector<std::string> TypedNames(const OptionDescription& option) {
  std::vector<std::string> names;
  for (const std::string& name : option.shortNames) names.push_back(std::string("-").append(name));
  for (const std::string& name : option.longNames) names.push_back(std::string("--").append(name));
  return names;
}

// A summary inside the single quotes of a shell word.
std::string Quoted(std::string_view text, std::string_view alsoEscaped = "") {
  std::string quoted;
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      if (alsoEscaped.find(c) != std::string_view::npos) quoted += '\\';
      quoted += c;
    }
  }
  return quoted;
}

// Sorts names into `all`, offered after a dash, `files`, whose value _filedir completes, and
// `free`, whose value gets no completion; options that take no value, or that have choices, go
// into neither value list.
std::string Bash(const std::vector<OptionDescription>& options) {
  std::vector<std::string> all, files, free;
  for (const OptionDescription& option : options) {
    const std::vector<std::string> names = TypedNames(option);
    all.insert(all.end(), names.begin(), names.end());
    if (option.valueName.empty() || !option.choices.empty()) continue;
    std::vector<std::string>& kind = option.fileName ? files : free;
    kind.insert(kind.end(), names.begin(), names.end());
  }
  const auto alternatives = [](const std::vector<std::string>& names) {
    return Joined(names, " | ");
  };
  std::string script =
      "# bash completion for quav-scan, made from its options when it was built.\n"
      "_quav_scan() {\n"
      "  local cur prev words cword split\n"
      "  _init_completion -s || return\n"
      "\n"
      "  case $prev in\n";
  // Options with choices get their own case arms, written before the file and free arms, so bash
  // tries them first.
  for (const OptionDescription& option : options) {
    if (option.choices.empty()) continue;
    script += "    " + alternatives(TypedNames(option)) + ")\n      COMPREPLY=($(compgen -W '" +
              Joined(option.choices) + "' -- \"$cur\"))\n      return\n      ;;\n";
  }
  if (!files.empty())
    script += "    " + alternatives(files) + ")\n      _filedir\n      return\n      ;;\n";
  if (!free.empty()) script += "    " + alternatives(free) + ")\n      return\n      ;;\n";
  script +=
      "  esac\n"
      "  $split && return\n"
      "\n"
      "  if [[ $cur == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W '" +
      Joined(all) +
      "' -- \"$cur\"))\n"
      "    return\n"
      "  fi\n"
      "  _filedir\n"
      "}\n"
      "complete -F _quav_scan quav-scan\n";
  return script;
}

// Each name becomes one _arguments spec: '*' when repeatable, the name, '+' after a short name or
// '=' after a long one when a value follows, [summary], then :VALUE and an action. For example, a
// long name "output" with a file value gives '--output=[summary]:VALUE:_files'.
std::string Zsh(const std::vector<OptionDescription>& options) {
  std::string script =
      "#compdef quav-scan\n"
      "# zsh completion for quav-scan, made from its options when it was built.\n"
      "_arguments -s -S \\\n";
  for (const OptionDescription& option : options) {
    std::string summary("[");
    summary.append(Quoted(option.summary, "[]:")).append("]");
    std::string value;
    if (!option.valueName.empty()) {
      value.append(":").append(Quoted(option.valueName, ":"));
      if (!option.choices.empty()) {
        value.append(":(").append(Joined(option.choices)).append(")");
      } else if (option.fileName) {
        value += ":_files";
      } else {
        // A blank action: zsh shows the value's name but offers nothing to pick.
        value += ": ";
      }
    }
    const std::string_view repeat = option.repeatable ? "*" : "";
    const auto add = [&](std::string_view dashes, const std::string& name, std::string_view joint) {
      script.append("  '").append(repeat).append(dashes).append(name);
      if (!option.valueName.empty()) script.append(joint);
      script.append(summary).append(value).append("' \\\n");
    };
    for (const std::string& name : option.shortNames) add("-", name, "+");
    for (const std::string& name : option.longNames) add("--", name, "=");
  }
  // The last spec completes any number of plain words as files, and it ends the
  // backslash-continued command.
  script += "  '*:file:_files'\n";
  return script;
}

std::string Fish(const std::vector<OptionDescription>& options) {
  std::string script =
      "# fish completion for quav-scan, made from its options when it was built.\n";
  for (const OptionDescription& option : options) {
    std::string line = "complete -c quav-scan";
    for (const std::string& name : option.shortNames) line.append(" -s ").append(name);
    for (const std::string& name : option.longNames) line.append(" -l ").append(name);
    // -x takes a value without offering files, -r -F takes a value completed as a file, and an
    // option with no value gets neither.
    if (!option.choices.empty()) {
      line += " -x -a '" + Joined(option.choices) + "'";
    } else if (option.fileName) {
      line += " -r -F";
    } else if (!option.valueName.empty()) {
      line += " -x";
    }
    line += " -d '" + Quoted(option.summary) + "'\n";
    script += line;
  }
  return script;
}

}  // namespace

std::optional<std::string> CompletionScript(std::string_view shell,
                                            const std::vector<OptionDescription>& options) {
  if (shell == "bash") return Bash(options);
  if (shell == "zsh") return Zsh(options);
  if (shell == "fish") return Fish(options);
  // An unknown shell gives nothing, which completions_main turns into its usage line and status 2.
  return std::nullopt;
}

}  // namespace quav::cli
