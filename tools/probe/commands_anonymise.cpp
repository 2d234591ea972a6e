// vandrell-probe anonymise: process_image on one photo file, from the command line.

#include "probe.h"
#include "probe_engine.h"
#include "probe_settings.h"

#include "photo/photo_batch.h"
#include "platform/stop_signals.h"
#include "photo/photo_io.h"
#include "photo/photo_metadata.h"

#include "anonymise/head_mode.h"
#include "anonymise/image_processor.h"
#include "anonymise/masking.h"
#include "services/i18n.h"
#include "services/setting_values.h"
#include "services/settings.h"
#include "services/work_folder.h"
#include "services/write_failure.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <stdexcept>

namespace vandrell::probe {
namespace {

cv::Mat load_photo(const std::string& path) { return load_image_bgr(path); }

// Writes as the export does: the metadata that may travel, and at "original"
// the source JPEG's own tables and subsampling.
void save_photo(const cv::Mat& image, const std::string& in, const std::string& out, bool keep_metadata,
                const std::string& image_quality) {
  // Read from the source file again, because the cv::Mat carries pixels and no metadata.
  const MetadataMap metadata = read_image_metadata(in, keep_metadata);
  // Stays unset for the other qualities and when the source yields no JPEG encoding; the quality
  // value is then all the writer gets.
  std::optional<JpegEncoding> encoding;
  if (image_quality == IMAGE_QUALITY_ORIGINAL) {
    JpegEncoding source = read_jpeg_encoding(in);
    if (!source.empty()) encoding = std::move(source);
  }
  save_image_bgr(image, out, image_quality_value(image_quality), metadata, encoding, in);
}

// Throws with the path in the message, both when the file cannot be opened and when it is not
// valid JSON, so the user can tell which of several files is meant.
QJsonDocument read_json(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot open " + path);
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
  if (error.error != QJsonParseError::NoError) {
    throw std::runtime_error(path + ": " + error.errorString().toStdString());
  }
  return doc;
}

// A missing key arrives as an undefined value and is refused here like text or null, so callers
// need no test of their own for presence.
double number(const QJsonValue& v, const std::string& what) {
  if (!v.isDouble() || !std::isfinite(v.toDouble())) throw std::runtime_error(what + " must be a number");
  return v.toDouble();
}

// The range is checked before the cast, because converting a double that does not fit an int is
// undefined. Fractions are cut towards zero: 12.9 becomes 12.
int pixel(const QJsonValue& v, const std::string& what) {
  const double d = number(v, what);
  if (std::fabs(d) > 1.0e9) throw std::runtime_error(what + " is out of range");
  return static_cast<int>(d);
}

// Checks the list and its length, not the elements. [1, "a", 3, 4] passes here and fails in
// number() or pixel() at the caller.
QJsonArray numbers(const QJsonValue& v, int count, const std::string& what) {
  if (!v.isArray() || v.toArray().size() != count) {
    throw std::runtime_error(what + " must be a list of " + std::to_string(count) + " numbers");
  }
  return v.toArray();
}

// A list of detect's records, or an object holding one as "detections"
// (the line that `vandrell-probe detect` prints).
std::vector<Detection> parse_detections(const QJsonDocument& doc) {
  const QJsonArray list = doc.isArray() ? doc.array() : doc.object().value("detections").toArray();
  // toArray() gives an empty list for a missing or wrong value, so this test is what tells a
  // mistake from a real empty list, which is valid and means no detections.
  if (!doc.isArray() && !doc.object().value("detections").isArray()) {
    throw std::runtime_error("detections: expected a list of detections");
  }
  std::vector<Detection> out;
  for (int i = 0; i < list.size(); ++i) {
    const std::string at = "detection " + std::to_string(i);
    // An entry that is no object turns into an empty one and fails at class_name just below.
    const QJsonObject o = list.at(i).toObject();
    if (!o.value("class_name").isString()) throw std::runtime_error(at + ": class_name must be text");
    const QJsonArray b = numbers(o.value("bbox"), 4, at + ": bbox");
    Detection d;
    d.class_name = o.value("class_name").toString().toStdString();
    d.class_id = pixel(o.value("class_id"), at + ": class_id");
    d.confidence = number(o.value("confidence"), at + ": confidence");
    // Order x1, y1, x2, y2, the same as detections_json writes.
    d.bbox = {pixel(b[0], at + ": bbox"), pixel(b[1], at + ": bbox"), pixel(b[2], at + ": bbox"),
              pixel(b[3], at + ": bbox")};
    out.push_back(d);
  }
  return out;
}

std::vector<RectMask> parse_rects(const QJsonValue& v, const std::string& what) {
  std::vector<RectMask> out;
  // A missing list is fine, but an explicit null is not undefined and is refused by the next line.
  if (v.isUndefined()) return out;
  if (!v.isArray()) throw std::runtime_error(what + " must be a list");
  const QJsonArray list = v.toArray();
  for (int i = 0; i < list.size(); ++i) {
    const std::string at = what + " " + std::to_string(i);
    const QJsonArray r = numbers(list.at(i), 4, at);
    out.push_back({number(r[0], at), number(r[1], at), number(r[2], at), number(r[3], at)});
  }
  return out;
}

// Each entry [x1, y1, x2, y2] (every class at that place) or
// {"rect": [x1, y1, x2, y2], "class": "bike"}.
std::vector<Deselection> parse_deselections(const QJsonValue& v) {
  std::vector<Deselection> out;
  if (v.isUndefined()) return out;
  if (!v.isArray()) throw std::runtime_error("ignored must be a list");
  const QJsonArray list = v.toArray();
  for (int i = 0; i < list.size(); ++i) {
    const std::string at = "ignored " + std::to_string(i);
    const QJsonValue entry = list.at(i);
    Deselection d;
    if (entry.isObject()) {
      const QJsonObject o = entry.toObject();
      // Wraps the one rectangle in a list to reuse parse_rects, which either returns exactly one
      // entry or throws, so front() is valid. A missing "rect" fails there as well.
      d.place = parse_rects(QJsonArray{o.value("rect")}, at).front();
      const QJsonValue cls = o.value("class");
      if (!cls.isUndefined()) {
        if (!cls.isString()) throw std::runtime_error(at + ": class must be a text");
        d.class_name = cls.toString().toStdString();
      }
    } else {
      d.place = parse_rects(QJsonArray{entry}, at).front();
    }
    out.push_back(std::move(d));
  }
  return out;
}

// {"rects": [[x1, y1, x2, y2], ...], "keep_rects": [...], "ignored": [...],
//  "strokes": [{"points": [[x, y], ...], "radius": r, "erase": false}, ...]},
// all in shares of the image size; missing lists are empty.
MaskSet parse_masks(const QJsonDocument& doc) {
  if (!doc.isObject()) throw std::runtime_error("masks: expected a JSON object");
  const QJsonObject o = doc.object();
  MaskSet masks;
  masks.rects = parse_rects(o.value("rects"), "rects");
  masks.keep_rects = parse_rects(o.value("keep_rects"), "keep_rects");
  masks.ignored = parse_deselections(o.value("ignored"));
  const QJsonValue strokes = o.value("strokes");
  // A missing value passes and becomes an empty list below; any other type is refused.
  if (!strokes.isUndefined() && !strokes.isArray()) throw std::runtime_error("strokes must be a list");
  const QJsonArray list = strokes.toArray();
  for (int i = 0; i < list.size(); ++i) {
    const std::string at = "stroke " + std::to_string(i);
    const QJsonObject s = list.at(i).toObject();
    const QJsonArray points = s.value("points").toArray();
    // Covers three cases at once, as toArray() is empty for missing points, for a wrong type and
    // for an empty list.
    if (points.isEmpty()) throw std::runtime_error(at + ": points must be a list of at least one [x, y]");
    BrushStroke stroke;
    for (const QJsonValue& p : points) {
      const QJsonArray xy = numbers(p, 2, at + ": point");
      stroke.points.emplace_back(number(xy[0], at), number(xy[1], at));
    }
    stroke.radius = number(s.value("radius"), at + ": radius");
    // Optional, unlike the radius: a missing or non-boolean value counts as false.
    stroke.erase = s.value("erase").toBool(false);
    masks.strokes.push_back(std::move(stroke));
  }
  return masks;
}

// Writes the fields parse_detections reads, as a bare list it accepts, so the output of one run
// can be given to another with --detections.
QJsonArray detections_json(const std::vector<Detection>& detections) {
  QJsonArray out;
  for (const Detection& d : detections) {
    out.append(QJsonObject{{"class_id", d.class_id},
                           {"class_name", QString::fromStdString(d.class_name)},
                           {"confidence", d.confidence},
                           {"bbox", QJsonArray{d.bbox.x1, d.bbox.y1, d.bbox.x2, d.bbox.y2}}});
  }
  return out;
}

// Compares the files themselves, so a link or another spelling of the path counts as the same. An
// OUT that does not exist yet gives false through the error code instead of an exception.
bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

// Checks options and target first, then reads the JSON inputs, gets detections or an engine,
// processes the photo, writes it and prints the detections. Wrong usage and failures leave as
// exceptions; a stop prints "cancelled" and returns 1.
int anonymise_command(const Args& args) {
  const Options opt = parse_options(args, {"keep-metadata"});
  if (opt.positional.size() != 2) throw UsageError{"anonymise needs IN and OUT"};
  for (const auto& [name, value] : opt.named) {
    // Options that are read in the helpers, such as accelerator and settings, must be listed here
    // too, or they are refused as unknown.
    if (name != "detections" && name != "engine" && name != "model" && name != "accelerator" && name != "settings" && name != "masks" &&
        name != "keep-metadata" && name != "image-quality") {
      throw UsageError{"unknown option --" + name};
    }
  }
  if (opt.has("detections") && (opt.has("engine") || opt.has("model"))) {
    throw UsageError{"--detections and --engine exclude each other"};
  }
  const std::string& in = opt.positional[0];
  const std::string& out = opt.positional[1];
  // Comes before any work on the output folder, so a mix-up of the two paths has no effect on
  // disk.
  if (same_file(in, out)) throw std::runtime_error("OUT is the source photo itself; it is never overwritten");
  // As the window's export: the folder is checked before any work, naming it.
  const std::filesystem::path out_folder = photo_export_folder(out, std::nullopt);
  remove_stale_staging_folders(out_folder);
  if (const auto problem = batch_room_problem(out_folder, {in})) throw std::runtime_error(problem->toStdString());
  // And the name, as the window's export checks it before reading the photo.
  if (const auto problem = target_name_problem(out)) {
    throw std::runtime_error((tr(u8"Das Foto konnte nicht gespeichert werden.") + " " + *problem).toStdString());
  }

  const Settings settings = settings_from(opt);
  std::optional<MaskSet> masks;
  if (opt.has("masks")) masks = parse_masks(read_json(opt.get("masks")));
  std::optional<std::vector<Detection>> detections;
  std::shared_ptr<DetectionEngine> engine;
  // Either the detections or the engine is filled, not both. With given detections no engine is
  // built and process_image receives a null one.
  if (opt.has("detections")) {
    detections = parse_detections(read_json(opt.get("detections")));
  } else {
    engine = build_engine(with_settings_accelerator(opt, settings)).engine;
  }

  cv::Mat image;
  try {
    image = load_photo(in);
  } catch (const ImageReadCancelled&) {
    // A stop in the middle of the read: main answers it as a stop.
    std::cout << "cancelled\n";
    return 1;
  }
  if (detections && settings.head_only()) {
    // Given detections are the engine's; the head-only scope narrows them as
    // detection would (the pipeline takes given detections as final).
    detections = to_head_detections(image, *detections, get_face_detector(), settings.confidence_threshold);
  }
  ProcessedImage result;
  try {
    // Without --masks the pointer is null, which differs from an empty set. The lambda lets the
    // work ask for a stop signal while it runs; a stopped detection comes back as
    // DetectionStopped.
    result = process_image(image, engine.get(), settings, masks ? &*masks : nullptr, detections, {},
                           [] { return platform::stop_signal() != 0; });
  } catch (const DetectionStopped&) {
    std::cout << "cancelled\n";
    return 1;
  }
  // The option wins over the settings file.
  const std::string quality = opt.has("image-quality") ? opt.get("image-quality") : settings.image_quality.toStdString();
  // A stop during the work: nothing is written, and main answers it as a stop.
  if (platform::stop_signal() != 0) {
    std::cout << "cancelled\n";
    return 1;
  }
  try {
    // The flag can switch metadata on but not off: if the settings keep it, it is kept without the
    // flag too.
    save_photo(result.image, in, out, opt.has("keep-metadata") || settings.keep_metadata, quality);
  } catch (const ImageWriteError& e) {
    // The plain technical text goes to stderr here, and the exception carries the message for the
    // user with the folder in view.
    std::cerr << e.what() << '\n';
    throw std::runtime_error(photo_write_failure(e, out_folder).toStdString());
  }
  // Or during the write: what it wrote goes again.
  if (platform::stop_signal() != 0) {
    // The error code keeps a failed removal from throwing, so the stop is still reported.
    std::error_code ec;
    std::filesystem::remove(out, ec);
    std::cout << "cancelled\n";
    return 1;
  }
  // Reached after the photo is written, so this line on stdout also means that OUT is complete. It
  // is one compact line of JSON.
  std::cout << QJsonDocument(detections_json(result.detections)).toJson(QJsonDocument::Compact).toStdString()
            << '\n';
  return 0;
}

// Its construction at program start enters the command with its name, usage text and function;
// nothing here calls anonymise_command directly.
const Registrar anonymise_reg(
    "anonymise",
    "anonymise [--detections FILE.json | --engine auto|onnx|openvino [--model FILE]] [--settings FILE.json] "
    "[--masks FILE.json] [--keep-metadata] [--image-quality original|hoch|klein] IN OUT",
    anonymise_command);

}  // namespace
}  // namespace vandrell::probe
