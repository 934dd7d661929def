// Man pages (roff: man and mdoc macros) read as man shows them: the escapes undone, the requests
// that show nothing left out, the arguments of macros as text.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "inputs/readers.h"
#include "inputs/readers/document_support.h"
#include "inputs/readers/roff_number.h"

namespace quav::inputs {
namespace {

using readers::AppendUtf8;
using readers::HasLineStarting;
using readers::LineTransform;
using readers::RoffName;

// The special characters whose glyph matters around an address; any other shows nothing here.
std::string_view SpecialCharacter(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kGlyphs = {
      {"at", "@"},  {"aq", "'"},  {"dq", "\""},  {"lq", "\""},  {"rq", "\""},  {"oq", "'"},
      {"cq", "'"},  {"hy", "-"},  {"mi", "-"},   {"en", "-"},   {"em", "--"},  {"pl", "+"},
      {"ti", "~"},  {"ha", "^"},  {"ga", "`"},   {"sl", "/"},   {"rs", "\\"},  {"ba", "|"},
      {"ul", "_"},  {"ru", "_"},  {"bu", "*"},   {"co", "(C)"}, {"rg", "(R)"}, {"tm", "(TM)"},
      {"Fo", "<<"}, {"Fc", ">>"}, {"fo", "<"},   {"fc", ">"},   {"la", "<"},   {"ra", ">"},
      {"eq", "="},  {"lB", "["},  {"rB", "]"},   {"lC", "{"},   {"rC", "}"},   {"dd", "."},
      {"pc", "."},  {"ps", ""},   {"C+", "C++"}, {"Aq", "'"},
  };
  const auto found = kGlyphs.find(name);
  return found != kGlyphs.end() ? found->second : std::string_view();
}

class RoffText : public LineTransform {
 public:
  void Line(std::string_view line, std::string& out) override {
    if (braces_ > 0) {
      // Inside the \{ ... \} block of a condition that does not hold.
      for (std::size_t at = line.find("\\"); at != std::string_view::npos;
           at = line.find("\\", at + 2)) {
        if (at + 1 < line.size() && line[at + 1] == '{') ++braces_;
        if (at + 1 < line.size() && line[at + 1] == '}') --braces_;
        if (braces_ == 0) break;
      }
      return;
    }
    if (!skipUntil_.empty()) {
      // Inside a macro definition or an ignored block.
      // The end is a request of that name, spaces allowed after the control character (".  .").
      const bool control = !line.empty() && (line[0] == '.' || line[0] == '\'');
      std::string_view request;
      if (control) {
        std::size_t at = 1;
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        request = line.substr(at, end - at);
      }
      if (control && request == skipUntil_) {
        skipUntil_.clear();
        EndDefinition();
      } else if (!control ||
                 !(request.empty() || request.substr(0, 2) == "\\\"" || Silent(request))) {
        definingSilent_ = false;  // a line of the body that may show something
      }
      return;
    }
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) {
      Control(line.substr(1), out);
      return;
    }
    const std::size_t before = out.size();
    const bool joins = Text(line, out, 0);
    if (!joins || out.size() == before) out += '\n';
  }

 private:
  static constexpr std::size_t kMostStrings = 4096;
  static constexpr std::size_t kMostString = 1024;

  // A request or macro line, without its control character.
  void Control(std::string_view line, std::string& out) {
    std::size_t at = 0;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\\') ++end;
    const std::string_view name = line.substr(at, end - at);
    const std::string_view rest = line.substr(end);
    if (name.empty()) return;  // a comment (.\") or an empty request
    if (name == "de" || name == "de1" || name == "am" || name == "ig") {
      const std::vector<std::string> args = Arguments(rest);
      skipUntil_ = name == "ig" && !args.empty() ? args[0] : std::string(".");
      if (name != "ig" && args.size() > 1) skipUntil_ = args[1];
      defining_ = name != "ig" && !args.empty() ? args[0] : std::string();
      // What is appended to a macro that shows something still shows it.
      definingSilent_ = name != "am" || silentMacros_.count(defining_) != 0;
      return;
    }
    if (name == "nr") {
      SetRegister(Arguments(rest));
      return;
    }
    if (name == "if" || name == "ie" || name == "el") {
      Condition(name, rest, out);
      return;
    }
    if (name == "ds" || name == "ds1" || name == "as") {
      DefineString(rest, name == "as");
      return;
    }
    // Alternating fonts: the arguments run together.
    static const std::vector<std::string_view> kAlternating = {"BI", "BR", "IB", "IR", "RB", "RI"};
    if (Silent(name) || silentMacros_.count(std::string(name)) != 0) return;
    const bool alternating =
        std::find(kAlternating.begin(), kAlternating.end(), name) != kAlternating.end();
    std::string text;
    bool first = true;
    for (const std::string& arg : Arguments(rest)) {
      if (!first && !alternating) text += ' ';
      first = false;
      text += arg;
    }
    const std::size_t before = out.size();
    const bool joins = Text(text, out, 0);
    if (!joins || out.size() == before) out += '\n';
  }

  // Whether the request `name` shows nothing (a macro of the man macros that only spaces or
  // indents counts too).
  static bool Silent(std::string_view name) {
    static const std::vector<std::string_view> kSilent = {
        "if", "ie",  "el", "nr", "so",   "tr",    "ft",    "ps", "in", "ll", "ta", "ti",
        "sp", "br",  "ne", "na", "ad",   "hy",    "nh",    "fi", "nf", "ce", "rm", "rn",
        "ev", "cc",  "c2", "ec", "eo",   "fam",   "fp",    "ss", "cs", "bd", "lf", "mso",
        "rr", "hc",  "hw", "PD", "RS",   "RE",    "PP",    "LP", "P",  "TP", "TQ", "HP",
        "ME", "UE",  "YS", "EE", "EX",   "OP",    "blm",   "pl", "po", "ns", "rs", "ls",
        "vs", "pc",  "mk", "rt", "em",   "wh",    "ch",    "it", "tm", "ab", "cu", "ul",
        "lg", "pso", "sy", "do", "char", "fchar", "schar", "tl"};
    return std::find(kSilent.begin(), kSilent.end(), name) != kSilent.end();
  }

  // Where a macro definition ends: a macro whose body only holds requests that show nothing
  // (pod2man's index macro .IX, say) shows nothing where it is called, its arguments neither.
  void EndDefinition() {
    if (defining_.empty()) return;
    if (definingSilent_ && silentMacros_.size() < kMostStrings) {
      silentMacros_.insert(defining_);
    } else if (!definingSilent_) {
      silentMacros_.erase(defining_);
    }
    defining_.clear();
  }

  // .nr NAME VALUE: a number register set, or moved by a VALUE that begins with + or -.
  void SetRegister(const std::vector<std::string>& args) {
    if (args.size() < 2) return;
    if (registers_.size() >= kMostStrings && registers_.count(args[0]) == 0) return;
    std::size_t at = 0;
    const bool moves = args[1][0] == '+' || args[1][0] == '-';
    const long value = Evaluate(args[1], at);
    registers_[args[0]] = std::clamp(moves ? Register(args[0]) + value : value,
                                     -readers::kMostRoffNumber, readers::kMostRoffNumber);
  }

  long Register(const std::string& name) const {
    if (name == ".g") return 1;  // man formats with groff
    const auto found = registers_.find(name);
    return found != registers_.end() ? found->second : 0;
  }

  long Evaluate(std::string_view e, std::size_t& at) const {
    return readers::RoffNumber(
        e, at, [this](std::string_view name) { return Register(std::string(name)); });
  }

  // The arguments of a request, quoted or not, their escapes left as they are.
  static std::vector<std::string> Arguments(std::string_view rest) {
    std::vector<std::string> args;
    std::size_t at = 0;
    while (at < rest.size()) {
      while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t')) ++at;
      if (at >= rest.size()) break;
      if (rest.substr(at, 2) == "\\\"") break;  // a comment ends the line
      std::string arg;
      if (rest[at] == '"') {
        ++at;
        while (at < rest.size()) {
          if (rest[at] == '"') {
            if (at + 1 < rest.size() && rest[at + 1] == '"') {
              arg += '"';
              at += 2;
              continue;
            }
            ++at;
            break;
          }
          arg += rest[at++];
        }
      } else {
        while (at < rest.size() && rest[at] != ' ' && rest[at] != '\t') {
          if (rest[at] == '\\' && at + 1 < rest.size()) arg += rest[at++];
          arg += rest[at++];
        }
      }
      args.push_back(std::move(arg));
    }
    return args;
  }

  // .if COND BODY, .ie COND BODY, .el BODY, as nroff decides them: "n" holds and "t" does not, a
  // comparison of strings ('a'b') holds when they are the same (po4a's "'po4a'hide'" does not),
  // "d NAME" when the string is defined, a number other than a literal 0 holds, the other tests
  // do not. The body is a line of its own; a \{ ... \} block that does not hold is passed over.
  void Condition(std::string_view name, std::string_view rest, std::string& out) {
    std::size_t at = 0;
    while (at < rest.size() && rest[at] == ' ') ++at;
    bool holds = !lastIe_;
    if (name != "el") {
      bool negate = false;
      if (at < rest.size() && rest[at] == '!') {
        negate = true;
        ++at;
      }
      const char c = at < rest.size() ? rest[at] : ' ';
      if (c == 'n' || c == 't' || c == 'o' || c == 'e' || c == 'v') {
        holds = c == 'n' || c == 'o';
        ++at;
      } else if (c == 'd' || c == 'r' || c == 'c' || c == 'm' || c == 'F' || c == 'S') {
        std::size_t end = ++at;
        while (end < rest.size() && rest[end] == ' ') ++end;
        const std::size_t from = end;
        while (end < rest.size() && rest[end] != ' ') ++end;
        const std::string what(rest.substr(from, end - from));
        holds = (c == 'd' && strings_.count(what) != 0) ||
                (c == 'r' && (registers_.count(what) != 0 || what == ".g"));
        at = end;
      } else if (c == '\'' || c == '"' || c == '|' || c == '/') {
        const std::size_t middle = rest.find(c, at + 1);
        const std::size_t end =
            middle == std::string_view::npos ? middle : rest.find(c, middle + 1);
        if (end == std::string_view::npos) return;
        holds = rest.substr(at + 1, middle - at - 1) == rest.substr(middle + 1, end - middle - 1);
        at = end + 1;
      } else {
        const std::size_t end = std::min(rest.size(), rest.find(' ', at));
        std::size_t read = 0;
        holds = Evaluate(rest.substr(at, end - at), read) > 0;
        at = end;
      }
      holds = holds != negate;
      if (name == "ie") lastIe_ = holds;
    }
    while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t')) ++at;
    std::string_view body = rest.substr(at);
    const bool block = body.substr(0, 2) == "\\{";
    if (block) body.remove_prefix(2);
    if (!holds) {
      if (block && body.find("\\}") == std::string_view::npos) braces_ = 1;
      return;
    }
    while (!body.empty() && body[0] == ' ') body.remove_prefix(1);
    if (body.empty()) return;
    Line(body, out);
  }

  void DefineString(std::string_view rest, bool append) {
    std::size_t at = 0;
    while (at < rest.size() && rest[at] == ' ') ++at;
    std::size_t end = at;
    while (end < rest.size() && rest[end] != ' ') ++end;
    const std::string name(rest.substr(at, end - at));
    if (end < rest.size()) ++end;
    if (end < rest.size() && rest[end] == '"') ++end;
    std::string value(rest.substr(std::min(end, rest.size())));
    if (value.size() > kMostString) value.resize(kMostString);
    if (name.empty() || (strings_.size() >= kMostStrings && strings_.count(name) == 0)) return;
    if (append) {
      std::string& old = strings_[name];
      if (old.size() + value.size() <= kMostString) old += value;
    } else {
      strings_[name] = std::move(value);
    }
  }

  // Skips a delimited argument ('...') from text[at].
  static void SkipDelimited(std::string_view text, std::size_t& at) {
    if (at >= text.size()) return;
    const char delimiter = text[at];
    const std::size_t close = text.find(delimiter, at + 1);
    at = close == std::string_view::npos ? text.size() : close + 1;
  }

  static void Named(std::string_view name, std::string& out) {
    if (name.size() > 1 && name[0] == 'u') {
      // \[u0040]: a Unicode character by its code point.
      char32_t cp = 0;
      for (const char c : name.substr(1)) {
        if (c == '_') break;  // a composite; its first character is enough
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                 : -1;
        if (digit < 0 || cp > 0x10FFFF) return;
        cp = cp * 16 + static_cast<char32_t>(digit);
      }
      AppendUtf8(cp, out);
      return;
    }
    if (name.substr(0, 4) == "char") {
      char32_t cp = 0;
      for (const char c : name.substr(4)) {
        if (c < '0' || c > '9' || cp > 0x10FFFF) return;
        cp = cp * 10 + static_cast<char32_t>(c - '0');
      }
      AppendUtf8(cp, out);
      return;
    }
    out += SpecialCharacter(name);
  }

  // Appends what the text line `text` shows; returns whether it ends in \c, which joins it to the
  // next line. `depth`: strings expanded inside strings.
  bool Text(std::string_view text, std::string& out, int depth) {
    std::size_t at = 0;
    while (at < text.size()) {
      const char c = text[at++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at >= text.size()) return true;  // an escaped line break joins the next line
      const char e = text[at++];
      switch (e) {
        case '"':
          return false;  // a comment to the end of the line
        case '#':
          return true;  // a comment that joins the next line
        case 'c':
          if (at >= text.size()) return true;
          break;
        default:
          Escape(e, text, at, out, depth);
      }
    }
    return false;
  }

  // Appends what the escape \e shows, its arguments read from text[at] on.
  void Escape(char e, std::string_view text, std::size_t& at, std::string& out, int depth) {
    if (Plain(e, out) || Passed(e, text, at, out)) return;
    switch (e) {
      case '(':
        --at;
        Named(RoffName(text, at), out);
        break;
      case '[':
        --at;
        Named(RoffName(text, at), out);
        break;
      case 'C': {
        // \C'name': a special character by a name of any length.
        const std::size_t from = at;
        SkipDelimited(text, at);
        if (at >= from + 2) Named(text.substr(from + 1, at - from - 2), out);
        break;
      }
      case 'N': {
        // \N'64': a character by its number.
        std::size_t from = at;
        SkipDelimited(text, at);
        char32_t cp = 0;
        for (std::size_t i = from + 1; i + 1 < at && cp <= 0x10FFFF; ++i) {
          if (text[i] < '0' || text[i] > '9') break;
          cp = cp * 10 + static_cast<char32_t>(text[i] - '0');
        }
        AppendUtf8(cp, out);
        break;
      }
      case '*': {
        const std::string name(RoffName(text, at));
        const auto found = strings_.find(name);
        if (found != strings_.end() && depth < 4) {
          const std::string value = found->second;
          Text(value, out, depth + 1);
        } else {
          out += SpecialCharacter(name);
        }
        break;
      }
      default:
        out += e;  // an escape groff does not know shows its character
    }
  }

  // An escape that takes no argument: appends the character it shows, if any, and returns true;
  // false for any other escape.
  static bool Plain(char e, std::string& out) {
    switch (e) {
      case '-':
      case '=':
        out += '-';
        return true;
      case 'e':
      case '\\':
        out += '\\';
        return true;
      case '.':
        out += '.';
        return true;
      case '\'':
        out += '\'';
        return true;
      case '`':
        out += '`';
        return true;
      case ' ':
      case '~':
      case '0':
      case 't':
        out += ' ';
        return true;
      case '&':
      case ':':
      case '|':
      case '^':
      case '/':
      case ',':
      case '%':
      case '{':
      case '}':
      case ')':
      case 'p':
      case 'r':
      case 'u':
      case 'd':
      case 'a':
      case 'z':  // the next character, taking no room
        return true;
      default:
        return false;
    }
  }

  // An escape whose argument shows nothing (a font, a size, a motion, a drawing) or only in part
  // (overstruck characters): passes over the argument from text[at], appends what shows, and
  // returns true; false for any other escape.
  static bool Passed(char e, std::string_view text, std::size_t& at, std::string& out) {
    switch (e) {
      case 'f':
      case 'F':
      case 'n':
      case 'g':
      case 'k':
      case 'm':
      case 'M':
      case 'V':
      case 'Y':
      case '$':
        RoffName(text, at);  // a font, a register, a colour: nothing shown
        return true;
      case 's':
        // A size: \sN, \s+N, \s-N, \s(NN, \s[N].
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        if (at < text.size() && (text[at] == '(' || text[at] == '[')) {
          RoffName(text, at);
        } else if (at < text.size() && text[at] >= '0' && text[at] <= '9') {
          ++at;
          if (at < text.size() && text[at] >= '0' && text[at] <= '3' && text[at - 1] <= '3') ++at;
        }
        return true;
      case 'w':
      case 'h':
      case 'v':
      case 'l':
      case 'L':
      case 'D':
      case 'X':
      case 'b':
      case 'x':
      case 'A':
      case 'B':
      case 'R':
      case 'Z':
      case 'S':
      case 'H':
        SkipDelimited(text, at);
        return true;
      case 'o':
        // Overstruck characters: the first is enough.
        if (at + 1 < text.size()) out += text[at + 1];
        SkipDelimited(text, at);
        return true;
      default:
        return false;
    }
  }

  std::map<std::string, std::string> strings_;
  std::map<std::string, long> registers_;  // number registers the page sets
  std::set<std::string> silentMacros_;     // macros the page defines that show nothing
  std::string defining_;                   // the macro being defined, if any
  bool definingSilent_ = false;            // its body so far shows nothing
  std::string skipUntil_;                  // the request that ends a block of lines shown nowhere
  int braces_ = 0;                         // depth in a \{ ... \} block passed over
  bool lastIe_ = true;                     // whether the last .ie held
};

// The name of a request that a man page begins with, or has in its first bytes.
bool LooksLikeRoff(std::string_view head) {
  // Blank lines before the first request show nothing.
  head.remove_prefix(std::min(head.size(), head.find_first_not_of(" \t\r\n")));
  for (const std::string_view first : {".\\\"", "'\\\"", ".TH ", ".Dd ", ".Dt ", ".de "}) {
    if (head.substr(0, first.size()) == first) return true;
  }
  return HasLineStarting(head, ".TH ") || HasLineStarting(head, ".Dd ") ||
         HasLineStarting(head, ".SH ");
}

class Roff : public Reader {
 public:
  bool Reads(const unsigned char* head, std::size_t got) const override {
    return LooksLikeRoff(std::string_view(reinterpret_cast<const char*>(head), got));
  }
  std::unique_ptr<Documents> Open(const ReaderInput& input, const InputWants&) const override {
    return readers::Alone(
        std::make_unique<readers::FilteredDocument>(input, std::make_unique<RoffText>()));
  }
};

}  // namespace

const Reader& ManPageReader() {
  static const Roff reader;
  return reader;
}

}  // namespace quav::inputs
