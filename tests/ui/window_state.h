#pragma once
// Reading what the window keeps of a file, for assertions: each answers for a
// file without a record as for an untouched one. And the areas of the file
// shown, edited in place as the canvas's editor edits them.

#include "ui/files/file_session.h"
#include "ui/files/file_strip.h"
#include "ui/shell/window_parts.h"

#include <QString>

#include <optional>
#include <vector>

namespace vandrell::testing {

inline std::optional<bool> auto_state(const WindowParts& parts, const QString& path) {
  const FileState* file = parts.session->find(path);
  return file != nullptr ? file->auto_detect : std::nullopt;
}

inline std::optional<FrameRange> range_of(const WindowParts& parts, const QString& path) {
  const FileState* file = parts.session->find(path);
  return file != nullptr ? file->range : std::nullopt;
}

inline std::vector<exemption::Anchor> anchors_of(const WindowParts& parts, const QString& path) {
  const FileState* file = parts.session->find(path);
  return file != nullptr ? file->anchors : std::vector<exemption::Anchor>{};
}

// The set the canvas's editor edits for the file shown, none without one.
inline MaskSet* shown_masks(const WindowParts& parts) {
  const std::optional<QString> path = parts.strip->current_path();
  return path ? &parts.session->editor_masks(*path) : nullptr;
}

// Whether any file was detected or edited.
inline bool any_auto_state(const WindowParts& parts) {
  for (const auto& [path, file] : parts.session->files()) {
    if (file.auto_detect) return true;
  }
  return false;
}

}  // namespace vandrell::testing
