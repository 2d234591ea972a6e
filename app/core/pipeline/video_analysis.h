#pragma once
// The whole-video analysis that person exemption plans from: every frame of
// the video or of its range detected for all classes, tracked and handed to
// the exemption analyser; and what a frame of the resulting plan shows.

#include "anonymise/masking.h"
#include "decode/frame_times.h"
#include "detect/detection_engine.h"
#include "detect/face_detector.h"
#include "exemption/exemption_analyzer.h"
#include "pipeline/video_job.h"
#include "services/settings.h"

#include <QString>
#include <opencv2/core.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vandrell {

// The classes the analysis always detects and tracks.
extern const std::set<std::string> ANALYSIS_CLASSES;

// What an analysis depends on: the threshold rounded to four places, the
// quality preset, the detection model, the 360-degree mode (which tiles
// frames of any size, as it tiles photos) and the network that detected
// (another file may stand in for the chosen model, and be replaced).
struct AnalysisSignature {
  double threshold = 0.0;
  QString quality;
  QString detection_model;
  bool mode_360 = false;
  std::string network;
  bool operator==(const AnalysisSignature&) const = default;
};
// `engine` is the engine that detects (none: no network, which no analysis matches).
AnalysisSignature analysis_signature(const Settings& settings, const DetectionEngine* engine);

// The reusable result of one whole-video analysis. Made once by the analysis
// pass, never changed afterwards.
struct VideoAnalysis {
  std::shared_ptr<const exemption::ExemptionAnalyzer> analyzer;  // one entry per frame from frame 0
  double fps = 30.0;                                             // 30 where the video reports 0
  int width = 0;                                                 // upright analysed size
  int height = 0;
  AnalysisSignature signature;
  std::optional<FrameRange> frame_range;  // none: the whole video

  // Entries the analyser holds, counted from the video's first frame.
  int frame_count() const;
  // Whether this analysis serves a request for `range` (already clamped).
  bool covers(const std::optional<FrameRange>& range) const;
  // Seconds of video frame `index` on the analysis's own time axis.
  double frame_time(long long index) const { return static_cast<double>(index) / fps; }
};

// One detection of a plan frame, with the plan entry it stands for (none for
// a head or face that belongs to no single person).
using PlanDetection = std::pair<Detection, std::optional<exemption::Entry>>;

// The detections of `pairs`, in their order.
std::vector<Detection> detections_of(const std::vector<PlanDetection>& pairs);

// The head-only view of plan frame `index` (0 <= index < frames of the plan,
// else std::out_of_range): (to blur, stays free). Person boxes become heads,
// each exempt person detected in this frame keeping one head free; other
// classes stay whole.
// `scale` maps plan coordinates to `frame`'s.
std::pair<std::vector<PlanDetection>, std::vector<PlanDetection>> plan_frame_heads(
    const cv::Mat& frame, const exemption::Plan& plan, int index, const std::set<std::string>& enabled,
    FaceSource* face_detector, double threshold, std::pair<double, double> scale = {1.0, 1.0});

// The boxes the export holds over plan frame `index` from the frames around
// it, in plan pixels (plan_held_boxes); empty: none are held.
using HeldOver = std::function<std::vector<Box>(long long index)>;

// One truth value per plan frame: whether a person the plan keeps visible
// stays visible in the export there. That is an exempt box (in the head-only
// scope one found in that very frame) whose head (head_region) the boxes the
// export anonymises in the frame, grown as it grows them and without the ones
// `masks` deselects or protects, with those `held` over it and the rectangles
// and paint strokes of `masks`, cover to less than half. `width` x `height` is
// the plan's pixel size.
std::vector<bool> kept_frames(const exemption::Plan& plan, const Settings& settings, int width, int height,
                              const MaskSet* masks = nullptr, const HeldOver& held = {});

// The same rule for the entries of plan frame `index`, one value per entry in
// the frame's order: true for a box the plan keeps visible that stays
// visible in the export there; false for every other entry, a kept box
// covered by what the export anonymises included. Empty for a frame the plan
// does not hold. kept_frames is true exactly where one of these is.
std::vector<bool> visible_entries(const exemption::Plan& plan, long long index, const Settings& settings, int width,
                                  int height, const MaskSet* masks = nullptr, const HeldOver& held = {});

// The picked persons (anchor ids) the export shows in at least one frame, by
// the rule of visible_entries; a person covered wherever the plan keeps it is missing.
std::set<int> visible_anchors(const exemption::Plan& plan, const Settings& settings, int width, int height,
                              const MaskSet* masks = nullptr, const HeldOver& held = {});

// models/<REID_MODEL_NAME>/FP16/<REID_MODEL_NAME>.xml; not checked.
std::filesystem::path reid_model_path();

// Whether picked persons can stay visible: persons are anonymised and both
// files of the re-identification model are there. Looked up on every call.
bool exemption_possible(const Settings& settings);

// The first pass for person exemption: every frame of the video (or of the
// range) detected for all classes as its preview detects it (in tiles where
// its size asks for them), tracked and handed to the exemption analyser. None when `progress` answered false. Throws VideoProcessingError
// when the video cannot be opened; other failures pass unchanged.
std::optional<VideoAnalysis> analyze_video(const std::filesystem::path& source,
                                           std::shared_ptr<const DetectionEngine> engine, const Settings& settings,
                                           const ProgressCallback& progress = {},
                                           const std::optional<FrameRange>& frame_range = std::nullopt,
                                           const FrameTimes* times = nullptr, const VideoJobOptions& options = {});

// analyze_video with the re-identification given (tests hand in a fake).
// The options' lanes as for render_frames: the detector runs ahead on that
// many lanes (none: as the machine has it; 0 lanes: inline). Same analysis
// either way. `times`: the source's frame times, where the caller has read
// them (the export).
std::optional<VideoAnalysis> analyze_video_with(const std::filesystem::path& source,
                                                std::shared_ptr<const DetectionEngine> engine,
                                                const Settings& settings, const ProgressCallback& progress,
                                                const std::optional<FrameRange>& frame_range,
                                                const std::function<std::shared_ptr<exemption::Reidentifier>()>& make_reid,
                                                const VideoJobOptions& options = {}, const FrameTimes* times = nullptr);

namespace detail {

// A plan box as whole pixels of a width x height image, rounded outward,
// inside the image and at least 1 x 1. A coordinate that is not a number
// reaches out to the image's edge.
Box pixel_box(const BoxF& box, int width, int height);

// A plan entry as a detection of a width x height frame, its box scaled by
// (sx, sy) into that frame's pixels.
Detection plan_detection(const exemption::Entry& entry, double sx, double sy, int width, int height);
// The part of `box`'s area (0..1) that the union of `cover` takes.
double covered_fraction(const Box& box, const std::vector<Box>& cover);
// The same with the non-zero pixels of `paint` (8-bit, one channel, in the
// boxes' pixels) counted as cover too.
double covered_fraction(const Box& box, const std::vector<Box>& cover, const cv::Mat& paint);

}  // namespace detail

}  // namespace vandrell
