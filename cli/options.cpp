/*
 * Builds one CLI11 parser whose options write straight into an Options struct held by reference,
 * then reads the arguments with it. BuildParser adds the option groups in help order. The checks
 * that involve several options run in the app callback, once every value is in. Parse first
 * rewrites "--name=" arguments and reverses the list, then turns the strings for -b, -a and -t
 * into settings and rules, and warns about settings that can never match. DescribeOptions builds
 * the same parser on a throwaway Options, only to list each option for the completions.
 */
#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

#include "cli/descriptor_stream.h"
#include "cli/scan_command.h"

namespace quav::cli {
namespace {

// One character: a single byte, or one UTF-8 encoded character (which, being outside the range
// the loaded text holds, never matches), or nothing.
bool IsOneCharacter(const std::string& v) {
  // An empty value means no start character, and a single byte of any value is one character.
  if (v.size() <= 1) return true;
  const auto lead = static_cast<unsigned char>(v[0]);
  // The count of bytes the lead byte announces: "é" is 0xC3 0xA9, lead 0xC3 gives 2, which equals
  // the size. A lead below 0xC0 gives 0, so "ab" (lead 0x61, size 2) is refused.
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length != v.size()) return false;
  for (std::size_t i = 1; i < v.size(); ++i) {
    // Each byte after the lead must be a continuation byte 10xxxxxx, so 0xC3 0x41 is refused.
    if ((static_cast<unsigned char>(v[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

// The names --encoding takes, in the order the help gives them.
constexpr std::pair<std::string_view, TextEncoding> kEncodings[] = {
    {"auto", TextEncoding::kAuto},
    {"bytes", TextEncoding::kBytes},
    {"utf-8", TextEncoding::kUtf8},
    {"utf-16le", TextEncoding::kUtf16Le},
    {"utf-16be", TextEncoding::kUtf16Be}};

// The check of an option that names a file.
// The name of the check that an option's value names a file: the completions complete it as one.
constexpr const char* kFileName = "file name";

std::string NeedsAName(const std::string& value) {
  // A CLI11 check passes with an empty message, so only an empty value such as "-o ''" is refused.
  return value.empty() ? std::string("needs a file name") : std::string();
}

// The parser is built in groups, in the order --help lists them; each group adds its options.
void AddDescription(CLI::App& app) {
  app.description(
      "Harvests delimited strings - by default e-mail addresses - out of text files, by one\n"
      "of two rule sets.\n"
      "\n"
      "Delimited strings (the default; -w -s -b -t -a): each file is read as one line (line\n"
      "breaks dropped, every byte outside space..z made a space); from every occurrence of the\n"
      "search word the item runs back to the start character and ahead to the end of the\n"
      "first terminator found in the window. \"Scrivi a mario@example.org, grazie\" gives\n"
      "mario@example.org. A Ctrl-Z (byte 0x1A) that begins the file or a line ends its text\n"
      "there, as in old DOS files; one inside a line is a space.\n"
      "\n"
      "E-mail addresses (--addresses): every address, found within its line, with a local\n"
      "part as RFC 5322 and 6531 allow (UTF-8 letters kept whole) and a domain whose\n"
      "top-level domain is on the public suffix list, in lower case; the punctuation around\n"
      "it (< > ( \" ' mailto: = and a final dot) is left out. \" -- Jane Doe\n"
      "<Jane.Doe@Example.CO.UK>.\" gives Jane.Doe@example.co.uk.\n"
      "\n"
      "Mail (--mail, on with --addresses): a message (.eml) or a mailbox (mbox) is read as\n"
      "mail: headers decoded, base64 and quoted-printable parts decoded and made UTF-8, HTML\n"
      "read as text with its links; with --addresses the address headers are read by a mail\n"
      "parser and Message-IDs are never items. \"From: =?utf-8?q?J=C3=BCrgen?=\n"
      "<j@example.de>\" gives j@example.de once.\n"
      "\n"
      "Every file is its own text, and the items of all files are printed in one sorted list.");
  // The version flag prints the program name followed by the build's QUAV_VERSION.
  app.set_version_flag("--version", std::string(kProgram) + " " + QUAV_VERSION);
}

// What an item is: the search word, the start character, the window and the terminators.
void AddRuleOptions(CLI::App& app, Options& o) {
  app.add_flag("--addresses", o.addresses,
               "list every e-mail address (the second rule set above) instead of\n"
               "the delimited strings of -w -s -b -t -a, which it does not take");
  app.add_flag("--mail", o.mail,
               "read a message or mailbox as mail (on by default with --addresses):\n"
               "its decoded headers and text parts are texts of their own; a damaged\n"
               "message is named FILE:message N and the others still count");
  app.add_flag("--no-mail", o.noMail, "read mail as the bytes it holds, as any other text");
  app.add_flag("--no-documents", o.noDocuments,
               "with --addresses, read man pages, POD, Office, OpenDocument, PDF and\n"
               "Outlook .pst files as the bytes they hold instead of as their text\n"
               "(DOCUMENTS)");
  app.add_option("-w,--search", o.settings.SearchWord, "search word (default \"@\")")
      ->option_text("WORD");
  app.add_option("-s,--start", o.settings.StartChar,
                 "start character: one character, or '' for none (default a space)")
      ->option_text("CHAR")
      ->check(
          [](const std::string& v) {
            // An empty message lets the value through; any other text is the error CLI11 reports.
            return IsOneCharacter(v) ? std::string() : std::string("must be one character or ''");
          },
          "CHAR");
  // Shared by -b and -a, so that Parse can later take ParseWholeNumber's result without checking
  // it again.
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
}

// Where the result goes and how much of it is shown.
void AddOutputOptions(CLI::App& app, Options& o) {
  app.add_option("-o,--output", o.output,
                 "write the sorted list as a result file (CR LF after each item); with\n"
                 "--counts, --csv or --json, that text (LF line ends); - is standard\n"
                 "output, the same text. The file is written only by a run with no\n"
                 "trouble: after exit status 2 (an input that could not be read) or\n"
                 "any failure the program sees, the old file is as it was, while\n"
                 "standard output still gets what was found, as grep's; only SIGKILL\n"
                 "or a system crash during an overwrite in place (a file with other\n"
                 "hard links, an ACL, or in a folder not writable) can leave it cut:\n"
                 "see SAVING THE RESULT FILE in the man page")
      ->option_text("FILE")
      ->check(NeedsAName, "FILE", kFileName);
  app.add_flag("-c,--count", o.count, "print only the count, on standard output");
  app.add_flag("-q,--quiet", o.quiet,
               "no count line or progress line on standard error (both are shown\n"
               "only when it is a terminal)");
  app.add_flag("-u,--unique", o.unique,
               "each distinct item once; with -c print \"N occorrenze, M distinte\"");
}

// Which inputs the FILE operands stand for, and how they are read.
void AddInputOptions(CLI::App& app, Options& o) {
  app.add_flag("-r,--recursive", o.walk.recursive,
               "a FILE that is a folder stands for every regular file under it,\n"
               "in path order; unreadable files and folders are reported and\n"
               "skipped, and make the exit status 2");
  app.add_flag("-L,--follow-links", o.walk.followLinks,
               "with -r, follow symbolic links met in folders (a link named as\n"
               "FILE always is)");
  // Each occurrence takes one value, and take_all keeps every occurrence, so "--include a
  // --include b" gives both globs. The completions treat this policy as repeatable.
  app.add_option("--include", o.walk.include,
                 "only files whose name matches GLOB (repeatable), those named as\n"
                 "FILE too, as in grep")
      ->option_text("GLOB")
      ->allow_extra_args(false)
      ->take_all();
  app.add_option("--exclude", o.walk.exclude,
                 "leave out files whose name matches GLOB (repeatable), those named\n"
                 "as FILE too")
      ->option_text("GLOB")
      ->allow_extra_args(false)
      ->take_all();
  app.add_option("--exclude-dir", o.walk.excludeDir,
                 "with -r, leave out folders whose name matches GLOB (repeatable)")
      ->option_text("GLOB")
      ->allow_extra_args(false)
      ->take_all();
  app.add_option("--encoding", o.encodingName,
                 "how each file's bytes are read: auto (the default) reads a file that\n"
                 "begins with a UTF-16 byte order mark as UTF-16 and leaves out a UTF-8\n"
                 "one; bytes reads the bytes as they are; utf-8 leaves out a UTF-8\n"
                 "mark; utf-16le and utf-16be read UTF-16 without a mark")
      ->option_text("ENC")
      ->check(
          [](const std::string& v) {
            // This is the same lookup Parse's callers use, so every name it lets through maps to
            // an encoding.
            return EncodingNamed(v) ? std::string()
                                    : "must be auto, bytes, utf-8, utf-16le or utf-16be: " + v;
          },
          "ENC");
  app.add_flag("-z,--decompress", o.decompress,
               "read gzip, bzip2, xz, lzma, zstd and lz4 files decompressed, and\n"
               "each member of a zip, tar (plain or compressed), 7z or cpio\n"
               "archive as its own input, named ARCHIVE:MEMBER in messages; a\n"
               "member that is compressed or an archive is opened in turn\n"
               "(ARCHIVE:MEMBER:INNER), to 8 layers in all, and what members\n"
               "inside members give may reach 1000 times the input's size or\n"
               "1 GiB, whichever is more: past either the member is an error");
}

// The forms of the list other than one item a line.
void AddFormatOptions(CLI::App& app, Options& o) {
  app.add_flag("--counts", o.counts, "print \"COUNT<TAB>ITEM\" for each distinct item");
  app.add_flag("--csv", o.csv,
               "print CSV: a header \"item,count\", then one row per distinct\n"
               "item (an item that begins with = + - @ gets a leading ')");
  app.add_flag("--json", o.json,
               "print one JSON object per distinct item:\n{\"item\": \"...\", \"count\": N}");
  app.add_flag("--files-with-counts", o.filesWithCounts,
               "after the list, \"PATH<TAB>ITEMS<TAB>DISTINCT\" for each input,\n"
               "on standard error (not with -q)");
}

// The names of the inputs: which ones gave items, and where the names come from.
void AddFileNameOptions(CLI::App& app, Options& o) {
  app.add_flag("-H,--with-filename", o.withFilename,
               "print, instead of the list, each item with the input it came\n"
               "from, \"PATH:ITEM\", sorted by item, then by path (with -u each\n"
               "pair once); not with -o, -c, -l, --merge or a format");
  app.add_flag("-l,--files-with-matches", o.filesWithMatches,
               "print, instead of the list, the name of each input that gave an\n"
               "item, in the order given (the list still goes to -o FILE)");
  app.add_flag("--null", o.null,
               "end each name printed by -H, -l or --files-with-counts with a NUL\n"
               "byte instead of a line end (or TAB), and read the names of\n"
               "--files-from as NUL-ended; names are then printed as they are,\n"
               "with no byte made '?'");
  app.add_option("--files-from", o.filesFrom,
                 "scan the files named in LIST too, one a line (- is standard\n"
                 "input): find ... -print0 | quav-scan --null --files-from=- -o out")
      ->option_text("LIST")
      ->check(NeedsAName, "LIST", kFileName);
}

// Partial results of earlier runs made one.
void AddMergeOptions(CLI::App& app, Options& o) {
  app.add_flag("--merge", o.merge,
               "each FILE is the output of an earlier run written with --counts\n"
               "(or a plain list, one item a line): write the one list, with the\n"
               "counts and order one run over all their inputs gives, in any\n"
               "form (-o, --counts, --csv, --json, -u, -c). A list must be exactly\n"
               "what a run writes: a counts file, whose first line holds a TAB,\n"
               "all \"COUNT<TAB>ITEM\" lines; a plain list, with no TAB, all items\n"
               "ending LF (or all CR LF); sorted, the last line ended. Anything\n"
               "else is an error naming FILE:LINE, and then nothing is merged or\n"
               "written (exit status 2); not with -r, -L, -z, --include,\n"
               "--exclude or --exclude-dir");
}

// The checks that concern several options, the FILE operands and the text after the options.
void AddOperandsAndFooter(CLI::App& app, Options& o) {
  // Checked here rather than with CLI11's excludes(), which would crowd the help.
  app.callback([&app, &o] {
    // The flags are bools, so their sum is the number given: "--csv --json" sums to 2 and is
    // refused.
    if (o.counts + o.csv + o.json + o.count > 1) {
      throw CLI::ValidationError("--counts, --csv, --json and --count exclude one another");
    }
    // This runs before Parse clears "-o -", so "-o -" also counts as an output here and is refused
    // with -H.
    if (o.withFilename &&
        (!o.output.empty() || o.count || o.filesWithMatches || o.merge || o.format())) {
      throw CLI::ValidationError(
          "--with-filename prints the list itself: not with --output, "
          "--count, --files-with-matches, --merge or a format");
    }
    if (o.filesWithMatches && o.count) {
      throw CLI::ValidationError("--files-with-matches and --count exclude one another");
    }
    // A format with -l would have nowhere to go, since -l takes standard output.
    if (o.filesWithMatches && o.format() && o.output.empty()) {
      throw CLI::ValidationError(
          "with --files-with-matches, --counts, --csv and --json need --output");
    }
    // Unlike the help text, --mail is refused with --merge as well.
    if (o.merge &&
        (o.walk.recursive || o.walk.followLinks || o.decompress || o.mail ||
         !o.walk.include.empty() || !o.walk.exclude.empty() || !o.walk.excludeDir.empty())) {
      throw CLI::ValidationError(
          "--merge reads lists: -r, -L, -z, --mail, --include, --exclude and --exclude-dir do "
          "not apply");
    }
    if (o.mail && o.noMail) throw CLI::ValidationError("--mail and --no-mail exclude one another");
    // app.count gives how often each option was given, so even the default value passed
    // explicitly, as "-w @", is refused.
    if (o.addresses && app.count("--search") + app.count("--start") + app.count("--back") +
                               app.count("--terminators") + app.count("--ahead") >
                           0) {
      throw CLI::ValidationError("--addresses takes none of -w, -s, -b, -t and -a");
    }
    // As grep: no FILE reads standard input, and with -r the current folder.
    if (o.files.empty() && o.filesFrom.empty()) {
      // "-" stands for standard input; with -r it is "." instead, and currentFolder makes its
      // files named without "./".
      o.files.emplace_back(o.walk.recursive ? "." : "-");
      o.currentFolder = o.walk.recursive;
    }
  });
  // FILE is the only positional and takes every remaining operand. Its empty type name keeps
  // "TEXT" out of the help.
  app.add_option("FILE", o.files,
                 "files to scan; - is standard input, as is no FILE (with -r, no FILE\n"
                 "is the current folder)")
      ->type_name("");
  app.footer(
      "Examples:\n"
      "  quav-scan -q mailbox.txt > addresses.txt       the addresses of one file\n"
      "  quav-scan -q -u --addresses -r ~/Mail/         every distinct address, any domain\n"
      "  quav-scan --addresses --no-mail box.mbox        mail read as plain text\n"
      "  quav-scan --mail inbox.mbox                     delimited strings out of decoded mail\n"
      "  quav-scan -r --include='*.eml' mail/            every .eml file under mail/\n"
      "  quav-scan -r --exclude='*.log' -L exports/      all but .log files, links followed\n"
      "  quav-scan -z mailbox.zip old.mbox.gz            the members of an archive, a gzip file\n"
      "  quav-scan -z - < box.tar.xz                     standard input, compressed or not\n"
      "  quav-scan --counts box.txt | sort -rn | head    the most frequent addresses\n"
      "  quav-scan -r -z --csv -o list.csv mail/         a CSV file for a spreadsheet\n"
      "  quav-scan --json box.txt                        JSON lines for a script\n"
      "  quav-scan -r --files-with-counts -c mail/       how many items each file gave\n"
      "  find mail -name '*.eml' -print0 |\n"
      "    quav-scan --null --files-from=- -o list.txt   the files that find names, in one run\n"
      "  quav-scan -l -r mail/                           the files that hold an address\n"
      "  quav-scan --merge --counts -o all.counts *.counts   the partial counts of several runs\n"
      "\n"
      "Exit status: 0 if an item was found, 1 if none, 2 on trouble (a usage error, an input\n"
      "that could not be read, even if items were found, a list --merge refused, or an\n"
      "output that could not be written). After status 2 the result file of -o is not\n"
      "written; standard output still gets what was found, except with --merge.\n");
}

// The order of these calls is the order --help and DescribeOptions list the groups and options.
// Every option binds to a member of `o`, so `o` must outlive `app`.
void BuildParser(CLI::App& app, Options& o) {
  AddDescription(app);
  AddRuleOptions(app, o);
  AddOutputOptions(app, o);
  AddInputOptions(app, o);
  AddFormatOptions(app, o);
  AddFileNameOptions(app, o);
  AddMergeOptions(app, o);
  AddOperandsAndFooter(app, o);
}

// CLI11 reads "--name=" as "--name" waiting for the next argument, so that "--terminators= -b 5"
// would take "-b" as the terminators. An empty value after "=" is the empty value: such an
// argument is handed on as the name and an empty argument. Arguments after "--" are files.
std::vector<std::string> WithEmptyValues(const CLI::App& app,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> result;
  result.reserve(args.size() + 2);
  bool options = true;
  for (const std::string& arg : args) {
    // Once "--" is met, it and every argument after it pass through unchanged, so a file named
    // "--x=" stays a file.
    if (arg == "--") options = false;
    // Only an argument whose first '=' is its last byte qualifies, and "--=" (size 3) is excluded.
    // For "--terminators=" the name is "--terminators".
    if (options && arg.size() > 3 && arg.starts_with("--") && arg.find('=') == arg.size() - 1) {
      const std::string name = arg.substr(0, arg.size() - 1);
      const CLI::Option* option = app.get_option_no_throw(name);
      // Flags expect no item, so "--count=" is left as it is for CLI11 to judge.
      if (option != nullptr && option->get_items_expected_min() > 0) {
        result.push_back(name);
        // The empty string becomes the option's value, so "--terminators= -b 5" sets no
        // terminators and leaves -b 5 to -b.
        result.emplace_back();
        continue;
      }
    }
    result.push_back(arg);
  }
  return result;
}

// A setting as a message shows it: the bytes a terminal would act on, and those beyond ASCII, as
// \xHH.
std::string Shown(std::string_view setting) {
  std::string shown;
  for (const char c : setting) {
    const auto u = static_cast<unsigned char>(c);
    // Only printable ASCII is kept as it is.
    if (u >= 0x20 && u < 0x7F) {
      shown += c;
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      // The high and low nibbles index the hex digits: 0x1B becomes "\x1B", and 0xC3 becomes
      // "\xC3".
      shown += {'\\', 'x', kHex[u >> 4], kHex[u & 0xF]};
    }
  }
  return shown;
}

// The text is read with every byte outside space to 'z' made a space, so a start character or
// terminator holding such a byte can never match. Says so once, naming each of them.
void WarnAboutSettingsThatNeverMatch(const Options& o, std::ostream& err) {
  const auto outside = [](std::string_view setting) {
    return std::ranges::any_of(setting, [](char c) {
      const auto u = static_cast<unsigned char>(c);
      // The loaded text keeps only 0x20 up to 0x7A ('z'). Bytes '{' to '~' are outside it too, so
      // a terminator ".c~m" is named.
      return u < 0x20 || u > 0x7A;
    });
  };
  std::string never;
  if (outside(o.settings.StartChar))
    never += " start character \"" + Shown(o.settings.StartChar) + '"';
  // This reads o.rules, so it must run after Parse has built the rules from the split terminators.
  for (int i = 0; i < o.rules.keyCount(); ++i) {
    const std::string& key = o.rules.keys()[static_cast<std::size_t>(i)];
    if (outside(key))
      never += std::string(never.empty() ? "" : ",") + " terminator \"" + Shown(key) + '"';
  }
  // With nothing to name, nothing is printed at all.
  if (never.empty()) return;
  err << kProgram
      << ": warning: the text holds only the characters from space to z, so these never match:"
      << never << '\n';
}

}  // namespace

std::optional<TextEncoding> EncodingNamed(const std::string& name) {
  // An exact, case-sensitive match against the table, so "UTF-8" is not known.
  for (const auto& [known, encoding] : kEncodings) {
    if (known == name) return encoding;
  }
  return std::nullopt;
}

std::optional<int> Parse(const std::vector<std::string>& args, Options& o, std::ostream& out,
                         std::ostream& err) {
  CLI::App app{"", kProgram};
  BuildParser(app, o);
  try {
    // CLI11's vector form of parse consumes its arguments from the back, so the list is reversed
    // after the "--name=" rewrite.
    std::vector<std::string> reversed = WithEmptyValues(app, args);
    std::reverse(reversed.begin(), reversed.end());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    Flush(out);
    return 0;
  } catch (const CLI::CallForVersion&) {
    out << app.version() << '\n';
    Flush(out);
    return 0;
  } catch (const CLI::ParseError& e) {
    // Unknown options ("-x", or a file "-dash.txt" given without "--") are named in the order
    // given (the parser saw the arguments from the back), without the "--" that ends the
    // options, whatever else the parser stopped at.
    std::vector<std::string> unknown;
    // remaining() holds what the parser left unread, last first, so inserting each at the front
    // gives them back in the order they were given.
    for (const std::string& arg : app.remaining()) {
      if (arg != "--") unknown.insert(unknown.begin(), arg);
    }
    // The unknown arguments are named only for a missing-value or extra-argument error; any other
    // error keeps its own message.
    const bool nameUnknown =
        !unknown.empty() && (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr ||
                             dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr);
    // Every usage error prints one message and the help hint, and returns status 2.
    err << kProgram << ": " << (nameUnknown ? CLI::ExtrasError(unknown).what() : e.what()) << "\n"
        << "Try '" << kProgram << " --help' for more information.\n";
    return 2;
  }
  // "-" is standard output here, as it is standard input among the files: the result file's
  // text, CR LF and all, written there.
  if (o.output == "-") {
    // With output cleared, every later "output.empty()" test sees no result file, and the flag
    // sends the result file's text to standard output instead.
    o.output.clear();
    o.resultOnStandardOutput = true;
  }
  // The -b and -a checks refused any value ParseWholeNumber rejects, so both hold a number here.
  o.settings.MaxBack = *ParseWholeNumber(o.back);
  o.settings.MaxAhead = *ParseWholeNumber(o.ahead);
  KeyArray keys;
  // The ";"-separated terminators go into `keys`, at most kMaxKeys of them; split.count says how
  // many were stored.
  const ExtKeysResult split = ExtKeys(o.settings.Terminators, keys);
  o.rules = DelimitedRules(o.settings, keys, split.count);
  // Any terminators beyond kMaxKeys are dropped, with only a warning, and the run goes on.
  if (split.truncated) {
    err << kProgram << ": warning: more than " << kMaxKeys << " terminators; only the first "
        << kMaxKeys << " are used\n";
  }
  WarnAboutSettingsThatNeverMatch(o, err);
  return std::nullopt;
}

bool CountsOnly(const Options& o) {
  // Any printed form of the list rules this out: a result file, a format, -H or -l. So do per-file
  // counts printed because -q is off. For example "-c --files-with-counts" gives false, while
  // adding -q gives true.
  return o.count && o.output.empty() && !o.format() && !o.withFilename && !o.filesWithMatches &&
         !(o.filesWithCounts && !o.quiet);
}

namespace {

// The gist of an option's help for a completion's one line: without what it says in brackets,
// up to its first ": " or "; ", at most 72 bytes cut at a word.
std::string Summary(const std::string& help) {
  std::string text;
  int depth = 0;
  for (const char c : help) {
    // An outermost '(' drops the space before it, so "mail (on by default ...):" becomes "mail:".
    if (c == '(' && depth == 0 && !text.empty() && text.back() == ' ') text.pop_back();
    // Nested brackets raise the depth, and nothing is kept until it falls back to 0.
    depth += c == '(';
    if (depth == 0) text += c == '\n' ? ' ' : c;
    // A stray ')' with no open bracket leaves the depth at 0, so it is kept as text.
    depth -= c == ')' && depth > 0;
  }
  // With neither separator, find returns npos, so substr keeps the whole text. "read a message or
  // mailbox as mail: its ..." is cut to "read a message or mailbox as mail".
  text = text.substr(0, std::min(text.find(": "), text.find("; ")));
  // A text longer than 72 bytes is cut at its last space at or before byte 72, so no word is
  // split.
  if (text.size() > 72) text.resize(text.rfind(' ', 72));
  // Trailing spaces, commas and dots left by the cut are dropped.
  while (!text.empty() && std::string_view(" ,.").find(text.back()) != std::string_view::npos)
    text.pop_back();
  // Runs of spaces left by the steps above are closed to one.
  for (std::size_t at; (at = text.find("  ")) != std::string::npos;) text.erase(at, 1);
  return text;
}

}  // namespace

std::vector<OptionDescription> DescribeOptions() {
  CLI::App app{"", kProgram};
  Options o;
  BuildParser(app, o);
  std::vector<OptionDescription> all;
  // The filter accepts every option, including the help and version flags and the FILE positional.
  for (CLI::Option* option : app.get_options([](CLI::Option*) { return true; })) {
    // Only FILE is positional, so this leaves out the operand and keeps every option.
    if (!option->nonpositional()) continue;  // FILE
    OptionDescription one;
    one.shortNames = option->get_snames();
    one.longNames = option->get_lnames();
    // Flags take no value and keep an empty value name; valued options give their option_text,
    // such as "N" or "GLOB".
    if (option->get_type_size() != 0) one.valueName = option->get_option_text();
    // --encoding is the one option marked "ENC", and its choices are the names of kEncodings in
    // help order.
    if (one.valueName == "ENC") {
      for (const auto& encoding : kEncodings) one.choices.emplace_back(encoding.first);
    }
    try {
      // get_validator throws OptionNotFound when the option has no check named kFileName, so only
      // -o and --files-from are marked as taking a file name.
      option->get_validator(kFileName);
      one.fileName = true;
    } catch (const CLI::OptionNotFound&) {
    }
    // Only --include, --exclude and --exclude-dir are set to take_all.
    one.repeatable = option->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
    // The one-line summary comes from the same help text --help prints, cut down by Summary.
    one.summary = Summary(option->get_description());
    all.push_back(std::move(one));
  }
  return all;
}

}  // namespace quav::cli
