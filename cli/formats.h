// The list formats of --counts, --csv and --json, which the window's CSV file shares: they live
// with the result list (engine/list_formats.h), under the names the command line uses.
#pragma once

#include "engine/list_formats.h"

namespace quav::cli {

using quav::ListFormat;
using quav::WriteList;

}  // namespace quav::cli
