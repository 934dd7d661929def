// Writing a file the user named, such as the result file, without losing the old one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quav {

// Takes one piece of the content; returns false when it could not be written.
using ContentWriter = std::function<bool(std::string_view piece)>;
// Hands the whole content to `write`, piece by piece; returns false once a write has failed.
using ContentProducer = std::function<bool(const ContentWriter& write)>;

// Writes the content that `produce` gives to the file `fileName`, for both front ends. An existing
// regular file is replaced atomically: the content goes to a temporary file in the same folder,
// which is flushed and renamed over it, keeping its permission bits; after a failure the old file
// is unchanged and no temporary file remains. A name that is a symbolic link replaces the file it
// points to. Anything that is not a regular file (a device, a FIFO) is written directly.
//
// Throws quav::Error: kCreateFile "Cannot create file <fileName>" when the file cannot be made
// (missing folder, no rights, a folder of that name), kWrite "Stream write error" when the content
// cannot be written whole (a full disk).
void SaveFile(const std::string& fileName, const ContentProducer& produce);

}  // namespace quav
