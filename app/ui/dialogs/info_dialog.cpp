/*
 * Builds a small modal pop-up from a card with heading and wrapped body above one centred button,
 * and sizes it from its laid-out content. The builder returns the dialog unshown; the show
 * function takes it over and runs it until the user closes it. Styling has to come before
 * measuring, because the fonts set in the style sheets decide how the body wraps and how tall it
 * gets.
 */
#include "ui/dialogs/info_dialog.h"

#include "services/i18n.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace vandrell {

namespace detail {

std::unique_ptr<QDialog> build_info_dialog(QWidget* parent, const Palette& palette, const QString& title,
                                           const QString& text) {
  auto dialog = std::make_unique<QDialog>(parent);
  dialog->setWindowTitle(title);
  dialog->setMinimumWidth(380);
  dialog->setMaximumWidth(460);

  auto* card = new QWidget(dialog.get());
  card->setObjectName("card");
  auto* card_layout = new QVBoxLayout(card);
  card_layout->setContentsMargins(20, 18, 20, 18);
  card_layout->setSpacing(10);

  auto* heading = new QLabel(title, card);
  // QLabel guesses the format by default; plain text shows a "<" or "&" in the title as typed.
  heading->setTextFormat(Qt::PlainText);
  heading->setStyleSheet("color: " + palette.accent + "; font-size: 15px; font-weight: 600;");

  auto* body = new QLabel(text, card);
  body->setTextFormat(Qt::PlainText);
  body->setWordWrap(true);
  body->setStyleSheet("color: " + palette.text + "; font-size: 13px;");

  card_layout->addWidget(heading);
  card_layout->addWidget(body);

  auto* ok = new QPushButton(vandrell::tr("OK"), dialog.get());
  ok->setCursor(Qt::PointingHandCursor);
  ok->setMinimumWidth(110);
  QObject::connect(ok, &QPushButton::clicked, dialog.get(), &QDialog::accept);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok);
  buttons->addStretch(1);

  auto* layout = new QVBoxLayout(dialog.get());
  layout->setContentsMargins(14, 14, 14, 14);
  layout->setSpacing(12);
  layout->addWidget(card);
  layout->addLayout(buttons);

  dialog->setStyleSheet(build_stylesheet(palette));
  apply_titlebar(dialog.get(), palette);

  // A window's own size ignores height-for-width: left to itself it would take
  // the height of the body wrapped at its preferred width, then be narrowed
  // to 460 pixels and cut off the lines that no longer fit.
  dialog->ensurePolished();
  layout->activate();
  // A size hint of 600 becomes 460 and one of 300 becomes 380; the height is then asked for
  // exactly that width.
  const int width = std::clamp(dialog->sizeHint().width(), dialog->minimumWidth(), dialog->maximumWidth());
  dialog->resize(width, layout->totalHeightForWidth(width));
  return dialog;
}

}  // namespace detail

void show_info(QWidget* parent, const Palette& palette, const QString& title, const QString& text) {
  // The pointer owns the dialog despite its parent: it is deleted on return, which also takes it
  // off the parent's list of children.
  const auto dialog = detail::build_info_dialog(parent, palette, title, text);
  dialog->exec();
}

}  // namespace vandrell
