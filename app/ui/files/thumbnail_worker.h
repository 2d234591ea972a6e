#pragma once
// The file strip's thumbnails, made off the window's thread.
#include "ui/common/window_values.h"

#include <QImage>
#include <QString>
#include <QStringList>
#include <QThread>

namespace vandrell {

// The file strip's thumbnails, in list order; stops on an interruption request.
class ThumbnailWorker : public QThread {
  Q_OBJECT

 public:
  explicit ThumbnailWorker(QStringList paths, QObject* parent = nullptr);

 signals:
  void ready(QString path, QImage image);
  // The file cannot be shown; the reason in the user's words.
  void unreadable(QString path, QString reason);

 protected:
  void run() override;

 private:
  QStringList _paths;
};

}  // namespace vandrell
