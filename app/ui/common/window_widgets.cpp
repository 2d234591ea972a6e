/*
 * Provides the main window's small helpers: a status line that merges job lines with a message,
 * wheel and Space filters, a file-strip painter and two free functions. The status line rebuilds
 * one full text after a change and then cuts it to the present width, so the size hint and the
 * tooltip work from the whole text. The filters act by the value they return: true ends an event
 * there, false passes it on. Two of them sit on the application object and so see the events of
 * all its windows. The delegate derives its marks and text lines from a single thumbnail
 * rectangle.
 */
#include "ui/common/window_widgets.h"

#include "services/i18n.h"
#include "ui/common/window_values.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPen>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QSlider>
#include <QStringList>
#include <QStyle>
#include <QTextEdit>

#include <algorithm>

namespace vandrell {

StatusLabel::StatusLabel(const QString& text, QWidget* parent)
    : QLabel(text, parent), _message(text), _full_text(text) {
  // Maximum lets the layout give less than the hint but not more, so a short text leaves the spare
  // room to its neighbours.
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
}

void StatusLabel::setText(const QString& text) {
  _message = text;
  _show();
}

// An update keeps the job's place in the row, a new job joins at the end, and ending an unknown
// job returns before any redraw.
void StatusLabel::set_job(const QString& job, const QString& line) {
  const auto it = std::find_if(_jobs.begin(), _jobs.end(), [&](const auto& entry) { return entry.first == job; });
  if (line.isEmpty()) {
    if (it == _jobs.end()) return;
    _jobs.erase(it);
  } else if (it != _jobs.end()) {
    it->second = line;
  } else {
    _jobs.emplace_back(job, line);
  }
  _show();
}

QString StatusLabel::job_line(const QString& job) const {
  const auto it = std::find_if(_jobs.begin(), _jobs.end(), [&](const auto& entry) { return entry.first == job; });
  return it != _jobs.end() ? it->second : QString();
}

void StatusLabel::hold_until_input() {
  // The filter is on the application because the next input may go to any widget; the _held test
  // keeps a second hold from installing it again.
  if (!_held) QApplication::instance()->installEventFilter(this);
  _held = true;
}

void StatusLabel::set_result_text(const QString& text) {
  // A result that arrives during a hold is dropped, not kept for later, while setText and set_job
  // still get through.
  if (!_held) setText(text);
}

bool StatusLabel::eventFilter(QObject* obj, QEvent* event) {
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:  // a key taken by a shortcut arrives only as this
    case QEvent::Wheel:
      if (_held) {
        _held = false;
        QApplication::instance()->removeEventFilter(this);
      }
      break;
    default:
      break;
  }
  // The base filter returns false, so the input that ends a hold still reaches its target.
  return QLabel::eventFilter(obj, event);
}

void StatusLabel::_show() {
  // What runs stays named whatever else is said meanwhile.
  QStringList parts;
  for (const auto& [job, line] : _jobs) parts << line;
  // A message equal to a job's line is left out so that it does not stand twice. Job line "Export
  // 3/10" and message "Bereit" give "Export 3/10 · Bereit".
  if (!_message.isEmpty() && !parts.contains(_message)) parts << _message;
  _full_text = parts.join(QString::fromUtf8(" · "));
  setToolTip(_full_text);
  // sizeHint has changed with _full_text, so the layout must ask again. Eliding here as well
  // covers the case where the width stays the same and no resize event follows.
  updateGeometry();
  _elide();
}

QSize StatusLabel::sizeHint() const {
  // Measured on the full text: taking the shortened one would make the label ask for the width it
  // was cut to and stay cut.
  return {fontMetrics().horizontalAdvance(_full_text) + _SLACK, QLabel::sizeHint().height()};
}

QSize StatusLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void StatusLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  _elide();
}

void StatusLabel::_elide() {
  const int available = std::max(0, width());
  // The base call changes what is shown and leaves _message and _full_text alone; this class's
  // setText would end up here again through _show.
  QLabel::setText(fontMetrics().elidedText(_full_text, Qt::ElideRight, available));
}

QSize ToolButton::sizeHint() const {
  QSize size = QPushButton::sizeHint();
  // The weight the stylesheet gives a checked tool.
  QFont checked = font();
  checked.setWeight(QFont::DemiBold);
  // The base hint already holds the padding and the label in the current font, so just the
  // difference is added. A label 50 wide now and 54 in semi-bold adds 4; a tool already drawn
  // semi-bold adds 0.
  const int wider = QFontMetrics(checked).horizontalAdvance(text()) - fontMetrics().horizontalAdvance(text());
  size.rwidth() += std::max(0, wider);
  return size;
}

QSize ToolButton::minimumSizeHint() const { return sizeHint(); }

WheelToScroll::WheelToScroll(QScrollArea* area) : QObject(area), _area(area) {}

bool WheelToScroll::eventFilter(QObject*, QEvent* event) {
  if (event->type() != QEvent::Wheel) return false;
  QApplication::sendEvent(_area->viewport(), event);
  return true;
}

bool NoWheel::eventFilter(QObject*, QEvent* event) { return event->type() == QEvent::Wheel; }

void install_wheel_guard(QWidget* panel, QScrollArea* area) {
  auto* filter = new WheelToScroll(area);
  // A wheel turn that only scrolls the column must not take the keyboard
  // focus either: the arrow keys would then change the control under it.
  const auto guard = [filter](QWidget* w) {
    w->installEventFilter(filter);
    // StrongFocus keeps Tab and click and drops the wheel; controls with another policy stay as
    // they were.
    if (w->focusPolicy() == Qt::WheelFocus) w->setFocusPolicy(Qt::StrongFocus);
  };
  for (auto* w : panel->findChildren<QComboBox*>()) guard(w);
  for (auto* w : panel->findChildren<QSlider*>()) guard(w);
  for (auto* w : panel->findChildren<QAbstractSpinBox*>()) guard(w);
}

SpaceKeyGuard::SpaceKeyGuard(QWidget* window) : QObject(window), _window(window) {
  QApplication::instance()->installEventFilter(this);
}

bool SpaceKeyGuard::keeps_space(const QWidget* focus, bool by_keyboard) {
  if (focus == nullptr) return false;
  if (qobject_cast<const QLineEdit*>(focus) || qobject_cast<const QAbstractSpinBox*>(focus) ||
      qobject_cast<const QTextEdit*>(focus) || qobject_cast<const QPlainTextEdit*>(focus)) {
    return true;
  }
  // A click leaves the focus on a list or drop-down (buttons take none), but
  // a mouse user means the video with Space; a Tab user means the control.
  const bool presses = qobject_cast<const QAbstractButton*>(focus) || qobject_cast<const QComboBox*>(focus) ||
                       qobject_cast<const QAbstractItemView*>(focus);
  // A disabled control would do nothing with Space, so the key stays with the shortcut.
  return presses && by_keyboard && focus->isEnabled();
}

bool SpaceKeyGuard::eventFilter(QObject* obj, QEvent* event) {
  if (event->type() == QEvent::FocusIn) {
    const auto reason = static_cast<QFocusEvent*>(event)->reason();
    const auto* widget = qobject_cast<const QWidget*>(obj);
    if (widget != nullptr && widget->window() == _window) {
      const bool keyboard = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason;
      // Any other reason, such as a click or the window becoming active again, clears the mark.
      // The pointer is compared and not dereferenced, so it may outlive its widget.
      _tabbed_to = keyboard ? widget : nullptr;
    }
    return false;
  }
  if (event->type() != QEvent::ShortcutOverride) return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  const auto* widget = qobject_cast<const QWidget*>(obj);
  if (key->key() != Qt::Key_Space || key->modifiers() != Qt::NoModifier || widget == nullptr ||
      widget->window() != _window) {
    return false;
  }
  if (!keeps_space(widget, widget == _tabbed_to)) return false;
  // Accepted, the override hands the key to the control instead of the shortcut.
  event->accept();
  return true;
}

// ---- file strip delegate ----

namespace {
// These three do not come from the palette, so a theme change leaves them as they are. The fourth
// argument is the opacity: 140 of 255 lets a little under half of the picture through.
const QColor MARK_DARK(0, 0, 0, 140);
const QColor MARK_WHITE(255, 255, 255, 240);
const QColor MARK_RING(255, 255, 255, 150);
}  // namespace

ThumbnailDelegate::ThumbnailDelegate(const Palette& palette_, QObject* parent)
    : QStyledItemDelegate(parent), palette(palette_) {}

QRect ThumbnailDelegate::thumb_rect(const QRect& item_rect) const {
  // In a cell 122 wide the thumbnail is 90 wide and starts 16 from the left and 12 from the top (R
  // + 4), which leaves room for the corner discs. In a cell of 100 it shrinks to 70.
  const int w = std::min(90, item_rect.width() - 30);
  // The difference is at least 30, so the quotient is the floor.
  return QRect(item_rect.left() + (item_rect.width() - w) / 2, item_rect.top() + R + 4, w, THUMB_H);
}

QPoint ThumbnailDelegate::check_center(const QRect& item_rect) const { return thumb_rect(item_rect).topLeft(); }

QPoint ThumbnailDelegate::x_center(const QRect& item_rect) const { return thumb_rect(item_rect).topRight(); }

QSize ThumbnailDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  if (const auto* view = qobject_cast<const QListView*>(option.widget); view != nullptr && view->gridSize().isValid())
    return view->gridSize();
  return QStyledItemDelegate::sizeHint(option, index);
}

void ThumbnailDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // The base draws the highlight over the whole cell; the picture goes into
  // the thumbnail area, under the marks on its corners.
  QStyleOptionViewItem plain(option);
  // The clearing below must follow this call, which fills icon and text from the index; done
  // earlier, the style would draw them as well.
  initStyleOption(&plain, index);
  plain.state &= ~QStyle::State_HasFocus;  // the strip never shows a focus frame
  plain.features &= ~QStyleOptionViewItem::HasDecoration;
  plain.icon = QIcon();
  plain.text.clear();
  const QWidget* widget = option.widget;
  QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &plain, painter, widget);

  const Palette& pal = palette;
  const QRect t = thumb_rect(option.rect);
  const QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
  if (!icon.isNull()) icon.paint(painter, t, Qt::AlignCenter);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);

  const QPoint c = check_center(option.rect);
  painter->setPen(Qt::NoPen);
  if (index.data(ROLE_SELECTED).toBool()) {
    painter->setBrush(QColor(pal.accent));
    painter->drawEllipse(c, R, R);
    painter->setPen(QPen(MARK_WHITE, 1.6));
    painter->drawLine(QPoint(c.x() - 3, c.y() + 1), QPoint(c.x() - 1, c.y() + 3));
    painter->drawLine(QPoint(c.x() - 1, c.y() + 3), QPoint(c.x() + 4, c.y() - 3));
  } else {
    painter->setBrush(MARK_DARK);
    painter->drawEllipse(c, R, R);
    painter->setPen(QPen(MARK_RING, 1.3));
    painter->setBrush(Qt::NoBrush);
    painter->drawEllipse(c, R - 3, R - 3);
  }

  const QPoint x = x_center(option.rect);
  painter->setPen(Qt::NoPen);
  painter->setBrush(MARK_DARK);
  painter->drawEllipse(x, R, R);
  painter->setPen(QPen(MARK_WHITE, 1.5));
  painter->drawLine(QPoint(x.x() - 2, x.y() - 2), QPoint(x.x() + 2, x.y() + 2));
  painter->drawLine(QPoint(x.x() - 2, x.y() + 2), QPoint(x.x() + 2, x.y() - 2));

  // On the selection colour only the label colour stays legible; the word says the status.
  const bool selected = (option.state & QStyle::State_Selected) != 0;
  QFont name_font = painter->font();
  name_font.setPointSize(8);
  painter->setFont(name_font);
  painter->setPen(QColor(selected ? pal.accent_text : pal.text));
  // With the cell's top at 0, t.bottom() is 69: the name takes 72 to 86, and the status line, from
  // 87, ends before 101.
  painter->drawText(QRect(option.rect.left(), t.bottom() + 3, option.rect.width(), 15), Qt::AlignHCenter,
                    index.data(ROLE_NAME).toString());

  const QString status = index.data(ROLE_STATUS).toString();
  if (!status.isEmpty()) {
    QFont status_font = painter->font();
    status_font.setPointSize(8);
    status_font.setBold(true);
    painter->setFont(status_font);
    const bool done = status == "done";
    // Written as it was: not marked as an anonymised copy.
    const bool unchanged = status == "unchanged";
    // A status not named here, "failed" included, reads "Fehler" and gets the warn colour below.
    const char* word = done        ? "fertig"
                       : unchanged ? "unverändert"
                       : status == "unreadable" ? "nicht lesbar"
                                                : "Fehler";
    painter->setPen(QColor(selected ? pal.accent_text : done ? pal.ok : unchanged ? pal.text_muted : pal.warn));
    painter->drawText(QRect(option.rect.left(), t.bottom() + 18, option.rect.width(), 14), Qt::AlignHCenter,
                      vandrell::tr(word));
  }
  painter->restore();
}

namespace detail {

QString short_name(const QString& name, int limit) {
  // Counted in characters, not UTF-16 units.
  const QList<uint> chars = name.toUcs4();
  const auto text = [&](qsizetype from, qsizetype count) {
    count = std::max<qsizetype>(0, std::min(count, chars.size() - from));
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData() + from), count);
  };
  if (chars.size() <= limit) return name;
  const QString ellipsis = QString::fromUtf8("…");
  qsizetype dot = -1;
  for (qsizetype i = chars.size() - 1; i >= 0; --i) {
    if (chars[i] == '.') {
      dot = i;
      break;
    }
  }
  if (dot < 0) return text(0, std::max(0, limit - 1)) + ellipsis;
  const qsizetype ext_len = chars.size() - dot - 1;
  // The 2 stands for the ellipsis and the dot. With limit 16, "holiday_beach_01.jpeg" has 21
  // characters and a 4-letter extension, so keep is 10 and the result "holiday_be….jpeg" is 16
  // long. At least 3 leading characters are asked for, however long the extension is.
  const qsizetype keep = std::max<qsizetype>(3, limit - ext_len - 2);
  return text(0, std::min(keep, dot)) + ellipsis + "." + text(dot + 1, ext_len);
}

}  // namespace detail

void select_by_data(QComboBox* combo, const QString& value) {
  // findData returns -1 for an unknown value, which max turns into index 0. A changed index emits
  // the combo's signals as a user's choice would.
  combo->setCurrentIndex(std::max(0, combo->findData(value)));
}

}  // namespace vandrell
