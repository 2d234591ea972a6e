// WebP through libwebp, its chunks (ICCP, EXIF, XMP) through the mux and
// demux API; an animation gives its first frame.
#include "photo/exif_block.h"
#include "photo/photo_codecs.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vandrell::codecs::webp {
namespace {

// Reads, decodes and writes WebP files held in memory. Both reading calls open a demuxer over the
// caller's bytes and collect size, metadata and page count from it; decoding then checks the pixel
// count and takes either the animation path or the still path. Encoding compresses the pixels
// first and wraps them in a container only when there is metadata to store. The deleters tie each
// libwebp handle to a scope, so a throw releases it too.
struct DemuxDeleter {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct MuxDeleter {
  void operator()(WebPMux* m) const { WebPMuxDelete(m); }
};
struct AnimDeleter {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

// Only a view: the bytes must outlive the WebPData and any demuxer or decoder opened on it.
WebPData as_data(std::string_view bytes) {
  return WebPData{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// Copies the first chunk of that name, so the result outlives the demuxer. A missing chunk and an
// empty one both give an empty string.
std::string chunk(WebPDemuxer* demux, const char fourcc[4]) {
  WebPChunkIterator it{};
  std::string value;
  if (WebPDemuxGetChunk(demux, fourcc, 1, &it)) value.assign(reinterpret_cast<const char*>(it.chunk.bytes), it.chunk.size);
  WebPDemuxReleaseChunkIterator(&it);
  return value;
}

// WebPDemux also gives null for a truncated file, so partial data ends here as damaged.
std::unique_ptr<WebPDemuxer, DemuxDeleter> open_demux(const WebPData& data) {
  std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemux(&data));
  if (!demux) throw ImageReadError(ImageReadError::Reason::damaged, "WebP: not a complete WebP file");
  return demux;
}

PhotoFacts facts_of(WebPDemuxer* demux) {
  PhotoFacts facts;
  facts.format = PhotoFormat::webp;
  facts.width = int(WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH));
  facts.height = int(WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT));
  facts.icc = chunk(demux, "ICCP");
  std::string exif = chunk(demux, "EXIF");
  // Some files put the six-byte header before the TIFF data. It is cut so that the block starts at
  // its byte order mark, where the Exif parser looks for "II" or "MM".
  if (std::string_view(exif).substr(0, 6) == exif::EXIF_HEADER) exif.erase(0, 6);
  facts.exif = std::move(exif);
  facts.xmp = chunk(demux, "XMP ");
  // A still image keeps the default page count.
  if (WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG)
    facts.pages = std::max(1, int(WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT)));
  return facts;
}

cv::Mat first_frame(const WebPData& data, int width, int height) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) throw ImageReadError(ImageReadError::Reason::damaged, "WebP: decoder unavailable");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  std::unique_ptr<WebPAnimDecoder, AnimDeleter> decoder(WebPAnimDecoderNew(&data, &options));
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!decoder || !WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp) || !frame)
    throw ImageReadError(ImageReadError::Reason::damaged, "WebP: cannot decode the animation");
  // The frame buffer belongs to the decoder, so this Mat only borrows it; the pixels must be
  // copied out before the decoder goes.
  cv::Mat rgba(height, width, CV_8UC4, frame);
  cv::Mat bgr(height, width, CV_8UC3);
  // Source and target channel pairs: red 0 to 2, green 1 to 1, blue 2 to 0. Alpha, channel 3, is
  // in no pair and is dropped.
  const int from_to[] = {0, 2, 1, 1, 2, 0};
  cv::mixChannels(&rgba, 1, &bgr, 1, from_to, 3);
  return bgr;
}

}  // namespace

PhotoFacts read_facts(std::string_view bytes) {
  const WebPData data = as_data(bytes);
  auto demux = open_demux(data);
  return facts_of(demux.get());
}

DecodedPhoto decode(std::string_view bytes, const PixelLimits& limits) {
  const WebPData data = as_data(bytes);
  auto demux = open_demux(data);
  DecodedPhoto result;
  result.facts = facts_of(demux.get());
  const int width = result.facts.width;
  const int height = result.facts.height;
  // Runs before either path allocates pixels, as the canvas size comes from the file.
  check_pixel_count(width, height, limits);
  if (WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG) {
    result.bgr = first_frame(data, width, height);
    return result;
  }
  result.bgr.create(height, width, CV_8UC3);
  const size_t stride = result.bgr.step[0];
  // Alpha is dropped, not composited: the three-channel decoder ignores it.
  if (!WebPDecodeBGRInto(data.bytes, data.size, result.bgr.data, stride * size_t(height), int(stride)))
    throw ImageReadError(ImageReadError::Reason::damaged, "WebP: cannot decode the image");
  return result;
}

// Expects 8-bit BGR pixels; passing the row step lets a Mat with padded rows work. Quality outside
// 0 to 100 is clamped.
std::string encode(const cv::Mat& bgr, int quality, const detail::SaveItems& items) {
  uint8_t* out = nullptr;
  const size_t size = WebPEncodeBGR(bgr.data, bgr.cols, bgr.rows, int(bgr.step[0]), float(std::clamp(quality, 0, 100)), &out);
  // Takes ownership before the check below, so the buffer is freed on the throw as well.
  std::unique_ptr<uint8_t, decltype(&WebPFree)> owned(out, &WebPFree);
  if (size == 0 || !out) throw ImageWriteError("WebP: cannot encode the image (at most 16383 pixels a side)");
  std::string bitstream(reinterpret_cast<const char*>(out), size);
  if (items.icc_profile.empty() && items.exif.empty() && items.xmp.empty()) return bitstream;

  const WebPData image = as_data(bitstream);
  std::unique_ptr<WebPMux, MuxDeleter> mux(WebPMuxCreate(&image, 1));
  if (!mux) throw ImageWriteError("WebP: cannot start the container writer");
  std::string_view exif = items.exif;
  // The Exif writers put the header in front, while the chunk is stored without it, mirroring the
  // read side.
  if (exif.substr(0, 6) == exif::EXIF_HEADER) exif.remove_prefix(6);
  const std::pair<const char*, std::string_view> chunks[] = {
      {"ICCP", items.icc_profile}, {"EXIF", exif}, {"XMP ", items.xmp}};
  for (const auto& [fourcc, value] : chunks) {
    if (value.empty()) continue;
    const WebPData chunk_data = as_data(value);
    if (WebPMuxSetChunk(mux.get(), fourcc, &chunk_data, 1) != WEBP_MUX_OK)
      throw ImageWriteError(std::string("WebP: cannot store the ") + fourcc + " chunk");
  }
  // Zeroed so that clearing it is valid even when assembly fails before allocating.
  WebPData assembled{};
  if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) {
    WebPDataClear(&assembled);
    throw ImageWriteError("WebP: cannot assemble the file");
  }
  std::string file(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
  WebPDataClear(&assembled);
  return file;
}

}  // namespace vandrell::codecs::webp
