#pragma once
// The plans of the persons picked in a video: what the preview, the
// timeline's marks and the scrubbed frames follow. A plan needs the video's
// analysis made with the network now loaded over the time range now set; the
// plans made are kept in the session until its next analysis.

#ifndef Q_MOC_RUN
#include "exemption/exemption.h"
#include "pipeline/video_analysis.h"
#include "services/settings.h"
#endif

#include <QString>

#include <optional>
#include <vector>

namespace vandrell {

class DetectionEngine;
class FileSession;

// The stored analysis of `path`, where it still holds for `s` and `engine`.
std::optional<VideoAnalysis> valid_analysis(const FileSession& session, const DetectionEngine* engine,
                                            const QString& path, const Settings& s);
// The plan of the persons picked in `path`; none without picks or without an analysis that holds.
std::optional<exemption::Plan> plan_for(FileSession& session, const DetectionEngine* engine, const QString& path,
                                        const Settings& s);
// The plan of `anchors` in `path`, kept in the session's cache like plan_for's.
std::optional<exemption::Plan> plan_with(FileSession& session, const DetectionEngine* engine, const QString& path,
                                         const Settings& s, const std::vector<exemption::Anchor>& anchors);

}  // namespace vandrell
