#pragma once
// The manual update check: fetches the maker's small version manifest over
// HTTPS and tells whether a newer version than the installed one exists.

#include "services/app_identity.h"

#include <QList>
#include <QSslCertificate>
#include <QString>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vandrell {

// Both lie on the maker's website (WEBSITE_DOMAIN). Inline, so
// they are ready before any static of a file that includes this header.
// The site itself, scheme and host: the download page offered when the
// manifest names none, or one that is not an https address with a host.
inline const QString DEFAULT_DOWNLOAD_URL =
    QStringLiteral("https://") + QLatin1String(WEBSITE_DOMAIN);
// The manifest, "/version.json" at the site's root.
inline const QString UPDATE_URL = DEFAULT_DOWNLOAD_URL + QStringLiteral("/version.json");

// Time-out of one wait (connecting or waiting for data), in seconds.
inline constexpr int UPDATE_TIMEOUT_SECONDS = 10;
// The whole transfer may take at most this many time-outs, so an answer that
// trickles in forever cannot pin the worker.
inline constexpr int UPDATE_DEADLINE_FACTOR = 3;
// A manifest is a few hundred bytes; anything longer is not one.
inline constexpr qsizetype MAX_MANIFEST_BYTES = 64 * 1024;
inline constexpr int MAX_UPDATE_REDIRECTS = 5;

struct UpdateInfo {
  QString version;  // trimmed, as it is to be shown
  QString url;      // the download page to offer; always an https address with a host
  QString notes;    // what is new; may be empty; plain text, never to be shown as rich text

  bool operator==(const UpdateInfo&) const = default;
};

// Nutzerfreundliche Fehlermeldung: the text is already translated.
class UpdateCheckError : public std::runtime_error {
public:
  explicit UpdateCheckError(const QString& message);
  QString message() const { return QString::fromUtf8(what()); }
};

// Where the manifest comes from and who vouches for the server. The product
// always uses the defaults; tests point it at a server of their own.
struct UpdateSource {
  QString url = UPDATE_URL;  // must be https with a host
  // Empty: the system's trusted roots. Otherwise exactly these authorities.
  QList<QSslCertificate> trusted_roots;
};

// Blocks for the transfer (never call it on the GUI thread); needs a
// QCoreApplication. Returns the newer version's details, or nullopt when the
// installed version is current. Throws UpdateCheckError when the server cannot
// be reached or its answer is not a readable manifest; std::invalid_argument
// for a non-positive time-out or a source that is not https.
std::optional<UpdateInfo> check_for_update(int timeout_seconds = UPDATE_TIMEOUT_SECONDS,
                                           const UpdateSource& source = {});

namespace detail {
// A version text read as its release numbers and the pre-release tag that
// follows them: "1.4-rc1" is release 1, 4 with the tag rc, 1. Numbers are
// kept as their decimal digits without leading zeros ("0" for none), so a run
// of any length compares without overflow.
struct VersionParts {
  std::vector<std::string> release;
  // Empty for a release; else the tag's words (lower case) and numbers in order.
  std::vector<std::string> pre_release;
};
VersionParts version_parts(const QString& version);
// The release numbers alone.
std::vector<std::string> version_tuple(const QString& version);
// <0, 0, >0 as a is older than, equal to, newer than b. A sequence that is the
// start of the other is the smaller: 1.3 < 1.3.0.
int compare_version_tuples(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Releases first; of one release, a pre-release is the older, and of two tags
// numbers compare as numbers (rc10 > rc9) and words by their letters.
int compare_versions(const VersionParts& a, const VersionParts& b);
bool is_newer_version(const QString& candidate, const QString& installed);
// The download page to offer for the manifest's "url" text.
QString safe_download_url(const QString& url);
}  // namespace detail

}  // namespace vandrell
