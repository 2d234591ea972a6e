// Reading the 360-degree marking of a 2 GB video: the reader takes the
// top-level headers and the movie box only, never the media data. The file
// is sparse (2 GiB of media data costs no disk), with a camera-sized movie box
// (sample tables of an hour of video and sound) at its end, as FFmpeg and
// most cameras write it, or at its start, as a "fast start" file has it.
//   cmake -S . -B build -DVANDRELL_BUILD_BENCH=ON && cmake --build build --target bench_spherical
//   build/bench/bench_spherical [FOLDER]
#include "bench_support.h"

#include "media/media_input.h"
#include "mp4/spherical.h"

#include <cstdio>
#include <optional>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using vandrell::Bytes;
constexpr std::uint64_t MEDIA_BYTES = 2ull * 1024 * 1024 * 1024;

std::string u32(std::uint64_t v) {
  std::string s(4, '\0');
  for (int i = 3; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}

std::string box(const std::string& kind, const std::string& payload) {
  return u32(payload.size() + 8) + kind + payload;
}

std::string full(const std::string& kind, const std::string& payload) {
  return box(kind, std::string(4, '\0') + payload);
}

// Sample tables with `samples` sizes and `chunks` chunk offsets.
std::string stbl(const std::string& entry, std::uint32_t samples, std::uint32_t chunks) {
  return box("stbl", full("stsd", u32(1) + entry) + full("stts", u32(1) + u32(samples) + u32(1)) +
                         full("stsz", u32(0) + u32(samples) + std::string(4ull * samples, '\x10')) +
                         full("stco", u32(chunks) + std::string(4ull * chunks, '\x20')));
}

std::string track(const std::string& handler, const std::string& entry, std::uint32_t samples,
                  std::uint32_t chunks, const std::string& extra = "") {
  const std::string hdlr = full("hdlr", u32(0) + handler + std::string(13, '\0'));
  return box("trak", full("tkhd", std::string(80, '\0')) +
                         box("mdia", full("mdhd", std::string(20, '\0')) + hdlr +
                                         box("minf", stbl(entry, samples, chunks))) +
                         extra);
}

std::string camera_moov(bool marked) {
  const std::string st3d = full("st3d", std::string(1, '\0'));
  const std::string sv3d =
      box("sv3d", full("svhd", std::string("Camera Stitcher\0", 16)) +
                      box("proj", full("prhd", std::string(12, '\0')) + full("equi", std::string(16, '\0'))));
  std::string xml =
      "<GSpherical:Spherical>true</GSpherical:Spherical>"
      "<GSpherical:ProjectionType>equirectangular</GSpherical:ProjectionType>";
  const std::string v1 = box("uuid", std::string(vandrell::V1_UUID.begin(), vandrell::V1_UUID.end()) + xml);
  const std::string avc1 =
      box("avc1", std::string(78, '\0') + box("avcC", std::string(40, '\1')) + (marked ? st3d + sv3d : ""));
  const std::string mp4a = box("mp4a", std::string(28, '\0'));
  // One hour: 30 frames/s of video, 48 kHz AAC in 1024-sample frames.
  return box("moov", full("mvhd", std::string(96, '\0')) + track("vide", avc1, 108000, 3600, marked ? v1 : "") +
                         track("soun", mp4a, 168750, 3600));
}

void write_at(int fd, const std::string& bytes, std::uint64_t offset) {
  if (pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
    std::perror("pwrite"), std::exit(1);
}

// ftyp, then mdat and moov in the given order; the media data is a hole.
void make_file(const std::filesystem::path& path, const std::string& moov, bool moov_first) {
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) std::perror("open"), std::exit(1);
  const std::string ftyp = box("ftyp", std::string("isom\0\0\2\0isomavc1", 16));
  const std::string mdat_header = u32(MEDIA_BYTES + 8) + "mdat";
  std::uint64_t at = 0;
  write_at(fd, ftyp, at);
  at += ftyp.size();
  if (moov_first) write_at(fd, moov, at), at += moov.size();
  write_at(fd, mdat_header, at);
  at += mdat_header.size() + MEDIA_BYTES;
  if (!moov_first) write_at(fd, moov, at), at += moov.size();
  if (ftruncate(fd, static_cast<off_t>(at)) != 0) std::perror("ftruncate"), std::exit(1);
  close(fd);
}

// The least any reader must do: one read of the movie box at a known place.
void read_known(const std::filesystem::path& path, std::uint64_t pos, std::size_t size) {
  const int fd = open(path.c_str(), O_RDONLY);
  std::vector<char> buffer(size);
  if (pread(fd, buffer.data(), size, static_cast<off_t>(pos)) != static_cast<ssize_t>(size)) std::exit(1);
  close(fd);
}

// What a reader that walks the whole file would pay.
void read_everything(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  std::vector<char> buffer(1 << 20);
  while (read(fd, buffer.data(), buffer.size()) > 0) {
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  vandrell::quiet_media_libraries();
  using namespace vandrell::bench;
  const std::filesystem::path folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  const std::filesystem::path path = folder / "vandrell_bench_spherical.mp4";
  const std::string marked = camera_moov(true);
  const std::string plain = camera_moov(false);
  std::printf("movie box: %zu bytes, media data: %llu bytes\n", marked.size(),
              static_cast<unsigned long long>(MEDIA_BYTES));

  for (const bool moov_first : {false, true}) {
    make_file(path, marked, moov_first);
    const std::uint64_t moov_pos = 24 + (moov_first ? 0 : 8 + MEDIA_BYTES);
    std::printf("-- %s, file %llu bytes\n", moov_first ? "moov at start" : "moov at end",
                static_cast<unsigned long long>(std::filesystem::file_size(path)));

    const Timing floor = measure([&] { read_known(path, moov_pos, marked.size()); }, 50, 3);
    report("one pread of the movie box (floor)", floor);
    std::optional<vandrell::Spherical> marking;
    const Timing reading = measure([&] { marking = vandrell::read_spherical(path); }, 50, 3);
    if (!marking) return 1;
    report("read_spherical", reading);
    const Timing whole = measure([&] { read_everything(path); }, 3, 1);
    report("reading the whole file (naive)", whole);
    std::printf("read_spherical / floor: %.2f; whole file / read_spherical: %.0f\n",
                reading.median_ms / floor.median_ms, whole.median_ms / reading.median_ms);

    // The export's last step on a 2 GB export without a marking. Each run
    // first undoes the last one: cut off the new movie box, restore the type.
    make_file(path, plain, moov_first);
    const std::uint64_t length = std::filesystem::file_size(path);
    const Timing writing = measure([&] {
      const int fd = open(path.c_str(), O_WRONLY);
      if (ftruncate(fd, static_cast<off_t>(length)) != 0) std::exit(1);
      write_at(fd, "moov", moov_pos + 4);
      close(fd);
      if (!vandrell::write_spherical(path, *marking)) std::exit(1);
    }, 20, 2);
    report("write_spherical (undo included)", writing);
    std::printf("write_spherical / read_spherical: %.1f\n", writing.median_ms / reading.median_ms);
  }
  std::filesystem::remove(path);
  return 0;
}
