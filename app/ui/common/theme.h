#pragma once
// The two colour palettes, the one stylesheet built from a palette, and the
// native title bar that follows it.

#include <QColor>
#include <QString>

#include <filesystem>

class QWidget;

namespace vandrell {

// A theme's name ("dark" or "light") and its colour roles, each "#rrggbb".
struct Palette {
  QString name;
  QString window;
  QString surface;
  QString surface_alt;
  QString border;
  QString hover;
  QString text;
  QString text_muted;
  QString accent;
  QString accent_text;
  QString canvas;
  QString ok;
  QString warn;
  QString box_person;
  QString box_vehicle;
  QString box_bike;

  bool operator==(const Palette&) const = default;
};

extern const Palette DARK;   // the default theme
extern const Palette LIGHT;

// "light" gives LIGHT, "system" the system's app theme, anything else DARK.
const Palette& resolve(const QString& mode);

// Switches the native title bar of `widget`'s window to the palette's
// darkness. Does not redraw a frame already shown; failures are ignored.
void apply_titlebar(QWidget* widget, const Palette& palette);

QColor qcolor(const QString& hex_str);

// The whole application stylesheet for `p`. Renders the check-mark and arrow
// icons into the icon cache folder on every call.
QString build_stylesheet(const Palette& p);

namespace detail {
const Palette& system_palette();
// Each channel scaled by 1 + percent/100, truncated toward zero and clamped.
QString shade(const QString& hex_str, int percent);
// a*(1-t) + b*t per channel, truncated toward zero; t is the share of b.
QString mix(const QString& a, const QString& b, double t = 0.5);
// "Vandrell/icons" below TEMP (or the home folder), created owner-only.
// Empty when no private folder could be had: the stylesheet then goes without
// the images rather than load files someone else could have swapped.
std::filesystem::path icon_cache_dir();
// Renders `svg` to a size x size PNG in the cache and returns its path with
// "/" separators; empty when there is no cache folder.
QString render_png(const QString& svg, const QString& name, int size);
QString check_icon(const QString& color);
QString arrow_icon(const QString& color);
QString arrow_up_icon(const QString& color);
}  // namespace detail

}  // namespace vandrell
