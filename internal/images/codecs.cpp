// Decoders and encoders over the Debian codec libraries. libjpeg and libpng
// report errors by longjmp; the functions that use them keep no object with
// a destructor alive between setjmp and the library calls.
#include <csetjmp>
#include <cstring>
#include <memory>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include "http/http.hpp"
#include "images/images.hpp"

namespace velmo::images {

bool RGBA::Opaque() const {
  // A false flag means unknown, not transparent, so the alpha bytes are then scanned on each call;
  // the result is not stored here.
  if (knownOpaque) return true;
  for (std::size_t i = 3; i < pix.size(); i += 4)
    if (pix[i] != 255) return false;
  return true;
}

bool IsImageType(std::string_view t) {
  for (auto k : kImageTypes)
    if (k == t) return true;
  return false;
}

std::string_view Extension(std::string_view t) {
  if (t == "image/jpeg") return "jpg";
  if (t == "image/png") return "png";
  if (t == "image/webp") return "webp";
  if (t == "image/gif") return "gif";
  return {};
}

std::string Sniff(std::string_view head) { return http::DetectContentType(head.substr(0, 512)); }

namespace {

// Largest side Decode and DecodeAtLeast accept before sizing a pixel buffer. At this limit a row
// is 65536 * 4 = 262144 bytes, so byte offsets within a row stay well inside int.
constexpr int kMaxSide = 1 << 16;

// ---------------------------------------------------------------- JPEG

struct JpegErr {
  // Has to stay the first member: libjpeg hands back a pointer to this part, and jpegExit casts it
  // to the whole JpegErr.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg's error_exit must not return to the library, so this jumps to the setjmp of the function
// that made the call. The text is formatted first, because that function destroys the codec object
// on arrival.
void jpegExit(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  c->err->format_message(c, e->message);
  std::longjmp(e->jump, 1);
}
// Drops warnings and trace messages, which libjpeg would otherwise print to stderr; damage that it
// merely warns about does not fail the decode.
void jpegQuiet(j_common_ptr, int) {}

struct JpegHeaderOut {
  int width, height;
};

// 0 on success; the message is left in err.message otherwise.
int jpegHeader(std::FILE* f, JpegErr& err, JpegHeaderOut& out) {
  jpeg_decompress_struct c;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegExit;
  err.mgr.emit_message = jpegQuiet;
  // Set before the codec object is created, so that an error in a later library call, creation
  // included, lands here and frees what was allocated.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return 1;
  }
  jpeg_create_decompress(&c);
  jpeg_stdio_src(&c, f);
  jpeg_read_header(&c, TRUE);
  out.width = int(c.image_width);
  out.height = int(c.image_height);
  jpeg_destroy_decompress(&c);
  return 0;
}

// The DCT scale n/8 (n from 1 to 8) that jpegDecode uses for a picture of
// width by height when at least minW by minH is wanted, and the size it gives.
struct JpegScale {
  int num = 8;
  int width = 0, height = 0;
};
JpegScale jpegScale(int width, int height, int minW, int minH) {
  JpegScale s{8, width, height};
  // Tries the smallest scale first and stops at the first that covers both sides. For 2400 by 1600
  // with 2048 by 1366 wanted, n = 6 gives 1800 by 1200 and n = 7 gives 2100 by 1400, so 7 is
  // taken. If none fits, the full size stands.
  for (int n = 1; n < 8; n++) {
    // libjpeg rounds scaled sizes up.
    int w = int((std::int64_t(width) * n + 7) / 8), h = int((std::int64_t(height) * n + 7) / 8);
    if (w >= minW && h >= minH) return JpegScale{n, w, h};
  }
  return s;
}

// Decodes into `pix` (already sized by the caller for the scale).
int jpegDecode(std::FILE* f, JpegErr& err, std::uint8_t* pix, int width, int height, int scaleNum) {
  jpeg_decompress_struct c;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegExit;
  err.mgr.emit_message = jpegQuiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return 1;
  }
  jpeg_create_decompress(&c);
  jpeg_stdio_src(&c, f);
  jpeg_save_markers(&c, JPEG_APP0 + 14, 0xffff);
  jpeg_read_header(&c, TRUE);
  bool cmyk = c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK;
  // libjpeg turns YCCK into CMYK but not into RGB, so both are read as CMYK and converted below.
  // These settings go between jpeg_read_header, which sets defaults, and jpeg_start_decompress,
  // which acts on them.
  c.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  c.dct_method = JDCT_ISLOW;
  c.scale_num = unsigned(scaleNum);
  c.scale_denom = 8;
  jpeg_start_decompress(&c);
  // The buffer was sized from an earlier reading of the header. If the file was altered since, or
  // the computed scale differs from libjpeg's, writing rows could run past its end.
  if (int(c.output_width) != width || int(c.output_height) != height) {
    std::strcpy(err.message, "the picture changed size");
    jpeg_destroy_decompress(&c);
    return 1;
  }
  bool inverted = cmyk && c.saw_Adobe_marker;
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = pix + std::size_t(c.output_scanline) * std::size_t(width) * 4;
    jpeg_read_scanlines(&c, &row, 1);
    if (cmyk) {
      for (int x = 0; x < width; x++) {
        std::uint8_t* p = row + x * 4;
        int C = p[0], M = p[1], Y = p[2], K = p[3];
        // Without the marker the samples are amounts of ink and are flipped to the light left
        // over. Ink C = 55 with K = 0 becomes 200 and 255, giving red 200 * 255 / 255 = 200.
        if (!inverted) C = 255 - C, M = 255 - M, Y = 255 - Y, K = 255 - K;
        // Adobe's CMYK stores inverted inks: the value is already 255 − ink.
        p[0] = std::uint8_t(C * K / 255);
        p[1] = std::uint8_t(M * K / 255);
        p[2] = std::uint8_t(Y * K / 255);
        p[3] = 255;
      }
    }
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return 0;
}

// ---------------------------------------------------------------- GIF

int gifRead(GifFileType* g, GifByteType* buf, int n) {
  return int(std::fread(buf, 1, std::size_t(n), static_cast<std::FILE*>(g->UserData)));
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int e;
    DGifCloseFile(g, &e);
  }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

Result<GifPtr> gifOpen(std::FILE* f) {
  int e = 0;
  // DGifOpen already reads the signature and the screen descriptor, so the file must stand at its
  // start, and SWidth and SHeight are set on return.
  GifFileType* g = DGifOpen(f, gifRead, &e);
  if (!g) return Fail(Errorf("gif: {}", GifErrorString(e) ? GifErrorString(e) : "unreadable"));
  return GifPtr(g);
}

// Walks the records up to the first image, remembers the transparent index announced on the way,
// and paints that one frame on a canvas of the logical screen's size. Later frames are not read.
Result<RGBA> gifDecode(std::FILE* f) {
  auto g = TRY(gifOpen(f));
  int sw = g->SWidth, sh = g->SHeight;
  if (sw <= 0 || sh <= 0 || sw > kMaxSide || sh > kMaxSide) return Fail("gif: bad size");
  RGBA out(sw, sh);  // transparent black
  int transparent = -1;
  for (;;) {
    GifRecordType rt;
    if (DGifGetRecordType(g.get(), &rt) == GIF_ERROR) return Fail("gif: unreadable record");
    if (rt == TERMINATE_RECORD_TYPE) return Fail("gif: no image");
    if (rt == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext;
      if (DGifGetExtension(g.get(), &code, &ext) == GIF_ERROR) return Fail("gif: unreadable extension");
      while (ext) {
        // giflib puts the block's length in ext[0], so a length of 4 makes ext[4], the transparent
        // index, the last byte present. Bit 0 of ext[1] says whether that index counts.
        if (code == GRAPHICS_EXT_FUNC_CODE && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
        if (DGifGetExtensionNext(g.get(), &ext) == GIF_ERROR) return Fail("gif: unreadable extension");
      }
      continue;
    }
    if (rt != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g.get()) == GIF_ERROR) return Fail("gif: unreadable image");
    const GifImageDesc& d = g->Image;
    const ColorMapObject* cmap = d.ColorMap ? d.ColorMap : g->SColorMap;
    if (!cmap || d.Width <= 0 || d.Height <= 0 || d.Width > kMaxSide || d.Height > kMaxSide) return Fail("gif: bad frame");
    std::vector<GifPixelType> line(std::size_t(d.Width));
    // Paints one decoded row, clipped to the canvas since a frame may reach beyond it. Pixels with
    // the transparent index, or one outside the colour map, keep the transparent black of the
    // fresh canvas.
    auto put = [&](int row) {
      int y = d.Top + row;
      if (y < 0 || y >= sh) return;
      for (int i = 0; i < d.Width; i++) {
        int x = d.Left + i, c = line[std::size_t(i)];
        if (x < 0 || x >= sw || c == transparent || c >= cmap->ColorCount) continue;
        std::uint8_t* p = out.Row(y) + x * 4;
        p[0] = cmap->Colors[c].Red, p[1] = cmap->Colors[c].Green, p[2] = cmap->Colors[c].Blue, p[3] = 255;
      }
    };
    if (d.Interlace) {
      // Interlaced rows arrive in four passes. With 10 rows the order is 0, 8, then 4, then 2, 6,
      // then 1, 3, 5, 7, 9.
      static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; pass++)
        for (int row = start[pass]; row < d.Height; row += step[pass]) {
          if (DGifGetLine(g.get(), line.data(), d.Width) == GIF_ERROR) return Fail("gif: cut short");
          put(row);
        }
    } else {
      for (int row = 0; row < d.Height; row++) {
        if (DGifGetLine(g.get(), line.data(), d.Width) == GIF_ERROR) return Fail("gif: cut short");
        put(row);
      }
    }
    return out;
  }
}

// ---------------------------------------------------------------- PNG

// Whether every chunk of the PNG file fits in the file. libpng allocates
// (and clears) a chunk's buffer by its declared length before reading it,
// so a few hundred bytes declaring a 2 GB text chunk would cost 2 GB; a
// chunk longer than the rest of the file is a broken file anyway. Walks the
// chunk headers from the signature to IEND; the position is left anywhere.
bool pngChunksFit(std::FILE* f) {
  if (std::fseek(f, 0, SEEK_END) != 0) return false;
  long size = std::ftell(f);
  if (size < 8) return false;
  std::int64_t off = 8;
  for (;;) {
    unsigned char h[8];
    if (std::fseek(f, long(off), SEEK_SET) != 0 || std::fread(h, 1, 8, f) != 8) return true;  // libpng reports the cut
    // Held in 64 bits, as the four bytes can declare almost 4 GiB and the sum with the offset must
    // not wrap. A 13-byte IHDR moves the offset from 8 to 8 + 12 + 13 = 33.
    std::int64_t len = std::int64_t(h[0]) << 24 | h[1] << 16 | h[2] << 8 | h[3];
    off += 12 + len;  // length, type, data, CRC
    if (off > size) return false;
    if (std::memcmp(h + 4, "IEND", 4) == 0) return true;
  }
}

// ---------------------------------------------------------------- files

Result<std::vector<std::uint8_t>> readAll(std::FILE* f) {
  std::vector<std::uint8_t> data;
  std::uint8_t buf[1 << 16];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    data.insert(data.end(), buf, buf + n);
    // fread comes back short at the end of the file and on an error alike; ferror below tells them
    // apart.
    if (n < sizeof buf) break;
  }
  if (std::ferror(f)) return Fail("read: I/O error");
  return data;
}

}  // namespace

Result<Header> ReadHeader(std::FILE* f) {
  std::rewind(f);
  unsigned char head[32];
  std::size_t n = std::fread(head, 1, sizeof head, f);
  std::rewind(f);
  std::string_view h(reinterpret_cast<const char*>(head), n);
  if (n >= 3 && h.starts_with("\xFF\xD8\xFF")) {
    JpegErr err{};
    JpegHeaderOut out{};
    if (jpegHeader(f, err, out)) return Fail(Errorf("jpeg: {}", err.message));
    return Header{"jpeg", out.width, out.height};
  }
  if (h.starts_with("\x89PNG\r\n\x1a\n")) {
    // Has to come before libpng opens the file, which would already allocate for chunks ahead of
    // the image data.
    if (!pngChunksFit(f)) return Fail("png: a chunk is longer than the file");
    std::rewind(f);
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_stdio(&img, f)) {
      std::string msg = img.message;
      png_image_free(&img);
      return Fail(Errorf("png: {}", msg));
    }
    Header out{"png", int(img.width), int(img.height)};
    png_image_free(&img);
    return out;
  }
  if (h.starts_with("GIF87a") || h.starts_with("GIF89a")) {
    auto g = TRY(gifOpen(f));
    // This is the logical screen, the same size gifDecode returns, and not that of the first
    // frame.
    return Header{"gif", g->SWidth, g->SHeight};
  }
  if (h.starts_with("RIFF") && n >= 12 && h.substr(8, 4) == "WEBP") {
    std::uint8_t buf[4096];
    std::size_t m = std::fread(buf, 1, sizeof buf, f);
    WebPBitstreamFeatures feat;
    if (WebPGetFeatures(buf, m, &feat) != VP8_STATUS_OK) return Fail("webp: unreadable header");
    return Header{"webp", feat.width, feat.height};
  }
  return Fail("image: unknown format");
}

Result<RGBA> Decode(std::FILE* f, std::string_view format) {
  auto hdr = TRY(ReadHeader(f));
  if (hdr.format != format) return Fail("image: format changed");
  if (hdr.width <= 0 || hdr.height <= 0 || hdr.width > kMaxSide || hdr.height > kMaxSide) return Fail("image: bad size");
  std::rewind(f);
  // DecodeAtLeast calls back here just for other formats, so the two do not recurse without end.
  // Asking for the full width and height yields the full size.
  if (format == "jpeg") return DecodeAtLeast(f, format, hdr.width, hdr.height);
  if (format == "png") {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_stdio(&img, f)) {
      png_image_free(&img);
      return Fail("png: unreadable");
    }
    // Chosen between the two read calls: makes libpng expand grey, palette and 16-bit pictures to
    // 8-bit RGBA. The row stride of 0 below means rows without gaps, as RGBA stores them.
    img.format = PNG_FORMAT_RGBA;
    RGBA out(int(img.width), int(img.height));
    if (!png_image_finish_read(&img, nullptr, out.pix.data(), 0, nullptr)) {
      std::string msg = img.message;
      png_image_free(&img);
      return Fail(Errorf("png: {}", msg));
    }
    png_image_free(&img);
    return out;
  }
  if (format == "gif") return gifDecode(f);
  if (format == "webp") {
    auto data = TRY(readAll(f));
    return DecodeWebP(data);
  }
  return Fail("image: unknown format");
}

Result<RGBA> DecodeAtLeast(std::FILE* f, std::string_view format, int minW, int minH) {
  if (format != "jpeg") return Decode(f, format);
  auto hdr = TRY(ReadHeader(f));
  if (hdr.format != format) return Fail("image: format changed");
  if (hdr.width <= 0 || hdr.height <= 0 || hdr.width > kMaxSide || hdr.height > kMaxSide) return Fail("image: bad size");
  std::rewind(f);
  JpegScale s = jpegScale(hdr.width, hdr.height, minW, minH);
  RGBA out(s.width, s.height);
  out.knownOpaque = true;  // JPEG has no alpha
  JpegErr err{};
  if (jpegDecode(f, err, out.pix.data(), out.width, out.height, s.num)) return Fail(Errorf("jpeg: {}", err.message));
  return out;
}

Result<RGBA> DecodeWebP(std::span<const std::uint8_t> data) {
  int w = 0, h = 0;
  if (!WebPGetInfo(data.data(), data.size(), &w, &h) || w <= 0 || h <= 0) return Fail("webp: unreadable header");
  RGBA out(w, h);
  if (!WebPDecodeRGBAInto(data.data(), data.size(), out.pix.data(), out.pix.size(), w * 4)) return Fail("webp: unreadable");
  return out;
}

Result<std::string> EncodeWebP(const RGBA& img) {
  WebPConfig cfg;
  if (!WebPConfigInit(&cfg)) return Fail("webp: bad library version");
  cfg.quality = 75;
  cfg.method = 0;
  cfg.exact = 0;
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return Fail("webp: bad library version");
  pic.width = img.width;
  pic.height = img.height;
  pic.use_argb = 0;
  // The RGBX import ignores the fourth byte, so an opaque picture gets no alpha plane to encode.
  bool ok = img.Opaque() ? WebPPictureImportRGBX(&pic, img.pix.data(), img.width * 4)
                         : WebPPictureImportRGBA(&pic, img.pix.data(), img.width * 4);
  if (!ok) {
    WebPPictureFree(&pic);
    return Fail("webp: out of memory");
  }
  WebPMemoryWriter mw;
  WebPMemoryWriterInit(&mw);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &mw;
  ok = WebPEncode(&cfg, &pic);
  int code = pic.error_code;
  WebPPictureFree(&pic);
  std::string out;
  // The bytes belong to the memory writer, not the picture, so they outlive WebPPictureFree and
  // must be copied before WebPMemoryWriterClear.
  if (ok) out.assign(reinterpret_cast<const char*>(mw.mem), mw.size);
  WebPMemoryWriterClear(&mw);
  if (!ok) return Fail(Errorf("webp: encoding failed ({})", code));
  return out;
}

namespace {
int jpegEncode(const RGBA& img, int quality, JpegErr& err, unsigned char** mem, unsigned long* size) {
  jpeg_compress_struct c;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegExit;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    return 1;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, mem, size);
  c.image_width = JDIMENSION(img.width);
  c.image_height = JDIMENSION(img.height);
  c.input_components = 4;
  // Four bytes are taken per pixel and the fourth is ignored, so rows need no repacking.
  // jpeg_set_defaults derives the file's colour space from this value, so it must be set first;
  // the quality comes after, since the defaults would overwrite it.
  c.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.Row(int(c.next_scanline)));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return 0;
}
}  // namespace

Result<std::string> EncodeJPEG(const RGBA& img, int quality) {
  // Also stops negative sides, which JDIMENSION, an unsigned type, would turn into huge ones.
  if (img.Empty()) return Fail("jpeg: empty picture");
  JpegErr err{};
  // A null pointer and zero size make jpeg_mem_dest allocate the buffer with malloc, hence
  // std::free below. The final pointer and length are set by jpeg_finish_compress.
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  int bad = jpegEncode(img, quality, err, &mem, &size);
  std::string out;
  if (!bad) out.assign(reinterpret_cast<const char*>(mem), size);
  std::free(mem);
  if (bad) return Fail(Errorf("jpeg: {}", err.message));
  return out;
}

}  // namespace velmo::images
