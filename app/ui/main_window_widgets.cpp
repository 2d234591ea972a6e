/*
 * Keeps a one-line status text within the space its layout leaves, and stops the mouse wheel from
 * changing the controls of a scrollable panel. StatusLabel holds the full text itself and gives
 * QLabel only a shortened form, cut again on every new text and every resize. The wheel filters
 * sit on the controls and swallow the event, in WheelToScroll's case after passing it to the
 * scroll area.
 */
#include "ui/main_window_widgets.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QScrollArea>
#include <QSlider>

namespace vandrell {

StatusLabel::StatusLabel(const QString& text, QWidget* parent) : QLabel(text, parent), _full_text(text) {
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
}

// The size hint depends on the full text, so the layout must be told of the change. Eliding at
// once covers the case where the width stays the same and no resize follows.
void StatusLabel::setText(const QString& text) {
  _full_text = text;
  setToolTip(text);
  updateGeometry();
  _elide();
}

QSize StatusLabel::sizeHint() const {
  // Measured on the full text, not on what QLabel holds: a label once shortened could otherwise
  // never ask for its room back.
  return {fontMetrics().horizontalAdvance(_full_text) + _SLACK, QLabel::sizeHint().height()};
}

QSize StatusLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void StatusLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  _elide();
}

void StatusLabel::_elide() {
  const int available = std::max(0, width());
  // The base class's setText, because the label's own would overwrite the full text with the
  // shortened one and call this method again.
  QLabel::setText(fontMetrics().elidedText(_full_text, Qt::ElideRight, available));
}

WheelToScroll::WheelToScroll(QScrollArea* area) : QObject(area), _area(area) {}

bool WheelToScroll::eventFilter(QObject*, QEvent* event) {
  if (event->type() != QEvent::Wheel) return false;
  QApplication::sendEvent(_area->viewport(), event);
  return true;
}

bool NoWheel::eventFilter(QObject*, QEvent* event) { return event->type() == QEvent::Wheel; }

// Reaches only the controls that exist at the time of the call; ones added to the panel later keep
// their wheel behaviour. The area owns the filter.
void install_wheel_guard(QWidget* panel, QScrollArea* area) {
  auto* filter = new WheelToScroll(area);
  for (auto* w : panel->findChildren<QComboBox*>()) w->installEventFilter(filter);
  for (auto* w : panel->findChildren<QSlider*>()) w->installEventFilter(filter);
  for (auto* w : panel->findChildren<QAbstractSpinBox*>()) w->installEventFilter(filter);
}

// ---- file strip delegate ----
// filled in by the workflow

ThumbnailDelegate::ThumbnailDelegate(const Palette& palette_, QObject* parent)
    : QStyledItemDelegate(parent), palette(palette_) {}

QRect ThumbnailDelegate::_thumb_rect(const QRect& item_rect) const { return item_rect; }

QPoint ThumbnailDelegate::check_center(const QRect& item_rect) const { return item_rect.topLeft(); }

QPoint ThumbnailDelegate::x_center(const QRect& item_rect) const { return item_rect.topRight(); }

void ThumbnailDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyledItemDelegate::paint(painter, option, index);
}

}  // namespace vandrell
