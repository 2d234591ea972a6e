/*
 * Reads the metadata a photo may take along, cleans or rebuilds it, and sorts it into the items
 * the encoders write. try_read_image_metadata fills a map from the codecs' facts: an RGB profile
 * in either mode; with capture set, also rebuilt EXIF, the source's XMP after capture_xmp, and a
 * panorama packet under its own key; without it, only the panorama packet, as the XMP entry. On
 * saving, metadata_save_args turns the map into items by file suffix. XMP is edited as text with
 * regular expressions, and prefixes are looked up by namespace because XML lets a packet choose
 * them freely.
 */
#include "photo/photo_metadata.h"

#include "photo/exif_block.h"
#include "photo/photo_codecs.h"

#include <QRegularExpression>
#include <QString>

#include <set>
#include <utility>
#include <vector>

namespace vandrell {
namespace {

constexpr const char* TIFF_NS = "http://ns.adobe.com/tiff/1.0/";
constexpr const char* XMP_BASIC_NS = "http://ns.adobe.com/xap/1.0/";
constexpr const char* XMP_IMAGE_NS = "http://ns.adobe.com/xap/1.0/g/img/";
constexpr const char* XMP_NOTE_NS = "http://ns.adobe.com/xmp/note/";

// Properties whose value is a whole picture in base64. Portrait and depth
// photos keep the unblurred photo, its depth map or a second view there.
struct ImageProperties {
  const char* ns;
  const char* usual_prefix;
  std::initializer_list<const char*> names;
};
const ImageProperties EMBEDDED_IMAGES[] = {
    {"http://ns.google.com/photos/1.0/image/", "GImage", {"Data"}},
    {"http://ns.google.com/photos/1.0/depthmap/", "GDepth", {"Data", "Confidence"}},
    {"http://ns.leiainc.com/photos/1.0/image/", "LImage", {"RightAlbedo"}},
};

// GPano values that name software or capture times never travel.
const std::set<QString>& gpano_private() {
  static const std::set<QString> names{"CaptureSoftware", "FirstPhotoDate", "LastPhotoDate", "StitchingSoftware"};
  return names;
}

constexpr auto UNICODE = QRegularExpression::UseUnicodePropertiesOption;

// Per thread: one QRegularExpression object is reentrant, not shared safely.
const QRegularExpression& gpano_value() {
  // Accepts 1 to 64 word characters, dots, plus and minus signs over the whole value, so 360.0
  // passes and a value with a space, quote, ampersand or angle bracket fails. panorama_xmp writes
  // the values without escaping and depends on that.
  thread_local const QRegularExpression re(QStringLiteral(R"(\A[\w.+\-]{1,64}\z)"), UNICODE);
  return re;
}

// Byte-exact text for edits with ASCII patterns: every byte is one character.
QString as_latin1(std::string_view bytes) { return QString::fromLatin1(bytes.data(), qsizetype(bytes.size())); }
std::string from_latin1(const QString& text) { return text.toLatin1().toStdString(); }

// The prefixes bound to `ns` in the packet, plus the usual one.
std::vector<QString> prefixes_for(const QString& text, const char* ns, const QString& usual) {
  std::vector<QString> prefixes{usual};
  const QRegularExpression re(QStringLiteral(R"(xmlns:([\w.\-]+)\s*=\s*["'])") + QRegularExpression::escape(QString::fromLatin1(ns)) +
                              QStringLiteral(R"(["'])"));
  for (auto it = re.globalMatch(text); it.hasNext();) {
    const QString p = it.next().captured(1);
    // One namespace may be declared on several elements; a prefix is still listed once. A packet
    // that binds the TIFF namespace to t yields tiff, then t.
    if (std::find(prefixes.begin(), prefixes.end(), p) == prefixes.end()) prefixes.push_back(p);
  }
  return prefixes;
}

// Removes the property `prefix`:`name` (escaped) in each of its forms: empty
// element, element with content, attribute.
void remove_property(QString& text, const QString& prefix, const QString& name) {
  const QString p = prefix + QStringLiteral(":") + name;
  text.remove(QRegularExpression(QStringLiteral(R"(<%1(?:\s[^>]*)?/>)").arg(p)));
  // The look-behind refuses an empty element as an opening tag; otherwise the lazy match would run
  // on from it to some later closing tag and delete what lies between.
  text.remove(QRegularExpression(QStringLiteral(R"(<%1(?:\s[^>]*)?(?<!/)>[\s\S]*?</%1\s*>)").arg(p)));
  text.remove(QRegularExpression(QStringLiteral(R"(\s%1\s*=\s*(?:"[^"]*"|'[^']*'))").arg(p)));
}

}  // namespace

namespace detail {

const std::set<std::string> ICC_SUFFIXES{".jpg", ".jpeg", ".png", ".webp", ".tif", ".tiff"};
const std::set<std::string> EXIF_SUFFIXES{".jpg", ".jpeg", ".png", ".webp", ".tif", ".tiff"};
const std::set<std::string> XMP_SUFFIXES{".jpg", ".jpeg", ".png", ".webp", ".tif", ".tiff"};

SaveItems metadata_save_args(const std::string& suffix, const MetadataMap& metadata) {
  SaveItems items;
  const auto value = [&](const char* key) -> std::string {
    const auto it = metadata.find(key);
    return it == metadata.end() ? std::string() : it->second;
  };
  if (ICC_SUFFIXES.contains(suffix)) items.icc_profile = value(META_ICC_PROFILE);
  if (EXIF_SUFFIXES.contains(suffix)) items.exif = value(META_EXIF);
  const std::string xmp = value(META_XMP);
  if (!xmp.empty() && XMP_SUFFIXES.contains(suffix)) {
    if (suffix == ".png") {
      // A PNG iTXt entry must be UTF-8; the round trip through QString turns invalid bytes into
      // replacement characters.
      items.png_itxt_xmp = QString::fromUtf8(xmp.data(), qsizetype(xmp.size())).toUtf8().toStdString();
    } else if (suffix == ".tif" || suffix == ".tiff") {
      items.tiff_xmp = xmp;
    } else {
      items.xmp = xmp;
    }
  }
  return items;
}

std::optional<std::string> raw_xmp(const codecs::PhotoFacts& facts) {
  // The first non-empty packet wins, so the result is never an empty string.
  for (const std::string* candidate : {&facts.xmp, &facts.png_text_xmp, &facts.tiff_xmp})
    if (!candidate->empty()) return *candidate;
  return std::nullopt;
}

std::optional<long long> orientation_value(const codecs::PhotoFacts& facts) {
  // The decoder has turned the pixels already; an orientation from EXIF or XMP would turn them a
  // second time.
  if (facts.container_oriented) return 1;
  if (!facts.exif.empty()) {
    if (const auto summary = exif::inspect(facts.exif); summary && summary->orientation) return summary->orientation;
  }
  if (const auto xmp = raw_xmp(facts)) {
    // Only a fallback where EXIF gives no orientation. It takes one digit; a value such as 0 or 9
    // is returned as it stands, and apply_orientation then leaves the pixels alone.
    thread_local const QRegularExpression re(QStringLiteral(R"(tiff:Orientation(?:="|='|>)([0-9]))"));
    const auto m = re.match(as_latin1(*xmp));
    if (m.hasMatch()) return m.captured(1).toLongLong();
  }
  return std::nullopt;
}

std::string capture_xmp(std::string_view packet) {
  // One character per byte keeps UTF-8 text outside the edited places byte for byte as it was.
  QString text = as_latin1(packet);
  // The pixels are turned upright on loading; a reader of XMP must not turn them again.
  for (const QString& p : prefixes_for(text, TIFF_NS, QStringLiteral("tiff"))) {
    const QString q = QRegularExpression::escape(p);
    // The pattern has a single group, so the replacement reads as group 1 followed by the digit 1:
    // an orientation of 6 becomes 1 and the text before it stays.
    text.replace(QRegularExpression(QStringLiteral(R"((%1:Orientation\s*=\s*["']\s*)[0-9]+)").arg(q)), QStringLiteral("\\11"));
    text.replace(QRegularExpression(QStringLiteral(R"((<%1:Orientation>\s*)[0-9]+)").arg(q)), QStringLiteral("\\11"));
  }
  // Embedded thumbnails show the photo before anonymisation.
  for (const QString& p : prefixes_for(text, XMP_BASIC_NS, QStringLiteral("xmp"))) {
    const QString q = QRegularExpression::escape(p);
    // The empty form has to go first: the next pattern would take it for an opening tag and delete
    // up to a later closing tag.
    text.remove(QRegularExpression(QStringLiteral(R"(<%1:Thumbnails\b[^>]*/>)").arg(q)));
    text.remove(QRegularExpression(QStringLiteral(R"(<%1:Thumbnails\b[^>]*>[\s\S]*?</%1:Thumbnails\s*>)").arg(q)));
  }
  for (const QString& p : prefixes_for(text, XMP_IMAGE_NS, QStringLiteral("xmpGImg"))) {
    const QString q = QRegularExpression::escape(p);
    text.remove(QRegularExpression(QStringLiteral(R"(<%1:(\w+)\b[^>]*>[\s\S]*?</%1:\1\s*>)").arg(q)));
    text.remove(QRegularExpression(QStringLiteral(R"(<%1:\w+\b[^>]*/>)").arg(q)));
    text.remove(QRegularExpression(QStringLiteral(R"(\s%1:\w+\s*=\s*(?:"[^"]*"|'[^']*'))").arg(q)));
  }
  // Nor may an embedded picture of the source travel.
  for (const ImageProperties& property : EMBEDDED_IMAGES) {
    for (const QString& p : prefixes_for(text, property.ns, QString::fromLatin1(property.usual_prefix)))
      for (const char* name : property.names) remove_property(text, QRegularExpression::escape(p), QString::fromLatin1(name));
  }
  // The extended part of a JPEG's packet is never written; a reference to it would dangle.
  for (const QString& p : prefixes_for(text, XMP_NOTE_NS, QStringLiteral("xmpNote")))
    remove_property(text, QRegularExpression::escape(p), QStringLiteral("HasExtendedXMP"));
  return from_latin1(text);
}

}  // namespace detail

std::optional<std::string> panorama_xmp(std::string_view xmp) {
  const QString text = QString::fromUtf8(xmp.data(), qsizetype(xmp.size()));
  thread_local const QRegularExpression ns_re(QStringLiteral(R"(xmlns:([\w.\-]+)\s*=\s*["'])") +
                                            QRegularExpression::escape(QString::fromLatin1(GPANO_NS)),
                                        UNICODE);
  const auto ns = ns_re.match(text);
  if (!ns.hasMatch()) return std::nullopt;
  const QString prefix = QRegularExpression::escape(ns.captured(1));

  std::vector<std::pair<QString, QString>> values;
  std::set<QString> seen;
  const auto add = [&](const QString& name, const QString& value) {
    // The first value of a name wins, and attributes are scanned before elements.
    if (seen.insert(name).second) values.emplace_back(name, value.trimmed());
  };
  const QRegularExpression attribute(prefix + QStringLiteral(R"(:(\w+)\s*=\s*(["'])([^\n]*?)\2)"), UNICODE);
  for (auto it = attribute.globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    add(m.captured(1), m.captured(3));
  }
  // Matches elements that hold plain text and carry no attributes; nested structures fall out.
  const QRegularExpression element(QStringLiteral("<") + prefix + QStringLiteral(R"(:(\w+)>([^<]*)</)") + prefix +
                                       QStringLiteral(R"(:\1>)"),
                                   UNICODE);
  for (auto it = element.globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    add(m.captured(1), m.captured(2));
  }
  std::erase_if(values, [](const auto& nv) {
    return gpano_private().contains(nv.first) || !gpano_value().match(nv.second).hasMatch();
  });
  // Checked after the filter, so a ProjectionType whose value was rejected counts as absent.
  if (std::none_of(values.begin(), values.end(), [](const auto& nv) { return nv.first == QLatin1String("ProjectionType"); }))
    return std::nullopt;

  // The packet is built anew from the accepted names and values, so no other text of the source
  // gets in; the prefix becomes GPano whatever the source called it.
  QString out;
  out += QStringLiteral("<?xpacket begin=\"") + QChar(0xFEFF) + QStringLiteral("\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n");
  out += QStringLiteral("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n");
  out += QStringLiteral(" <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n");
  out += QStringLiteral("  <rdf:Description rdf:about=\"\"\n");
  out += QStringLiteral("    xmlns:GPano=\"") + QString::fromLatin1(GPANO_NS) + QStringLiteral("\"");
  for (const auto& [name, value] : values) out += QStringLiteral("\n    GPano:") + name + QStringLiteral("=\"") + value + QStringLiteral("\"");
  out += QStringLiteral("/>\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>");
  return out.toUtf8().toStdString();
}

// No value means the metadata could not be read or carried over whole; an empty map means the
// photo was read and has nothing to carry. read_image_metadata gives up that difference.
std::optional<MetadataMap> try_read_image_metadata(const std::filesystem::path& path, bool capture) {
  try {
    const std::string bytes = codecs::read_photo_file(path);
    const codecs::PhotoFacts facts = codecs::read_facts(bytes);
    if (facts.metadata_lost) return std::nullopt;
    MetadataMap map;
    // Bytes 16 to 19 of an ICC header name the colour space; a grey or CMYK profile would not
    // describe the BGR pixels that are saved. Without the length test a profile shorter than 16
    // bytes would make compare throw and lose the whole map.
    if (facts.icc.size() >= 20 && facts.icc.compare(16, 4, "RGB ") == 0) map[META_ICC_PROFILE] = facts.icc;
    const auto orientation = detail::orientation_value(facts);
    // Panorama values give sizes and offsets in stored pixels, which no longer fit once loading
    // turns the photo.
    const bool upright = !orientation || *orientation == 1;
    const auto xmp = detail::raw_xmp(facts);
    const auto panorama = (xmp && upright) ? panorama_xmp(*xmp) : std::nullopt;
    if (capture) {
      if (!facts.exif.empty()) {
        const auto summary = exif::inspect(facts.exif);
        // An EXIF block that cannot be inspected or has no tags in its first directory is passed
        // over; one that has tags but cannot be rebuilt fails the whole read.
        if (summary && summary->ifd0_tags > 0) {
          auto rebuilt = exif::rebuild_for_export(facts.exif, {.tiff_file = facts.exif_is_tiff_file});
          if (!rebuilt) return std::nullopt;
          map[META_EXIF] = std::move(*rebuilt);
        }
      }
      if (xmp) map[META_XMP] = detail::capture_xmp(*xmp);
      // The separate key lets metadata_attempts fall back to this packet when the full XMP is
      // refused.
      if (panorama) map[META_PANORAMA_XMP] = *panorama;
    } else if (panorama) {
      map[META_XMP] = *panorama;
    }
    std::erase_if(map, [](const auto& kv) { return kv.second.empty(); });
    return map;
  } catch (...) {
    return std::nullopt;
  }
}

MetadataMap read_image_metadata(const std::filesystem::path& path, bool capture) {
  // Optional data: a file that cannot be read carries nothing.
  return try_read_image_metadata(path, capture).value_or(MetadataMap{});
}

}  // namespace vandrell
