// Errors of quav-scan's inputs, named after the input they concern.
#pragma once

#include <string>

#include "engine/error.h"

namespace quav::inputs {

// The same error, its message beginning with the name of the input it concerns.
inline Error Named(const std::string& name, const Error& error) {
  return Error(error.kind(), error.code(), name + ": " + error.what(), error.systemError());
}

}  // namespace quav::inputs
