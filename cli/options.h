// The options of quav-scan: one CLI11 parser, built in the order --help lists them, from which
// --help, the man page (help2man, from --help) and the shell completions (DescribeOptions in
// cli/scan_command.h) all come. Parse reads the arguments into Options, with the values they
// stand for.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/formats.h"
#include "engine/scan_settings.h"
#include "engine/scan_types.h"
#include "inputs/folder_walk.h"

namespace quav::cli {

// The program's name, which begins every message.
inline constexpr const char* kProgram = "quav-scan";

struct Options {
  // The address rules instead of the delimited-string ones.
  bool addresses = false;
  // --mail and --no-mail: mail read as mail, by default with --addresses only.
  bool mail = false;
  bool noMail = false;
  // --no-documents: man pages, POD, Office, OpenDocument and PDF read as their bytes.
  bool noDocuments = false;
  std::string encodingName = "auto";
  TScanSettings settings;
  std::string back = "40";
  std::string ahead = "30";
  std::string output;
  // -o -: the result file's text goes to standard output.
  bool resultOnStandardOutput = false;
  bool count = false;
  bool quiet = false;
  bool unique = false;
  inputs::WalkOptions walk;
  bool decompress = false;
  bool counts = false;
  bool csv = false;
  bool json = false;
  bool filesWithCounts = false;
  bool filesWithMatches = false;
  bool withFilename = false;
  bool null = false;
  std::string filesFrom;
  bool merge = false;
  std::vector<std::string> files;
  // -r with no FILE: the current folder, whose files are named as grep names them, "a.txt"
  // rather than "./a.txt".
  bool currentFolder = false;
  // The delimited-string rules, made from `settings` (and the terminators split from
  // settings.Terminators) once the arguments are read.
  DelimitedRules rules;

  std::optional<ListFormat> format() const {
    if (counts) return ListFormat::kCounts;
    if (csv) return ListFormat::kCsv;
    if (json) return ListFormat::kJson;
    return std::nullopt;
  }
};

// The encoding an --encoding name stands for; none for a name it does not know.
std::optional<TextEncoding> EncodingNamed(const std::string& name);

// Reads `args` into `o`, the values the options stand for included. Returns the exit status when
// the run ends here (--help, --version, a usage error), nothing when the scan is to go on.
std::optional<int> Parse(const std::vector<std::string>& args, Options& o, std::ostream& out,
                         std::ostream& err);

// Whether the run prints counts and nothing of the list itself (-c, without a result file or
// anything by file).
bool CountsOnly(const Options& o);

}  // namespace quav::cli
