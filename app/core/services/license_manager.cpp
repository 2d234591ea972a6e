/*
 * Supplies the third-party component list and the notice and license texts that go with it. Both
 * readers take the folder from their caller and go through read_text, whose nullopt they turn into
 * a fallback, so a missing or unreadable file yields text rather than an error.
 */
#include "services/license_manager.h"

#include "services/i18n.h"

#include "services/app_identity.h"

#include <QFile>
#include <QStringDecoder>

namespace vandrell {

namespace fs = std::filesystem;

// The size is part of the type: a tenth entry does not compile until the 9 is raised, while a
// removed one would leave an empty component at the end. The last field is a bare file name that
// read_license appends to its folder, so it must match the file on disk.
const std::array<ThirdPartyComponent, 9> COMPONENTS = {{
    {"OpenVINO Runtime", "Apache License 2.0", "https://github.com/openvinotoolkit/openvino",
     "openvino_LICENSE.txt"},
    {"Open Model Zoo (Modell: person-vehicle-bike-detection-crossroad-0078)", "Apache License 2.0",
     "https://github.com/openvinotoolkit/open_model_zoo", "open_model_zoo_LICENSE.txt"},
    {"Qt 6", "LGPL v3", "https://www.qt.io/", "qt_LICENSE.txt"},
    {"OpenCV", "Apache License 2.0", "https://opencv.org/", "opencv_LICENSE.txt"},
    {QString::fromUtf8(u8"Bildbibliotheken (libjpeg-turbo, libpng, libwebp, libtiff, libheif, libexif)"),
     "IJG/BSD-3-Clause/Zlib, libpng-2.0, BSD-3-Clause, libtiff, LGPL v3, LGPL v2.1+",
     "https://libjpeg-turbo.org/, http://www.libpng.org/, https://developers.google.com/speed/webp, "
     "https://libtiff.gitlab.io/libtiff/, https://github.com/strukturag/libheif, https://libexif.github.io/",
     "image_libraries_LICENSE.txt"},
    {"FFmpeg (LGPL-Build)", "LGPL v2.1+", "https://ffmpeg.org/", "ffmpeg_LICENSE.txt"},
    {"ONNX Runtime (inkl. DirectML)", "MIT", "https://onnxruntime.ai/", "onnxruntime_LICENSE.txt"},
    {"YOLOX (Modelle: yolox_nano, yolox_s, yolox_m)", "Apache License 2.0", "https://github.com/Megvii-BaseDetection/YOLOX",
     "yolox_LICENSE.txt"},
    {"YuNet (Modell: face_detection_yunet_2023mar)", "MIT", "https://github.com/opencv/opencv_zoo",
     "yunet_LICENSE.txt"},
}};

namespace {

// The file's text, or nullopt when it cannot be opened or read. Invalid UTF-8
// is decoded with replacement characters: a damaged notice must still show.
std::optional<QString> read_text(const fs::path& path) {
  QFile file(QString::fromStdU16String(path.u16string()));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = file.readAll();
  // readAll has no error result of its own; without this check a failed read would pass for an
  // empty or shortened text.
  if (file.error() != QFileDevice::NoError) return std::nullopt;
  // Stateless: a sequence cut off at the end becomes a replacement character too.
  QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  return QString(decode(bytes));
}

}  // namespace

fs::path licenses_dir() {
  return install_root() / "app" / "licenses";
}

QString read_notices(const fs::path& folder) {
  // An English run reads the English twin where it ships.
  if (current_language() == "en") {
    // The test is for presence, not content: an empty English file is returned as it is, and only
    // nullopt falls through to the German one.
    if (auto text = read_text(folder / "THIRD_PARTY_NOTICES_en.txt")) return *text;
  }
  if (auto text = read_text(folder / "THIRD_PARTY_NOTICES.txt")) return *text;
  return "THIRD_PARTY_NOTICES.txt wurde nicht gefunden.";
}

QString read_license(const ThirdPartyComponent& component, const fs::path& folder) {
  const fs::path file = folder / fs::path(component.license_file.toStdU16String());
  if (auto text = read_text(file)) return *text;
  // The three values go into one arg call, which substitutes in a single pass, so a "%2" inside a
  // value stays literal.
  return QString("Lizenzdatei '%1' wurde nicht gefunden.\nLizenz: %2\nQuelle: %3")
      .arg(component.license_file, component.license_name, component.url);
}

}  // namespace vandrell
