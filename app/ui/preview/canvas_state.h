#pragma once
// What the canvas shows, shared by the roles that draw on it (the preview
// pane, the video player, the person picker): the widget itself, whether it
// shows the comparison, and what the frames drawn now stand for. The window
// owns it; the pane makes the widget and presents the results.

#ifndef Q_MOC_RUN
#include "detect/box_utils.h"
#include "exemption/exemption.h"
#endif

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vandrell {

class PreviewWidget;

// What one frame drawn on the canvas stands for, so that a click on it can be
// interpreted: the detection's own (unpadded) box, the plan entry it belongs
// to, and the size of the image it was found in.
struct ShownFrame {
  std::string class_name;
  Box source;
  std::optional<exemption::Entry> entry;
  int frame_width = 0;
  int frame_height = 0;
  bool planned = false;  // the shown result came from a person-exemption plan
  // The video frame the shown result was made from; the canvas's position
  // may already stand on another one.
  std::optional<long long> frame;
};

struct CanvasState {
  PreviewWidget* widget = nullptr;  // made when the pane builds the work area
  // On: the canvas shows the comparison, and frame workers compute it; off: the original alone.
  bool compare_active = false;
  // What the frames drawn now stand for, in their drawing order, and which of them stay visible.
  std::vector<ShownFrame> shown;
  std::set<int> shown_exempt;
};

}  // namespace vandrell
