/*
 * Photos are loaded upright, shrunk to thumbnails and written to disk here. The loaders pass
 * through codecs::decode and upright_bgr, so pixels are turned before a size is compared with a
 * box. Saving checks image and target, encodes the whole file in memory and hands the bytes to
 * write_whole_file, which replaces the target in one step. When an encoder refuses the metadata,
 * the loop tries the next, smaller set from metadata_attempts; an error with a system cause ends
 * it at once.
 */
#include "photo/photo_io.h"

#include "photo/photo_codecs.h"
#include "platform/platform.h"
#include "services/file_types.h"
#include "services/write_failure.h"

#include <QCoreApplication>
#include <QSaveFile>
#include <QString>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <stdexcept>

namespace vandrell {
namespace {

// EXIF orientation 2..8 applied as the standard defines it; anything else
// leaves the pixels as stored.
cv::Mat apply_orientation(cv::Mat image, std::optional<long long> orientation) {
  if (!orientation) return image;
  cv::Mat out;
  switch (*orientation) {
    case 2: cv::flip(image, out, 1); break;
    case 3: cv::rotate(image, out, cv::ROTATE_180); break;
    case 4: cv::flip(image, out, 0); break;
    case 5: cv::transpose(image, out); break;
    case 6: cv::rotate(image, out, cv::ROTATE_90_CLOCKWISE); break;
    case 7:
      // Transposing and then flipping both axes mirrors over the other diagonal: in an image of W
      // x H, the pixel at row r, column c ends at row W-1-c, column H-1-r.
      cv::transpose(image, out);
      cv::flip(out, out, -1);
      break;
    case 8: cv::rotate(image, out, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    default: return image;
  }
  return out;
}

cv::Mat upright_bgr(codecs::DecodedPhoto photo) {
  return apply_orientation(std::move(photo.bgr), detail::orientation_value(photo.facts));
}

// Of floor and ceil, the one whose ratio lies closer to the aspect (floor on a tie), at least 1.
int closest_side(double exact, const std::function<double(int)>& error) {
  const int lo = int(std::floor(exact)), hi = int(std::ceil(exact));
  return std::max(error(hi) < error(lo) ? hi : lo, 1);
}

// The side that limits the fit takes the box's full length and the other follows from the aspect.
// For 3000 x 2000 in a 100 x 100 box the width is 100 and the exact height 66.67; 67 gives a ratio
// of 1.493 and 66 gives 1.515 against 1.5, so 67 wins.
cv::Size thumbnail_size(int width, int height, int max_width, int max_height) {
  if (width <= max_width && height <= max_height) return {width, height};
  const double aspect = double(width) / double(height);
  if (double(max_width) / double(max_height) >= aspect) {
    const int w = closest_side(max_height * aspect, [&](int n) { return std::abs(aspect - double(n) / max_height); });
    return {w, max_height};
  }
  // The zero case avoids a division by zero and lets floor win, after which closest_side raises it
  // to 1: 10000 x 10 in 100 x 100 gives 100 x 1.
  const int h = closest_side(max_width / aspect, [&](int n) { return n == 0 ? 0.0 : std::abs(aspect - double(max_width) / n); });
  return {max_width, h};
}

// The comparison is exact, so the suffix must come in lower case with its dot. HEIF suffixes map
// to unknown: such photos can be read but have no writer.
codecs::PhotoFormat format_for_suffix(const std::string& suffix) {
  if (suffix == ".jpg" || suffix == ".jpeg") return codecs::PhotoFormat::jpeg;
  if (suffix == ".png") return codecs::PhotoFormat::png;
  if (suffix == ".webp") return codecs::PhotoFormat::webp;
  if (suffix == ".tif" || suffix == ".tiff") return codecs::PhotoFormat::tiff;
  return codecs::PhotoFormat::unknown;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  // Finds links to one file under different names. It needs files that exist, so for a target not
  // yet written the resolved paths decide; a path that cannot be resolved counts as different.
  if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
  const auto ca = std::filesystem::weakly_canonical(a, ec);
  if (ec) return false;
  const auto cb = std::filesystem::weakly_canonical(b, ec);
  return !ec && ca == cb;
}

void write_whole_file(const std::filesystem::path& path, const std::string& bytes);

// A name Qt cannot keep (bytes that are no text) is written beside the target
// under one it can, then renamed to the very name asked: never to another.
void write_whole_file_by_name(const std::filesystem::path& path, const std::string& bytes) {
  // The process id keeps programs apart and the atomic counter keeps calls within this one apart,
  // also across threads.
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path staged =
      path.parent_path() / (".vandrell-" + std::to_string(QCoreApplication::applicationPid()) + "-" +
                            std::to_string(counter++) + ".part");
  // write_whole_file sends a name that does not survive back here, so an unfit staged name would
  // make the two call each other without end.
  if (!platform::name_survives(staged)) {
    throw ImageWriteError("cannot create " + codecs::display_path(path) + ": its folder's name cannot be kept",
                          std::make_error_code(std::errc::invalid_argument));
  }
  write_whole_file(staged, bytes);
  std::error_code ec;
  std::filesystem::rename(staged, path, ec);
  if (ec) {
    // A second error code for the clean-up keeps the rename's own cause for the message.
    std::error_code ignored;
    std::filesystem::remove(staged, ignored);
    throw ImageWriteError("cannot write " + codecs::display_path(path) + ": " + ec.message(), ec);
  }
}

// The file appears complete or not at all: written beside the target and
// renamed over it only once every byte is on disk.
void write_whole_file(const std::filesystem::path& path, const std::string& bytes) {
  if (!platform::name_survives(path)) return write_whole_file_by_name(path, bytes);
  QSaveFile file(platform::from_path(path));
  if (!file.open(QIODevice::WriteOnly)) {
    const std::error_code cause = last_system_error();
    throw ImageWriteError("cannot create " + codecs::display_path(path) + ": " + file.errorString().toStdString(), cause);
  }
  // A disk that runs full shows first as a short write without an error;
  // the next write names the cause.
  qint64 done = 0;
  while (done < qint64(bytes.size())) {
    const qint64 n = file.write(bytes.data() + done, qint64(bytes.size()) - done);
    if (n <= 0) {
      const std::error_code cause = last_system_error();
      // Read before cancelWriting, which sets an error text of its own.
      const std::string reason = file.errorString().toStdString();
      file.cancelWriting();
      throw ImageWriteError("cannot write " + codecs::display_path(path) + ": " + reason, cause);
    }
    done += n;
  }
  // The target changes only here; without a successful commit its earlier content stays.
  if (!file.commit()) {
    const std::error_code cause = last_system_error();
    throw ImageWriteError("cannot write " + codecs::display_path(path) + ": " + file.errorString().toStdString(), cause);
  }
}

MetadataMap only(const MetadataMap& m, std::initializer_list<const char*> keys) {
  MetadataMap out;
  for (const char* k : keys)
    if (const auto it = m.find(k); it != m.end() && !it->second.empty()) out[k] = it->second;
  return out;
}

// Five attempts from everything down to nothing; repeats are left out.
std::vector<MetadataMap> metadata_attempts(const MetadataMap& metadata) {
  std::vector<MetadataMap> attempts;
  attempts.push_back(metadata);
  MetadataMap without_exif = metadata;
  without_exif.erase(META_EXIF);
  attempts.push_back(without_exif);
  MetadataMap third = only(metadata, {META_ICC_PROFILE});
  // metadata_save_args takes the packet from META_XMP alone, so the small panorama packet has to
  // move to that key to be written.
  if (const auto it = metadata.find(META_PANORAMA_XMP); it != metadata.end() && !it->second.empty()) third[META_XMP] = it->second;
  attempts.push_back(third);
  attempts.push_back(only(metadata, {META_ICC_PROFILE}));
  // The empty set stays last even after repeats are dropped, and save_image_bgr relies on it to
  // end with a throw. Metadata of an ICC profile alone gives two attempts: the profile, then
  // nothing.
  attempts.push_back({});
  std::vector<MetadataMap> unique;
  for (auto& a : attempts)
    if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(std::move(a));
  return unique;
}

}  // namespace

cv::Mat load_image_bgr(const std::filesystem::path& path, const PixelLimits& limits) {
  return load_photo_bgr(path, limits).image;
}

LoadedPhoto load_photo_bgr(const std::filesystem::path& path, const PixelLimits& limits) {
  codecs::DecodedPhoto photo = codecs::decode(codecs::read_photo_file(path), 0, limits);
  const int pages = std::max(photo.facts.pages, 1);
  return {upright_bgr(std::move(photo)), pages};
}

cv::Mat load_thumbnail_bgr(const std::filesystem::path& path, int max_width, int max_height,
                           const PixelLimits& limits) {
  if (max_width < 1 || max_height < 1) throw std::invalid_argument("thumbnail box must be at least 1 x 1");
  const std::string bytes = codecs::read_photo_file(path);
  // A square target: the scale is the same whichever way the photo turns.
  const long long target = 2LL * std::max(max_width, max_height);
  // Twice the longer box side leaves room for the area step below. A 320 x 240 box asks for 640: a
  // 6000 x 4000 JPEG may come at 1/4 (1500 x 1000) but not at 1/8, whose height of 500 is too
  // short.
  const int reduce_to = int(std::min<long long>(target, INT32_MAX));
  cv::Mat image = upright_bgr(codecs::decode(bytes, reduce_to, limits));
  const cv::Size size = thumbnail_size(image.cols, image.rows, max_width, max_height);
  if (size == image.size()) return image;
  // Bicubic sampling alone aliases on large reductions; an area step first
  // brings the image to twice the target.
  if (image.cols > 2 * size.width && image.rows > 2 * size.height)
    cv::resize(image, image, cv::Size(2 * size.width, 2 * size.height), 0, 0, cv::INTER_AREA);
  cv::Mat out;
  cv::resize(image, out, size, 0, 0, cv::INTER_CUBIC);
  return out;
}

JpegEncoding read_jpeg_encoding(const std::filesystem::path& path) {
  try {
    const std::string bytes = codecs::read_photo_file(path);
    if (codecs::sniff_format(bytes) != codecs::PhotoFormat::jpeg) return {};
    const codecs::PhotoFacts facts = codecs::read_facts(bytes);
    // A multi-picture file is no plain JPEG: its other pictures would not follow.
    if (facts.multi_picture || facts.qtables.empty()) return {};
    JpegEncoding encoding;
    encoding.qtables = facts.qtables;
    encoding.optimize = true;
    // Only three components with both chroma planes at 1 x 1 can map to a code, for example (2,2),
    // (1,1), (1,1) to 2. Other layouts, grey included, keep their tables and leave subsampling
    // unset.
    if (facts.sampling.size() == 3 && facts.sampling[1] == std::pair(1, 1) && facts.sampling[2] == std::pair(1, 1)) {
      const auto y = facts.sampling[0];
      if (y == std::pair(1, 1)) encoding.subsampling = 0;
      else if (y == std::pair(2, 1)) encoding.subsampling = 1;
      else if (y == std::pair(2, 2)) encoding.subsampling = 2;
    }
    return encoding;
  } catch (...) {
    return {};
  }
}

void save_image_bgr(const cv::Mat& image, const std::filesystem::path& path, int quality,
                    const std::optional<MetadataMap>& metadata, const std::optional<JpegEncoding>& encoding,
                    const std::filesystem::path& source) {
  if (image.empty() || image.type() != CV_8UC3) throw ImageWriteError("image to save is not an 8-bit three-channel image");
  if (!source.empty() && same_file(path, source)) throw ImageWriteError("refusing to write over the source photo " + codecs::display_path(source));
  const std::string suffix = lowercase_extension(path);
  const codecs::PhotoFormat format = format_for_suffix(suffix);
  if (format == codecs::PhotoFormat::unknown) throw ImageWriteError("no writer for the file type of " + codecs::display_path(path));

  codecs::EncodeOptions options;
  // The pointer refers to the caller's object, which outlives options; quality stays unset then,
  // so only one of the two applies.
  if (format == codecs::PhotoFormat::jpeg && encoding && !encoding->empty()) options.encoding = &*encoding;
  else if (format == codecs::PhotoFormat::jpeg || format == codecs::PhotoFormat::webp) options.quality = quality;

  const MetadataMap given = metadata.value_or(MetadataMap{});
  for (const MetadataMap& attempt : metadata_attempts(given)) {
    try {
      // Encoding finishes before write_whole_file opens anything, so an attempt the encoder
      // refuses leaves no trace on disk.
      write_whole_file(path, codecs::encode(image, format, options, detail::metadata_save_args(suffix, attempt)));
      return;
    } catch (const ImageWriteError& e) {
      // Less metadata helps an encoder that refused it, not a file system that refuses the file.
      if (attempt.empty() || e.cause()) throw;
    }
  }
}

}  // namespace vandrell
