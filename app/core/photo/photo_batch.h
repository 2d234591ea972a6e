#pragma once
// The photos of a batch export: read ahead on one thread, detected on
// several lanes at once, then anonymised and written by the caller in file
// order, each under a name that replaces nothing.

#include "anonymise/masking.h"
#include "detect/detection_engine.h"
#include "photo/photo_io.h"
#include "photo/photo_metadata.h"
#include "platform/memory_budget.h"
#include "services/settings.h"

#include <QString>
#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vandrell {

// How a photo batch is detected: `lanes` photos at the same time, each lane
// on an engine whose inferences use `threads` threads.
struct PhotoLanes {
  int lanes = 1;
  int threads = 1;
};

// The photos an export detects at the same time with `cores` processor cores.
PhotoLanes photo_lanes_for(int cores);

// One file of the batch on its way through the photo stages. Only photos are
// read and detected ahead; any other file passes through untouched and is
// handled when its turn comes.
struct PhotoJob {
  bool photo = false;
  Settings settings;
  const MaskSet* masks = nullptr;
  cv::Mat image;
  int pages = 1;  // pages or frames of the source; only the first is written
  MetadataMap metadata;
  std::optional<JpegEncoding> encoding;
  std::vector<Detection> detections;
  bool cancelled = false;  // the cancel was seen when its processing ended
  std::exception_ptr error;
};

// Reads photos ahead on one thread and detects them on `lanes` threads, while
// the caller takes the results in file order, anonymises and writes them. At most `ahead`
// files are held between being read and being taken, so memory does not grow
// with the batch.
class PhotoPipeline {
 public:
  using Read = std::function<void(int, PhotoJob&)>;
  // The lane that detects, and whether it is the only one at work.
  using Process = std::function<void(PhotoJob&, int lane, bool alone)>;

  // With `measure`, the batch starts on one lane and keeps the others only
  // when a trial of both on its first photos finds them faster.
  PhotoPipeline(int count, int lanes, bool measure, Read read, Process process, const std::atomic<bool>& cancel);
  ~PhotoPipeline();

  // Leaves the work in hand to finish, starts nothing new, and waits.
  void stop();

  // The job of file `index`, once it is ready; files are taken in order.
  // Once a stage broke, a file not ready is one that fails with its error.
  PhotoJob take(int index);

 private:
  struct Entry {
    PhotoJob job;
    bool ready = false;
    bool claimed = false;
  };

  // A stage that fails outside a photo's own work (a job that cannot be
  // stored, say) would leave its file never ready: the batch fails instead.
  template <class Body>
  void guarded(Body&& body);
  void broke(std::exception_ptr error);
  void read_all();
  void detect_all(int lane);
  // The trial, step by step with every finished detection; under the lock.
  void detected();
  // The first photo read and not yet in detection; under the lock.
  Entry* next_unclaimed();
  // Whether the reader has read the last file and every photo is in detection; under the lock.
  bool all_claimed();

  enum class Trial { warming, one_lane, settling, all_lanes, over };

  const int count_;
  const int lanes_;
  const int ahead_;
  // Every photo held at once takes only its part of the memory budget.
  platform::PhotoMemoryShare held_;
  Read read_;
  Process process_;
  const std::atomic<bool>& cancel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Entry> jobs_;
  int taken_ = 0;
  bool stopping_ = false;
  std::exception_ptr broken_;  // the failure of a stage outside a photo's own work
  Trial trial_;
  int active_;  // lanes that may take up a photo
  int detected_ = 0;
  int mark_ = 0;
  std::chrono::steady_clock::time_point since_;
  double one_lane_rate_ = 0;
  std::vector<std::thread> threads_;
};

// The source's own JPEG encoding when the image quality asks for it; none otherwise
// (also for a source whose content is no JPEG: the save then uses the quality number).
std::optional<JpegEncoding> encoding_for(const std::filesystem::path& source, const Settings& settings);

// Throws ImageWriteError, telling the user so, when the name `source`'s copy
// would be written under is longer than its folder's file system takes:
// checked before the photo is read, as a video's name is before its export.
void check_photo_target(const std::filesystem::path& source, const std::optional<std::filesystem::path>& folder,
                        const std::string& suffix);

// Writes the photo under a private name beside its target, then places it
// without replacing anything: a file that took the name meanwhile stays, and
// ours gets the next free one. Returns the name written.
// The staging folder is marked with this process, so that a later batch can
// remove what a killed one left. Throws ImageWriteError; one for a name too
// long (as check_photo_target) before any work. Where `stopped` answers true
// once the copy is written, nothing is placed (the staged copy goes) and the
// result is none.
std::optional<std::filesystem::path> write_photo(const PhotoJob& job, const std::filesystem::path& source,
                                                 const std::optional<std::filesystem::path>& folder,
                                                 const std::string& suffix,
                                                 const std::function<bool()>& stopped = {});

// The folder write_photo writes `source`'s copy into.
std::filesystem::path photo_export_folder(const std::filesystem::path& source,
                                          const std::optional<std::filesystem::path>& folder);

// Why a photo could not be read, in the words a user reads.
QString photo_read_failure_reason(const ImageReadError& error);

// What the user is told of a photo write_photo could not write into
// `folder`: that it was not saved and why: what the error tells (its name is
// too long), else, where the system named a cause, the folder and why (full,
// read-only, ...).
QString photo_write_failure(const ImageWriteError& error, const std::filesystem::path& folder);

// Why a batch of `sources` cannot start: `folder` is missing, no file can be
// made in it, or it has less room than the sources take together; the text
// names the folder. None when it will do.
std::optional<QString> batch_room_problem(const std::filesystem::path& folder,
                                          const std::vector<std::filesystem::path>& sources);

}  // namespace vandrell
