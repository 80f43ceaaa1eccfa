// The note PDF: the time to make the PDF of a 20-page note (layout here,
// drawing in the PDF worker, as the export does) against headless Chromium
// printing the same note's HTML to an A4 PDF. Seven interleaved rounds,
// medians and their ratio printed. Run through bench/notepdf_compare, which
// installs the yardstick's packages and names their folder in
// VELMO_BENCH_CHROMIUM; without it the comparison is skipped.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "notepdf/internal.hpp"
#include "pdfthumb/pdfthumb.hpp"

namespace {

using namespace velmo;
using Clock = std::chrono::steady_clock;

const char* kWords[] = {"meeting", "project", "budget", "review", "garden", "invoice", "travel", "design",
                        "client", "schedule", "report", "idea", "kitchen", "morning", "deadline", "coffee",
                        "team", "launch", "research", "weekend", "plan", "call", "draft", "summary"};

// Joins n drawn words with single spaces, none leading or trailing; n = 0 gives an empty string.
// Each call moves the generator on, so the order of the calls decides the text.
std::string words(std::mt19937& rng, int n) {
  // Both bounds are inclusive, so the top is the count less one: 0 to 23 for 24 words.
  std::uniform_int_distribution<int> w(0, int(std::size(kWords)) - 1);
  std::string s;
  for (int i = 0; i < n; i++) {
    if (i) s += ' ';
    s += kWords[w(rng)];
  }
  return s;
}

// A note of headings, paragraphs with inline styles, lists, a checklist,
// quotes and code, grown section by section until it fills 20 pages.
std::string body(const notepdf::Faces& f) {
  // The fixed seed gives the same note on each run, so timings of separate runs can be compared.
  std::mt19937 rng(7);
  std::string html;
  // Nothing but the return below ends this loop. Each pass parses and lays out all the HTML so
  // far, which is slow but happens before the clock starts.
  for (int section = 1;; section++) {
    html += "<h2>Section " + std::to_string(section) + "</h2>";
    html += "<p>" + words(rng, 40) + " <b>" + words(rng, 3) + "</b> " + words(rng, 30) + " <code>" + words(rng, 2) +
            "</code> " + words(rng, 20) + "</p>";
    html += "<ul><li>" + words(rng, 8) + "</li><li>" + words(rng, 12) + "</li></ul>";
    html += "<ul><li aria-checked=\"true\">" + words(rng, 5) + "</li><li aria-checked=\"false\">" + words(rng, 6) +
            "</li></ul>";
    html += "<blockquote><p>" + words(rng, 25) + "</p></blockquote>";
    html += "<pre data-language=\"sql\">select " + words(rng, 4) + "\nfrom notes\nwhere id = 1;</pre>";
    html += "<p>" + words(rng, 60) + "</p>";
    auto tree = notebody::parseFragment(html);
    // Title and Meta repeat those of the note in main. Change them in both places, or the note
    // that is timed is not the one whose pages were counted here.
    notepdf::Note n{.Title = "Quarterly plan", .Meta = "Work \u00b7 15 December 2026", .Body = tree->Root()};
    auto l = notepdf::lay(f, n);
    // The page height expression appears again in main for the printed page count; the two must
    // stay equal.
    if (notepdf::paginate(l.items, l.bandH + 28 - 64).size() >= 20) return html;
  }
}

// A node child process driven by lines over two pipes: it says "ready" once, then answers each
// file name with one line. Call start once before print. The defaults -1 and null tell the
// destructor what was never opened.
struct Chromium {
  pid_t pid = -1;
  FILE* in = nullptr;
  FILE* out = nullptr;
  // Blocks until the child's first line. If the folder or node is missing, the child exits with
  // 127, its end of the pipe closes, and the read below meets end of file and returns false.
  bool start(const std::string& dir) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(to[0], 0), ::dup2(from[1], 1);
      ::close(to[1]), ::close(from[0]);
      // print.mjs is looked up relative to this folder. _exit leaves without flushing the stdio
      // buffers copied from the parent, which would otherwise print twice.
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execlp("node", "node", "print.mjs", nullptr);
      ::_exit(127);
    }
    ::close(to[0]), ::close(from[1]);
    in = ::fdopen(to[1], "w");
    out = ::fdopen(from[0], "r");
    char line[64];
    // fgets keeps the newline, so the comparison includes it. End of file can be seen here only
    // because the parent closed its own copy of the child's writing end above.
    return std::fgets(line, sizeof line, out) && std::string(line) == "ready\n";
  }
  bool print(const std::string& file) {
    std::fprintf(in, "%s\n", file.c_str());
    // A pipe is fully buffered: without the flush the child would wait for the name while this
    // side waits for the answer.
    std::fflush(in);
    char line[64];
    // atol gives 0 for a line that does not start with a number, so an error message counts as a
    // failure just as a zero does.
    return std::fgets(line, sizeof line, out) && std::atol(line) > 0;
  }
  // The empty line and the closed pipe come before waitpid; waiting first would block on a child
  // that is still reading its input.
  ~Chromium() {
    if (in) std::fputs("\n", in), std::fclose(in);
    if (out) std::fclose(out);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// Takes a copy, since it sorts. The vector must not be empty; seven values give index 3, the true
// middle, and an even count gives the upper of the two middle ones.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const char* dir = std::getenv("VELMO_BENCH_CHROMIUM");
  if (!dir) {
    std::printf("notepdf_bench: run through bench/notepdf_compare (it installs the Chromium yardstick); skipped\n");
    return 0;
  }
  auto faces = notepdf::faces();
  if (!faces) return std::printf("notepdf_bench: %s\n", faces.error().Text().c_str()), 1;
  std::string html = body(*faces);
  auto tree = notebody::parseFragment(html);
  notepdf::Note note{.Title = "Quarterly plan", .Meta = "Work \u00b7 15 December 2026", .Body = tree->Root()};

  std::string file = std::string(dir) + "/note.html";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Chromium is asked to read it. The heading is added here because the generated HTML
  // holds only the body.
  std::ofstream(file) << "<!doctype html><meta charset=utf-8><style>@page{size:A4;margin:64pt 68pt 72pt}"
                         "body{font:11pt/1.7 sans-serif;color:#16181d}pre{background:#f6f7f9;padding:12px}"
                         "blockquote{border-left:3px solid #cdd1d8;margin:0;padding-left:16px;font-style:italic}"
                         "</style><h1>Quarterly plan</h1>"
                      << html;

  pdfthumb::Renderer r;
  r.Command = [] { return std::vector<std::string>{VELMO_ENGINES_BINARY, "pdf-worker"}; };
  Chromium c;
  if (!c.start(dir)) return std::printf("notepdf_bench: Chromium did not start\n"), 1;
  std::size_t pages = 0, bytes = 0;
  std::vector<double> ours, theirs;
  for (int round = 0; round < 8; round++) {
    // t1 both ends our time and starts Chromium's, so the two run back to back within a round.
    auto t0 = Clock::now();
    auto pdf = notepdf::Make(Context{}, r, note);
    auto t1 = Clock::now();
    if (!pdf) return std::printf("notepdf_bench: %s\n", pdf.error().Text().c_str()), 1;
    if (!c.print(file)) return std::printf("notepdf_bench: Chromium failed to print\n"), 1;
    auto t2 = Clock::now();
    bytes = pdf->size();
    if (round == 0) continue;  // warm-up: both start their engines
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    theirs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  {
    // Counted after the rounds so that this extra layout is in neither time.
    auto l = notepdf::lay(*faces, note);
    pages = notepdf::paginate(l.items, l.bandH + 28 - 64).size();
  }
  // The ratio is theirs over ours: 100 ms against 250 ms prints 2.50x faster, and a value below 1
  // comes with "slower".
  double a = median(ours), b = median(theirs);
  std::printf("note PDF, %zu pages (%zu bytes): %.1f ms; Chromium page.pdf of the same note: %.1f ms; ratio %.2fx %s\n",
              pages, bytes, a, b, b / a, a < b ? "faster" : "slower");
  return 0;
}
