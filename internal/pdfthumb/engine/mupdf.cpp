// The Instance over MuPDF. MuPDF reports errors by longjmp inside fz_try;
// every call into it sits in a function that holds no object with a
// destructor across the fz_try block.
#include <mupdf/fitz.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "pdfthumb/engine.hpp"

// MuPDF's own PDF handler, which fz_register_document_handlers registers
// among all the others; its headers don't declare it.
extern "C" fz_document_handler pdf_document_handler;

namespace velmo::pdfthumb {

namespace {

// The allocator that caps MuPDF's memory: each block carries its size in a
// 16-byte header.
struct Budget {
  // used counts the bytes asked for, without the headers, and stays at or below cap. The checks
  // below rely on that: cap - used is unsigned and would wrap if used were larger.
  std::size_t cap = 0;
  std::size_t used = 0;
};

// Larger than the stored size needs, so that the pointer handed out keeps 16-byte alignment when
// malloc's own is 16.
constexpr std::size_t kHead = 16;

// Compares with what is left instead of adding to used, so a huge size can't overflow the check.
// With cap 100 and used 90, a request for 20 is refused because only 10 remain. A null return is
// how MuPDF learns that memory ran out.
void* capAlloc(void* user, size_t size) {
  auto* b = static_cast<Budget*>(user);
  if (size > b->cap - b->used) return nullptr;
  auto* p = static_cast<unsigned char*>(std::malloc(size + kHead));
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof size);
  b->used += size;
  return p + kHead;
}

// Steps back to the header to find how much to give back, so ptr must come from capAlloc or
// capRealloc.
void capFree(void* user, void* ptr) {
  if (!ptr) return;
  auto* b = static_cast<Budget*>(user);
  auto* p = static_cast<unsigned char*>(ptr) - kHead;
  std::size_t size;
  std::memcpy(&size, p, sizeof size);
  b->used -= size;
  std::free(p);
}

// Only the growth is checked against the budget, and shrinking passes always. With cap 100, used
// 90 and a block of 40, growing to 60 needs 20 and is refused, while 45 needs 5 and leaves used at
// 95. When it refuses, or realloc fails, the old block, its header and used are unchanged, so the
// caller still owns a valid block.
void* capRealloc(void* user, void* old, size_t size) {
  if (!old) return capAlloc(user, size);
  if (size == 0) {
    capFree(user, old);
    return nullptr;
  }
  auto* b = static_cast<Budget*>(user);
  auto* p = static_cast<unsigned char*>(old) - kHead;
  std::size_t was;
  std::memcpy(&was, p, sizeof was);
  if (size > was && size - was > b->cap - b->used) return nullptr;
  auto* q = static_cast<unsigned char*>(std::realloc(p, size + kHead));
  if (!q) return nullptr;
  std::memcpy(q, &size, sizeof size);
  b->used = b->used - was + size;
  return q + kHead;
}

// ---------------------------------------------------------------- raw calls
// Each returns 0 on success and leaves MuPDF's message in `msg` otherwise.

int openDoc(fz_context* ctx, const char* data, size_t len, fz_document** out, std::string* msg) {
  // Volatile and fz_var keep the pointer's value correct after a longjmp, so the cleanup sees what
  // was really opened. The same pattern guards each handle below.
  fz_stream* volatile stm = nullptr;
  int bad = 0;
  fz_var(stm);
  fz_try(ctx) {
    stm = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(data), len);
    *out = fz_open_document_with_stream(ctx, "application/pdf", stm);
  }
  // The document keeps its own reference to the stream, so this one is dropped on success too. The
  // stream reads data in place, without a copy.
  fz_always(ctx) { fz_drop_stream(ctx, stm); }
  fz_catch(ctx) {
    *msg = fz_caught_message(ctx);
    bad = 1;
  }
  // The result is returned only after the blocks: a return inside fz_try would leave MuPDF's
  // exception stack unbalanced.
  return bad;
}

int countPages(fz_context* ctx, fz_document* doc, int* n, std::string* msg) {
  int bad = 0;
  fz_try(ctx) { *n = fz_count_pages(ctx, doc); }
  fz_catch(ctx) {
    *msg = fz_caught_message(ctx);
    bad = 1;
  }
  return bad;
}

// got becomes -1 when the entry is missing, otherwise the bytes needed with the terminator, which
// may exceed size if the text was cut.
int lookupMeta(fz_context* ctx, fz_document* doc, const char* key, char* buf, int size, int* got, std::string* msg) {
  int bad = 0;
  fz_try(ctx) { *got = fz_lookup_metadata(ctx, doc, key, buf, size); }
  fz_catch(ctx) {
    *msg = fz_caught_message(ctx);
    bad = 1;
  }
  return bad;
}

int pageBounds(fz_context* ctx, fz_document* doc, int index, fz_rect* r, std::string* msg) {
  fz_page* volatile page = nullptr;
  int bad = 0;
  fz_var(page);
  fz_try(ctx) {
    page = fz_load_page(ctx, doc, index);
    *r = fz_bound_page(ctx, page);
  }
  fz_always(ctx) { fz_drop_page(ctx, page); }
  fz_catch(ctx) {
    *msg = fz_caught_message(ctx);
    bad = 1;
  }
  return bad;
}

// rgba must have room for w * h * 4 bytes. The page is drawn into a pixmap of three bytes per
// pixel and copied out with full opacity added.
int drawPage(fz_context* ctx, fz_document* doc, int index, fz_matrix ctm, int w, int h, unsigned char* rgba, std::string* msg) {
  fz_page* volatile page = nullptr;
  fz_pixmap* volatile pix = nullptr;
  fz_device* volatile dev = nullptr;
  int bad = 0;
  fz_var(page);
  fz_var(pix);
  fz_var(dev);
  fz_try(ctx) {
    page = fz_load_page(ctx, doc, index);
    pix = fz_new_pixmap(ctx, fz_device_rgb(ctx), w, h, nullptr, 0);
    // Fills the pixmap with white first, since a page paints only its own marks.
    fz_clear_pixmap_with_value(ctx, pix, 255);
    dev = fz_new_draw_device(ctx, ctm, pix);
    fz_run_page(ctx, page, dev, fz_identity, nullptr);
    // Closing finishes any drawing still pending, so it has to come before the samples are read.
    fz_close_device(ctx, dev);
    const unsigned char* s = fz_pixmap_samples(ctx, pix);
    std::ptrdiff_t stride = fz_pixmap_stride(ctx, pix);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        // The source row is found by the stride, which MuPDF sets, while the target rows are
        // packed. With w = 100, the pixel at x = 5, y = 2 lands at byte (200 + 5) * 4 = 820.
        const unsigned char* p = s + y * stride + x * 3;
        unsigned char* q = rgba + (std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4;
        q[0] = p[0], q[1] = p[1], q[2] = p[2], q[3] = 255;
      }
  }
  // Runs on success and after an error alike. A handle never created is still null, which the drop
  // functions accept.
  fz_always(ctx) {
    fz_drop_device(ctx, dev);
    fz_drop_pixmap(ctx, pix);
    fz_drop_page(ctx, page);
  }
  fz_catch(ctx) {
    *msg = fz_caught_message(ctx);
    bad = 1;
  }
  return bad;
}

// fz_runetochar writes no terminator, so the length it returns decides how much of buf is
// appended.
void appendUTF8(std::string& out, int c) {
  char buf[8];
  int n = fz_runetochar(buf, c);
  out.append(buf, std::size_t(n));
}

int pageText(fz_context* ctx, fz_document* doc, int index, std::string* out, std::string* msg) {
  fz_page* volatile page = nullptr;
  fz_stext_page* volatile text = nullptr;
  int bad = 0;
  fz_var(page);
  fz_var(text);
  fz_try(ctx) {
    page = fz_load_page(ctx, doc, index);
    text = fz_new_stext_page_from_page(ctx, page, nullptr);
    for (fz_stext_block* b = text->first_block; b; b = b->next) {
      // Other blocks, such as images, have no lines: u is a union, and u.t is valid for text
      // blocks only.
      if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
      for (fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
        for (fz_stext_char* ch = l->first_char; ch; ch = ch->next) appendUTF8(*out, ch->c);
        out->push_back('\n');
      }
      // A second line end after each block leaves a blank line between blocks: the lines "a" and
      // "b" give "a\nb\n\n".
      out->push_back('\n');
    }
  }
  fz_always(ctx) {
    fz_drop_stext_page(ctx, text);
    fz_drop_page(ctx, page);
  }
  fz_catch(ctx) {
    *msg = fz_caught_message(ctx);
    bad = 1;
  }
  return bad;
}

// ---------------------------------------------------------------- objects

class MuDocument : public Document {
 public:
  // Takes ownership of doc but only borrows ctx, so the document must be destroyed before the
  // instance that opened it.
  MuDocument(fz_context* ctx, fz_document* doc) : ctx_(ctx), doc_(doc) {}
  ~MuDocument() override { fz_drop_document(ctx_, doc_); }

  Result<int> PageCount() override {
    int n = 0;
    std::string msg;
    if (countPages(ctx_, doc_, &n, &msg)) return Fail(msg);
    return n;
  }

  Result<std::string> MetaText(std::string_view tag) override {
    std::string key = "info:" + std::string(tag);
    std::string buf(4096, '\0');
    int got = -1;
    std::string msg;
    if (lookupMeta(ctx_, doc_, key.c_str(), buf.data(), int(buf.size()), &got, &msg)) return Fail(msg);
    if (got < 0) return std::string();
    // The first try fits 4095 bytes and the terminator. If got is 5000, the buffer grows to that
    // and the lookup runs again; the resize below then cuts the text at its terminator.
    if (std::size_t(got) > buf.size()) {
      buf.assign(std::size_t(got), '\0');
      if (lookupMeta(ctx_, doc_, key.c_str(), buf.data(), int(buf.size()), &got, &msg)) return Fail(msg);
    }
    buf.resize(std::strlen(buf.c_str()));
    return buf;
  }

  Result<images::RGBA> RenderPage(int index, int boxW, int boxH) override {
    fz_rect r;
    std::string msg;
    if (pageBounds(ctx_, doc_, index, &r, &msg)) return Fail(msg);
    double pw = r.x1 - r.x0, ph = r.y1 - r.y0;
    // Written as a negation so that NaN is caught too. Such a page gives an empty image, not an
    // error.
    if (!(pw > 0) || !(ph > 0)) return images::RGBA();
    // Fits the width first and turns to the height if that overflows. In a 480 by 1440 box, a 612
    // by 792 page gives 480 by 622 (621.2 rounded up); a 100 by 400 page would be 1920 high, so it
    // becomes 360 by 1440.
    double w = boxW, h = std::ceil(ph / pw * boxW);
    if (h >= boxH) h = boxH, w = std::ceil(pw / ph * boxH);
    int W = int(w), H = int(h);
    if (W <= 0 || H <= 0) return images::RGBA();
    // Moves the page's corner to the origin before scaling, as bounds need not start at zero. Each
    // axis has its own scale so that the rounded size is filled to its edge.
    fz_matrix ctm = fz_concat(fz_translate(-r.x0, -r.y0), fz_scale(float(W / pw), float(H / ph)));
    images::RGBA out(W, H);
    if (drawPage(ctx_, doc_, index, ctm, W, H, out.pix.data(), &msg)) return Fail(msg);
    return out;
  }

  Result<std::string> PageText(int index) override {
    std::string out, msg;
    if (pageText(ctx_, doc_, index, &out, &msg)) return Fail(msg);
    return out;
  }

 private:
  fz_context* ctx_;
  fz_document* doc_;
};

class MuInstance : public Instance {
 public:
  // The allocator holds the address of budget_, so the object must stay where it was built. A
  // failed context leaves ctx_ null, which NewInstance checks through ok().
  explicit MuInstance(std::size_t cap) {
    budget_.cap = cap;
    alloc_ = fz_alloc_context{&budget_, capAlloc, capRealloc, capFree};
    ctx_ = fz_new_context(&alloc_, nullptr, FZ_STORE_DEFAULT);
    if (ctx_) {
      // Empty callbacks replace MuPDF's default ones, which print to stderr.
      fz_set_warning_callback(ctx_, [](void*, const char*) {}, nullptr);
      fz_set_error_callback(ctx_, [](void*, const char*) {}, nullptr);
      // Only the PDF handler: the others (EPUB, HTML, XPS, images...) would
      // bring their code and libraries (HarfBuzz among them) into every
      // worker's start, and no document is opened as anything but a PDF.
      fz_register_document_handler(ctx_, &pdf_document_handler);
    }
  }
  // Dropping the context frees memory through budget_, which is still alive here because members
  // are destroyed after this body.
  ~MuInstance() override {
    if (ctx_) fz_drop_context(ctx_);
  }
  bool ok() const { return ctx_ != nullptr; }

  Result<std::unique_ptr<Document>> Open(std::string_view pdf) override {
    fz_document* doc = nullptr;
    std::string msg;
    if (openDoc(ctx_, pdf.data(), pdf.size(), &doc, &msg)) return Fail(msg);
    return std::unique_ptr<Document>(new MuDocument(ctx_, doc));
  }
  void* Native() override { return ctx_; }

 private:
  Budget budget_;
  fz_alloc_context alloc_;
  fz_context* ctx_ = nullptr;
};

}  // namespace

// The context itself is allocated from the budget, so too small a cap already fails here.
Result<std::unique_ptr<Instance>> NewInstance(std::size_t memoryCap) {
  auto inst = std::make_unique<MuInstance>(memoryCap);
  if (!inst->ok()) return Fail("cannot create the MuPDF context");
  return std::unique_ptr<Instance>(std::move(inst));
}

}  // namespace velmo::pdfthumb
