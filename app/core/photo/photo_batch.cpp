#include "photo/photo_batch.h"

#include "anonymise/image_processor.h"
#include "photo/photo_codecs.h"
#include "platform/platform.h"
#include "services/export_paths.h"
#include "services/i18n.h"
#include "services/work_folder.h"
#include "services/write_failure.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace vandrell {

PhotoLanes photo_lanes_for(int cores) {
  // Each lane detects on a twin of the engine with a session of its own, so
  // several inferences run at once. One thread an inference uses the
  // processors best: a photo's inference is too small to share out, and
  // threads that wait for each other between the network's steps idle or
  // spin. With YOLOX nano on 8 cores, 7 lanes of one thread detect 1.7 times
  // as many photos a second as 3 lanes of 2 (a batch exports 1.2 to 1.5 times
  // as many), and the core left over reads, anonymises and saves. Each lane holds a photo and sessions of its own, so
  // beyond 8 lanes the cores go to threads.
  constexpr int MOST_LANES = 8;
  if (cores <= 1) return {1, 1};
  if (cores <= 3) return {2, 1};
  const int lanes = std::min(cores - 1, MOST_LANES);
  return {lanes, std::max(1, (cores - 1) / lanes)};
}

namespace {

// The memory the photos of a batch take at once, in whole photos: the one
// the caller anonymises and writes holds every copy of the photo pipeline,
// one read ahead or in detection the photo itself and at most a working copy
// (the network sees a reduced picture). So many lanes do not make the
// largest photo a batch takes smaller than a few lanes did.
int whole_photos_held(int ahead) {
  constexpr int COPIES_WAITING = 2;
  constexpr long long COPIES = codecs::PHOTO_PIPELINE_COPIES;
  return 1 + static_cast<int>((COPIES_WAITING * ahead + COPIES - 1) / COPIES);
}

}  // namespace

PhotoPipeline::PhotoPipeline(int count, int lanes, bool measure, Read read, Process process,
                             const std::atomic<bool>& cancel)
    : count_(count),
      lanes_(lanes),
      ahead_(lanes + 2),
      // The photos read and not yet taken, and the one the caller writes.
      held_(whole_photos_held(ahead_)),
      read_(std::move(read)),
      process_(std::move(process)),
      cancel_(cancel),
      trial_(measure && lanes > 1 ? Trial::warming : Trial::over),
      active_(trial_ == Trial::over ? lanes : 1) {
  if (count_ == 0) return;
  try {
    threads_.emplace_back([this] { guarded([this] { read_all(); }); });
    for (int lane = 0; lane < lanes; ++lane) {
      threads_.emplace_back([this, lane] { guarded([this, lane] { detect_all(lane); }); });
    }
  } catch (...) {
    // No thread to be had: every file fails with the error, as a stage failure does.
    broke(std::current_exception());
    stop();
  }
}

PhotoPipeline::~PhotoPipeline() { stop(); }

void PhotoPipeline::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

PhotoJob PhotoPipeline::take(int index) {
  std::unique_lock lock(mutex_);
  const auto ready = [&] {
    auto it = jobs_.find(index);
    return it != jobs_.end() && it->second.ready;
  };
  changed_.wait(lock, [&] { return ready() || broken_; });
  if (!ready()) {
    PhotoJob failed;
    failed.error = broken_;
    return failed;
  }
  PhotoJob job = std::move(jobs_.at(index).job);
  jobs_.erase(index);
  taken_ = index + 1;
  lock.unlock();
  changed_.notify_all();
  return job;
}

template <class Body>
void PhotoPipeline::guarded(Body&& body) {
  try {
    body();
  } catch (...) {
    broke(std::current_exception());
  }
}

void PhotoPipeline::broke(std::exception_ptr error) {
  {
    std::lock_guard lock(mutex_);
    if (!broken_) broken_ = std::move(error);
    stopping_ = true;
  }
  changed_.notify_all();
}

void PhotoPipeline::read_all() {
  for (int index = 0; index < count_; ++index) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || index - taken_ < ahead_; });
      if (stopping_) return;
    }
    Entry entry;
    if (cancel_) {
      entry.job.cancelled = true;
    } else {
      try {
        read_(index, entry.job);
      } catch (const ImageReadCancelled&) {
        entry.job.cancelled = true;  // a read the cancel or a stop ended: not read, not failed
      } catch (...) {
        entry.job.error = std::current_exception();
      }
    }
    entry.ready = !entry.job.photo || entry.job.cancelled || entry.job.error;
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace(index, std::move(entry));
    }
    changed_.notify_all();
  }
}

void PhotoPipeline::detect_all(int lane) {
  for (;;) {
    Entry* entry = nullptr;
    bool alone = true;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] {
        return stopping_ || all_claimed() || (lane < active_ && next_unclaimed() != nullptr);
      });
      if (stopping_) return;
      entry = lane < active_ ? next_unclaimed() : nullptr;
      if (entry == nullptr) return;  // everything read is claimed, and nothing more comes
      entry->claimed = true;
      alone = active_ == 1;
    }
    // Map nodes stay put while other entries come and go; this one is not
    // taken before it is marked ready.
    PhotoJob& job = entry->job;
    if (cancel_) {
      job.cancelled = true;
    } else {
      try {
        process_(job, lane, alone);
      } catch (const DetectionStopped&) {
        job.cancelled = true;  // ended by the cancel or a stop: not detected, not failed
      } catch (...) {
        job.error = std::current_exception();
      }
      // A photo whose processing failed is reported as failed, cancel or not.
      if (!job.error) job.cancelled = cancel_.load();
    }
    {
      std::lock_guard lock(mutex_);
      entry->ready = true;
      detected();
    }
    changed_.notify_all();
  }
}

// The first photos are not counted (sessions are built, caches filled),
// nor those right after the switch to all lanes.
void PhotoPipeline::detected() {
  constexpr int WARM_UP = 4;
  constexpr int WINDOW = 12;
  constexpr int SETTLE = 2;
  if (trial_ == Trial::over) return;
  const auto now = std::chrono::steady_clock::now();
  const int counted = ++detected_ - mark_;
  const auto window_rate = [&] { return WINDOW / std::chrono::duration<double>(now - since_).count(); };
  switch (trial_) {
    case Trial::warming:
      if (counted < WARM_UP) return;
      trial_ = Trial::one_lane;
      break;
    case Trial::one_lane:
      if (counted < WINDOW) return;
      one_lane_rate_ = window_rate();
      active_ = lanes_;
      trial_ = Trial::settling;
      break;
    case Trial::settling:
      if (counted < SETTLE) return;
      trial_ = Trial::all_lanes;
      break;
    case Trial::all_lanes:
      if (counted < WINDOW) return;
      // Kept only for a clear gain: on a busy machine the lanes compete with
      // the runtime's own threads and may well be slower.
      if (window_rate() < one_lane_rate_ * 1.05) active_ = 1;
      trial_ = Trial::over;
      return;
    case Trial::over:
      return;
  }
  mark_ = detected_;
  since_ = now;
}

PhotoPipeline::Entry* PhotoPipeline::next_unclaimed() {
  for (auto& [index, entry] : jobs_) {
    if (!entry.ready && !entry.claimed) return &entry;
  }
  return nullptr;
}

bool PhotoPipeline::all_claimed() {
  const bool read_out = jobs_.empty() ? taken_ >= count_ : jobs_.rbegin()->first == count_ - 1;
  return read_out && next_unclaimed() == nullptr;
}

std::optional<JpegEncoding> encoding_for(const std::filesystem::path& source, const Settings& settings) {
  if (settings.image_quality != QString::fromUtf8(IMAGE_QUALITY_ORIGINAL)) return std::nullopt;
  JpegEncoding encoding = read_jpeg_encoding(source);
  if (encoding.empty()) return std::nullopt;
  return encoding;
}

namespace {

ImageWriteError name_too_long(const std::filesystem::path& target, const QString& problem) {
  return ImageWriteError("cannot write " + codecs::display_path(target) + ": the name is too long",
                         std::make_error_code(std::errc::filename_too_long), problem.toStdString());
}

}  // namespace

void check_photo_target(const std::filesystem::path& source, const std::optional<std::filesystem::path>& folder,
                        const std::string& suffix) {
  const std::filesystem::path target = default_export_path(source, folder, suffix);
  if (const std::optional<QString> problem = target_name_problem(target)) throw name_too_long(target, *problem);
}

std::optional<std::filesystem::path> write_photo(const PhotoJob& job, const std::filesystem::path& source,
                                                 const std::optional<std::filesystem::path>& folder,
                                                 const std::string& suffix, const std::function<bool()>& stopped) {
  namespace fs = std::filesystem;
  const fs::path target = default_export_path(source, folder, suffix);
  // Said of the name, before any work: the folder is not to blame.
  if (const std::optional<QString> problem = target_name_problem(target)) throw name_too_long(target, *problem);
  std::optional<WorkFolder> work;
  try {
    work.emplace(WorkFolder::StagingIn{target.parent_path().empty() ? fs::path(".") : target.parent_path()});
  } catch (const fs::filesystem_error& e) {
    throw ImageWriteError(e.what(), e.code());
  }
  const fs::path finished = work->path() / ("photo" + target.extension().string());
  // The effects run here, beside the next photo's detection: given detections
  // give the very result of a detection within process_image.
  const cv::Mat anonymised = process_image(job.image, nullptr, job.settings, job.masks, job.detections).image;
  save_image_bgr(anonymised, finished, image_quality_value(job.settings.image_quality.toStdString()),
                 job.metadata, job.encoding, source);
  // A stop or cancel while the copy was made: the export ends without it.
  if (stopped && stopped()) return std::nullopt;
  try {
    try {
      move_into_place(finished, target);
      return target;
    } catch (const fs::filesystem_error& e) {
      if (e.code() != std::errc::file_exists) throw;
    }
    return publish_export(finished, source, folder, suffix);
  } catch (const fs::filesystem_error& e) {
    // A next free name ("_2") may pass the limit where the first did not.
    if (e.code() == std::errc::filename_too_long) {
      const QString name = platform::from_path(target.filename());
      throw name_too_long(target, trf(u8"Der Dateiname „{name}“ ist zu lang.", {{"name", name}}));
    }
    throw ImageWriteError(e.what(), e.code());
  }
}

std::filesystem::path photo_export_folder(const std::filesystem::path& source,
                                          const std::optional<std::filesystem::path>& folder) {
  if (folder && !folder->empty()) return *folder;
  const std::filesystem::path beside = source.parent_path();
  return beside.empty() ? std::filesystem::path(".") : beside;
}

QString photo_read_failure_reason(const ImageReadError& error) {
  switch (error.reason()) {
    case ImageReadError::Reason::unreadable_file:
      return tr(u8"Die Datei lässt sich nicht lesen.");
    case ImageReadError::Reason::unknown_format:
      return tr(u8"Der Inhalt ist kein Foto in einem lesbaren Format.");
    case ImageReadError::Reason::damaged:
      return tr(u8"Die Datei ist beschädigt oder unvollständig.");
    case ImageReadError::Reason::too_large:
      return tr(u8"Das Foto ist zu groß für den Arbeitsspeicher dieses Computers.");
    case ImageReadError::Reason::unsupported:
      return tr(u8"Diese Art von Foto wird nicht unterstützt.");
  }
  return tr(u8"Die Datei lässt sich nicht lesen.");
}

QString photo_write_failure(const ImageWriteError& error, const std::filesystem::path& folder) {
  const QString message = tr(u8"Das Foto konnte nicht gespeichert werden.");
  if (!error.told().empty()) return message + " " + QString::fromStdString(error.told());
  // The staging folder lies in the export folder: what stops one stops the other.
  if (!error.cause()) return message;
  return message + " " + folder_cause(FolderKind::output, folder, error.cause());
}

std::optional<QString> batch_room_problem(const std::filesystem::path& folder,
                                          const std::vector<std::filesystem::path>& sources) {
  std::uintmax_t needed = 0;
  for (const std::filesystem::path& source : sources) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(source, ec);
    if (!ec) needed += size;
  }
  return folder_room_problem(FolderKind::output, folder, needed);
}

}  // namespace vandrell
