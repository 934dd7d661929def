// Opening an input file and reading it at an offset, shared by the whole-text loader and the
// streaming scan. Internal to the engine.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quav::detail {

// Fills [offset, offset + length) of `data` from the file; returns the bytes read, short only at
// the end of the file. Throws quav::Error (kInOut) when the read fails.
std::size_t ReadAt(int fd, char* data, std::size_t length, std::uint64_t offset);

// Opens `fileName` for reading as LoadWorkText does: read-only, never created, refused with a
// folder, and with shared locks of both kinds (fcntl and flock) on a regular file, so that a
// writer's lock of either kind makes the open fail with code 32. Fills `st` with its status and
// returns the descriptor, which the caller closes. With `fifoNoWait` a FIFO is opened without
// waiting for a writer, and is left non-blocking. Throws quav::Error (kInOut).
int OpenInput(const std::string& fileName, bool fifoNoWait, struct stat& st);

}  // namespace quav::detail
