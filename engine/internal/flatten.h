// Opening an input file and flattening its bytes piece by piece, shared by the whole-text loader
// and the streaming scan. Internal to the engine.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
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

// Fills [offset, offset + length) of `data` from the file; returns the bytes read, short only at
// the end of the file, or -errno.
long long ReadAt(int fd, char* data, std::size_t length, std::uint64_t offset);

// The widest vector path the flattening may take; the processor may limit it further. For tests,
// which hold every path to the rules.
enum class FlattenPath { kWidest, kAvx2, kSixteen };
void UseFlattenPath(FlattenPath widest);
// Whether the scan may compare in 32-byte registers: the processor has AVX2, and the widest path
// set above is not kSixteen. Read when a scan starts.
bool ScanWithAvx2();

// Opens `fileName` for reading as LoadWorkText does: read-only, never created, refused with a
// folder, and with shared locks of both kinds (fcntl and flock) on a regular file, so that a
// writer's lock of either kind makes the open fail with code 32. Fills `st` with its status and
// returns the descriptor, which the caller closes. With `fifoNoWait` a FIFO is opened without
// waiting for a writer, and is left non-blocking. Throws quav::Error (kInOut).
int OpenInput(const std::string& fileName, bool fifoNoWait, struct stat& st);

}  // namespace quav::detail
