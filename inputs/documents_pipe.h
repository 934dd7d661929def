// Documents sent through a pipe: a process that reads an input (a helper program reading a
// stretch of a mailbox) sends its documents record by record, and the process that scans them
// receives them as the Documents they were, with the same names, texts, warnings, ends and
// errors, each met where the sender met it.
//
// Why a process: GMime's objects are GLib objects, and GLib frees every one of them under one
// lock of the whole process, which threads reading mail at once then wait on; processes of
// their own share no such lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "inputs/reader.h"

namespace quav::inputs {

// Sends every document of `documents` to `out` and an end record after the last. An error met
// reading them (quav::Error, running out of memory) is sent where it was met, and reading goes
// on as a scan goes on past a damaged document; one that ends the reading (Documents::Next
// throwing) is sent and ends it. Throws quav::Error when `out` cannot be written (the reader
// has gone).
void SendDocuments(Documents& documents, int out);

// The documents that SendDocuments sends to the other end of `in`, received as they are read;
// `in` is theirs, closed with them.
// `size` is what Documents::Size gives; `ended` says why the sender stopped before its end
// record (it is asked once, when the pipe ends early: a helper that died, say), and the
// documents then fail with "NAME: REASON", NAME the input's name.
std::unique_ptr<Documents> ReceiveDocuments(int in, std::string name, std::uint64_t size,
                                            std::function<std::string()> ended);

}  // namespace quav::inputs
