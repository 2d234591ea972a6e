// The plans of the picked persons, made from the stored analysis and cached in the session.

#include "ui/persons/pick_plans.h"

#include "exemption/exemption_planner.h"
#include "ui/files/file_session.h"

#include <utility>

namespace vandrell {

std::optional<VideoAnalysis> valid_analysis(const FileSession& session, const DetectionEngine* engine,
                                            const QString& path, const Settings& s) {
  const VideoAnalysis* stored = session.analysis(path);
  if (stored == nullptr) return std::nullopt;
  const VideoAnalysis& analysis = *stored;
  // Made with another network (the engine reloaded, a model installed): it no longer holds.
  if (!(analysis.signature == analysis_signature(s, engine))) return std::nullopt;
  const FileState* file = session.find(path);
  if (!analysis.covers(file != nullptr ? file->range : std::nullopt)) return std::nullopt;
  return analysis;
}

std::optional<exemption::Plan> plan_for(FileSession& session, const DetectionEngine* engine, const QString& path,
                                        const Settings& s) {
  const FileState* file = session.find(path);
  if (file == nullptr || file->anchors.empty()) return std::nullopt;
  return plan_with(session, engine, path, s, file->anchors);
}

std::optional<exemption::Plan> plan_with(FileSession& session, const DetectionEngine* engine, const QString& path,
                                         const Settings& s, const std::vector<exemption::Anchor>& anchors) {
  if (anchors.empty() || !exemption_possible(s)) return std::nullopt;
  const std::optional<VideoAnalysis> analysis = valid_analysis(session, engine, path, s);
  if (!analysis || !analysis->analyzer) return std::nullopt;
  // One analysis is one analyser object for its whole life, so its address
  // names the analysis; the cache is emptied whenever an analysis is stored.
  DetectionKey key{path, QString::number(reinterpret_cast<quintptr>(analysis->analyzer.get()), 16)};
  for (const exemption::Anchor& anchor : anchors) key << QString::number(anchor.id);
  if (const exemption::Plan* plan = session.plan(key)) return *plan;
  return session.store_plan(std::move(key), plan_anchors(*analysis->analyzer, anchors));
}

}  // namespace vandrell
