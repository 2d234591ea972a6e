#pragma once
// The open-source components the program ships and the notice texts that lie
// beside it in app/licenses.

#include <QMetaType>
#include <QString>

#include <array>
#include <filesystem>

namespace vandrell {

struct ThirdPartyComponent {
  QString name;          // list entry and first header line; never translated
  QString license_name;  // short licence name
  QString url;           // the project's web page
  QString license_file;  // file name inside the notices folder

  bool operator==(const ThirdPartyComponent&) const = default;
};

// In the order the notices dialog lists them.
extern const std::array<ThirdPartyComponent, 9> COMPONENTS;

// app/licenses beside the program. Not checked for existence.
std::filesystem::path licenses_dir();

// The whole of THIRD_PARTY_NOTICES.txt in `folder` (in an English run its twin
// THIRD_PARTY_NOTICES_en.txt where present), or a German fallback when it cannot
// be read. Bytes that are not UTF-8 show as replacement characters.
QString read_notices(const std::filesystem::path& folder = licenses_dir());

// The component's licence text from `folder`, or a three-line German
// fallback naming the file, the licence and the address when the file cannot
// be read.
QString read_license(const ThirdPartyComponent& component, const std::filesystem::path& folder = licenses_dir());

}  // namespace vandrell

Q_DECLARE_METATYPE(vandrell::ThirdPartyComponent)
