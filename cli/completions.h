// The shell completions of quav-scan, made from the options its parser defines, so that they
// offer what --help lists and nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/scan_command.h"

namespace quav::cli {

// The completion script for `shell` ("bash", "zsh" or "fish") of the options `options`: every
// option by each of its names; a value that names a file completed as one, the
// values of an option that takes a few (--encoding) offered, any other value left to the user.
// None for a shell it does not know.
std::optional<std::string> CompletionScript(std::string_view shell,
                                            const std::vector<OptionDescription>& options);

}  // namespace quav::cli
