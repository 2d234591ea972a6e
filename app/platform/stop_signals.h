#pragma once
// The system asking the program to stop (SIGTERM at a logout or shutdown,
// SIGINT, SIGHUP; the console's close, logoff and shutdown events on
// Windows), turned into a flag the program reads and a call on the event
// loop's thread. The handler itself only records the signal; after the
// first, the stop signals have their default action again, so a second one
// ends the process at once.

#include <QObject>

#include <functional>

namespace vandrell::platform {

// Installs the handlers; later calls do nothing.
void install_stop_signals();

// The signal that asked the process to stop, 0 while none did.
int stop_signal();

// Calls `on_stop` with the signal on `parent`'s thread, from its event loop,
// whenever a stop signal comes; as long as `parent` lives. Installs the
// handlers when they are not yet.
void watch_stop_signals(QObject* parent, std::function<void(int)> on_stop);

}  // namespace vandrell::platform
