#pragma once
// Small widgets of the main window: the status line that shortens itself to
// the room it gets, the wheel guards that keep a stray wheel turn from
// changing a setting, and the file strip's item delegate.

#include "ui/common/theme.h"

#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStyledItemDelegate>

#include <utility>
#include <vector>

class QComboBox;
class QScrollArea;

namespace vandrell {

// Asks for exactly the width of its full text, gives way down to zero and
// then shows the text shortened with an ellipsis; the full text is the tooltip.
// Set every text through its own setText.
class StatusLabel : public QLabel {
 public:
  static constexpr int _SLACK = 4;

  explicit StatusLabel(const QString& text = QString(), QWidget* parent = nullptr);

  // The message; shown after the lines of the jobs that run.
  void setText(const QString& text);
  // The line of a running job (`job` names it: "export", "analysis"), kept
  // before every message until the job sets another or ends it with an empty line.
  void set_job(const QString& job, const QString& line);
  QString job_line(const QString& job) const;
  // Keeps the message against set_result_text until the user's next key,
  // click or wheel turn anywhere in the program: what a user's action said is
  // not taken away by the computation it set off.
  void hold_until_input();
  bool held() const { return _held; }
  // A text a finished computation brings (a preview's summary); it gives way to a held message.
  void set_result_text(const QString& text);
  QString full_text() const { return _full_text; }
  // The message alone, without the jobs' lines.
  QString message() const { return _message; }

  bool eventFilter(QObject* obj, QEvent* event) override;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _elide();
  void _show();

  QString _message;
  bool _held = false;
  std::vector<std::pair<QString, QString>> _jobs;  // in the order they began
  QString _full_text;
};

// A checkable button of the manual tool bar. The stylesheet sets a checked
// tool's label in semi-bold; the size hint makes room for that wider label, so
// checking a tool never cuts its letters and never moves its neighbours.
class ToolButton : public QPushButton {
 public:
  using QPushButton::QPushButton;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
};

// Hands every wheel event of the watched controls to the scroll area's viewport.
class WheelToScroll : public QObject {
 public:
  explicit WheelToScroll(QScrollArea* area);
  bool eventFilter(QObject* obj, QEvent* event) override;

 private:
  QScrollArea* _area;
};

// Swallows the wheel events of the watched control.
class NoWheel : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* obj, QEvent* event) override;
};

// Guards every combo box, slider and spin box inside `panel` that exists now.
void install_wheel_guard(QWidget* panel, QScrollArea* area);

// Keeps Space for the focused control of `window` where Space acts on it:
// text fields always, buttons, check boxes, drop-downs and lists when the
// keyboard (Tab) gave them the focus. Everywhere else Space is left to the
// window's play shortcut. Watches the whole application, owned by `window`.
class SpaceKeyGuard : public QObject {
 public:
  explicit SpaceKeyGuard(QWidget* window);
  bool eventFilter(QObject* obj, QEvent* event) override;
  // Whether Space belongs to `focus`; `by_keyboard`: Tab put the focus there.
  static bool keeps_space(const QWidget* focus, bool by_keyboard);

 private:
  QWidget* _window;
  const QWidget* _tabbed_to = nullptr;
};

// Paints a file-strip item: thumbnail, tick, delete mark, short name, export status.
class ThumbnailDelegate : public QStyledItemDelegate {
 public:
  static constexpr int R = 8;
  static constexpr int THUMB_H = 58;
  // What a cell needs: the status line ends 101 below its top.
  static constexpr int CELL_W = 122;
  static constexpr int CELL_H = 104;

  explicit ThumbnailDelegate(const Palette& palette, QObject* parent = nullptr);

  QRect thumb_rect(const QRect& item_rect) const;
  QPoint check_center(const QRect& item_rect) const;
  QPoint x_center(const QRect& item_rect) const;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // The list's grid cell, whatever the icon's size: every mark and line is
  // drawn inside the item's own rectangle, so a repaint of the item is whole.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  Palette palette;  // read at every paint
};

// Selects the item of `combo` whose data is `value`, the first one when none is.
void select_by_data(QComboBox* combo, const QString& value);

namespace detail {
// A file name shortened to `limit` characters for the file strip, keeping
// its extension after an ellipsis.
QString short_name(const QString& name, int limit = 16);
}  // namespace detail

}  // namespace vandrell
