#pragma once
// The export's pass over a video's frames, from the set-up of its threads to
// the error its user reads; the export job runs it once per video.

#include "anonymise/masking.h"
#include "decode/frame_reader.h"
#include "decode/frame_times.h"
#include "decode/video_open.h"
#include "decode/video_source.h"
#include "detect/detection_engine.h"
#include "encode/video_encoder.h"
#include "exemption/exemption_analyzer.h"
#include "pipeline/video_job.h"
#include "services/settings.h"

#include <memory>
#include <optional>

namespace vandrell {

// The frame loop: every frame of a video or of its range anonymised, the
// detections kept in effect for a few frames and every region held beside its
// sightings, while the detection stage runs the network on the frames after
// it. A range's frames are anonymised as the pass over the whole video
// anonymises them: the frames the frame memory, the tracker and the hold
// look at beyond its ends are read and detected too, never written. The
// source has delivered no frame yet; the first frame read is reached by a
// seek to its key frame where `seekable` (else by reading from the first
// frame). Takes over the capture and the writer: on every way out
// the capture is released and the writer closed (after a complete, error-free
// pass) or aborted, exactly once. With a plan, its frames are anonymised as
// the plan says (exempt persons stay visible) and later frames are detected.
// Returns the number of frames written, or none when `progress` answered false.
// With the options' lanes the detector runs on threads of its own, ahead of
// the anonymisation, on that many frames at once (none: as
// video_detect_lanes has it for this machine); with 0 lanes, inline. Same
// frames, same boxes either way. With the source's `times` a frame that
// cannot be decoded is stood in for (FrameReader); `stood_in` then receives
// how many were. Every anonymised region is held over the frames beside its
// track's sightings for hold_frames(`fps`) each way (0: the rate of 30;
// the options may ask for another hold), so as many finished frames wait
// before they are written.
std::optional<long long> render_frames(std::unique_ptr<VideoSource> cap, const DisplayOrientation& shown, int width, int height,
                                       std::unique_ptr<FrameWriter> writer,
                                       std::shared_ptr<const DetectionEngine> engine, const Settings& settings,
                                       const ProgressCallback& progress, long long total, const MaskSet* masks,
                                       const exemption::Plan* plan, const std::optional<FrameRange>& frame_range,
                                       bool seekable = true, const FrameTimes* times = nullptr,
                                       long long* stood_in = nullptr, double fps = 0.0,
                                       const VideoJobOptions& options = {});

}  // namespace vandrell
