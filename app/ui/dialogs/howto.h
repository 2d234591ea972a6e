#pragma once
// The getting-started guide: one themed rich-text page in eight cards.

#include "ui/common/theme.h"

#include <QMap>
#include <QString>

#include <memory>

class QDialog;
class QWidget;

namespace vandrell {

// What the guide says as the settings have it.
struct GuideFacts {
  int seek_seconds = 5;  // the arrow keys' jump
  bool blur = false;     // the chosen effect blurs (else it pixelates)
};

// Opens the guide modally over `parent` in the run's language; returns once it
// is closed. `runtime` names the detection network in use, translated.
void show_howto(QWidget* parent, const Palette& palette, const QString& runtime, const GuideFacts& facts = {});

namespace detail {
using GuideColors = QMap<QString, QString>;  // "surface", "accent", "text", "muted", "ok", "warn"
GuideColors guide_colors(const Palette& palette);
QString card(const GuideColors& colors, const QString& title, const QString& body);
QString html_de(const GuideColors& c, const QString& runtime = {}, const GuideFacts& facts = {});
QString html_en(const GuideColors& c, const QString& runtime = {}, const GuideFacts& facts = {});
// The guide's dialog with its page, themed title bar, not yet shown.
std::unique_ptr<QDialog> build_howto_dialog(QWidget* parent, const Palette& palette, const QString& runtime = {},
                                           const GuideFacts& facts = {});
}  // namespace detail

}  // namespace vandrell
