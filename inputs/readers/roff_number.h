// Numeric expressions and escape names of roff, for the man page reader: what decides its .if
// and .ie requests and what .nr sets a register to.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace quav::inputs::readers {

// The name after an escape character that takes one (\n, \*, \f ...): "x", "(xx" or "[name]",
// from text[at]; `at` moves past it.
std::string_view RoffName(std::string_view text, std::size_t& at);

// Every value is kept within this either way, so that no operation overflows.
constexpr long kMostRoffNumber = 1000000000;

// The expression of `e` from `at`, as troff reads one: left to right without precedence,
// parentheses grouping, registers (\nX, \n(XX, \n[NAME]) read through `reg`, scale units passed
// over, a comparison or a logical operator (& :) giving 1 or 0. `at` moves past what was read:
// the expression ends where something is not part of one.
long RoffNumber(std::string_view e, std::size_t& at,
                const std::function<long(std::string_view)>& reg, int depth = 0);

}  // namespace quav::inputs::readers
