#pragma once
// Opening a media file with FFmpeg's libraries: the one way the index and the
// decoder get at a file, so that both read only what the user chose.

#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

struct AVFormatContext;
struct AVStream;

namespace vandrell {

// The file is not read, for a cause the user can act on; the text is
// translated and ready to show.
class MediaRefusedError : public std::runtime_error {
 public:
  explicit MediaRefusedError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// What a read may ask between the library's own reads, besides the system's
// stop signal (which always ends it): whether the caller has given up, and
// how long opening the file (its header and stream parameters) may take;
// and the memory budget its records are held against.
struct ReadGuard {
  std::function<bool()> cancelled;  // empty: never
  std::chrono::milliseconds open_limit{60000};
  std::optional<unsigned long long> memory_budget{};  // none: this machine's (platform/memory_budget.h)
};

// Keeps FFmpeg's libraries from writing to the terminal: what goes wrong in a
// file comes back as values. Each program calls it once at its start;
// OpenCV's video writer sets a level of its own when it first opens, and calls
// it again then.
void quiet_media_libraries();

// Frees the file and its guard.
struct MediaInputCloser {
  void operator()(AVFormatContext* input) const;
};
using MediaInput = std::unique_ptr<AVFormatContext, MediaInputCloser>;

// The container formats read, by FFmpeg's demuxer names: MP4/MOV, Matroska
// and WebM, AVI, MPEG transport and program streams. None of them reads
// another file; playlists and scripts that name other files (HLS, concat) and
// every other format are refused.
inline constexpr const char* MEDIA_FORMATS = "mov,matroska,avi,mpegts,mpeg";

// A packet takes at least this many bytes of its file: a file holds at most
// its size in bytes over this in packets, whatever its tables declare.
inline constexpr long long MIN_PACKET_BYTES = 1;

// The refusal of a file that declares or yields more packets than its size
// can hold or than the memory budget keeps a record of.
MediaRefusedError too_many_packets();

// The memory the record of one packet takes in an index, with the demuxer's
// own bookkeeping of it beside.
inline constexpr unsigned long long PACKET_RECORD_BYTES = 72;

// The most packets a file of `file_bytes` may declare or yield: one per
// MIN_PACKET_BYTES of it, and no more than the guard's memory budget keeps
// records of.
long long most_packets(unsigned long long file_bytes, const ReadGuard& guard);

// A read ended by the system's stop signal or the guard's cancel: no fault
// of the file. Untranslated; whoever asked for the stop answers it as one.
class ReadStoppedError : public std::runtime_error {
 public:
  ReadStoppedError() : std::runtime_error("read stopped") {}
};

// The file opened with its stream parameters read; none where the libraries
// cannot. Only a regular file is opened (a FIFO or a device would block the
// open until somebody writes to it), by its absolute path behind "file:", so
// that no name is read as a protocol ("concat:", "pipe:") or an option, and
// only local files may be read for it. Throws MediaRefusedError for content in
// a format not read (whatever the file's name), for an MP4/MOV whose sample
// tables declare more samples than the file can hold or the memory budget
// keeps records of (the demuxer would set memory aside for each) or whose
// tables cannot be read as the demuxer reads them (mov_claims.h), and for an
// open past the guard's deadline; throws ReadStoppedError when the stop
// signal or the guard's cancel ended the open. A Matroska file's own index
// (its Cues) is not read: the demuxer's work on it grows with the square of
// its points, and the index is built from the clusters as they are read.
// The guard answers every later read of the input too (the index pass,
// decoding) until it is freed.
MediaInput open_media_input(const std::filesystem::path& path, const ReadGuard& guard = {});

// The demuxer the file's content calls for, by the name FFmpeg's "-f" takes
// ("mov", "matroska", ...); none where the libraries recognise nothing.
// Throws MediaRefusedError as open_media_input does.
std::optional<std::string> media_demuxer(const std::filesystem::path& path);

// The input was ended by its guard or a stop signal: a read that failed for
// this reason is no end of the file.
bool read_interrupted(const AVFormatContext* input);

// The frames of one picture size that reading and processing a video hold at
// most at once: the decoder's references and threads, the pipeline's queues
// and the frames in hand (one on each of up to 8 detection lanes), each
// counted as a BGR frame.
inline constexpr long long VIDEO_FRAMES_HELD = 45;

// Throws MediaRefusedError, before anything is decoded, when the frames of a
// video of the declared size would not fit in `memory_budget` (none: this
// machine's, platform/memory_budget.h).
void check_picture_memory(long long width, long long height,
                          std::optional<unsigned long long> memory_budget = std::nullopt);

// A video stream that is no attached picture (cover art).
bool is_picture_stream(const AVStream* stream);

}  // namespace vandrell
