// Flattening the bytes of a text piece by piece, shared by the whole-text loader and the streaming
// scan. Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quav::detail {

// Where the flattening stands between two pieces of one text.
struct FlattenState {
  bool lineStart = true;  // the next byte begins a line
  bool stopped = false;   // the text ended at an end-of-text mark; later bytes are never read
};

// Where the copies of one byte went in a flattened piece: `base` plus each one's offset from
// `out` is appended to `at`, in order.
struct ByteMarks {
  char byte;
  std::vector<std::size_t>* at;
  std::size_t base;
};

// FlattenInPlace for the next `size` raw bytes of a text, written to `out`, which may be `in`
// itself or lie before it; returns the length written. Once the state says stopped, nothing more
// is written. With `marks`, lists where its byte stands in what was written.
std::size_t FlattenPiece(char* out, const char* in, std::size_t size, FlattenState& state,
                         const ByteMarks* marks = nullptr);

// FlattenPiece for `size` raw bytes among which no end-of-text mark begins a line (nor does
// in[0], if it is one), with nothing to list: bytes a search has been through already.
std::size_t FlattenClean(char* out, const char* in, std::size_t size);

}  // namespace quav::detail
