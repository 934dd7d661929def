#include "cli/scan_command.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <new>

#include "engine/error.h"
#include "engine/result_list.h"
#include "engine/scan_settings.h"
#include "engine/scanner.h"
#include "engine/text_loader.h"

namespace quav::cli {
namespace {

constexpr const char* kProgram = "quav-scan";
constexpr const char* kCountCaption = "Numero occorrenze estratte : ";

// One character: a single byte, or one UTF-8 encoded character (which, being outside the range
// the loaded text holds, never matches), or nothing.
bool IsOneCharacter(const std::string& v) {
  if (v.size() <= 1) return true;
  const auto lead = static_cast<unsigned char>(v[0]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length != v.size()) return false;
  for (std::size_t i = 1; i < v.size(); ++i) {
    if ((static_cast<unsigned char>(v[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

struct Options {
  TScanSettings settings;
  std::string back = "40";
  std::string ahead = "30";
  std::string output;
  bool count = false;
  bool quiet = false;
  bool unique = false;
  std::vector<std::string> files;
};

void BuildParser(CLI::App& app, Options& o) {
  app.description(
      "Harvests delimited strings - by default e-mail addresses - out of text files.\n"
      "Each file is read as one line (line breaks dropped, every byte outside space..z made a\n"
      "space); from every occurrence of the search word the item runs back to the start\n"
      "character and ahead to the end of the first terminator found in the window. The items\n"
      "of all files are printed in one sorted list.");
  app.set_version_flag("--version", std::string(kProgram) + " " + QUAV_VERSION);
  app.add_option("-w,--search", o.settings.SearchWord, "search word (default \"@\")")
      ->option_text("WORD");
  app.add_option("-s,--start", o.settings.StartChar,
                 "start character: one character, or '' for none (default a space)")
      ->option_text("CHAR")
      ->check(
          [](const std::string& v) {
            return IsOneCharacter(v) ? std::string() : std::string("must be one character or ''");
          },
          "CHAR");
  const auto number = [](const std::string& v) {
    return ParseWholeNumber(v) ? std::string() : std::string("not a whole number in 32 bits: ") + v;
  };
  app.add_option("-b,--back", o.back, "characters examined before the match (default 40)")
      ->option_text("N")
      ->check(number, "N");
  app.add_option("-t,--terminators", o.settings.Terminators,
                 "up to ten terminators separated by \";\" (default \".com;.net;.it;.org\")")
      ->option_text("LIST");
  app.add_option("-a,--ahead", o.ahead, "length of the window from the match (default 30)")
      ->option_text("N")
      ->check(number, "N");
  app.add_option("-o,--output", o.output,
                 "write the sorted list as a result file (CR LF after each item, atomic)")
      ->option_text("FILE");
  app.add_flag("-c,--count", o.count, "print only the count, on standard output");
  app.add_flag("-q,--quiet", o.quiet, "no count line on standard error");
  app.add_flag("-u,--unique", o.unique,
               "each distinct item once; with -c print \"N occorrenze, M distinte\"");
  app.add_option("FILE", o.files, "files to scan; - is standard input")->type_name("")->required();
}

void PrintItems(const ResultList& list, std::ostream& out) {
  list.WritePieces("\n", [&out](std::string_view piece) {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    return true;
  });
  out.flush();
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int inputFd) {
  CLI::App app{"", kProgram};
  Options o;
  BuildParser(app, o);
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForVersion&) {
    out << app.version() << '\n';
    return 0;
  } catch (const CLI::ParseError& e) {
    err << kProgram << ": " << e.what() << "\n"
        << "Try '" << kProgram << " --help' for more information.\n";
    return 2;
  }
  o.settings.MaxBack = *ParseWholeNumber(o.back);
  o.settings.MaxAhead = *ParseWholeNumber(o.ahead);

  KeyArray keys;
  const ExtKeysResult split = ExtKeys(o.settings.Terminators, keys);
  if (split.truncated) {
    err << kProgram << ": warning: more than " << kMaxKeys << " terminators; only the first "
        << kMaxKeys << " are used\n";
  }

  bool trouble = false;
  ResultList list;
  std::int64_t total = 0;
  TextBuffer text;
  // The one place where failures of the engine become messages.
  const auto attempt = [&](const std::string& label, auto&& work) {
    try {
      work();
    } catch (const Error& e) {
      err << kProgram << ": " << (label.empty() ? "" : label + ": ") << e.DisplayText() << '\n';
      trouble = true;
    } catch (const std::bad_alloc&) {
      err << kProgram << ": " << (label.empty() ? "" : label + ": ") << "Out of memory.\n";
      trouble = true;
    }
  };
  for (const std::string& file : o.files) {
    const bool isStdin = file == "-";
    attempt(isStdin ? "(standard input)" : file, [&] {
      if (isStdin) {
        LoadWorkTextFromDescriptor(inputFd, text);
      } else {
        LoadWorkText(file, text);
      }
      total += ScanOccurrences(text.view(), o.settings, keys, split.count, list);
    });
  }
  text.Release();

  const std::size_t distinct = list.distinctCount();
  if (o.unique) list = list.Unique();
  if (!o.output.empty()) attempt("", [&] { list.SaveToFile(o.output); });
  if (o.count) {
    if (o.unique) {
      out << total << " occorrenze, " << distinct << " distinte\n";
    } else {
      out << total << '\n';
    }
    out.flush();
  } else if (o.output.empty()) {
    PrintItems(list, out);
  }
  if (!o.quiet) err << kCountCaption << total << '\n';
  if (trouble) return 2;
  return total > 0 ? 0 : 1;
}

}  // namespace quav::cli
