#pragma once
// The manual update check, off the window's thread.
#include "ui/common/window_values.h"

#include <QString>
#include <QThread>

namespace vandrell {

// The manual update check.
class UpdateWorker : public QThread {
  Q_OBJECT

 public:
  using QThread::QThread;

 signals:
  // Exactly once: the newer version or none, with an empty error; or none and the error.
  void result(vandrell::OptionalUpdate info, QString error);

 protected:
  void run() override;
};

}  // namespace vandrell
