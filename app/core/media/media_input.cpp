#include "media/media_input.h"

#include "media/mov_claims.h"
#include "platform/memory_budget.h"
#include "platform/stop_signals.h"
#include "services/i18n.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace vandrell {
namespace {

using Clock = std::chrono::steady_clock;

// Lives as long as the input: the library asks it between its reads.
struct GuardState {
  std::function<bool()> cancelled;
  std::atomic<Clock::rep> deadline{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<bool> past_deadline{false};
  std::atomic<bool> fired{false};
};

int answer_interrupt(void* opaque) {
  auto* state = static_cast<GuardState*>(opaque);
  if (state->fired.load()) return 1;
  bool stop = platform::stop_signal() != 0 || (state->cancelled && state->cancelled());
  if (!stop && Clock::now().time_since_epoch().count() > state->deadline.load()) {
    state->past_deadline = true;
    stop = true;
  }
  if (stop) state->fired = true;
  return stop ? 1 : 0;
}

MediaRefusedError format_refused() {
  return MediaRefusedError(tr(u8"Der Inhalt dieser Datei ist kein Video in einem lesbaren Format "
                              u8"(MP4, MOV, MKV, WebM, AVI, MPEG)."));
}

MediaRefusedError open_too_slow() {
  return MediaRefusedError(tr(u8"Das Öffnen dieser Datei dauert zu lange; sie wird nicht gelesen."));
}

// More sound tracks than any recording or disc carries (a Blu-ray has at
// most 32): each is carried over on its own, and hundreds of them cost the
// export minutes and gigabytes for nothing anyone can play.
constexpr unsigned MAX_SOUND_STREAMS = 64;

MediaRefusedError too_many_sound_streams() {
  return MediaRefusedError(tr(u8"Diese Datei enthält mehr Tonspuren, als ein Video nutzen kann; sie wird nicht gelesen."));
}

void check_sound_streams(const AVFormatContext* input) {
  unsigned sound = 0;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) ++sound;
  }
  if (sound > MAX_SOUND_STREAMS) throw too_many_sound_streams();
}

MediaRefusedError tables_unreadable() {
  return MediaRefusedError(
      tr(u8"Die Bildtabellen dieser Datei lassen sich nicht sicher lesen; sie wird nicht gelesen."));
}

// The open ended for its guard: past the deadline a refusal, else a stop.
void answer_guard(const GuardState& state) {
  if (state.past_deadline) throw open_too_slow();
  if (state.fired) throw ReadStoppedError();
}

std::string file_url(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return {};
  return "file:" + absolute.string();
}

AVDictionary* local_file_options() {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  return options;
}

// The format the content calls for; none where nothing fits. Throws where
// it is one not read.
const AVInputFormat* probe_format(const std::string& url, AVIOInterruptCB* interrupt) {
  AVDictionary* options = local_file_options();
  AVIOContext* io = nullptr;
  const int opened = avio_open2(&io, url.c_str(), AVIO_FLAG_READ, interrupt, &options);
  av_dict_free(&options);
  if (opened < 0) return nullptr;
  const AVInputFormat* format = nullptr;
  const int probed = av_probe_input_buffer2(io, &format, url.c_str(), nullptr, 0, 0);
  avio_closep(&io);
  if (probed < 0 || format == nullptr) return nullptr;
  if (av_match_list(format->name, MEDIA_FORMATS, ',') > 0) return format;
  // A format recognised for certain is refused by name; a mere guess at
  // what may be no media at all is no video.
  if (probed > AVPROBE_SCORE_RETRY) throw format_refused();
  return nullptr;
}

// FFmpeg's "-f" takes one of the names a demuxer lists: the first.
std::string first_name(const char* names) {
  const std::string all = names;
  return all.substr(0, all.find(','));
}

}  // namespace

void quiet_media_libraries() { av_log_set_level(AV_LOG_QUIET); }

void MediaInputCloser::operator()(AVFormatContext* input) const {
  if (input == nullptr) return;
  auto* state = static_cast<GuardState*>(input->interrupt_callback.opaque);
  avformat_close_input(&input);
  delete state;
}

MediaInput open_media_input(const std::filesystem::path& path, const ReadGuard& guard) {
  const std::string url = file_url(path);
  if (url.empty()) return nullptr;
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return nullptr;
  auto* state = new GuardState;
  state->cancelled = guard.cancelled;
  state->deadline = (Clock::now() + guard.open_limit).time_since_epoch().count();
  raw->interrupt_callback = {answer_interrupt, state};
  MediaInput input(raw);
  const AVInputFormat* format = probe_format(url, &raw->interrupt_callback);
  answer_guard(*state);
  if (format == nullptr) return nullptr;
  const std::string demuxer = first_name(format->name);
  if (demuxer == "mov") {
    std::error_code ec;
    const std::uintmax_t bytes = std::filesystem::file_size(path, ec);
    if (ec) return nullptr;
    // Under the open's deadline, its cancel and the stop, as the demuxer's reads are.
    const std::optional<MovSamples> declared =
        declared_mov_samples(path, [state] { return answer_interrupt(state) != 0; });
    answer_guard(*state);
    if (!declared) throw tables_unreadable();
    if (declared->shown > static_cast<std::uint64_t>(most_packets(bytes, guard))) throw too_many_packets();
    // Edits that show the file's frames many times over claim frames it does not hold.
    if (declared->shown / MAX_SHOWINGS > declared->held) throw too_many_packets();
  }
  // Cues with falling times cost the demuxer time by the square of their
  // points, in one stretch the guard is never asked in; the index grows
  // from the clusters read instead (a far seek reads up to its place once).
  if (demuxer == "matroska") raw->flags |= AVFMT_FLAG_IGNIDX;
  AVDictionary* options = local_file_options();
  // A second fence behind the probe: no demuxer beyond these is ever taken.
  av_dict_set(&options, "format_whitelist", MEDIA_FORMATS, 0);
  // Mov's references to other files stay unread.
  av_dict_set(&options, "enable_drefs", "0", 0);
  // On failure the library frees the context, not the guard.
  (void)input.release();
  const int opened = avformat_open_input(&raw, url.c_str(), format, &options);
  av_dict_free(&options);
  if (opened < 0) {
    const std::unique_ptr<GuardState> owned(state);
    answer_guard(*owned);
    return nullptr;
  }
  input.reset(raw);
  // Refused before their streams are looked into, and again once all are known.
  check_sound_streams(input.get());
  const bool found = avformat_find_stream_info(input.get(), nullptr) >= 0;
  answer_guard(*state);
  if (!found) return nullptr;
  check_sound_streams(input.get());
  state->deadline = Clock::time_point::max().time_since_epoch().count();
  return input;
}

std::optional<std::string> media_demuxer(const std::filesystem::path& path) {
  const std::string url = file_url(path);
  if (url.empty()) return std::nullopt;
  GuardState state;
  state.deadline = (Clock::now() + ReadGuard{}.open_limit).time_since_epoch().count();
  AVIOInterruptCB interrupt{answer_interrupt, &state};
  const AVInputFormat* format = probe_format(url, &interrupt);
  answer_guard(state);
  if (format == nullptr) return std::nullopt;
  return first_name(format->name);
}

bool read_interrupted(const AVFormatContext* input) {
  const auto* state = static_cast<const GuardState*>(input->interrupt_callback.opaque);
  return state != nullptr && state->fired.load();
}

MediaRefusedError too_many_packets() {
  return MediaRefusedError(
      tr(u8"Diese Datei gibt mehr Bilder an, als sie enthalten kann oder der Arbeitsspeicher fasst; sie wird nicht gelesen."));
}

long long most_packets(unsigned long long file_bytes, const ReadGuard& guard) {
  const unsigned long long by_size = file_bytes / MIN_PACKET_BYTES + 1;
  const unsigned long long by_memory =
      guard.memory_budget.value_or(platform::memory_budget_bytes()) / PACKET_RECORD_BYTES;
  return static_cast<long long>(std::min({by_size, by_memory,
                                          static_cast<unsigned long long>(std::numeric_limits<long long>::max())}));
}

void check_picture_memory(long long width, long long height, std::optional<unsigned long long> memory_budget) {
  // In floating point: two sides from a header can pass 64 bits.
  const double needed = double(std::max(0LL, width)) * double(std::max(0LL, height)) * 3.0 * double(VIDEO_FRAMES_HELD);
  if (needed > double(memory_budget.value_or(platform::memory_budget_bytes())))
    throw MediaRefusedError(tr(u8"Das Video ist zu groß für den Arbeitsspeicher dieses Computers."));
}

bool is_picture_stream(const AVStream* stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

}  // namespace vandrell
