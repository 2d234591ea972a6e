#include "services/update_check.h"

#include "services/app_identity.h"
#include "services/i18n.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

namespace vandrell {

UpdateCheckError::UpdateCheckError(const QString& message)
    : std::runtime_error(message.toStdString()) {}

namespace {

UpdateCheckError unreachable() {
  return UpdateCheckError(
      tr(u8"Der Update-Server ist gerade nicht erreichbar. Bitte versuche es später erneut."));
}

UpdateCheckError unreadable() {
  return UpdateCheckError(tr(u8"Die Update-Informationen konnten nicht gelesen werden."));
}

bool is_https_with_host(const QUrl& url) {
  return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

// A JSON number in its usual decimal form: integers exactly, other numbers in
// the shortest form that reads back the same, a whole one keeping its ".0".
QString number_text(const QJsonValue& value) {
  const QVariant v = value.toVariant();
  if (v.typeId() == QMetaType::LongLong) return QString::number(v.toLongLong());
  const double d = value.toDouble();
  if (!std::isfinite(d)) return QString::number(d);
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  if (ec != std::errc()) return QString::number(d, 'g', QLocale::FloatingPointShortest);
  QString text = QString::fromLatin1(buffer, end - buffer);
  if (!text.contains(u'.') && !text.contains(u'e')) text += QStringLiteral(".0");
  return text;
}

// Text and numbers are taken as text; anything else (true, null, a list, an
// object) has no text.
std::optional<QString> value_text(const QJsonValue& value) {
  if (value.isString()) return value.toString();
  if (value.isDouble()) return number_text(value);
  return std::nullopt;
}

bool is_strict_utf8(const QByteArray& bytes) {
  // Stateless, so a sequence cut off at the end counts as an error too.
  QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  const QString decoded = decoder.decode(bytes);
  return !decoder.hasError();
}

std::optional<UpdateInfo> read_manifest(const QByteArray& body) {
  // A byte-order mark is not part of a JSON text.
  if (body.startsWith("\xEF\xBB\xBF") || !is_strict_utf8(body)) throw unreadable();
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) throw unreadable();
  const QJsonObject manifest = doc.object();

  QString latest;
  if (manifest.contains(QLatin1String("version"))) {
    const auto text = value_text(manifest.value(QLatin1String("version")));
    if (!text) throw unreadable();
    latest = text->trimmed();
  }
  if (latest.isEmpty()) throw unreadable();
  if (!detail::is_newer_version(latest, QString::fromUtf8(APP_VERSION))) return std::nullopt;

  UpdateInfo info;
  info.version = latest;
  info.url = DEFAULT_DOWNLOAD_URL;
  if (manifest.contains(QLatin1String("url"))) {
    const auto text = value_text(manifest.value(QLatin1String("url")));
    info.url = detail::safe_download_url(text.value_or(QString()));
  }
  if (manifest.contains(QLatin1String("notes")))
    info.notes = value_text(manifest.value(QLatin1String("notes"))).value_or(QString());
  return info;
}

int clamp_ms(long long ms) {
  return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

// The answer's body, or UpdateCheckError. The manager is made and destroyed
// here, so nothing (connections, cookies, cache) outlives the call.
QByteArray fetch(const QUrl& url, int timeout_seconds, const QList<QSslCertificate>& roots) {
  QNetworkAccessManager manager;

  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::UserAgentHeader,
                    QStringLiteral("Vandrell/") + QString::fromUtf8(APP_VERSION));
  // Never from https to http, and not round in circles.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setMaximumRedirectsAllowed(MAX_UPDATE_REDIRECTS);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  // One small file: plain HTTP/1.1 keeps the transfer simple.
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  // Restarts with every byte moved, so it bounds each wait, not the whole transfer.
  request.setTransferTimeout(clamp_ms(timeout_seconds * 1000LL));

  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
  if (!roots.isEmpty()) ssl.setCaCertificates(roots);
  request.setSslConfiguration(ssl);

  std::unique_ptr<QNetworkReply> reply(manager.get(request));
  reply->setReadBufferSize(MAX_MANIFEST_BYTES);

  QByteArray body;
  bool too_large = false;
  bool past_deadline = false;
  QEventLoop loop;
  auto drain = [&] {
    if (too_large || !reply->isOpen()) return;
    body += reply->readAll();
    if (body.size() > MAX_MANIFEST_BYTES) {
      too_large = true;
      reply->abort();
    }
  };
  QObject::connect(reply.get(), &QIODevice::readyRead, &loop, drain);
  QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
    past_deadline = true;
    reply->abort();
  });
  deadline.start(clamp_ms(timeout_seconds * 1000LL * UPDATE_DEADLINE_FACTOR));
  if (!reply->isFinished()) loop.exec();
  deadline.stop();
  drain();

  if (too_large) throw unreadable();
  if (past_deadline || reply->error() != QNetworkReply::NoError) throw unreachable();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status < 200 || status > 299) throw unreachable();
  return body;
}

}  // namespace

std::optional<UpdateInfo> check_for_update(int timeout_seconds, const UpdateSource& source) {
  if (timeout_seconds <= 0) throw std::invalid_argument("update check: time-out must be positive");
  const QUrl url(source.url, QUrl::StrictMode);
  if (!is_https_with_host(url)) throw std::invalid_argument("update check: source must be https");
  return read_manifest(fetch(url, timeout_seconds, source.trusted_roots));
}

namespace detail {

VersionParts version_parts(const QString& version) {
  QString text = version.trimmed();
  qsizetype skip = 0;
  while (skip < text.size() && text[skip] == u'v') ++skip;
  const std::u32string chars = text.mid(skip).toStdU32String();

  // Any decimal digit, not only ASCII ones, as QChar counts them.
  const auto digit = [](char32_t c) -> int {
    if (!QChar::isDigit(c)) return -1;
    const int value = QChar::digitValue(c);
    return value >= 0 && value <= 9 ? value : -1;
  };
  // Leading zeros carry no value: an empty number is 0.
  const auto append_digit = [](std::string& number, int value) {
    if (!(number.empty() && value == 0)) number += static_cast<char>('0' + value);
  };
  const auto number_text = [](const std::string& number) { return number.empty() ? std::string("0") : number; };

  VersionParts parts;
  size_t i = 0;
  // Release chunks up to the dot: what stands before a chunk's digits is
  // dropped, what follows them starts the pre-release tag.
  while (true) {
    while (i < chars.size() && chars[i] != U'.' && digit(chars[i]) < 0) ++i;
    std::string number;
    while (i < chars.size() && digit(chars[i]) >= 0) append_digit(number, digit(chars[i++]));
    parts.release.push_back(number_text(number));
    if (i >= chars.size()) return parts;
    if (chars[i] == U'.') {
      ++i;
      continue;
    }
    break;
  }
  // The tag: runs of digits and of letters; everything else only separates them.
  std::string run;
  enum class Run { None, Number, Word } kind = Run::None;
  const auto close_run = [&] {
    if (kind == Run::Number) parts.pre_release.push_back(number_text(run));
    if (kind == Run::Word) parts.pre_release.push_back(run);
    run.clear();
    kind = Run::None;
  };
  for (; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (const int value = digit(c); value >= 0) {
      if (kind != Run::Number) close_run();
      kind = Run::Number;
      append_digit(run, value);
    } else if (QChar::isLetter(c)) {
      if (kind != Run::Word) close_run();
      kind = Run::Word;
      run += QString::fromUcs4(&c, 1).toLower().toStdString();
    } else {
      close_run();
    }
  }
  close_run();
  // A tag of separators alone ("1.4-") marks nothing.
  return parts;
}

std::vector<std::string> version_tuple(const QString& version) { return version_parts(version).release; }

int compare_version_tuples(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    // Without leading zeros, the longer digit run is the larger number.
    if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
    if (const int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int compare_versions(const VersionParts& a, const VersionParts& b) {
  if (const int c = compare_version_tuples(a.release, b.release); c != 0) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;  // the release itself is newer than its pre-release
  }
  const auto is_number = [](const std::string& s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; };
  const size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (size_t i = 0; i < common; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    if (is_number(x) != is_number(y)) return is_number(x) ? -1 : 1;  // a number ranks below a word
    int c = 0;
    if (is_number(x)) {
      c = compare_version_tuples({x}, {y});
    } else if (x != y) {
      c = x < y ? -1 : 1;
    }
    if (c != 0) return c;
  }
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

bool is_newer_version(const QString& candidate, const QString& installed) {
  return compare_versions(version_parts(candidate), version_parts(installed)) > 0;
}

QString safe_download_url(const QString& url) {
  // The page is handed to the system's browser; only a web page on https may go there.
  return is_https_with_host(QUrl(url, QUrl::StrictMode)) ? url : DEFAULT_DOWNLOAD_URL;
}

}  // namespace detail

}  // namespace vandrell
