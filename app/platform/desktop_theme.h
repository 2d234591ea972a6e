#pragma once
// The desktop's look as far as the theme needs it: the light/dark switch of a
// window's native title bar and the app theme the user chose for the system.

#include <QtGlobal>

#include <functional>

namespace vandrell::platform {

// Asks the window manager to draw the title bar of `window_id` (a native
// window handle) dark (1) or light (0). Failures are ignored; where the
// desktop has no such switch this does nothing beyond telling the observer.
void set_titlebar_dark_mode(quintptr window_id, int dark);

// Every call of set_titlebar_dark_mode is reported here first, with the
// handle and the value passed; tests observe the switch this way. An empty
// function removes the observer.
using TitlebarObserver = std::function<void(quintptr window_id, int dark)>;
void set_titlebar_observer(TitlebarObserver observer);

// True when the user's system asks applications for a light theme. On Windows
// this is the registry value AppsUseLightTheme being the number 1; elsewhere a
// light window background in the running desktop's Qt palette. Anything that
// cannot be read answers false (dark).
bool system_uses_light_theme();

}  // namespace vandrell::platform
