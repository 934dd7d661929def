// Placeholder: loads the whole text, then scans it. Replaced by the streaming scan.
#include "engine/stream_scan.h"

#include <unistd.h>

#include "engine/scanner.h"
#include "engine/text_loader.h"

namespace quav {
namespace {

template <typename Load>
ScanOutcome LoadThenScan(Load&& load, const TScanSettings& settings, const KeyArray& keys,
                         int keyCount, ResultList& list, const StreamOptions& options) {
  TextBuffer text;
  load(text);
  ScanControl* control = options.control;
  if (control != nullptr) {
    control->Advance(text.size());
    if (options.onProgress) options.onProgress(*control);
    if (control->StopRequested()) return {0, true};
  }
  ResultList found;
  const std::int64_t count = ScanOccurrences(text.view(), settings, keys, keyCount, found);
  if (control != nullptr && control->StopRequested()) return {0, true};
  list.Merge(found);
  return {count, false};
}

}  // namespace

ScanOutcome ScanFile(const std::string& fileName, const TScanSettings& settings,
                     const KeyArray& keys, int keyCount, ResultList& list,
                     const StreamOptions& options) {
  return LoadThenScan([&](TextBuffer& text) { LoadWorkText(fileName, text); }, settings, keys,
                      keyCount, list, options);
}

ScanOutcome ScanDescriptor(int fd, const TScanSettings& settings, const KeyArray& keys,
                           int keyCount, ResultList& list, const StreamOptions& options) {
  return LoadThenScan([&](TextBuffer& text) { LoadWorkTextFromDescriptor(fd, text); }, settings,
                      keys, keyCount, list, options);
}

ScanOutcome ScanSource(ByteSource& source, const TScanSettings& settings, const KeyArray& keys,
                       int keyCount, ResultList& list, const StreamOptions& options) {
  return LoadThenScan(
      [&](TextBuffer& text) {
        std::size_t length = 0;
        text.Reserve(1 << 16);
        for (;;) {
          if (length == text.capacity()) {
            text.Resize(length);
            text.Reserve(text.capacity() * 2);
          }
          const std::size_t got = source.Read(text.data() + length, text.capacity() - length);
          if (got == 0) break;
          length += got;
        }
        text.Resize(FlattenInPlace(text.data(), length));
      },
      settings, keys, keyCount, list, options);
}

}  // namespace quav
