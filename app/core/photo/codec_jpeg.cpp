// JPEG through the libjpeg API (libjpeg-turbo): scaled decode, quantisation
// tables and sampling factors, ICC, EXIF and XMP segments.
#include "photo/exif_block.h"
#include "photo/photo_codecs.h"

#include <cstdio>
#include <cstdlib>
#include <csetjmp>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>

namespace vandrell::codecs::jpeg {
namespace {

constexpr std::string_view XMP_SIGNATURE{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view MPF_SIGNATURE{"MPF\0", 4};
constexpr std::string_view GAIN_MAP_MARKER{" hdrgm:Version=\""};
constexpr unsigned MPF_NUMBER_OF_IMAGES = 0xB001;
constexpr unsigned MAX_SEGMENT_DATA = 65533;

// A progressive JPEG may hold any number of scans, and each is a pass over
// the whole image: thousands of empty ones take minutes. Encoders write a
// dozen or so (libjpeg's own progression: 10 for a colour photo).
constexpr int MAX_SCANS = 100;

// Where the first scan's data end before this share of the image's rows,
// the rest would be decoded as flat grey: a header claiming 20000 x 20000
// over a few kilobytes of data. Such a file is damaged, and refused the
// moment the data end, before the grey is decoded.
constexpr double MIN_COVERED_SHARE = 0.5;

// libjpeg reports errors through a callback that must not return; it jumps
// back to the setjmp in the function that drives the library. Everything
// with a destructor lives outside those functions, in the state objects.
struct ErrorManager {
  jpeg_error_mgr pub{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX]{};
};

// Why a read was ended by us rather than by the library.
enum class Ended { no, cancelled, too_many_scans, uncovered };

void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

struct Reader {
  jpeg_decompress_struct cinfo{};
  ErrorManager err;
  jpeg_progress_mgr progress{};
  const PixelLimits* limits = nullptr;
  Ended ended = Ended::no;
  bool created = false;
  ~Reader() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// Jumps out of libjpeg as its errors do; `message` may name one number.
[[noreturn]] void end_read(j_common_ptr cinfo, Ended why, const char* message, long number = 0) {
  auto* reader = static_cast<Reader*>(cinfo->client_data);
  reader->ended = why;
  std::snprintf(reader->err.message, sizeof reader->err.message, message, number);
  std::longjmp(reader->err.jump, 1);
}

// Warnings are ignored, except running out of data: a cut-off file must not
// pass as a photo with a grey lower half; nor may a file whose first scan
// ends early behind an intact end marker, when most of it would be grey.
void on_message(j_common_ptr cinfo, int level) {
  if (level != -1) return;
  if (cinfo->err->msg_code == JWRN_JPEG_EOF) on_error(cinfo);
  if (cinfo->err->msg_code == JWRN_HIT_MARKER && cinfo->is_decompressor && cinfo->client_data) {
    const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    // Only the first scan's end counts: a later one that ends early leaves out detail, not the picture.
    if (d->input_scan_number <= 1 && double(d->input_iMCU_row) < MIN_COVERED_SHARE * double(d->total_iMCU_rows))
      end_read(cinfo, Ended::uncovered, "the data end after %ld of the image's rows of blocks, before half of them",
               long(d->input_iMCU_row));
  }
}

// Called by libjpeg between the rows it reads and decodes, also inside
// jpeg_start_decompress while it reads the scans of a progressive file.
void on_progress(j_common_ptr cinfo) {
  const auto* reader = static_cast<const Reader*>(cinfo->client_data);
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > MAX_SCANS)
    end_read(cinfo, Ended::too_many_scans, "more than %ld scans, more than any encoder writes", MAX_SCANS);
  if (read_cancelled(*reader->limits)) end_read(cinfo, Ended::cancelled, "the read was cancelled");
}

std::string_view marker_bytes(const jpeg_saved_marker_ptr m) {
  return {reinterpret_cast<const char*>(m->data), m->data_length};
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Everything the header and the saved segments tell.
void collect_facts(jpeg_decompress_struct& cinfo, PhotoFacts& facts) {
  facts.format = PhotoFormat::jpeg;
  facts.width = int(cinfo.image_width);
  facts.height = int(cinfo.image_height);
  bool many_pictures = false;
  bool gain_map = false;
  for (auto m = cinfo.marker_list; m; m = m->next) {
    const auto data = marker_bytes(m);
    if (m->marker == JPEG_APP0 + 1) {
      if (facts.exif.empty() && starts_with(data, exif::EXIF_HEADER)) facts.exif = std::string(data.substr(6));
      else if (facts.xmp.empty() && starts_with(data, XMP_SIGNATURE)) facts.xmp = std::string(data.substr(XMP_SIGNATURE.size()));
      if (data.find(GAIN_MAP_MARKER) != std::string_view::npos) gain_map = true;
    } else if (m->marker == JPEG_APP0 + 2 && starts_with(data, MPF_SIGNATURE)) {
      const auto count = exif::ifd0_number(data.substr(MPF_SIGNATURE.size()), MPF_NUMBER_OF_IMAGES);
      if (count && *count > 1) many_pictures = true;
    }
  }
  facts.multi_picture = many_pictures && !gain_map;
  for (int slot = 0; slot < NUM_QUANT_TBLS; ++slot) {
    const JQUANT_TBL* table = cinfo.quant_tbl_ptrs[slot];
    if (!table) continue;
    std::array<uint16_t, 64> values{};
    for (int i = 0; i < 64; ++i) values[i] = table->quantval[i];
    facts.qtables.push_back(values);
  }
  for (int c = 0; c < cinfo.num_components; ++c)
    facts.sampling.emplace_back(cinfo.comp_info[c].h_samp_factor, cinfo.comp_info[c].v_samp_factor);
}

// Returns false with r.err.message set when libjpeg failed.
bool read_header(Reader& r, std::string_view bytes) {
  if (setjmp(r.err.jump)) return false;
  jpeg_create_decompress(&r.cinfo);
  r.created = true;
  r.progress.progress_monitor = on_progress;
  r.cinfo.progress = &r.progress;
  jpeg_mem_src(&r.cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&r.cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&r.cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&r.cinfo, TRUE);
  return true;
}

[[noreturn]] void read_failed(const Reader& r) {
  const std::string message = std::string("JPEG: ") + r.err.message;
  if (r.ended == Ended::cancelled) throw ImageReadCancelled(message);
  throw ImageReadError(ImageReadError::Reason::damaged, message);
}

void start_reader(Reader& r, std::string_view bytes, const PixelLimits& limits) {
  r.limits = &limits;
  // Kept by jpeg_create_decompress: the callbacks find the reader through it.
  r.cinfo.client_data = &r;
  r.cinfo.err = jpeg_std_error(&r.err.pub);
  r.err.pub.error_exit = on_error;
  r.err.pub.emit_message = on_message;
  if (!read_header(r, bytes)) read_failed(r);
}

bool read_icc(Reader& r, std::string& icc) {
  if (setjmp(r.err.jump)) return false;
  JOCTET* data = nullptr;
  unsigned int size = 0;
  if (jpeg_read_icc_profile(&r.cinfo, &data, &size) && data) {
    icc.assign(reinterpret_cast<const char*>(data), size);
  }
  std::free(data);
  return true;
}

struct Pixels {
  cv::Mat mat;  // CV_8UC3, or CV_8UC4 for CMYK
  bool cmyk = false;
  bool inverted = false;  // Adobe's CMYK JPEGs store inverted values
};

bool read_pixels(Reader& r, int scale, Pixels& out) {
  if (setjmp(r.err.jump)) return false;
  auto& c = r.cinfo;
  c.scale_num = 1;
  c.scale_denom = static_cast<unsigned>(scale);
  out.cmyk = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
  out.inverted = out.cmyk && c.saw_Adobe_marker;
  c.out_color_space = out.cmyk ? JCS_CMYK : JCS_EXT_BGR;
  jpeg_start_decompress(&c);
  out.mat.create(int(c.output_height), int(c.output_width), out.cmyk ? CV_8UC4 : CV_8UC3);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = out.mat.ptr<unsigned char>(int(c.output_scanline));
    jpeg_read_scanlines(&c, &row, 1);
  }
  return true;
}

// The plain conversion: no colour management, only the ink arithmetic.
cv::Mat cmyk_to_bgr(const Pixels& p) {
  cv::Mat bgr(p.mat.rows, p.mat.cols, CV_8UC3);
  for (int y = 0; y < p.mat.rows; ++y) {
    const auto* in = p.mat.ptr<unsigned char>(y);
    auto* out = bgr.ptr<unsigned char>(y);
    for (int x = 0; x < p.mat.cols; ++x, in += 4, out += 3) {
      const int k = p.inverted ? in[3] : 255 - in[3];
      for (int i = 0; i < 3; ++i) {
        const int v = p.inverted ? in[i] : 255 - in[i];
        out[2 - i] = static_cast<unsigned char>((v * k + 127) / 255);
      }
    }
  }
  return bgr;
}

int scale_for(const jpeg_decompress_struct& c, int reduce_to) {
  if (reduce_to <= 0) return 1;
  const long long w = c.image_width / static_cast<unsigned long long>(reduce_to);
  const long long h = c.image_height / static_cast<unsigned long long>(reduce_to);
  for (int s : {8, 4, 2})
    if (s <= w && s <= h) return s;
  return 1;
}

// --- writing ---

struct Writer {
  jpeg_compress_struct cinfo{};
  ErrorManager err;
  bool created = false;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ~Writer() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(buffer);
  }
};

bool run_encoder(Writer& w, const cv::Mat& bgr, const EncodeOptions& options, const detail::SaveItems& items,
                 const std::string& exif_segment, const std::string& xmp_segment) {
  if (setjmp(w.err.jump)) return false;
  jpeg_create_compress(&w.cinfo);
  w.created = true;
  auto& c = w.cinfo;
  jpeg_mem_dest(&c, &w.buffer, &w.size);
  c.image_width = static_cast<JDIMENSION>(bgr.cols);
  c.image_height = static_cast<JDIMENSION>(bgr.rows);
  c.input_components = 3;
  c.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&c);
  if (options.encoding && !options.encoding->empty()) {
    const auto& tables = options.encoding->qtables;
    const int n = std::min<int>(int(tables.size()), NUM_QUANT_TBLS);
    for (int i = 0; i < n; ++i) {
      unsigned int values[64];
      for (int k = 0; k < 64; ++k) values[k] = tables[i][k];
      // Scale 100 keeps the values as they are; no baseline clamp, so 16-bit tables stay 16-bit.
      jpeg_add_quant_table(&c, i, values, 100, FALSE);
    }
    for (int comp = 0; comp < c.num_components; ++comp) c.comp_info[comp].quant_tbl_no = std::min(comp, n - 1);
    c.optimize_coding = options.encoding->optimize ? TRUE : FALSE;
    if (const auto code = options.encoding->subsampling) {
      const int h = *code == 0 ? 1 : 2;
      const int v = *code == 2 ? 2 : 1;
      c.comp_info[0].h_samp_factor = h;
      c.comp_info[0].v_samp_factor = v;
      for (int comp = 1; comp < 3; ++comp) c.comp_info[comp].h_samp_factor = c.comp_info[comp].v_samp_factor = 1;
    }
  } else {
    jpeg_set_quality(&c, options.quality.value_or(95), TRUE);
  }
  jpeg_start_compress(&c, TRUE);
  if (!exif_segment.empty())
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif_segment.data()), unsigned(exif_segment.size()));
  if (!xmp_segment.empty())
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(xmp_segment.data()), unsigned(xmp_segment.size()));
  if (!items.icc_profile.empty())
    jpeg_write_icc_profile(&c, reinterpret_cast<const JOCTET*>(items.icc_profile.data()), unsigned(items.icc_profile.size()));
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(bgr.ptr<unsigned char>(int(c.next_scanline)));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  return true;
}

}  // namespace

PhotoFacts read_facts(std::string_view bytes) {
  // The header alone: no scan is read, nothing to cancel.
  const PixelLimits none;
  Reader r;
  start_reader(r, bytes, none);
  PhotoFacts facts;
  collect_facts(r.cinfo, facts);
  if (!read_icc(r, facts.icc)) facts.icc.clear();
  return facts;
}

DecodedPhoto decode(std::string_view bytes, int reduce_to, const PixelLimits& limits) {
  Reader r;
  start_reader(r, bytes, limits);
  DecodedPhoto result;
  collect_facts(r.cinfo, result.facts);
  if (!read_icc(r, result.facts.icc)) result.facts.icc.clear();
  check_pixel_count(r.cinfo.image_width, r.cinfo.image_height, limits);
  Pixels pixels;
  if (!read_pixels(r, scale_for(r.cinfo, reduce_to), pixels)) read_failed(r);
  result.bgr = pixels.cmyk ? cmyk_to_bgr(pixels) : std::move(pixels.mat);
  return result;
}

std::string encode(const cv::Mat& bgr, const EncodeOptions& options, const detail::SaveItems& items) {
  // A segment holds at most 65533 bytes; a longer EXIF block or XMP packet is
  // refused here so that the caller can try again with less metadata.
  std::string exif_segment = items.exif;
  std::string xmp_segment = items.xmp.empty() ? std::string() : std::string(XMP_SIGNATURE) + items.xmp;
  if (exif_segment.size() > MAX_SEGMENT_DATA) throw ImageWriteError("JPEG: EXIF block too long for one segment");
  if (xmp_segment.size() > MAX_SEGMENT_DATA) throw ImageWriteError("JPEG: XMP packet too long for one segment");
  Writer w;
  w.cinfo.err = jpeg_std_error(&w.err.pub);
  w.err.pub.error_exit = on_error;
  w.err.pub.emit_message = [](j_common_ptr, int) {};
  if (!run_encoder(w, bgr, options, items, exif_segment, xmp_segment))
    throw ImageWriteError(std::string("JPEG: ") + w.err.message);
  return std::string(reinterpret_cast<const char*>(w.buffer), w.size);
}

}  // namespace vandrell::codecs::jpeg
