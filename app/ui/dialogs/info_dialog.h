#pragma once
// The small themed pop-up that explains one setting.

#include "ui/common/theme.h"

#include <QString>

#include <memory>

class QDialog;
class QWidget;

namespace vandrell {

// Shows `title` and `text` (already in the user's language) in a card with an
// "OK" button, modally over `parent`; returns once it is closed.
void show_info(QWidget* parent, const Palette& palette, const QString& title, const QString& text);

namespace detail {
// The pop-up, complete with stylesheet and themed title bar, not yet shown.
std::unique_ptr<QDialog> build_info_dialog(QWidget* parent, const Palette& palette, const QString& title,
                                           const QString& text);
}  // namespace detail

}  // namespace vandrell
