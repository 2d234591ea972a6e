// The MP4 box reader and the 360-degree marking over untrusted bytes: the
// input is tried as a whole file, as a movie box and as a single marking box.
// Only the reader's own errors may come out; a marking put into a track must
// read back as exactly that marking.
#include "mp4/mp4_boxes.h"
#include "mp4/spherical.h"

#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using namespace vandrell;

Bytes v2_marking() {
  const std::uint8_t st3d[] = {0, 0, 0, 13, 's', 't', '3', 'd', 0, 0, 0, 0, 0};
  return Bytes(std::begin(st3d), std::end(st3d));
}

Bytes v1_marking() {
  Bytes payload(V1_UUID.begin(), V1_UUID.end());
  const std::string_view xml = "<GSpherical:Spherical>true</GSpherical:Spherical>";
  payload.insert(payload.end(), xml.begin(), xml.end());
  return detail::box("uuid", payload);
}

// The movie box buffer: its chain, marking, neutral form, and a fresh marking.
void movie_box(const Bytes& data) {
  try {
    const auto chain = detail::video_chain(data);
    if (!chain) return;
    if (const auto found = detail::find(data, *chain)) {
      detail::neutral(*found);
      return;
    }
    Spherical marking;
    marking.v1 = v1_marking();
    marking.v2 = {v2_marking()};
    if (const auto grown = detail::insert_marking(data, *chain, marking)) {
      const auto again = detail::video_chain(*grown);
      if (!again) std::abort();
      const auto found = detail::find(*grown, *again);
      if (!found || !(*found == marking)) std::abort();
    }
  } catch (const BoxFormatError&) {
  }
}

void whole_file(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("spherical-fuzz", MFD_CLOEXEC);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put = write(fd, data + done, size - done);
    if (put <= 0) break;
    done += static_cast<std::size_t>(put);
  }
  try {
    if (const auto moov = detail::read_moov(fd)) movie_box(moov->data);
  } catch (const BoxFormatError&) {
  } catch (const BoxFileError&) {
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  whole_file(data, size);
  movie_box(Bytes(input.begin(), input.end()));
  try {
    detail::neutral_v1(input);
  } catch (const BoxFormatError&) {
  }
  try {
    detail::neutral_v2(input);
  } catch (const BoxFormatError&) {
  }
  return 0;
}
