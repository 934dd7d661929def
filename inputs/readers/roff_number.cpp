/*
 * Evaluates roff numeric expressions. RoffNumber reads one operand with Term, then repeatedly
 * matches an operator and reads the next operand, applying each operation left to right and
 * clamping every intermediate result to ±kMostRoffNumber. Term handles parentheses (by recursing
 * into RoffNumber), unary signs, register references through `reg` (with names parsed by
 * RoffName), and decimal numbers. Nesting deeper than 64 ends the expression.
 */
#include "inputs/readers/roff_number.h"

#include <algorithm>

namespace quav::inputs::readers {
namespace {

// Reads one operand. On anything that is not an operand, it sets `at` to the end, so RoffNumber's
// operator loop stops there.
long Term(std::string_view e, std::size_t& at, const std::function<long(std::string_view)>& reg,
          int depth) {
  // Past 64 levels of parentheses or signs, the rest of the expression is consumed and the result
  // is 0, which bounds the recursion.
  if (at >= e.size() || depth > 64) {
    at = e.size();
    return 0;
  }
  if (e[at] == '(') {
    const long value = RoffNumber(e, ++at, reg, depth + 1);
    if (at < e.size() && e[at] == ')') ++at;
    return value;
  }
  if (e[at] == '-' || e[at] == '+') {
    const bool minus = e[at++] == '-';
    const long value = Term(e, at, reg, depth + 1);
    return minus ? -value : value;
  }
  if (e.substr(at, 2) == "\\n") {
    at += 2;
    if (at < e.size() && (e[at] == '+' || e[at] == '-')) ++at;  // an auto-incremented one
    return std::clamp(reg(RoffName(e, at)), -kMostRoffNumber, kMostRoffNumber);
  }
  long value = 0;
  bool digits = false;
  for (; at < e.size() && e[at] >= '0' && e[at] <= '9'; ++at) {
    // Saturates instead of overflowing: "12345678901" stops at 1000000000.
    value = std::min(value * 10 + (e[at] - '0'), kMostRoffNumber);
    digits = true;
  }
  // Fraction digits are skipped, so "1.5" yields 1.
  if (at < e.size() && e[at] == '.') {
    while (++at < e.size() && e[at] >= '0' && e[at] <= '9') {
    }
    digits = true;
  }
  // A scale unit is passed over only after digits, so a bare "m" still ends the expression.
  if (digits && at < e.size() && std::string_view("icpPmnvuMsfz").find(e[at]) != e.npos) ++at;
  if (!digits) at = e.size();  // what is not an expression ends it
  return value;
}

long Apply(std::string_view op, long value, long right) {
  if (op == "+") return value + right;
  if (op == "-") return value - right;
  if (op == "*") return value * right;
  // A zero divisor leaves the left value unchanged instead of dividing.
  if (op == "/") return right != 0 ? value / right : value;
  if (op == "%") return right != 0 ? value % right : value;
  if (op == "<") return value < right;
  if (op == ">") return value > right;
  if (op == "<=") return value <= right;
  if (op == ">=") return value >= right;
  if (op == "=" || op == "==") return value == right;
  if (op == "&") return value > 0 && right > 0;
  if (op == ":") return value > 0 || right > 0;
  if (op == "<?") return std::min(value, right);
  // Reached only for ">?", because RoffNumber passes only the listed operators.
  return std::max(value, right);  // ">?"
}

}  // namespace

std::string_view RoffName(std::string_view text, std::size_t& at) {
  if (at >= text.size()) return {};
  if (text[at] == '(') {
    const std::string_view name = text.substr(at + 1, 2);
    at = std::min(text.size(), at + 3);
    return name;
  }
  if (text[at] == '[') {
    const std::size_t close = text.find(']', at);
    const std::size_t end = close == std::string_view::npos ? text.size() : close;
    // An unclosed "[name" takes the rest of the text as the name.
    const std::string_view name = text.substr(at + 1, end - at - 1);
    at = std::min(text.size(), end + 1);
    return name;
  }
  return text.substr(at++, 1);
}

long RoffNumber(std::string_view e, std::size_t& at,
                const std::function<long(std::string_view)>& reg, int depth) {
  long value = Term(e, at, reg, depth);
  while (at < e.size()) {
    // The two-character operators come first, so "<=" is not matched as "<" followed by a term
    // starting with "=".
    static constexpr std::string_view kOperators[] = {"<=", ">=", "==", "<?", ">?", "+", "-", "*",
                                                      "/",  "%",  "<",  ">",  "=",  "&", ":"};
    std::string_view op;
    for (const std::string_view candidate : kOperators) {
      if (e.substr(at, candidate.size()) == candidate) {
        op = candidate;
        break;
      }
    }
    if (op.empty()) break;
    at += op.size();
    const long right = Term(e, at, reg, depth);
    value = std::clamp(Apply(op, value, right), -kMostRoffNumber, kMostRoffNumber);
  }
  return value;
}

}  // namespace quav::inputs::readers
