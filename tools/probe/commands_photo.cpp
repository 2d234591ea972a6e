// Photo files: thumbnails and the metadata that an export would carry.
#include "probe.h"

#include "photo/exif_block.h"
#include "photo/photo_io.h"
#include "photo/photo_metadata.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <iostream>
#include <stdexcept>
#include <string>

namespace vandrell::probe {
namespace {

// Every kind of bad input ends at the one throw below. "640px" uses 3 of 5 characters and falls
// through, "0" fails the minimum, and letters or overflow arrive by way of the empty catch.
int parse_side(const std::string& text) {
  try {
    size_t used = 0;
    const int value = std::stoi(text, &used);
    if (used == text.size() && value >= 1) return value;
  } catch (const std::exception&) {
  }
  throw UsageError{"W and H are whole numbers of at least 1"};
}

int thumb_command(const Args& args) {
  const Options options = parse_options(args);
  if (options.positional.size() != 3) throw UsageError{"thumb needs IN W H"};
  cv::Mat thumb;
  try {
    // Both sides are parsed before the load starts, as arguments are evaluated before the call. A
    // UsageError from them passes through this try, which catches only the cancellation.
    thumb = load_thumbnail_bgr(options.positional[0], parse_side(options.positional[1]), parse_side(options.positional[2]));
  } catch (const ImageReadCancelled&) {
    std::cout << "cancelled\n";  // a stop: main answers it as one
    return 1;
  }
  std::cout << thumb.cols << "x" << thumb.rows << '\n';
  if (options.has("out")) save_image_bgr(thumb, options.get("out"), 95, std::nullopt, std::nullopt, options.positional[0]);
  return 0;
}

const char* directory_name(exif::Directory d) {
  // There is no default case, so a compiler can warn when a new directory is added to the enum
  // without a name here.
  switch (d) {
    case exif::Directory::ifd0: return "ifd0";
    case exif::Directory::exif: return "exif";
    case exif::Directory::gps: return "gps";
    case exif::Directory::interop: return "interop";
  }
  return "";
}

// Reports which kinds of metadata the map holds, and for EXIF the tag names grouped by directory,
// but not the values.
QJsonObject travels(const MetadataMap& map) {
  QJsonObject out;
  out["icc_profile"] = map.contains(META_ICC_PROFILE);
  QJsonObject tags;
  if (const auto it = map.find(META_EXIF); it != map.end()) {
    // The stored EXIF entry begins with a header that inspect is not given. The entry must be at
    // least as long as that header, or substr throws.
    if (const auto summary = exif::inspect(std::string_view(it->second).substr(exif::EXIF_HEADER.size()))) {
      for (const auto& t : summary->tags) {
        // toArray returns a copy, empty for a directory not seen before, so the extended list has
        // to be stored back below.
        QJsonArray list = tags[directory_name(t.directory)].toArray();
        list.append(QString::fromStdString(exif::tag_name(t.directory, t.tag)));
        tags[directory_name(t.directory)] = list;
      }
    }
  }
  // Null means the map has no EXIF entry. An empty object means there is one, but no tags could be
  // listed from it.
  out["exif_tags"] = map.contains(META_EXIF) ? QJsonValue(tags) : QJsonValue();
  const auto xmp = map.find(META_XMP);
  out["xmp"] = xmp != map.end();
  out["gpano"] = xmp != map.end() && xmp->second.find(GPANO_NS) != std::string::npos;
  out["panorama_xmp"] = map.contains(META_PANORAMA_XMP);
  return out;
}

int meta_command(const Args& args) {
  if (args.size() != 1) throw UsageError{"meta needs IN"};
  QJsonObject out;
  // The same file is read with the capture flag on and off, so the output shows side by side what
  // the flag changes. If either read fails, nothing is printed.
  for (const bool capture : {true, false}) {
    const std::optional<MetadataMap> map = try_read_image_metadata(args[0], capture);
    if (!map) throw std::runtime_error("the metadata of " + args[0] + " could not be read");
    out[capture ? "capture" : "no_capture"] = travels(*map);
  }
  std::cout << QJsonDocument(out).toJson(QJsonDocument::Indented).toStdString();
  return 0;
}

const Registrar thumb_reg("thumb", "thumb IN W H [--out FILE]", thumb_command);
const Registrar meta_reg("meta", "meta IN", meta_command);

}  // namespace
}  // namespace vandrell::probe
