#pragma once
// Waiting on a condition rather than for a fixed time: on the application's
// thread the Qt event loop runs meanwhile, so queued signals and timers come
// in; elsewhere (or without an application) the wait polls.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

#include <chrono>
#include <functional>
#include <thread>

namespace vandrell::testing {

// Waits until `done` holds or `ms` milliseconds pass; returns `done()`. The
// time is a generous bound for a condition that comes about by itself.
inline bool wait_until(const std::function<bool()>& done, int ms = 10000) {
  QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired()) {
    const QCoreApplication* app = QCoreApplication::instance();
    if (app != nullptr && QThread::currentThread() == app->thread()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return done();
}

}  // namespace vandrell::testing
