/*
 * Shows the spherical video marking of a file as JSON, or copies it from one file to another. The
 * first command reads the marking and turns each box into its type, size and bytes; the version 1
 * box also gets its XML as text. The second hands both paths to copy_spherical and prints whether
 * anything was copied.
 */
#include "probe.h"

#include "mp4/spherical.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <iostream>

namespace vandrell::probe {
namespace {

// An MP4 box starts with a four-byte size and a four-byte type, so the type is read from offset 4.
// The size reported is the number of bytes held, not the value of the size field.
QJsonObject box_json(const Bytes& box) {
  const QByteArray bytes(reinterpret_cast<const char*>(box.data()), static_cast<qsizetype>(box.size()));
  QJsonObject out;
  out["kind"] = QString::fromLatin1(bytes.mid(4, 4));
  out["size"] = static_cast<qint64>(box.size());
  out["hex"] = QString::fromLatin1(bytes.toHex());
  return out;
}

// {"v1": box or null, "v2": [boxes]}, or null when the file carries no marking.
int spherical_command(const Args& args) {
  if (args.size() != 1) throw UsageError{"spherical takes one file"};
  const auto marking = read_spherical(args[0]);
  if (!marking) {
    std::cout << "null\n";
    return 0;
  }
  QJsonObject out;
  if (marking->v1) {
    QJsonObject v1 = box_json(*marking->v1);
    // The XML behind the header and the UUID, for reading by eye.
    const QByteArray bytes(reinterpret_cast<const char*>(marking->v1->data()),
                           static_cast<qsizetype>(marking->v1->size()));
    // A size field of 1 means that a 64-bit size follows the type, which makes the header 16 bytes
    // instead of 8. With the 16-byte UUID after it, the XML starts at byte 32 or 24. The literal
    // needs its explicit length, since it begins with zero bytes and would otherwise be taken as
    // empty.
    const qsizetype header = bytes.size() >= 4 && bytes.left(4) == QByteArray("\0\0\0\1", 4) ? 16 : 8;
    v1["xml"] = QString::fromUtf8(bytes.mid(header + 16));
    out["v1"] = v1;
  } else {
    out["v1"] = QJsonValue::Null;
  }
  QJsonArray v2;
  // With no version 2 boxes this stays an empty array, while a missing version 1 box is written as
  // null.
  for (const Bytes& b : marking->v2) v2.append(box_json(b));
  out["v2"] = v2;
  std::cout << QJsonDocument(out).toJson(QJsonDocument::Indented).toStdString();
  return 0;
}

int spherical_copy_command(const Args& args) {
  const Options options = parse_options(args, {"keep-metadata"});
  if (options.positional.size() != 2) throw UsageError{"spherical-copy needs SRC and DST"};
  const bool copied =
      copy_spherical(options.positional[0], options.positional[1], options.has("keep-metadata"));
  // A result of false is reported in the JSON only; the exit status is 0 either way.
  std::cout << "{\"copied\": " << (copied ? "true" : "false") << "}\n";
  return 0;
}

const Registrar spherical_reg("spherical", "spherical IN", spherical_command);
const Registrar spherical_copy_reg("spherical-copy", "spherical-copy SRC DST [--keep-metadata]",
                                   spherical_copy_command);

}  // namespace
}  // namespace vandrell::probe
