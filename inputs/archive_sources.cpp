/*
 * Builds the libarchive readers and their errors, and feeds them their bytes. GzipFeed::Read is
 * the reader's callback: Next inflates gzip data pulled in blocks, and an error of the data is
 * kept as deferred_ so that libarchive first hands out what it already has, then Finish rethrows
 * it. MemberSource::Read gives a member's bytes one decoded block at a time through NextBlock,
 * fills sparse holes with zeros, and counts bytes below the top layer against the shared Nesting
 * bound. Layers counts what a reader opens, and ReadWhole collects a 7z archive into memory for
 * seeking.
 */
#include "inputs/archive_sources.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace quav::inputs::detail::archives {

// No gzip filter is registered, since gzip data reaches the reader already inflated by GzipFeed.
// Raw and empty are always registered, so data that no other format claims is read as one stream,
// and empty input is read as having no members.
ArchivePtr NewReader(bool archives) {
  ArchivePtr a(archive_read_new());
  if (!a) throw std::bad_alloc();
  archive* r = a.get();
  archive_read_support_filter_bzip2(r);
  archive_read_support_filter_xz(r);
  archive_read_support_filter_lzma(r);
  archive_read_support_filter_zstd(r);
  archive_read_support_filter_lz4(r);
  if (archives) {
    archive_read_support_format_zip(r);
    archive_read_support_format_tar(r);
    archive_read_support_format_7zip(r);
    archive_read_support_format_cpio(r);
  }
  archive_read_support_format_raw(r);
  archive_read_support_format_empty(r);
  return a;
}

bool HasFilter(archive* a) {
  const int count = archive_filter_count(a);
  for (int i = 0; i < count; ++i) {
    if (archive_filter_code(a, i) != ARCHIVE_FILTER_NONE) return true;
  }
  return false;
}

bool IsArchive(archive* a) {
  const int format = archive_format(a);
  return format != 0 && format != ARCHIVE_FORMAT_RAW && format != ARCHIVE_FORMAT_EMPTY;
}

std::string Printable(const char* name) {
  std::string out = name != nullptr ? name : "?";
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Only control bytes and DEL are replaced; bytes from 0x80 up are kept, so UTF-8 names pass
    // unchanged.
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

Error ArchiveError(archive* a, const std::string& name) {
  const int err = archive_errno(a);
  const char* detail = archive_error_string(a);
  const std::string what = IsArchive(a) ? "damaged archive" : "cannot be decompressed";
  // libarchive reports damaged data as EILSEQ and its own misuse as EINVAL (or -1); only the
  // other numbers are the system's cause.
  const bool system = err > 0 && err != EILSEQ && err != EINVAL;
  // Without a positive errno the code falls back to EIO's, and only a system cause is passed on as
  // the error's number.
  return Error(ErrorKind::kInOut, CodeForSystemError(err > 0 ? err : EIO),
               name + ": " + what + (detail != nullptr ? std::string(": ") + detail : ""),
               system ? err : 0);
}

la_ssize_t GzipFeed::Read(archive* a, void* self, const void** buffer) {
  auto* feed = static_cast<GzipFeed*>(self);
  *buffer = feed->out_.data();
  // An Error is kept as deferred_ and shown to libarchive as the end of data (0), so that it gives
  // out what it had taken in; any other exception goes through Give and ends the reader as
  // ARCHIVE_FATAL. Once deferred_ is set, every later call also returns 0.
  return feed->Give(a, [feed]() -> std::size_t {
    if (feed->deferred_) return 0;
    try {
      return feed->Next();
    } catch (const Error&) {
      feed->deferred_ = std::current_exception();
      return 0;
    }
  });
}

// Feed's error comes first, then the deferred one; otherwise the rest is inflated until Next
// returns 0 or throws on damage or a cut-short end.
void GzipFeed::Finish() {
  if (error()) std::rethrow_exception(error());
  if (deferred_) std::rethrow_exception(deferred_);
  while (Next() != 0) {
  }
}

std::size_t GzipFeed::Next() {
  // Damage met after a block that already held output is thrown here, on the next call.
  if (damage_) throw *damage_;
  for (;;) {
    if (done_) return 0;
    if (z_.avail_in == 0 && !atEnd_) {
      const void* data = nullptr;
      const std::size_t got = pull_(&data);
      atEnd_ = got == 0;
      z_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
      z_.avail_in = static_cast<uInt>(got);
    }
    // The input is used up: unless the last member ended with its trailer, the data was cut short.
    if (z_.avail_in == 0) {
      if (!ended_) throw Damaged("unexpected end of file");
      done_ = true;
      if (trailing_ != nullptr && warn_) warn_(name_ + ": " + trailing_);
      return 0;
    }
    // Once past the last member, every remaining byte is discarded, and the warning becomes
    // kGarbage as soon as any byte is not zero: 00 00 00 keeps kZeros, 00 00 05 gives kGarbage.
    if (trailing_ != nullptr) {
      if (std::any_of(z_.next_in, z_.next_in + z_.avail_in, [](Bytef c) { return c != 0; })) {
        trailing_ = kGarbage;
      }
      z_.avail_in = 0;
      continue;
    }
    if (ended_) {
      // Another member follows only where its magic number does.
      if (z_.next_in[0] != 0x1F || (z_.avail_in > 1 && z_.next_in[1] != 0x8B)) {
        trailing_ = kZeros;
        continue;
      }
      inflateReset(&z_);
      ended_ = false;
    }
    z_.next_out = reinterpret_cast<Bytef*>(out_.data());
    z_.avail_out = static_cast<uInt>(out_.size());
    const int status = inflate(&z_, Z_NO_FLUSH);
    const std::size_t made = out_.size() - z_.avail_out;
    // Z_BUF_ERROR means no progress could be made for now, so more input is pulled on the next
    // turn.
    if (status == Z_STREAM_END) {
      ended_ = true;
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      // What came out before the damage is given first, as from any damaged stream.
      damage_ = Damaged(z_.msg != nullptr ? z_.msg : "damaged gzip data");
      if (made == 0) throw *damage_;
    }
    // A turn that only used up a header or trailer gives nothing, so the loop goes on.
    if (made > 0) return made;
  }
}

Error GzipFeed::Damaged(const std::string& detail) const {
  return Error(ErrorKind::kInOut, CodeForSystemError(EIO),
               name_ + ": cannot be decompressed: " + detail);
}

std::size_t MemberSource::Read(char* buffer, std::size_t size) {
  if (encrypted_) {
    throw Error(ErrorKind::kInOut, CodeForSystemError(EIO), name_ + ": encrypted, not read");
  }
  // A member whose data is used up returns 0 here on every later call too.
  if (hole_ == 0 && left_ == 0 && !NextBlock()) return 0;
  std::size_t got = 0;
  if (hole_ > 0) {
    // A hole of a sparse member reads as zeros, as archive_read_data gives it.
    got = static_cast<std::size_t>(std::min<std::uint64_t>(size, hole_));
    std::memset(buffer, 0, got);
    hole_ -= got;
  } else {
    got = std::min(size, left_);
    std::memcpy(buffer, block_, got);
    block_ += got;
    left_ -= got;
  }
  at_ += got;
  if (nesting_ != nullptr) {
    nesting_->produced += got;
    const MemberOptions& b = nesting_->bounds;
    // Example: for a 2 MiB input, ratio 1000 gives 2000 MiB, which exceeds the 1 GiB floor and so
    // is the bound. fatal_ stops the walk of this archive.
    if (nesting_->produced > std::max(b.floor, b.ratio * nesting_->compressed())) {
      fatal_ = true;
      throw Error(ErrorKind::kInOut, CodeForSystemError(EFBIG),
                  name_ + ": not read: the members inside members decompress to more than " +
                      std::to_string(b.ratio) + " times the size of the input, and more than " +
                      std::to_string(b.floor >> 20) + " MiB");
    }
  }
  return got;
}

bool MemberSource::NextBlock() {
  const void* data = nullptr;
  std::size_t length = 0;
  la_int64_t offset = 0;
  const int status = archive_read_data_block(archive_, &data, &length, &offset);
  if (status == ARCHIVE_EOF) return false;
  // Warnings are taken as data. When the Feed failed, its own error is rethrown, because
  // libarchive's would only say the data cannot be read.
  if (status < ARCHIVE_WARN) {
    if (feed_ != nullptr && feed_->error()) {
      fatal_ = true;
      std::rethrow_exception(feed_->error());
    }
    fatal_ = status == ARCHIVE_FATAL;
    throw ArchiveError(archive_, name_);
  }
  block_ = static_cast<const char*>(data);
  left_ = length;
  const auto begins = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0));
  hole_ = begins > at_ ? begins - at_ : 0;
  // A block with no bytes and no hole is skipped by reading the next one.
  return hole_ > 0 || left_ > 0 || NextBlock();
}

int Layers(archive* a) {
  // Example: a tar compressed with xz counts 1 for the archive and 1 for the xz filter, 2 in all;
  // filter code NONE is not counted.
  int layers = IsArchive(a) ? 1 : 0;
  for (int i = 0; i < archive_filter_count(a); ++i) {
    if (archive_filter_code(a, i) != ARCHIVE_FILTER_NONE) ++layers;
  }
  return layers;
}

std::string ReadWhole(const GzipFeed::Pull& pull, const std::string& name, std::uint64_t most) {
  std::string bytes;
  for (;;) {
    const void* data = nullptr;
    const std::size_t got = pull(&data);
    if (got == 0) return bytes;
    // Exactly `most` bytes are still accepted; the check comes before the append, so memory never
    // grows past it.
    if (bytes.size() + got > most) {
      throw Error(ErrorKind::kInOut, CodeForSystemError(EFBIG),
                  name +
                      ": not read: a 7z archive read through a pipe or inside another archive "
                      "is opened in memory, up to " +
                      std::to_string(most >> 20) + " MiB");
    }
    bytes.append(static_cast<const char*>(data), got);
  }
}

}  // namespace quav::inputs::detail::archives
