// The least that reading a mailbox as mail with GMime costs: the mailbox parsed on a stream as the
// mail reader parses it, every message constructed and every text part's content decoded into a
// null stream, and nothing else (no charset conversion, no HTML, no scan). bench/mail_bench.sh
// runs it beside quav-scan, so that the cost of the mail reader's own work shows against the
// library's.
//
// Usage: mail_floor MBOX [parse]   ("parse" constructs the messages and decodes nothing)
#include <fcntl.h>
#include <gmime/gmime.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

struct Totals {
  long messages = 0;
  long textParts = 0;
  long decodedBytes = 0;
};

void DecodeTextPart(GMimeObject* /*parent*/, GMimeObject* part, gpointer data) {
  if (!GMIME_IS_PART(part)) return;
  if (!g_mime_content_type_is_type(g_mime_object_get_content_type(part), "text", "*")) return;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (content == nullptr) return;
  GMimeStream* sink = g_mime_stream_null_new();
  g_mime_data_wrapper_write_to_stream(content, sink);
  auto* totals = static_cast<Totals*>(data);
  ++totals->textParts;
  totals->decodedBytes += static_cast<long>(GMIME_STREAM_NULL(sink)->written);
  g_object_unref(sink);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mail_floor MBOX [parse]\n");
    return 2;
  }
  const bool decode = argc < 3 || std::strcmp(argv[2], "parse") != 0;
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  g_mime_init();
  GMimeStream* stream = g_mime_stream_fs_new(fd);
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MBOX);
  g_mime_parser_set_persist_stream(parser, TRUE);
  Totals totals;
  while (!g_mime_parser_eos(parser)) {
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    if (message == nullptr) break;
    ++totals.messages;
    if (decode) g_mime_message_foreach(message, DecodeTextPart, &totals);
    g_object_unref(message);
  }
  std::printf("%ld messages, %ld text parts, %ld bytes decoded\n", totals.messages,
              totals.textParts, totals.decodedBytes);
  g_object_unref(parser);
  g_object_unref(stream);
  g_mime_shutdown();
  return 0;
}
