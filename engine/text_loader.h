// Reading the input file into one flat line of text.
#pragma once

#include <cstddef>
#include <string>

#include "engine/text_buffer.h"

namespace quav {

// Applies the flattening rules to `size` raw bytes at `data`, in place, and returns the length of
// the result (never more than `size`):
//   - a LF ends a line and is dropped; every CR is dropped, before a LF or alone ("ab\rcd" gives
//     "abcd"); lines are joined with nothing between them;
//   - a 0x1A that is the first byte of the data or the byte right after a LF ends the text there;
//     anywhere else it is an ordinary byte;
//   - every remaining byte below 0x20 or above 0x7A becomes a space; the rest is kept.
// Example: "one\r\ntwo\r\n\x1Athree" gives "onetwo"; "a{b}~c" gives "a b  c".
std::size_t FlattenInPlace(char* data, std::size_t size);

// Empties `workText`, then reads the file `fileName` whole and leaves its flattened text (see
// FlattenInPlace) in `workText`. The file is opened read-only and never created or changed; while
// it is read it holds a shared lock, so a program holding a write lock on it makes the load fail.
// Anything that can be opened for reading works, pipes and devices included.
//
// Throws quav::Error of kind kInOut with the code and message the user sees:
//   2 "File not found"      the file does not exist
//   3 "Invalid filename"    its folder does not exist or is not a folder
//   4 "Too many open files"
//   5 "File access denied"  no permission, or the name is a folder
//   32 "I/O error 32"       another program holds a write lock on it
//   N "I/O error N"         any other failure, N the system's error number
// After a failure `workText` is empty. Throws std::bad_alloc when the file does not fit in memory.
void LoadWorkText(const std::string& fileName, TextBuffer& workText);

// The same for an already open descriptor, such as standard input; it is read to its end and not
// closed.
void LoadWorkTextFromDescriptor(int fd, TextBuffer& workText);

}  // namespace quav
