/*
 * Walks the nested size-and-type headers of MP4 and MOV boxes, in an open file or in a buffer, and
 * builds or enlarges boxes in memory. read_moov scans the top level by headers alone, then loads
 * the single movie box whole. boxes, child and first_video_track search such a buffer, where
 * positions count from its own first byte, not the file's. A broken structure raises
 * BoxFormatError; a failed read or write raises BoxFileError, whose text comes from errno, so
 * errno must be set before file_error is called.
 */
#include "mp4/mp4_boxes.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vandrell {
namespace {

using detail::file_error;
using detail::get32;
using detail::Mp4Box;
using detail::SIZE_ERROR;

constexpr const char* TOO_LARGE = "Box zu groß";
constexpr const char* SHORT_LARGE_SIZE = "64-bit box size incomplete";

std::uint64_t get64(const std::uint8_t* p) {
  return (std::uint64_t{get32(p)} << 32) | get32(p + 4);
}

// Fills from the last byte backwards, lowest bits first: 264 (0x108) is stored as 00 00 01 08.
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v & 0xff);
}

void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v & 0xff);
}

// Reads up to n bytes at offset; fewer only at the end of the file.
std::size_t read_at(int fd, std::uint8_t* buffer, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, buffer + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      // A signal came before any byte was read; the same range is tried again.
      if (errno == EINTR) continue;
      file_error("cannot read");
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

Mp4Box make_box(std::uint64_t pos, std::uint64_t size, std::uint32_t header, const std::uint8_t* kind,
             bool to_eof) {
  Mp4Box b;
  b.pos = pos;
  b.size = size;
  b.header = header;
  std::memcpy(b.kind.data(), kind, 4);
  b.to_eof = to_eof;
  return b;
}

}  // namespace

namespace detail {

std::uint32_t get32(const std::uint8_t* p) {
  // Each byte is widened before its shift: promoted to a plain int, one of 0x80 or more would run
  // into the sign bit at << 24.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

[[noreturn]] void file_error(const std::string& what) {
  throw BoxFileError(what + ": " + std::strerror(errno));
}

Fd::~Fd() {
  // A moved-from Fd holds -1, so the descriptor is closed once, by its last owner.
  if (fd_ >= 0) ::close(fd_);
}

Fd open_regular(const std::filesystem::path& path, int flags, struct stat* info) {
  // Owned before the checks below, so that a throw from them still closes it.
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (fd.get() < 0) file_error("cannot open " + path.string());
  if (::fstat(fd.get(), info) != 0) file_error("cannot stat " + path.string());
  if (!S_ISREG(info->st_mode)) {
    // fstat succeeded and left no error of its own to report.
    errno = EINVAL;
    file_error("not a regular file " + path.string());
  }
  return fd;
}

void write_at(int fd, const std::uint8_t* buffer, std::size_t n, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t put = ::pwrite(fd, buffer + done, n - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      file_error("cannot write");
    }
    // No progress and no errno: going on could loop forever.
    if (put == 0) {
      errno = EIO;
      file_error("cannot write");
    }
    done += static_cast<std::size_t>(put);
  }
}

Bytes box(std::string_view kind, std::span<const std::uint8_t> payload) {
  if (kind.size() != 4) throw BoxFormatError("box type needs four characters");
  // The size field counts the 8 header bytes too, so the payload may have at most 4294967287.
  if (payload.size() > MAX_BOX32 - 8) throw BoxFormatError(TOO_LARGE);
  Bytes out(payload.size() + 8);
  put32(out.data(), static_cast<std::uint32_t>(out.size()));
  std::memcpy(out.data() + 4, kind.data(), 4);
  if (!payload.empty()) std::memcpy(out.data() + 8, payload.data(), payload.size());
  return out;
}

std::vector<Mp4Box> boxes(std::span<const std::uint8_t> data, std::uint64_t start, std::uint64_t end) {
  if (end > data.size()) throw BoxFormatError(SIZE_ERROR);
  std::vector<Mp4Box> out;
  std::uint64_t pos = start;
  // Testing pos first keeps the unsigned subtraction from wrapping. Fewer than 8 bytes left over
  // cannot hold a header and are ignored.
  while (pos <= end && end - pos >= 8) {
    const std::uint8_t* at = data.data() + pos;
    std::uint64_t size = get32(at);
    std::uint32_t header = 8;
    bool to_eof = false;
    if (size == 1) {
      if (data.size() - pos < 16) throw BoxFormatError(SHORT_LARGE_SIZE);
      size = get64(at + 8);
      header = 16;
    } else if (size == 0) {
      // Size 0 stands for "up to the end", here that of the searched range, so this box is the
      // last one found.
      size = end - pos;
      to_eof = true;
    }
    // A size of at least the header moves pos forward each round, so the loop ends. Comparing with
    // the room left avoids pos + size, which could overflow with a 64-bit size.
    if (size < header || size > end - pos) throw BoxFormatError(SIZE_ERROR);
    out.push_back(make_box(pos, size, header, at + 4, to_eof));
    pos += size;
  }
  return out;
}

std::optional<Mp4Box> child(std::span<const std::uint8_t> data, const Mp4Box& parent, std::string_view kind) {
  // The whole level is parsed before the search, so a broken box behind the wanted one throws as
  // well.
  for (const Mp4Box& b : boxes(data, parent.body(), parent.end()))
    if (b.is(kind)) return b;
  return std::nullopt;
}

std::vector<Mp4Box> top_level(int fd) {
  const off_t length = ::lseek(fd, 0, SEEK_END);
  if (length < 0) file_error("cannot seek");
  const auto total = static_cast<std::uint64_t>(length);
  std::vector<Mp4Box> out;
  std::uint64_t pos = 0;
  while (total - pos >= 8) {
    std::uint8_t head[16];
    const std::size_t got = read_at(fd, head, sizeof head, pos);
    // Fewer than 16 bytes are normal for a small last box; fewer than 8 mean the file no longer
    // has the length measured above.
    if (got < 8) {
      errno = EIO;
      file_error("file shorter than its length");
    }
    std::uint64_t size = get32(head);
    std::uint32_t header = 8;
    bool to_eof = false;
    if (size == 1) {
      if (got < 16) throw BoxFormatError(SHORT_LARGE_SIZE);
      size = get64(head + 8);
      header = 16;
    } else if (size == 0) {
      size = total - pos;
      to_eof = true;
    }
    if (size < header || size > total - pos) throw BoxFormatError(SIZE_ERROR);
    out.push_back(make_box(pos, size, header, head + 4, to_eof));
    pos += size;
  }
  return out;
}

std::optional<Moov> read_moov(int fd) {
  std::vector<Mp4Box> top = top_level(fd);
  const Mp4Box* moov = nullptr;
  for (const Mp4Box& b : top) {
    if (!b.is("moov")) continue;
    if (moov) return std::nullopt;  // two movie boxes: which one counts is unclear
    moov = &b;
  }
  // Checked before the buffer is allocated, since the size comes from the file.
  if (!moov || moov->size > MAX_MOOV_BYTES) return std::nullopt;
  Bytes data(moov->size);
  if (read_at(fd, data.data(), data.size(), moov->pos) != data.size()) {
    errno = EIO;
    file_error("movie box cut short");
  }
  // Copied while `top`, which `moov` points into, is still in place; the next line moves it away.
  const Mp4Box found = *moov;
  return Moov{std::move(top), found, std::move(data)};
}

std::optional<Moov> read_moov(const std::filesystem::path& path) {
  struct stat info {};
  const Fd fd = open_regular(path, O_RDONLY, &info);
  return read_moov(fd.get());
}

std::optional<std::pair<Mp4Box, Mp4Box>> first_video_track(std::span<const std::uint8_t> data, const Mp4Box& moov) {
  // Tracks lacking a media box or handler are passed over, but a broken box size on the way
  // throws.
  for (const Mp4Box& trak : boxes(data, moov.body(), moov.end())) {
    if (!trak.is("trak")) continue;
    const auto media = child(data, trak, "mdia");
    if (!media) continue;
    const auto hdlr = child(data, *media, "hdlr");
    if (!hdlr) continue;
    // The handler type follows the version-and-flags and pre-defined words.
    const std::uint64_t type_at = hdlr->body() + 8;
    if (type_at + 4 > data.size() || std::memcmp(data.data() + type_at, "vide", 4) != 0) continue;
    return std::pair{trak, *media};
  }
  return std::nullopt;
}

// Only size fields change; no bytes are inserted. The new size comes from the recorded b.size, not
// from the buffer: a box recorded with 100 and a delta of 20 gets 120, also where 0 was stored.
void grow(Bytes& data, std::span<const Mp4Box> grown, std::uint64_t delta) {
  for (const Mp4Box& b : grown) {
    if (b.pos + b.header > data.size() || delta > UINT64_MAX - b.size) throw BoxFormatError(TOO_LARGE);
    const std::uint64_t size = b.size + delta;
    if (b.header == 16) {
      put64(data.data() + b.pos + 8, size);
    } else {
      // A 32-bit field is not widened to 64 bits, as that would take 8 more header bytes and shift
      // all that follows.
      if (size > MAX_BOX32) throw BoxFormatError(TOO_LARGE);
      put32(data.data() + b.pos, static_cast<std::uint32_t>(size));
    }
  }
}

}  // namespace detail
}  // namespace vandrell
