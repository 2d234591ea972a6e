#include "encode/encode_args.h"

#include "decode/video_source.h"
#include "encode/encoder_rate.h"

#include <optional>

namespace vandrell::detail {
namespace {

bool is_h264(const std::string& encoder) {
  return encoder == "libx264" || encoder == "libopenh264" || encoder.rfind("h264_", 0) == 0;
}

// H.264 encoders that code fields in the order each frame states: x264,
// and NVENC, which takes it per picture. Others code frames whole, so a
// field label would not match their pictures.
bool codes_fields(const std::string& encoder) { return encoder == "libx264" || encoder == "h264_nvenc"; }

std::string joined(const std::vector<std::string>& items, char separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out.push_back(separator);
    out += item;
  }
  return out;
}

// How FFmpeg's scaler turns the BGR frames to YUV: with accurate rounding,
// so that grey 128 is stored as it returns (its rounding per step stores
// 125 for 126, which plays back as 127), and each chroma sample the mean of
// the pixels it stands for (the frames come back from YUV 4:2:0 about half
// as far off as with the default filter, and noise far less).
const std::vector<std::string> SCALER = {"-sws_flags", "area+accurate_rnd"};

}  // namespace

std::vector<std::string> picture_args(const std::string& name, const PictureFormat& format, int width, int height) {
  const bool h264 = is_h264(name);
  std::vector<std::string> filters;
  std::vector<std::string> args;
  if (format.sample_aspect) {
    filters.push_back("setsar=" + std::to_string(format.sample_aspect->first) + "/" +
                      std::to_string(format.sample_aspect->second));
  }
  if (h264 && format.fields != FieldOrder::progressive && codes_fields(name)) {
    // Coded as fields, so that players deinterlace the export as they do the source.
    const bool top = format.fields == FieldOrder::top_first;
    filters.push_back(top ? "setfield=tff" : "setfield=bff");
    // The stream's label names the field coded first and the one shown first;
    // FFmpeg's own guess for H.264 swaps the second.
    args = {"-flags", "+ildct+ilme", "-field_order", top ? "tt" : "bb"};
    // x264 takes the order from its own setting when it writes the stream's
    // headers, which MP4 and MOV players read; the frames' flags alone only
    // reach the pictures.
    if (name == "libx264") args.insert(args.end(), {"-x264-params", top ? "tff=1" : "bff=1"});
  }
  if (h264) {
    // Back to YUV with the matrix and range the source's frames were decoded
    // with (video_source), so the source's own values return; the tags
    // below name them. The frames come as full-range BGR whatever the
    // source's range. Other encoders get no tags: FFmpeg's default both
    // ways agrees.
    const bool full = format.full_range.value_or(false) || format.full_range_frames;
    filters.push_back(std::string("scale=in_range=full:out_color_matrix=") +
                      matrix_filter_name(conversion_matrix(format.matrix)) +
                      ":out_range=" + (full ? "full" : "limited"));
  }
  if (!filters.empty()) args.insert(args.begin(), {"-vf", joined(filters, ',')});
  // Halved colour planes do not fit an odd size; FFmpeg would drop or smear
  // the last row and column.
  const bool odd = width % 2 != 0 || height % 2 != 0;
  args.insert(args.end(), {"-pix_fmt", odd ? "yuv444p" : "yuv420p"});
  if (h264) {
    std::vector<std::string> tags;
    auto tag = [&](const char* name_, const std::optional<int>& code) {
      if (code) tags.push_back(std::string(name_) + "=" + std::to_string(*code));
    };
    tag("colour_primaries", format.primaries);
    tag("transfer_characteristics", format.transfer);
    tag("matrix_coefficients", format.matrix);
    if (format.full_range) tags.push_back(std::string("video_full_range_flag=") + (*format.full_range ? "1" : "0"));
    if (!tags.empty()) args.insert(args.end(), {"-bsf:v", "h264_metadata=" + joined(tags, ':')});
  }
  return args;
}

std::vector<std::string> ffmpeg_args(const std::string& ffmpeg, const std::vector<std::string>& encoder_args,
                                     double fps, int width, int height, const std::vector<std::string>& target,
                                     const std::vector<std::string>& picture) {
  const auto [num, den] = frame_rate_fraction(fps);
  std::vector<std::string> args = {ffmpeg,     "-hide_banner", "-loglevel", "error",
                                   "-y",       "-f",           "rawvideo",  "-pix_fmt",
                                   "bgr24",    "-s",           std::to_string(width) + "x" + std::to_string(height),
                                   "-framerate", std::to_string(num) + "/" + std::to_string(den),
                                   "-i",       "-",            "-an"};
  args.insert(args.end(), SCALER.begin(), SCALER.end());
  args.insert(args.end(), encoder_args.begin(), encoder_args.end());
  args.insert(args.end(), picture.begin(), picture.end());
  args.insert(args.end(), target.begin(), target.end());
  return args;
}

std::vector<std::string> ffmpeg_timed_args(const std::string& ffmpeg, const std::vector<std::string>& encoder_args,
                                           const std::vector<std::string>& target,
                                           const std::vector<std::string>& picture) {
  std::vector<std::string> args = {ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "nut",
                                   "-i",   "-",            "-an"};
  args.insert(args.end(), SCALER.begin(), SCALER.end());
  args.insert(args.end(), encoder_args.begin(), encoder_args.end());
  args.insert(args.end(), picture.begin(), picture.end());
  // Every frame with its own time: none doubled or dropped to fill a rate.
  // The encoder counts in the input's milliseconds, not in steps of a guessed rate.
  args.insert(args.end(), {"-fps_mode", "passthrough", "-enc_time_base", "1:1000"});
  args.insert(args.end(), target.begin(), target.end());
  return args;
}

}  // namespace vandrell::detail
