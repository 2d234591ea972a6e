#pragma once
// The box structure of MP4 and MOV files: boxes found with their positions,
// read from an open file or a buffer, and built or grown in place.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace vandrell {

using Bytes = std::vector<std::uint8_t>;

// A file's box structure is broken, or a box outgrows its size field.
class BoxFormatError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A file cannot be opened, positioned, read or written.
class BoxFileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

namespace detail {

// Where one box lies, in the buffer or file it was read from.
struct Mp4Box {
  std::uint64_t pos = 0;
  std::uint64_t size = 0;  // whole box, header included
  std::uint32_t header = 8;  // 16 with a 64-bit size field
  std::array<char, 4> kind{};
  bool to_eof = false;  // stored size was 0

  std::uint64_t body() const { return pos + header; }
  std::uint64_t end() const { return pos + size; }
  bool is(std::string_view k) const { return k.size() == 4 && std::string_view(kind.data(), 4) == k; }
};

inline constexpr std::uint64_t MAX_MOOV_BYTES = 268435456;  // 256 MiB
inline constexpr std::uint64_t MAX_BOX32 = 4294967295u;
// What BoxFormatError says of a box that does not fit its place.
inline constexpr const char* SIZE_ERROR = "Box-Größe passt nicht";

// The file's top-level boxes, the one movie box, and a copy of its bytes
// (positions in `data` count from the movie box's first byte).
struct Moov {
  std::vector<Mp4Box> top;
  Mp4Box moov;
  Bytes data;
};

// A complete box with a 32-bit size field.
Bytes box(std::string_view kind, std::span<const std::uint8_t> payload);
// The boxes of one level between start and end of data.
std::vector<Mp4Box> boxes(std::span<const std::uint8_t> data, std::uint64_t start, std::uint64_t end);
// The first direct child of parent of the given kind.
std::optional<Mp4Box> child(std::span<const std::uint8_t> data, const Mp4Box& parent, std::string_view kind);
// The top-level boxes of an open file; reads only their headers.
std::vector<Mp4Box> top_level(int fd);
// The movie box of an open file, or nullopt when there is not exactly one
// or it is larger than MAX_MOOV_BYTES.
std::optional<Moov> read_moov(int fd);
std::optional<Moov> read_moov(const std::filesystem::path& path);
// The first track whose handler is "vide": its trak and mdia boxes.
std::optional<std::pair<Mp4Box, Mp4Box>> first_video_track(std::span<const std::uint8_t> data, const Mp4Box& moov);

// Raises the stored size of each box in data by delta.
void grow(Bytes& data, std::span<const Mp4Box> boxes, std::uint64_t delta);

// The big-endian 32-bit number at p.
std::uint32_t get32(const std::uint8_t* p);

// Throws BoxFileError with `what` and the text of errno.
[[noreturn]] void file_error(const std::string& what);

// One open file descriptor, closed on every way out.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd();
  int get() const { return fd_; }

private:
  int fd_;
};

// Opens a regular file; anything else (a folder, a pipe, a device) is refused.
Fd open_regular(const std::filesystem::path& path, int flags, struct stat* info);
// Writes all n bytes at offset; throws BoxFileError otherwise.
void write_at(int fd, const std::uint8_t* buffer, std::size_t n, std::uint64_t offset);

}  // namespace detail
}  // namespace vandrell
