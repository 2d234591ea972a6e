#include "media/mov_claims.h"

#include "mp4/mp4_boxes.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrell {
namespace {

// A box type as its four bytes read big-endian.
using Kind = std::uint32_t;

constexpr Kind kind_of(const char (&s)[5]) {
  return (Kind(static_cast<unsigned char>(s[0])) << 24) | (Kind(static_cast<unsigned char>(s[1])) << 16) |
         (Kind(static_cast<unsigned char>(s[2])) << 8) | Kind(static_cast<unsigned char>(s[3]));
}

constexpr Kind STSZ = kind_of("stsz"), STZ2 = kind_of("stz2"), TRUN = kind_of("trun"), TRAK = kind_of("trak"),
               MOOV = kind_of("moov"), META = kind_of("meta"), HDLR = kind_of("hdlr"), STSD = kind_of("stsd"),
               CMOV = kind_of("cmov"), DCOM = kind_of("dcom"), ZLIB = kind_of("zlib"), CMVD = kind_of("cmvd"),
               FREE = kind_of("free"), HOOV = kind_of("hoov"), MVHD = kind_of("mvhd"), VIDE = kind_of("vide"),
               SOUN = kind_of("soun"), MP4S = kind_of("mp4s"), ELST = kind_of("elst");

// The boxes whose children the demuxer reads with its generic box reader
// (and a few that newer versions read so; reading more is only safer).
constexpr Kind CONTAINERS[] = {
    kind_of("moov"), kind_of("trak"), kind_of("mdia"), kind_of("minf"), kind_of("stbl"), kind_of("dinf"),
    kind_of("edts"), kind_of("udta"), kind_of("tref"), kind_of("mvex"), kind_of("moof"), kind_of("traf"),
    kind_of("sinf"), kind_of("schi"), kind_of("ilst"), kind_of("wave"), kind_of("meco"), kind_of("mfra"),
    kind_of("iprp"), kind_of("ipco")};

bool is_container(Kind k) {
  for (const Kind c : CONTAINERS) {
    if (c == k) return true;
  }
  return false;
}

// The demuxer gives up past ten levels of boxes; what lies deeper is never read.
constexpr int MAX_DEPTH = 12;
// Boxes looked at per file, far beyond what any real file needs: the bound on
// the work a crafted file can ask for.
constexpr std::uint64_t MAX_STEPS = 20'000'000;
// Bytes past a box's end that a table's reader may still read (it reads its
// count fields whatever the box's size says).
constexpr std::uint64_t SLACK = 16;

// What the track's sample descriptions are read as, as the demuxer decides
// it: by the handler, else by the description's codec tag.
enum class Media { other, video, audio };

// The type of box read at a place, and where its contents lie.
struct Child {
  Kind kind = 0;
  std::uint64_t body = 0;
  std::uint64_t end = 0;
};

bool known_tag(const AVCodecTag* table, std::uint32_t format) {
  const AVCodecTag* const tables[] = {table, nullptr};
  return av_codec_get_id(tables, format) != AV_CODEC_ID_NONE;
}

class Walk {
 public:
  std::uint64_t samples = 0;  // as shown
  std::uint64_t held = 0;     // of tracks, each once; those outside a track are in `samples` alone
  bool unreadable = false;

  // One box of the file's top level, whose bytes from its first on are
  // `data` (with up to SLACK bytes after it).
  void top(const Bytes& data, Kind kind, std::uint64_t body, std::uint64_t end) {
    data_ = &data;
    box(kind, body, end, 1);
  }

  // Asked every so many boxes; true ends the walk (stopped, and unreadable).
  std::function<bool()> interrupted;
  bool stopped = false;

  // Counts one more box looked at; false (and unreadable) past the bound or once interrupted.
  bool step() {
    if (++steps_ % 1024 == 0 && interrupted && interrupted()) stopped = true;
    if (!stopped && steps_ <= MAX_STEPS) return true;
    unreadable = true;
    return false;
  }

  // What the demuxer reads at `pos` of a level ending at `end`, in `data`:
  // the box, or none where the level ends there.
  static std::optional<Child> child_at(const Bytes& data, std::uint64_t pos, std::uint64_t end) {
    if (end < 8 || pos > end - 8 || pos + 8 > data.size()) return std::nullopt;
    std::uint64_t size = word(data, pos);
    Child c;
    c.kind = word(data, pos + 4);
    std::uint64_t header = 8;
    // Read as a movie box where the demuxer takes one for it.
    if ((c.kind == FREE || c.kind == HOOV) && size >= 8) {
      const Kind first = word(data, pos + 12);
      if (first == MVHD || first == CMOV) c.kind = MOOV;
    }
    if (size == 1) {
      // A 64-bit size needs its room in the level; without it the level ends.
      if (pos + 16 > end) return std::nullopt;
      size = (std::uint64_t{word(data, pos + 8)} << 32) | word(data, pos + 12);
      if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      header = 16;
    } else if (size == 0) {
      size = end - pos;
    }
    // Too small to be a box: the demuxer stops reading this level.
    if (size < header) return std::nullopt;
    c.body = pos + header;
    // Cut at the level's end, as the demuxer cuts it.
    c.end = size > end - pos ? end : pos + size;
    return c;
  }

 private:
  static std::uint32_t word(const Bytes& data, std::uint64_t at) {
    // Past the bytes read: nothing, as a read past the end of the file gives.
    std::uint32_t v = 0;
    for (std::uint64_t i = 0; i < 4; ++i) v = (v << 8) | (at + i < data.size() ? data[at + i] : 0);
    return v;
  }
  std::uint32_t word(std::uint64_t at) const { return word(*data_, at); }

  // A track's samples, as many times over as its edit list shows media:
  // the demuxer lists the samples of each edit anew.
  void track(std::uint64_t body, std::uint64_t end, int depth) {
    const std::uint64_t outer_samples = std::exchange(track_samples_, 0);
    const std::uint64_t outer_edits = std::exchange(track_edits_, 0);
    const bool outer_in = std::exchange(in_track_, true);
    media_ = Media::other;
    children(body, end, depth + 1);
    const std::uint64_t times = std::max<std::uint64_t>(track_edits_, 1);
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max() - samples;
    samples += track_samples_ != 0 && times > most / track_samples_ ? most : track_samples_ * times;
    held += std::min(track_samples_, std::numeric_limits<std::uint64_t>::max() - held);
    track_samples_ = outer_samples;
    track_edits_ = outer_edits;
    in_track_ = outer_in;
  }

  // Samples shown once each: those of fragments and of tables outside a track.
  void once(std::uint64_t count) {
    samples += count;
    held += count;
  }

  // The edits that show media (an empty edit shows none), as many as the box holds.
  void edits(std::uint64_t body, std::uint64_t end) {
    if (end < body + 8) return;
    const bool wide = (word(body) >> 24) == 1;
    const std::uint64_t entry = wide ? 20 : 12;
    const std::uint64_t count = std::min<std::uint64_t>(word(body + 4), (end - body - 8) / entry);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t at = body + 8 + i * entry + (wide ? 8 : 4);
      const bool empty = wide ? word(at) == 0xFFFFFFFFu && word(at + 4) == 0xFFFFFFFFu : word(at) == 0xFFFFFFFFu;
      if (!empty) ++track_edits_;
    }
  }

  void box(Kind kind, std::uint64_t body, std::uint64_t end, int depth) {
    if (kind == STSZ || kind == STZ2) {
      // Version and flags, the constant size (or the field size), then the count.
      if (in_track_) {
        track_samples_ += word(body + 8);
      } else {
        once(word(body + 8));
      }
    } else if (kind == ELST) {
      if (in_track_) edits(body, end);
    } else if (kind == TRUN) {
      // Version and flags, then the count.
      once(word(body + 4));
    } else if (kind == HDLR) {
      // The component subtype after version, flags and component type.
      const Kind type = word(body + 8);
      if (type == VIDE) media_ = Media::video;
      if (type == SOUN) media_ = Media::audio;
    } else if (kind == TRAK) {
      track(body, end, depth);
    } else if (is_container(kind)) {
      children(body, end, depth + 1);
    } else if (kind == META) {
      meta(body, end, depth + 1);
    } else if (kind == STSD) {
      descriptions(body, end, depth + 1);
    } else if (kind == CMOV) {
      compressed_movie(body, end, depth + 1);
    }
  }

  // The boxes of one level, as the demuxer's generic reader reads them.
  void children(std::uint64_t start, std::uint64_t end, int depth) {
    if (depth > MAX_DEPTH) {
      unreadable = true;
      return;
    }
    std::uint64_t pos = start;
    while (!unreadable && step()) {
      const std::optional<Child> c = child_at(*data_, pos, end);
      if (!c) return;
      box(c->kind, c->body, c->end, depth);
      pos = c->end;
    }
  }

  // Metadata: read from the box before the first handler word, wherever it
  // lies (QuickTime's has no version and flags, ISO's has them).
  void meta(std::uint64_t body, std::uint64_t end, int depth) {
    for (std::uint64_t at = body; end > at && end - at > 8 && at + 4 <= data_->size(); at += 4) {
      if (word(at) == HDLR) {
        children(at - 4, end, depth);
        return;
      }
    }
  }

  // The bytes a sample description's own fields take before its boxes, as
  // the demuxer reads them for what it takes the description to be.
  std::uint64_t description_fields(std::uint64_t at, std::uint64_t size, std::uint32_t format) {
    Media media = media_;
    const bool audio_tag = known_tag(avformat_get_mov_audio_tags(), format) ||
                           (((format & 0xFFFF) == ('m' | ('s' << 8)) || (format & 0xFFFF) == ('T' | ('S' << 8))) &&
                            known_tag(avformat_get_riff_audio_tags(), __builtin_bswap32(format) & 0xFFFF));
    if (media != Media::video && audio_tag) {
      media = Media::audio;
    } else if (media != Media::audio && format != 0 && format != __builtin_bswap32(MP4S) &&
               (known_tag(avformat_get_mov_video_tags(), format) || known_tag(avformat_get_riff_video_tags(), format))) {
      media = Media::video;
    }
    media_ = media;
    const std::uint64_t head = size >= 16 ? 16 : 8;
    if (media == Media::audio) {
      // Version 1 and 2 of QuickTime's sound description add fields.
      const std::uint32_t version = word(at + 16) >> 16;
      return head + 20 + (version == 1 ? 16 : version == 2 ? 36 : 0);
    }
    if (media == Media::video) {
      std::uint64_t fields = head + 70;
      // A palette of its own after the fields, for 1, 2, 4 or 8 bits without a stock table.
      const std::uint32_t depth_and_table = word(at + 82);
      const std::uint32_t bits = (depth_and_table >> 16) & 0x1F;
      const std::uint32_t table = depth_and_table & 0xFFFF;
      if ((bits == 1 || bits == 2 || bits == 4 || bits == 8) && table == 0) {
        const std::uint32_t first = word(at + 86);
        const std::uint32_t last = word(at + 90) & 0xFFFF;
        fields += 8;
        if (first <= 255 && last <= 255 && first <= last) fields += (last - first + 1) * 8;
      }
      return fields;
    }
    return head;
  }

  // The sample descriptions: each one's boxes after its own fields. The
  // demuxer reads the entries one after the other without holding them to
  // the box: an entry that reaches past it, or one shorter than its own
  // fields with more behind it, would have it read boxes outside the box.
  void descriptions(std::uint64_t body, std::uint64_t end, int depth) {
    if (end < body + 8) return;
    const auto entries = static_cast<std::int32_t>(word(body + 4));
    // The demuxer refuses the file for these.
    if (entries <= 0 || static_cast<std::uint64_t>(entries) > (end - body) / 8 || entries > 1024) return;
    std::uint64_t at = body + 8;
    for (std::int32_t i = 0; i < entries && !unreadable; ++i) {
      if (at + 8 > end) {
        unreadable = true;
        return;
      }
      const std::uint64_t size = word(at);
      if (size <= 7) return;  // refused by the demuxer
      if (size > end - at) {
        unreadable = true;
        return;
      }
      const std::uint32_t format = __builtin_bswap32(word(at + 4));
      if (description_fields(at, size, format) > size && i + 1 < entries) {
        unreadable = true;
        return;
      }
      // Where its boxes begin depends on what the demuxer takes it for:
      // read from every place after its first eight bytes.
      boxes_anywhere(at + 8, at + size, depth);
      at += size;
    }
  }

  // The boxes of a level read from every place in it: each chain of boxes
  // that starts there, as far as no chain from an earlier place went.
  void boxes_anywhere(std::uint64_t start, std::uint64_t end, int depth) {
    if (depth > MAX_DEPTH || end - start > MAX_STEPS) {
      unreadable = true;
      return;
    }
    if (end < start + 8) return;
    std::vector<bool> seen(end - start, false);
    for (std::uint64_t from = start; from + 8 <= end && !unreadable; ++from) {
      std::uint64_t pos = from;
      while (!unreadable && pos + 8 <= end && !seen[pos - start] && step()) {
        seen[pos - start] = true;
        const std::optional<Child> c = child_at(*data_, pos, end);
        if (!c) break;
        box(c->kind, c->body, c->end, depth);
        pos = c->end;
      }
    }
  }

  // A movie box compressed with zlib, read as the demuxer unpacks it.
  void compressed_movie(std::uint64_t body, std::uint64_t end, int depth) {
    if (end < body + 24 || word(body + 4) != DCOM || word(body + 8) != ZLIB || word(body + 16) != CMVD) return;
    const std::uint64_t movie_bytes = word(body + 20);
    inflated_ += movie_bytes;
    if (depth > MAX_DEPTH || inflated_ > detail::MAX_MOOV_BYTES) {
      unreadable = true;
      return;
    }
    Bytes movie(movie_bytes);
    uLongf got = static_cast<uLongf>(movie_bytes);
    // Unpacking fails for the demuxer as well: it refuses the file.
    if (uncompress(movie.data(), &got, data_->data() + body + 24, static_cast<uLong>(end - body - 24)) != Z_OK) return;
    movie.resize(got);
    const Bytes* outer = data_;
    data_ = &movie;
    children(0, movie.size(), depth);
    data_ = outer;
  }

  const Bytes* data_ = nullptr;
  std::uint64_t track_samples_ = 0;  // of the track being read
  std::uint64_t track_edits_ = 0;    // its edits that show media
  bool in_track_ = false;
  std::uint64_t steps_ = 0;
  std::uint64_t inflated_ = 0;
  Media media_ = Media::other;
};

// The top-level boxes the demuxer may find tables in or below.
bool read_below(Kind kind) {
  return is_container(kind) || kind == META || kind == STSD || kind == CMOV || kind == STSZ || kind == STZ2 ||
         kind == TRUN || kind == HDLR;
}

// Reads all n bytes at offset, fewer only at the end of the file; false on a read error.
bool read_fully(int fd, std::uint8_t* buffer, std::size_t n, std::uint64_t offset, std::size_t* got) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, buffer + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  *got = done;
  return true;
}

}  // namespace

std::optional<MovSamples> declared_mov_samples(const std::filesystem::path& path,
                                               const std::function<bool()>& interrupted) {
  try {
    struct stat info {};
    const detail::Fd fd = detail::open_regular(path, O_RDONLY, &info);
    const auto total = static_cast<std::uint64_t>(info.st_size);
    Walk walk;
    walk.interrupted = interrupted;
    std::uint64_t pos = 0;
    while (walk.step()) {
      // The box's header and, for a free box that may be a movie box, its first child's type.
      Bytes head(16, 0);
      std::size_t got = 0;
      if (total < 8 || pos > total - 8) break;
      if (!read_fully(fd.get(), head.data(), head.size(), pos, &got)) return std::nullopt;
      head.resize(got);
      std::optional<Child> c = Walk::child_at(head, 0, total - pos);
      if (!c) break;
      if (read_below(c->kind)) {
        if (c->end > detail::MAX_MOOV_BYTES) return std::nullopt;
        if (interrupted && interrupted()) return std::nullopt;
        const std::uint64_t reach = std::min(c->end + SLACK, total - pos);
        Bytes data(reach);
        if (!read_fully(fd.get(), data.data(), data.size(), pos, &got) || got != data.size()) return std::nullopt;
        walk.top(data, c->kind, c->body, c->end);
      }
      if (walk.unreadable) return std::nullopt;
      pos += c->end;
    }
    if (walk.unreadable) return std::nullopt;
    return MovSamples{walk.samples, walk.held};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vandrell
