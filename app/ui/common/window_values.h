#pragma once
// What the window's roles share: their German texts' short form, the user
// messages more than one role shows, the strip's data roles and the types
// the roles and their workers pass each other.

// Hidden from moc, which in this Qt version fails on <compare> (pulled in by
// the core headers); it needs none of their types to read the signals.
#ifndef Q_MOC_RUN
#include "detect/detection_engine.h"
#include "services/update_check.h"
#endif

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace vandrell {

// A German source text, UTF-8, as shown in this run. Short for the window's
// many texts, and never QObject::tr, which wins unqualified lookup inside its
// subclasses.
QString T(const char* german);

// User messages: German source texts, passed through tr when shown (the
// batch export's own beside it, in video/batch_export.h).
inline constexpr const char* MSG_MODEL_FAILED = "Modell konnte nicht geladen werden.";
// The status line of a window without files.
inline constexpr const char* MSG_START_HINT = "Füge Fotos oder Videos hinzu – per Button oder Drag & Drop.";
inline constexpr const char* MSG_EXPORT_DONE = "Export abgeschlossen.";
inline constexpr const char* MSG_FIRST_PAGE_ONLY =
    "{name}: Nur die erste Seite bzw. das erste Bild wurde anonymisiert und gespeichert.";
inline constexpr const char* MSG_DAMAGED_FRAMES =
    "{name}: {count} Bild(er) des Videos ließen sich nicht lesen; "
    "an ihrer Stelle steht jeweils ein benachbartes Bild.";
inline constexpr const char* MSG_VIDEO_TRACKS_LEFT_OUT =
    "{name}: Das Video hat {count} weitere Videospur(en); exportiert wurde nur die erste.";

// Confidence thresholds at the two ends of the sensitivity slider (1 and 100).
inline constexpr double SENSITIVITY_MAX_THRESHOLD = 0.6;
inline constexpr double SENSITIVITY_MIN_THRESHOLD = 0.1;

// Bounds of the image a thumbnail worker makes for the file strip.
inline constexpr int THUMB_WIDTH = 192;
inline constexpr int THUMB_HEIGHT = 120;

// Most entries of the preview's detection cache.
inline constexpr int DETECTION_CACHE_SIZE = 32;

// Data roles of a file-strip item; the full path sits under Qt::UserRole.
inline constexpr int ROLE_SELECTED = Qt::UserRole + 1;  // ticked for export
inline constexpr int ROLE_STATUS = Qt::UserRole + 2;    // "", "done", "unchanged" (written as it was), "failed" or "unreadable"
inline constexpr int ROLE_NAME = Qt::UserRole + 3;      // the shortened name shown

// Dynamic property of a preview or frame worker: the file it computes for.
inline constexpr const char* WORKER_PATH_PROPERTY = "vandrell_worker_path";

using EnginePtr = std::shared_ptr<DetectionEngine>;
using Detections = std::vector<Detection>;
using OptionalUpdate = std::optional<UpdateInfo>;
// The detection-cache key: the parts the cached detections depend on.
using DetectionKey = QStringList;

}  // namespace vandrell
