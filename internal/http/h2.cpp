// HTTP/2 on TLS connections whose handshake chose "h2", on libnghttp2: the
// library keeps the session (frames, HPACK, flow control, stream states);
// this file ties it to the connection's loop and the workers. Everything
// that touches the session runs on the loop thread. The loop gathers each
// request's body as its DATA frames arrive (after admitting the request on
// its header when the server admits), then the handler runs as over
// HTTP/1.1, on a worker or, when it never blocks, on the loop; it writes the
// answer into a queue of its stream (files as ranges, read as they go),
// which the loop moves into DATA frames as the client's windows allow, also
// after the handler has returned, so a client that stops reading holds no
// worker. A writer waits for its client only once its stream holds 256 KiB
// and the server's budget for held answers is spent; a stream whose answer
// makes no progress for the stall time-out is reset.
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <boost/asio/post.hpp>

#include "base/crash.hpp"
#include "http/core.hpp"
#include "http/h2pipe.hpp"

namespace velmo::http::detail {

namespace {

using std::chrono::steady_clock;

constexpr std::uint32_t kMaxStreams = 100;          // concurrent streams per connection
constexpr std::int32_t kStreamWindow = 256 * 1024;  // request body bytes a stream may have in flight
constexpr std::int32_t kConnWindow = 1 << 20;       // and all streams of a connection together
constexpr std::size_t kChunk = 2048;                 // below this a finished answer gets a Content-Length
constexpr std::size_t kFlushAt = 8192;               // buffered answer bytes handed on at once
constexpr std::size_t kSendBatch = 64 * 1024;        // session output gathered before a socket write
constexpr std::size_t kFreeHeader = 16 * 1024;       // a header this small is never refused for the budget
constexpr std::uint64_t kResetBurst = 200;           // client resets allowed at once,
constexpr std::uint64_t kResetRate = 50;             // and per second after that
// Header lists past the limit a connection is answered 431 for; the next one
// ends it (GOAWAY ENHANCE_YOUR_CALM). The library checks every field it
// hands over, so each such list costs what it decoded up to there.
constexpr std::size_t kOverLimitLists = 1;
// A one-byte field can name a whole entry of the decoder's table (4,096
// bytes), but only a list that names the same entries over and over decodes
// into more than kMaxAmplification bytes for each byte of its block: past
// kAmplifiedList it is taken as past the limit, so that a list of 16 KB
// costs what 128 KB of headers do, not the limit's 1 MiB.
constexpr std::size_t kAmplifiedList = 64 * 1024;
constexpr std::size_t kMaxAmplification = 8;
// Frames that move nothing forward (empty DATA, WINDOW_UPDATE, PING,
// SETTINGS, PRIORITY, extensions): 1,000 at once, then 100 a second, and
// two more for each DATA frame sent, which the client's window updates answer.
constexpr double kIdleFrameBurst = 1000;
constexpr double kIdleFrameRate = 100;
// What a connection that is closing reads (and drops) after its GOAWAY, so
// that the GOAWAY is not lost to a reset, before it closes regardless: a
// client that floods on would otherwise keep it busy for the whole wait.
constexpr std::size_t kLingerBytes = 64 * 1024;

bool BodyAllowed(int status) { return !(status >= 100 && status <= 199) && status != 204 && status != 304; }

// Fields that mean something only to HTTP/1.1 connections.
bool ConnectionSpecific(std::string_view name) {
  switch (name.size()) {
    case 7: return EqualFold(name, "upgrade");
    case 10: return EqualFold(name, "connection") || EqualFold(name, "keep-alive");
    case 16: return EqualFold(name, "proxy-connection");
    case 17: return EqualFold(name, "transfer-encoding");
    default: return false;
  }
}

// Writes `name` in lower case to `out`; false when it holds a byte that no
// field name can (a colon, blank or line break). One pass over the name,
// one comparison for most bytes: every answer's fields go through it.
bool LowerName(std::string_view name, char* out) {
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u <= ':' && (u == ':' || u == ' ' || u == '\t' || u == '\r' || u == '\n')) return false;
    *out++ = u - 'A' < 26u ? char(u + ('a' - 'A')) : c;
  }
  return true;
}

// Whether a value can be sent: no line break and no NUL.
bool FieldValue(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u <= '\r' && (u == '\r' || u == '\n' || u == 0)) return false;
  }
  return true;
}

// What the loop and the stream's handler share of the answer, guarded by `mu`.
struct Shared {
  explicit Shared(AnswerMemory& mem) : out(&mem) {}
  std::mutex mu;
  std::condition_variable cv;
  OutQueue out;
  bool out_end = false;
  std::uint64_t progress = 0;  // bumps each time the session takes bytes
  bool resume_posted = false;
  std::optional<Error> out_err;
};

// The two runs of a request's handler.
enum class Pass { Admission, Handler };

struct H2Stream {
  // Where the request is.
  enum class Step { Arriving, Admitting, Gathering, Running, Over };

  explicit H2Stream(AnswerMemory& mem) : sh(mem) {}

  std::int32_t id = 0;
  // Loop only: the request as its header block arrives.
  std::string method, scheme, authority, path;
  Header header;
  std::size_t header_bytes = 0;  // as the header list size counts them
  std::size_t trailer_bytes = 0;  // of the trailer list, counted the same way
  std::size_t charged = 0;       // held against the server's header budget
  bool too_large = false;
  bool refused = false;
  bool has_body = false;  // the header block did not end the stream
  bool in_end = false;    // the client's side of the stream has ended
  Step step = Step::Arriving;
  bool end_sent = false;         // the answer's last frame went out
  bool answering = false;        // an answer with a body was submitted
  SteadyTime sent_at{};          // loop only: its body last made progress
  bool reset_after_end = false;  // the body was left unread: reset once the answer is out
  bool want_continue = false;
  std::size_t held = 0;  // body bytes received and not yet given back to the windows
  std::unique_ptr<BodyStore> store;
  std::optional<Error> body_err;
  Cancel cancel;
  // From the header to the handler's end; the handler's thread has them
  // while it runs.
  Request req;
  Header carried;  // what admission put in the answer's header
  std::int64_t body_limit = 0;
  bool authenticated = false;  // by the request's admission
  std::optional<SteadyTime> body_deadline;
  Shared sh;
};

// A stream of the program's own under HTTP/2. Its calls block, so the
// stream connection's thread reads and a writer thread of its own writes,
// each through a buffer, while the loop takes and hands over bytes without
// waiting, as it does with a socket, and is told when it can go on.
class PipeIo final : public H2Pipe {
 public:
  PipeIo(std::shared_ptr<Stream> s, asio::io_context& io, std::chrono::nanoseconds stall)
      : s_(std::move(s)), io_(io), stall_(stall) {
    writer_ = std::thread([this] {
      NameThread("http-h2-write");
      Write();
    });
  }
  ~PipeIo() override {
    Close();
    if (writer_.joinable()) writer_.join();
  }

  // Loop thread: what has arrived; `want` Read when nothing has.
  Result<std::size_t> TryRead(std::span<char> buf, Want& want) override {
    std::lock_guard lock(mu_);
    want = Want::Nothing;
    if (in_at_ < in_.size()) {
      std::size_t n = std::min(buf.size(), in_.size() - in_at_);
      std::memcpy(buf.data(), in_.data() + in_at_, n);
      in_at_ += n;
      if (in_at_ == in_.size()) {
        in_.clear();
        in_at_ = 0;
      }
      cv_.notify_all();  // the reader may go on
      return n;
    }
    if (in_err_) return Fail(*in_err_);
    if (!eof_) want = Want::Read;
    return std::size_t{0};
  }
  // Loop thread: takes `data` whole while the writer has nothing queued;
  // `want` Write otherwise.
  Result<std::size_t> TryWrite(std::string_view data, Want& want) override {
    std::lock_guard lock(mu_);
    want = Want::Nothing;
    if (out_err_) return Fail(*out_err_);
    if (!out_.empty()) {
      want = Want::Write;
      return std::size_t{0};
    }
    out_.assign(data);
    cv_.notify_all();
    return data.size();
  }
  // Loop thread: whether everything handed over has been written.
  bool Idle() override {
    std::lock_guard lock(mu_);
    return out_.empty() && !busy_;
  }
  // Loop thread: posts `ready` to the loop once a TryRead can make progress
  // (Read), or once the writer takes what is queued or ends a write (Write).
  void OnReady(Want what, std::move_only_function<void()> ready) override {
    std::lock_guard lock(mu_);
    bool now = what == Want::Read ? in_at_ < in_.size() || eof_ || in_err_ : (out_.empty() && !busy_) || out_err_;
    if (now) asio::post(io_, std::move(ready));
    else (what == Want::Read ? on_read_ : on_write_) = std::move(ready);
  }
  // Ends the stream; wakes both threads. Any thread.
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      cv_.notify_all();
    }
    s_->Close();
  }
  // Loop thread: the connection is over; the reader returns. What waited on
  // the stream is dropped on the loop, as it may hold the last reference to
  // the connection.
  void Finished() override {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
    asio::post(io_, [r = std::exchange(on_read_, nullptr), w = std::exchange(on_write_, nullptr)] {});
  }

  // The stream connection's thread: reads until the stream ends, then waits
  // for the connection to be over.
  void Read() {
    std::array<char, 16 * 1024> buf;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return in_.size() - in_at_ < kInMax || closed_; });
        if (closed_) break;
      }
      auto n = s_->Read(buf, std::nullopt);  // the loop's deadlines close the stream
      std::lock_guard lock(mu_);
      if (!n) in_err_ = n.error();
      else if (*n == 0) eof_ = true;
      else {
        in_.erase(0, std::exchange(in_at_, 0));
        in_.append(buf.data(), *n);
      }
      Fire(on_read_);
      if (!n || *n == 0) break;
    }
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return finished_; });
    }
    Close();
    if (writer_.joinable()) writer_.join();
  }

 private:
  static constexpr std::size_t kInMax = 64 * 1024;  // read ahead of the loop

  void Fire(std::move_only_function<void()>& f) {
    if (f) asio::post(io_, std::exchange(f, nullptr));
  }

  void Write() {
    std::string w;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !out_.empty() || closed_; });
      if (closed_) return;
      w.swap(out_);  // the loop may queue the next batch meanwhile
      busy_ = true;
      Fire(on_write_);
      lock.unlock();
      auto st = s_->Write(w, steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(stall_));
      w.clear();
      lock.lock();
      busy_ = false;
      if (!st) out_err_ = st.error();
      Fire(on_write_);
      if (!st) return;
    }
  }

  std::shared_ptr<Stream> s_;
  asio::io_context& io_;
  std::chrono::nanoseconds stall_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string in_;
  std::size_t in_at_ = 0;
  bool eof_ = false;
  std::optional<Error> in_err_;
  std::string out_;  // queued for the writer
  bool busy_ = false;  // the writer is writing
  std::optional<Error> out_err_;
  std::move_only_function<void()> on_read_, on_write_;
  bool closed_ = false, finished_ = false;
  std::thread writer_;
};

class H2Conn;

// The response writer at the bottom of a stream's chain. A handler on the
// loop (`on_loop`) hands its answer over directly and never waits.
class H2Writer : public ResponseWriter, public AdmissionControl {
 public:
  H2Writer(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> s, const Request& r, bool on_loop)
      : c_(std::move(c)), s_(std::move(s)), head_(r.method == "HEAD"), on_loop_(on_loop) {}

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  Status WriteFile(std::shared_ptr<File> file, std::uint64_t offset, std::uint64_t length) override;
  // The body is gathered before the handler runs: deadline and limit matter
  // while the request is being admitted.
  Status SetReadDeadline(std::optional<SteadyTime> t) override {
    s_->body_deadline = t;
    return {};
  }
  Status SetBodyLimit(std::int64_t max) override {
    s_->body_limit = std::max<std::int64_t>(0, max);
    return {};
  }
  void MarkAuthenticated() override { s_->authenticated = true; }
  // Whether a final status was given.
  bool Answered() const { return wrote_header_; }
  // Ends the answer after the handler returned.
  void Finish();
  // An answer whose header and whole body were ready when the handler
  // returned: it goes to the session with the handler's end, in one hand-over.
  struct Final {
    int status;
    Header header;
    bool body;
  };
  std::optional<Final> TakeFinal() { return std::move(final_); }

 private:
  Status SendHeader(bool final);
  Status Push(std::string_view data, bool end);
  // After something was queued, under the stream's lock, which it lets go:
  // the loop is told.
  void Queued(std::unique_lock<std::mutex>& lock);
  // Runs `f` on the loop: now when the handler runs there, else posted.
  template <class F>
  void OnLoop(F&& f);

  std::shared_ptr<H2Conn> c_;
  std::shared_ptr<H2Stream> s_;
  bool head_;
  bool on_loop_;
  Header header_;
  Header sent_;
  bool wrote_header_ = false;
  bool out_ = false;  // the header went to the session
  int status_ = 200;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  std::string buf_;
  std::string sniff_;
  std::optional<Final> final_;
};

// What a run of a stream's handler did.
struct RunResult {
  bool aborted = false;
  bool answered = true;  // false: admitted
  std::optional<H2Writer::Final> answer;
};

class H2Conn : public LoopConn, public std::enable_shared_from_this<H2Conn> {
 public:
  explicit H2Conn(H2Start st)
      : LoopConn(st.loop),
        srv_(st.loop.srv),
        id_(st.id),
        entry_(st.entry),
        fd_(st.fd),
        key_(st.key),
        readable_(st.readable),
        writable_(st.writable),
        peer_done_(st.peer_done),
        timer_(st.loop.io),
        tls_(std::move(st.tls)),
        remote_(std::move(st.remote)),
        ctx_(std::move(st.ctx)),
        cancel_(std::move(st.cancel)) {}
  // Bytes that are not a socket's, read and written through `pipe`.
  H2Conn(Loop& loop, std::uint64_t id, Entry* entry, std::shared_ptr<H2Pipe> pipe, std::string remote, bool tls,
         Context ctx, Cancel cancel)
      : LoopConn(loop),
        srv_(loop.srv),
        id_(id),
        entry_(entry),
        timer_(loop.io),
        pipe_(std::move(pipe)),
        tls_flag_(tls),
        remote_(std::move(remote)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)) {}
  ~H2Conn() override {
    if (session_) nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }

  void Start();
  void Evict() override {
    auto keep = shared_from_this();
    End();
  }
  // The loop's set reports `events` of the socket.
  void OnReady(std::uint32_t events) override;

  // Loop thread, for the streams' writers.
  void Submit(const std::shared_ptr<H2Stream>& s, int status, const Header& header, bool body);
  void Informational(const std::shared_ptr<H2Stream>& s, int status, std::vector<Field> fields);
  void Resume(const std::shared_ptr<H2Stream>& s);
  void Reset(const std::shared_ptr<H2Stream>& s, std::uint32_t code);

  ServerCore& srv() { return srv_; }
  asio::io_context& io() { return loop_.io; }

 private:
  static H2Conn& Of(void* user) { return *static_cast<H2Conn*>(user); }
  H2Stream* StreamOf(std::int32_t id) {
    return session_ ? static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session_, id)) : nullptr;
  }

  // The session's callbacks.
  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user);
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user);
  static int OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                         void* user);
  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* f, void* user);
  static ssize_t ReadData(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t len,
                          std::uint32_t* flags, nghttp2_data_source* src, void* user);

  // A frame that moves nothing forward; false once there were too many.
  bool IdleFrame();
  // Another header list passed the limit; false once there were too many.
  bool OverLimit() { return ++over_limit_lists_ <= kOverLimitLists; }
  // A list of the block arriving that has decoded into `decoded` bytes is
  // past the limit, or past what its block's bytes can honestly carry.
  bool PastLimit(std::size_t decoded) const {
    return decoded > srv_.opt.max_header_bytes ||
           (decoded > kAmplifiedList && decoded > kMaxAmplification * block_bytes_);
  }
  // Hands bytes read to the session. A request whose header list passed its
  // limit pauses it (`paused_`): the request is answered 431 and its stream
  // closed before the rest of the block is taken in, so that the library
  // inflates the rest without handing over, and checking, another field.
  ssize_t Receive(const std::uint8_t* in, std::size_t n);
  // The session's output up to the close of `s`'s stream goes to `pending_`
  // now, whatever the socket has taken of it yet.
  void SendUntilClosed(const H2Stream& s);

  // After a read, outside the session's callbacks: requests whose header
  // block is complete and bodies that are complete go on.
  void Proceed();
  // A complete header block: the request is made and goes to admission, to
  // gathering or to its handler.
  void Begin(const std::shared_ptr<H2Stream>& s);
  void Run(const std::shared_ptr<H2Stream>& s, Pass pass);
  void After(const std::shared_ptr<H2Stream>& s, Pass pass, RunResult res);
  // The request was admitted: its body is gathered from here on, unless it
  // has all come or is known to pass its limit.
  void Admitted(const std::shared_ptr<H2Stream>& s);
  // The spool has no room for the rest of the body: answered 503 at once.
  void RefuseBody(const std::shared_ptr<H2Stream>& s);
  void Gather(const std::shared_ptr<H2Stream>& s);
  // Gives what the stream holds back to the windows.
  void GiveBack(H2Stream& s);
  // The stream's answer waits for the client with no handler behind it: its
  // window, or the connection's, takes nothing.
  static bool AnswerStalls(const H2Stream& s) {
    return s.answering && !s.end_sent && s.step == H2Stream::Step::Over;
  }
  // Gathering streams whose deadline has passed fail with a time-out, and
  // answers that made no progress for the stall time-out are reset.
  void ExpireStreams(SteadyTime now);
  void HandlerDone(const std::shared_ptr<H2Stream>& s, bool aborted);

  void HeaderBlock(int status, const std::vector<Field>& fields);
  void Refuse(std::int32_t id, std::uint32_t code) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code); }
  void Answer(H2Stream& s, int status);
  void Charge(H2Stream& s, std::size_t n);
  void Uncharge(H2Stream& s);

  // A call that could not go on without waiting leaves the socket's flag
  // unset until the set reports otherwise.
  Result<std::size_t> TryRead(std::span<char> buf, Want& want) {
    if (pipe_) return pipe_->TryRead(buf, want);
    auto n = tls_->TryRead(buf, want);
    Saw(want);
    return n;
  }
  Result<std::size_t> TryWrite(std::string_view data, Want& want) {
    if (pipe_) return pipe_->TryWrite(data, want);
    auto n = tls_->TryWrite(data, want);
    Saw(want);
    return n;
  }
  void Saw(Want want) {
    if (want == Want::Read) readable_ = false;
    if (want == Want::Write) writable_ = false;
  }
  // Everything the session gave has been written.
  bool Drained() { return pending_at_ == pending_.size() && (!pipe_ || pipe_->Idle()); }

  void OnReadable();
  // Moves what the session has to send to the socket; ends the connection
  // when neither side has more to say.
  void Send();
  void AfterIO();
  // Sends soon: what workers hand over in one turn of the loop goes out in
  // one write.
  void Kick();
  void UpdateDeadline();
  // The connection ends at `at`; gathering streams and stalled answers fail
  // at `streams`.
  void SetDeadline(std::optional<SteadyTime> at, std::optional<SteadyTime> streams);
  // Runs `next` once the socket is ready for `what`, with `reading_` or
  // `writing_` set until then; not when the connection has ended meanwhile.
  void Await(Want what, void (H2Conn::*next)());
  // The socket is ready for `what`: what waited for it runs.
  void Fire(Want what);
  void ArmRead();
  void ArmWrite();
  void SendAndSettle();
  // Sends GOAWAY once: new streams are refused, open ones finish.
  void GoAway(std::uint32_t code);
  void Linger();
  void End();
  void Finalize();
  // No stream is open and no handler runs (the cap may close it), or one is.
  void Idle();
  void Busy();

  ServerCore& srv_;
  std::uint64_t id_;
  Entry* entry_;
  int fd_ = -1;            // a socket's, closed when the connection is over
  std::uint64_t key_ = 0;  // in the loop's set under this key while not 0
  // What the socket may do without waiting, as far as the loop knows.
  bool readable_ = false, writable_ = true, peer_done_ = false;
  void (H2Conn::*on_read_)() = nullptr;  // what runs once the socket is readable,
  void (H2Conn::*on_write_)() = nullptr;  // and writable
  bool in_read_ = false;  // in OnReadable, which sends what the session has before it returns
  asio::steady_timer timer_;
  std::unique_ptr<TLSStream> tls_;  // a socket's, or
  std::shared_ptr<H2Pipe> pipe_;    // a pipe's
  bool tls_flag_ = true;
  std::string remote_;
  Context ctx_;
  Cancel cancel_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;  // open in the session
  std::vector<std::shared_ptr<H2Stream>> begun_, gathered_;    // for Proceed
  std::shared_ptr<H2Stream> paused_;  // its header list passed the limit: answered once the session returns
  std::size_t over_limit_lists_ = 0;
  std::size_t workers_ = 0;  // handlers running, their streams open or not
  std::string pending_;      // session output the socket has not taken yet
  char status_[4];           // of the header block being made
  std::string names_;
  std::vector<nghttp2_nv> nv_;
  std::size_t pending_at_ = 0;
  bool reading_ = false, writing_ = false;
  bool ended_ = false, finalized_ = false;
  bool settings_seen_ = false;
  bool goaway_ = false;
  bool lingering_ = false;
  bool kick_posted_ = false;
  bool calm_ = false;  // the client broke a limit: the session ends with ENHANCE_YOUR_CALM
  std::size_t lingered_ = 0;  // bytes read and dropped while closing
  double idle_frames_ = kIdleFrameBurst;  // no-progress frames the client may still send
  SteadyTime idle_frames_at_ = steady_clock::now();
  std::size_t block_bytes_ = 0;  // of the header block arriving
  std::optional<SteadyTime> block_since_;
  SteadyTime idle_since_ = steady_clock::now();
  SteadyTime write_since_{};  // the socket last took output
  std::optional<SteadyTime> deadline_;    // the connection ends then
  std::optional<SteadyTime> streams_at_;  // the first gathering stream or stalled answer fails then
  std::optional<SteadyTime> timer_at_;   // the timer is armed for then
};

// --- The handler's side --------------------------------------------------------------

template <class F>
void H2Writer::OnLoop(F&& f) {
  if (on_loop_) f();
  else asio::post(c_->io(), std::forward<F>(f));
}

void H2Writer::WriteHeader(int status) {
  if (wrote_header_) {
    c_->srv().ErrorLog("http: superfluous response.WriteHeader call");
    return;
  }
  if (status < 100 || status > 999) throw std::invalid_argument(fmt::format("invalid WriteHeader code {}", status));
  if (status >= 100 && status <= 199) {
    if (status != 101)  // HTTP/2 has no protocol switch
      OnLoop([c = c_, s = s_, status, f = header_.Fields()] { c->Informational(s, status, f); });
    return;
  }
  wrote_header_ = true;
  status_ = status;
  sent_ = header_;
  declared_ = c_->srv().DeclaredLength(sent_);
}

Status H2Writer::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  if (!BodyAllowed(status_)) return Fail(ErrBodyNotAllowed());
  {
    std::lock_guard lock(s_->sh.mu);
    if (s_->sh.out_err) return Fail(*s_->sh.out_err);
  }
  if (declared_ >= 0 && written_ + std::int64_t(data.size()) > declared_) return Fail(ErrContentLength());
  written_ += std::int64_t(data.size());
  if (sniff_.size() < 512) sniff_.append(data.substr(0, 512 - sniff_.size()));
  if (head_) return {};
  if (!out_) {
    buf_.append(data);
    if (buf_.size() > kChunk) {
      TRY(SendHeader(false));
      std::string b = std::exchange(buf_, {});
      return Push(b, false);
    }
    return {};
  }
  if (buf_.size() + data.size() < kFlushAt) {
    buf_.append(data);
    return {};
  }
  if (!buf_.empty()) {
    std::string b = std::exchange(buf_, {});
    TRY(Push(b, false));
  }
  return Push(data, false);
}

Status H2Writer::Flush() {
  if (!wrote_header_) WriteHeader(200);
  if (!out_) TRY(SendHeader(false));
  if (buf_.empty()) return {};
  std::string b = std::exchange(buf_, {});
  return Push(b, false);
}

Status H2Writer::SendHeader(bool final) {
  out_ = true;
  Header& h = sent_;
  bool allowed = BodyAllowed(status_);
  if (!allowed) {
    if (status_ != 304) h.Del("Content-Length");
  } else if (declared_ < 0 && final && (!head_ || written_ > 0) && !h.Has("Content-Encoding")) {
    h.Set("Content-Length", std::to_string(written_));  // an encoded body's length is never declared
  }
  if (allowed && written_ > 0 && !h.Has("Content-Type") && !h.Has("Content-Encoding"))
    h.Set("Content-Type", DetectContentType(sniff_));
  if (!h.Has("Date")) h.Set("Date", DateNow());
  // A body follows unless there can be none or the whole answer is empty.
  bool body = allowed && !head_ && !(final && buf_.empty());
  {
    std::lock_guard lock(s_->sh.mu);
    if (s_->sh.out_err) return Fail(*s_->sh.out_err);
    if (body && final) {
      s_->sh.out.Append(std::exchange(buf_, {}));
      s_->sh.out_end = true;
    }
  }
  if (final) final_ = Final{status_, std::move(h), body};
  else OnLoop([c = c_, s = s_, status = status_, h = std::move(h), body] { c->Submit(s, status, h, body); });
  return {};
}

Status H2Writer::Push(std::string_view data, bool end) {
  auto& sh = s_->sh;
  AnswerMemory& mem = c_->srv().answers;
  std::unique_lock lock(sh.mu);
  for (;;) {
    // Past the server's budget the bytes go a piece at a time, each once the
    // stream holds little; each wait must see progress within the stall
    // time-out, so a slow client that keeps taking data is never cut off. A
    // handler on the loop never waits: its answers are small.
    std::size_t take = data.size();
    if (!on_loop_ && !mem.Room(sh.out.held(), take)) take = std::min(take, AnswerMemory::kFree);
    while (!on_loop_ && !sh.out_err && !mem.Room(sh.out.held(), take)) {
      auto seen = sh.progress;
      auto until = steady_clock::now() + c_->srv().opt.write_stall_timeout;
      sh.cv.wait_until(lock, until, [&] { return sh.out_err || sh.progress != seen; });
      if (!sh.out_err && sh.progress == seen) {
        sh.out_err = ErrTimeout();
        asio::post(c_->io(), [c = c_, s = s_] { c->Reset(s, NGHTTP2_CANCEL); });
      }
    }
    if (sh.out_err) return Fail(*sh.out_err);
    sh.out.Append(data.substr(0, take));
    data.remove_prefix(take);
    if (data.empty()) break;
    Queued(lock);  // the loop sends what is there while this waits
    lock.lock();
  }
  if (end) sh.out_end = true;
  Queued(lock);
  return {};
}

void H2Writer::Queued(std::unique_lock<std::mutex>& lock) {
  bool post = !std::exchange(s_->sh.resume_posted, true);
  lock.unlock();
  if (post) OnLoop([c = c_, s = s_] { c->Resume(s); });
}

// A file larger than a frame's batch goes to the stream whole, which reads
// it as the client's windows take it.
Status H2Writer::WriteFile(std::shared_ptr<File> file, std::uint64_t offset, std::uint64_t length) {
  if (length <= kSendBatch) return ResponseWriter::WriteFile(std::move(file), offset, length);
  if (!wrote_header_) WriteHeader(200);
  if (!BodyAllowed(status_)) return Fail(ErrBodyNotAllowed());
  if (declared_ >= 0 && std::uint64_t(written_) + length > std::uint64_t(declared_)) return Fail(ErrContentLength());
  if (!out_ && !sent_.Has("Content-Type")) Sniff(sniff_, *file, offset, length);
  written_ += std::int64_t(length);
  if (head_) return {};
  if (!out_) TRY(SendHeader(false));
  if (!buf_.empty()) {
    std::string b = std::exchange(buf_, {});
    TRY(Push(b, false));
  }
  auto& sh = s_->sh;
  std::unique_lock lock(sh.mu);
  if (sh.out_err) return Fail(*sh.out_err);
  sh.out.AppendFile(std::move(file), offset, length);
  Queued(lock);
  return {};
}

void H2Writer::Finish() {
  if (!wrote_header_) WriteHeader(200);
  if (!out_) {
    (void)SendHeader(true);
    return;
  }
  std::string b = std::exchange(buf_, {});
  (void)Push(b, true);
}

// --- The loop ---------------------------------------------------------------------------

void H2Conn::Start() {
  if (key_) {
    loop_.watched[key_] = shared_from_this();
    tls_->WatchReadiness();
  }
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cb, OnBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, OnFrameSend);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_no_closed_streams(opt, 1);
  nghttp2_option_set_stream_reset_rate_limit(opt, kResetBurst, kResetRate);
  // A header list may fill up to the limit in frames of the smallest size.
  nghttp2_option_set_max_continuations(opt, srv_.opt.max_header_bytes / 16384 + 2);
  int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) {
    session_ = nullptr;
    return End();
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, std::uint32_t(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, std::uint32_t(srv_.opt.max_header_bytes)},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  Idle();
  if (ended_) return;
  OnReadable();
}

void H2Conn::Await(Want what, void (H2Conn::*next)()) {
  bool read = what == Want::Read;
  (read ? reading_ : writing_) = true;
  (read ? on_read_ : on_write_) = next;
  if (pipe_) {
    pipe_->OnReady(what, [self = shared_from_this(), what] { self->Fire(what); });
    return;
  }
  // The set reports only what changes: a socket already ready goes on at once.
  if (read ? readable_ : writable_) asio::post(loop_.io, [self = shared_from_this(), what] { self->Fire(what); });
}

void H2Conn::Fire(Want what) {
  bool read = what == Want::Read;
  bool& waiting = read ? reading_ : writing_;
  if (!waiting) return;
  waiting = false;
  auto next = std::exchange(read ? on_read_ : on_write_, nullptr);
  if (!ended_ && next) (this->*next)();
}

void H2Conn::OnReady(std::uint32_t events) {
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peer_done_ = true;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    readable_ = true;
    tls_->Readable(peer_done_);
  }
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
  if (writing_ && writable_) Fire(Want::Write);
  if (reading_ && readable_) Fire(Want::Read);
}

void H2Conn::ArmRead() {
  if (reading_ || ended_ || lingering_) return;
  Await(Want::Read, &H2Conn::OnReadable);
}

void H2Conn::ArmWrite() {
  if (writing_ || ended_ || lingering_) return;
  Await(Want::Write, &H2Conn::SendAndSettle);
}

void H2Conn::SendAndSettle() {
  Send();
  AfterIO();
}

void H2Conn::OnReadable() {
  if (lingering_) return Linger();
  in_read_ = true;
  struct Out {
    bool& in;
    ~Out() { in = false; }
  } out{in_read_};
  // A few buffers in a row, then other connections get their turn.
  for (int i = 0; i < 16 && !ended_; ++i) {
    Want want;
    auto n = TryRead(loop_.scratch, want);
    if (!n) return End();
    if (want == Want::Write) {
      ArmWrite();  // TLS wants to write before it can read on
      break;
    }
    if (want == Want::Read) {
      ArmRead();
      break;
    }
    if (*n == 0) return End();  // the client ended the connection
    auto used = Receive(reinterpret_cast<const std::uint8_t*>(loop_.scratch.data()), *n);
    if (used < 0) {
      // A broken frame or a limit: the session has queued its GOAWAY where
      // it could; send what there is and close.
      if (calm_ || used == NGHTTP2_ERR_CALLBACK_FAILURE)
        nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
      begun_.clear();
      gathered_.clear();
      Send();
      return Linger();
    }
    Proceed();
    if (i == 15) asio::post(loop_.io, [self = shared_from_this()] {
        if (!self->ended_) self->OnReadable();
      });
  }
  if (ended_) return;
  Send();
  AfterIO();
}

ssize_t H2Conn::Receive(const std::uint8_t* in, std::size_t n) {
  std::size_t at = 0;
  for (;;) {
    auto used = nghttp2_session_mem_recv(session_, in + at, n - at);
    if (used < 0) return used;
    at += std::size_t(used);
    auto s = std::exchange(paused_, nullptr);
    if (!s) return ssize_t(n);
    // The rest of the block is inflated and dropped: no header deadline for it.
    block_since_.reset();
    Answer(*s, 431);
    SendUntilClosed(*s);
  }
}

void H2Conn::SendUntilClosed(const H2Stream& s) {
  while (streams_.contains(s.id)) {
    const std::uint8_t* data = nullptr;
    auto k = nghttp2_session_mem_send(session_, &data);
    if (k <= 0) return;
    pending_.append(reinterpret_cast<const char*>(data), std::size_t(k));
  }
}

void H2Conn::Send() {
  if (ended_ || lingering_) return;
  for (;;) {
    if (pending_at_ == pending_.size()) {
      pending_.clear();
      pending_at_ = 0;
      while (pending_.size() < kSendBatch) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) return End();
        if (n == 0) break;
        pending_.append(reinterpret_cast<const char*>(data), std::size_t(n));
      }
      if (pending_.empty()) return;
    }
    Want want;
    auto n = TryWrite(std::string_view(pending_).substr(pending_at_), want);
    if (!n) return End();
    if (*n > 0) write_since_ = steady_clock::now();
    pending_at_ += *n;
    if (want != Want::Nothing) {
      if (want == Want::Write) ArmWrite();
      else ArmRead();
      return;
    }
  }
}

void H2Conn::Kick() {
  if (kick_posted_ || ended_ || in_read_) return;
  kick_posted_ = true;
  asio::post(loop_.io, [self = shared_from_this()] {
    self->kick_posted_ = false;
    self->SendAndSettle();
  });
}

void H2Conn::AfterIO() {
  Proceed();  // streams the session closed while sending
  if (ended_ || lingering_) return;
  bool drained = Drained();
  if (drained && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) return Linger();
  if (goaway_ && streams_.empty() && workers_ == 0 && drained) return End();
  if (!drained && pipe_) ArmWrite();  // here again once the writer is done
  ArmRead();
  UpdateDeadline();
}

// The session is over (its GOAWAY sent): reads away what the client still
// sends for a moment before closing, so that the client sees the GOAWAY
// rather than a reset.
void H2Conn::Linger() {
  if (ended_) return;
  if (!lingering_) {
    if (pending_at_ < pending_.size()) return End();  // the client does not read: nothing to wait for
    lingering_ = true;
    if (!pipe_) ::shutdown(fd_, SHUT_WR);
    deadline_.reset();
    streams_at_.reset();
    timer_at_.reset();
    timer_.cancel();
    timer_.expires_after(std::chrono::milliseconds(500));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->End();
    });
  }
  for (;;) {
    Want want;
    auto n = TryRead(loop_.scratch, want);
    if (!n || (want == Want::Nothing && *n == 0) || want == Want::Write) return End();
    if (want == Want::Read) break;
    if ((lingered_ += *n) > kLingerBytes) return End();
  }
  if (!reading_) Await(Want::Read, &H2Conn::Linger);
}

void H2Conn::UpdateDeadline() {
  std::optional<SteadyTime> at, streams;
  auto& o = srv_.opt;
  if (!Drained()) at = write_since_ + o.write_stall_timeout;  // a stream's writer counts as the socket
  else if (!settings_seen_ || block_since_)
    at = block_since_.value_or(idle_since_) + o.read_header_timeout;
  else if (streams_.empty() && workers_ == 0)
    at = idle_since_ + o.idle_timeout;
  auto first = [&streams](SteadyTime t) {
    if (!streams || t < *streams) streams = t;
  };
  for (auto& [id, s] : streams_) {
    if (s->step == H2Stream::Step::Gathering && s->body_deadline) first(*s->body_deadline);
    if (AnswerStalls(*s)) first(s->sent_at + o.write_stall_timeout);
  }
  SetDeadline(at, streams);
}

// The timer is moved only when a deadline comes earlier than it is armed
// for; a later or no deadline is looked at when it fires, so streams that
// come and go cost no timer operations.
void H2Conn::SetDeadline(std::optional<SteadyTime> at, std::optional<SteadyTime> streams) {
  deadline_ = at;
  streams_at_ = streams;
  std::optional<SteadyTime> first = at;
  if (streams && (!first || *streams < *first)) first = streams;
  if (!first || (timer_at_ && *timer_at_ <= *first)) return;
  timer_at_ = first;
  timer_.expires_at(*first);
  timer_.async_wait([self = shared_from_this(), first](const boost::system::error_code& ec) {
    if (ec || self->timer_at_ != first) return;  // cancelled, or armed again since
    self->timer_at_.reset();
    if (self->ended_ || self->lingering_) return;
    auto now = steady_clock::now();
    if (self->deadline_ && now >= *self->deadline_) return self->End();
    if (self->streams_at_ && now >= *self->streams_at_) {
      self->ExpireStreams(now);
      self->Proceed();
      return self->SendAndSettle();
    }
    self->SetDeadline(self->deadline_, self->streams_at_);
  });
}

void H2Conn::GoAway(std::uint32_t code) {
  if (goaway_ || ended_) return;
  goaway_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_), code,
                        nullptr, 0);
}

// Only sockets count against the connection cap.
void H2Conn::Idle() {
  idle_since_ = steady_clock::now();
  if (!srv_.SetIdle(*entry_, true)) GoAway(NGHTTP2_NO_ERROR);
  if (!pipe_) JoinWaiting();
}

void H2Conn::Busy() {
  LeaveWaiting();
  if (!srv_.SetIdle(*entry_, false)) GoAway(NGHTTP2_NO_ERROR);  // shutting down
}

void H2Conn::End() {
  if (ended_) return;
  ended_ = true;
  LeaveWaiting();
  cancel_();  // every request context ends
  for (auto& [id, s] : streams_) {
    Uncharge(*s);
    std::lock_guard lock(s->sh.mu);
    if (!s->sh.out_err) s->sh.out_err = ErrConnClosed();
    s->sh.out.Clear();
    s->sh.cv.notify_all();
  }
  streams_.clear();
  begun_.clear();
  gathered_.clear();
  if (pipe_) pipe_->Close();
  else tls_->Close();  // wakes nothing of ours, but ends the socket for the client now
  on_read_ = on_write_ = nullptr;
  if (key_) loop_.watched.erase(std::exchange(key_, 0));  // may hold the last reference but the caller's
  timer_.cancel();
  if (session_) {
    nghttp2_session_del(session_);
    session_ = nullptr;
  }
  if (workers_ == 0) Finalize();
}

// The descriptor closes only once no worker of this connection runs, as the
// server's table, which other threads use to close it, lists it until then.
void H2Conn::Finalize() {
  if (finalized_) return;
  finalized_ = true;
  if (pipe_) return pipe_->Finished();  // the stream's thread ends the rest
  srv_.Done(id_);
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  srv_.SocketEnded();
}

// --- Session callbacks -------------------------------------------------------------------

bool H2Conn::IdleFrame() {
  auto now = steady_clock::now();
  idle_frames_ = std::min(kIdleFrameBurst,
                          idle_frames_ + std::chrono::duration<double>(now - idle_frames_at_).count() * kIdleFrameRate);
  idle_frames_at_ = now;
  idle_frames_ -= 1;
  if (idle_frames_ >= 0) return true;
  calm_ = true;
  return false;
}

int H2Conn::OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
  auto& c = Of(user);
  switch (hd->type) {
    case NGHTTP2_HEADERS:
      c.block_bytes_ = hd->length;
      c.block_since_ = steady_clock::now();
      break;
    case NGHTTP2_CONTINUATION:
      c.block_bytes_ += hd->length;
      break;
    case NGHTTP2_DATA:
      if (hd->length > 0 || (hd->flags & NGHTTP2_FLAG_END_STREAM)) return 0;
      return c.IdleFrame() ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
    case NGHTTP2_RST_STREAM:
    case NGHTTP2_GOAWAY:
      return 0;  // resets have a rate limit of their own
    default:
      return c.IdleFrame() ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  // The encoded block may be somewhat larger than the list it carries.
  if (c.block_bytes_ > c.srv_.opt.max_header_bytes + 16384) {
    c.calm_ = true;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H2Conn::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* f, void* user) {
  auto& c = Of(user);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<H2Stream>(c.srv_.answers);
  s->id = f->hd.stream_id;
  s->body_limit = c.srv_.opt.max_body_bytes;
  // Handlers of reset streams may still run: they count until they end.
  if (c.workers_ >= kMaxStreams || c.goaway_) s->refused = true;
  if (c.srv_.ShuttingDown()) {  // open streams finish; new ones go elsewhere
    c.GoAway(NGHTTP2_NO_ERROR);
    s->refused = true;
  }
  if (c.streams_.empty() && c.workers_ == 0) c.Busy();
  if (c.goaway_) s->refused = true;
  nghttp2_session_set_stream_user_data(session, s->id, s.get());
  c.streams_[s->id] = std::move(s);
  return 0;
}

void H2Conn::Charge(H2Stream& s, std::size_t n) {
  s.charged += n;
  srv_.header_bytes.fetch_add(n, std::memory_order_relaxed);
}

void H2Conn::Uncharge(H2Stream& s) {
  if (s.charged) srv_.header_bytes.fetch_sub(s.charged, std::memory_order_relaxed);
  s.charged = 0;
}

int H2Conn::OnHeader(nghttp2_session* session, const nghttp2_frame* f, const std::uint8_t* name,
                     std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                     void* user) {
  auto& c = Of(user);
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  H2Stream* s = c.StreamOf(f->hd.stream_id);
  if (!s) return 0;
  auto& o = c.srv_.opt;
  std::size_t field = namelen + valuelen + 32;
  c.srv_.header_decoded.fetch_add(field, std::memory_order_relaxed);
  if (s->refused) {
    // Refused at its first field: the library inflates the rest of the
    // block without handing it over.
    c.block_since_.reset();
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (f->headers.cat != NGHTTP2_HCAT_REQUEST) {
    // Trailers are dropped; a trailer list past the limit resets its stream.
    if (!c.PastLimit(s->trailer_bytes += field)) return 0;
    if (!c.OverLimit()) {
      c.calm_ = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    c.block_since_.reset();
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_ENHANCE_YOUR_CALM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  s->header_bytes += field;
  if (s->too_large) return 0;
  // Taken from the budget first, as every loop takes from it at once.
  c.Charge(*s, namelen + valuelen);
  bool past = c.PastLimit(s->header_bytes);
  if (past || (s->header_bytes > kFreeHeader && c.srv_.header_bytes.load(std::memory_order_relaxed) > o.header_budget)) {
    s->too_large = true;
    s->header = Header();
    c.Uncharge(*s);
    if (past && !c.OverLimit()) {
      c.calm_ = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    c.paused_ = c.streams_.at(s->id);
    return NGHTTP2_ERR_PAUSE;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n.starts_with(':')) {
    if (n == ":method") s->method = v;
    else if (n == ":scheme") s->scheme = v;
    else if (n == ":authority") s->authority = v;
    else if (n == ":path") s->path = v;
    return 0;
  }
  if (n == "cookie" && s->header.Has("cookie")) {
    // Cookies may come one to a field: they join into one as HTTP/1.1 has them.
    s->header.Set("cookie", s->header.Get("cookie") + "; " + std::string(v));
    return 0;
  }
  s->header.Add(n, v);
  return 0;
}

int H2Conn::OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
  auto& c = Of(user);
  switch (f->hd.type) {
    case NGHTTP2_SETTINGS: c.settings_seen_ = true; return 0;
    case NGHTTP2_HEADERS: c.block_since_.reset(); break;
    case NGHTTP2_DATA: break;
    default: return 0;
  }
  auto it = c.streams_.find(f->hd.stream_id);
  if (it == c.streams_.end()) return 0;
  auto& s = it->second;
  bool end = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    s->has_body = !end;
    if (s->has_body && !s->refused && !s->too_large) s->store = std::make_unique<BodyStore>(c.srv_.bodies);
    c.begun_.push_back(s);
  }
  if (end) {
    s->in_end = true;
    if (s->step == H2Stream::Step::Gathering) c.gathered_.push_back(s);
  }
  return 0;
}

int H2Conn::OnDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                        std::size_t len, void* user) {
  auto& c = Of(user);
  H2Stream* s = c.StreamOf(id);
  using Step = H2Stream::Step;
  bool wanted = s && s->store && !s->body_err && s->step != Step::Running && s->step != Step::Over;
  if (wanted && std::int64_t(s->store->size() + len) > s->body_limit) {
    s->body_err = ErrBodyTooLarge();
    wanted = false;
  } else if (wanted) {
    if (auto st = s->store->Append(std::string_view(reinterpret_cast<const char*>(data), len)); !st) {
      s->body_err = st.error();
      wanted = false;
    }
  }
  if (s && s->body_err && s->step == Step::Gathering) c.gathered_.push_back(c.streams_.at(id));
  // Before its admission a body waits in the windows; after it, or when
  // nobody reads it, the bytes are given back at once.
  if (wanted && s->step != Step::Gathering) s->held += len;
  else nghttp2_session_consume(session, id, len);
  return 0;
}

int H2Conn::OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
  auto& c = Of(user);
  auto it = c.streams_.find(id);
  if (it == c.streams_.end()) return 0;
  auto s = std::move(it->second);
  c.streams_.erase(it);
  c.Uncharge(*s);
  {
    std::lock_guard lock(s->sh.mu);
    if (!s->sh.out_err) s->sh.out_err = ErrConnClosed();
    s->sh.out.Clear();
    s->sh.cv.notify_all();
  }
  // The client hung up on the request: its context ends, as when an
  // HTTP/1.1 client closes its connection, and a body it was sending fails.
  if (!s->end_sent) s->cancel();
  if (s->step == H2Stream::Step::Gathering) {
    if (!s->in_end && !s->body_err) s->body_err = code == NGHTTP2_NO_ERROR ? ErrUnexpectedEOF() : ErrConnClosed();
    c.gathered_.push_back(s);
  }
  if (s->step == H2Stream::Step::Arriving) s->step = H2Stream::Step::Over;  // never begun
  if (c.streams_.empty() && c.workers_ == 0) c.Idle();
  return 0;
}

int H2Conn::OnFrameSend(nghttp2_session* session, const nghttp2_frame* f, void* user) {
  auto& c = Of(user);
  if (f->hd.type == NGHTTP2_DATA) c.idle_frames_ = std::min(kIdleFrameBurst, c.idle_frames_ + 2);
  if (!(f->hd.flags & NGHTTP2_FLAG_END_STREAM) || (f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS))
    return 0;
  H2Stream* s = c.StreamOf(f->hd.stream_id);
  if (!s) return 0;
  s->end_sent = true;
  // The answer is complete while the client still sends a body nobody reads.
  if (s->reset_after_end && !s->in_end)
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  return 0;
}

ssize_t H2Conn::ReadData(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len, std::uint32_t* flags,
                         nghttp2_data_source* src, void*) {
  auto* s = static_cast<H2Stream*>(src->ptr);
  std::lock_guard lock(s->sh.mu);
  auto& sh = s->sh;
  auto next = sh.out.Next(std::span<char>(reinterpret_cast<char*>(buf), len));
  if (!next) {
    // The header is out: a file that fails ends the stream.
    sh.out_err = next.error();
    sh.out.Clear();
    sh.cv.notify_all();
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::size_t n = std::min(len, next->size());
  if (n > 0 && next->data() != reinterpret_cast<char*>(buf)) std::memcpy(buf, next->data(), n);
  sh.out.Consume(n);
  if (n > 0) {
    s->sent_at = steady_clock::now();
    ++sh.progress;
    sh.cv.notify_all();
  }
  if (sh.out.empty() && sh.out_end) *flags |= NGHTTP2_DATA_FLAG_EOF;
  else if (n == 0) return NGHTTP2_ERR_DEFERRED;
  return ssize_t(n);
}

// --- Requests ------------------------------------------------------------------------------

void H2Conn::Answer(H2Stream& s, int status) {
  std::string st = std::to_string(status);
  nghttp2_nv nv[] = {{(std::uint8_t*)":status", (std::uint8_t*)st.data(), 7, st.size(), NGHTTP2_NV_FLAG_NONE}};
  nghttp2_submit_response(session_, s.id, nv, 1, nullptr);
  s.reset_after_end = true;
  s.step = H2Stream::Step::Over;
}

void H2Conn::Proceed() {
  while (!ended_ && (!begun_.empty() || !gathered_.empty())) {
    for (auto& s : std::exchange(begun_, {}))
      if (s->step == H2Stream::Step::Arriving) Begin(s);
    for (auto& s : std::exchange(gathered_, {}))
      if (s->step == H2Stream::Step::Gathering) Run(s, Pass::Handler);
  }
}

void H2Conn::Begin(const std::shared_ptr<H2Stream>& s) {
  Uncharge(*s);
  if (s->refused) {
    s->step = H2Stream::Step::Over;
    return Refuse(s->id, NGHTTP2_REFUSED_STREAM);
  }
  if (s->too_large) return Answer(*s, 431);
  if (s->method == "CONNECT" || s->path.empty() || s->method.size() > 32) return Answer(*s, 400);

  Request& r = s->req;
  r.method = std::move(s->method);
  r.target = std::move(s->path);
  r.proto = "HTTP/2.0";
  r.header = std::move(s->header);
  r.remote_addr = remote_;
  r.tls = tls_flag_;
  if (r.target == "*") {
    r.raw_path = r.path = "*";
  } else {
    std::string_view target = r.target;
    auto q = target.find('?');
    r.raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
    auto decoded = Unescape(r.raw_path, false);
    if (!decoded || !r.raw_path.starts_with('/')) return Answer(*s, 400);
    r.path = std::move(*decoded);
  }
  const std::string* host = nullptr;
  std::size_t hosts = 0;
  for (const auto& f : r.header.Fields())
    if (f.name.size() == 4 && EqualFold(f.name, "host") && !hosts++) host = &f.value;
  r.host = !s->authority.empty() ? std::move(s->authority) : host ? *host : std::string();
  if (hosts > 1 || r.host.find_first_of(" \t\r\n/\\") != std::string::npos) return Answer(*s, 400);
  std::int64_t len = -1;
  if (std::string_view cl = r.header.View("content-length"); !cl.empty()) {
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), len);
    if (ec != std::errc() || p != cl.data() + cl.size() || len < 0) len = -1;
  }
  r.content_length = s->has_body ? len : 0;
  auto [rctx, rcancel] = WithCancel(ctx_);
  r.ctx = rctx;
  s->cancel = rcancel;
  if (!s->has_body) return Run(s, Pass::Handler);
  s->want_continue = EqualFold(r.header.Get("expect"), "100-continue");
  // A body that came whole with the header goes straight to the handler;
  // for the rest of one, the request is first admitted.
  if (s->in_end || s->body_err) return Run(s, Pass::Handler);
  if (srv_.opt.admission) return Run(s, Pass::Admission);
  Admitted(s);
}

void H2Conn::Admitted(const std::shared_ptr<H2Stream>& s) {
  if (s->req.content_length > s->body_limit || std::int64_t(s->store->size()) > s->body_limit)
    s->body_err = ErrBodyTooLarge();
  if (!s->in_end && !s->body_err) {
    std::uint64_t total = std::uint64_t(s->body_limit);
    if (s->req.content_length >= 0) total = std::min(total, std::uint64_t(s->req.content_length));
    if (!s->store->Reserve(total, !s->authenticated)) return RefuseBody(s);
    return Gather(s);
  }
  GiveBack(*s);
  Run(s, Pass::Handler);
}

void H2Conn::RefuseBody(const std::shared_ptr<H2Stream>& s) {
  s->store.reset();
  if (std::size_t held = std::exchange(s->held, 0)) nghttp2_session_consume(session_, s->id, held);
  static const std::string kStatus = "503", kRetry = "10";
  nghttp2_nv nv[] = {
      {(std::uint8_t*)":status", (std::uint8_t*)kStatus.data(), 7, kStatus.size(), NGHTTP2_NV_FLAG_NONE},
      {(std::uint8_t*)"retry-after", (std::uint8_t*)kRetry.data(), 11, kRetry.size(), NGHTTP2_NV_FLAG_NONE}};
  nghttp2_submit_response(session_, s->id, nv, std::size(nv), nullptr);
  s->reset_after_end = true;
  s->step = H2Stream::Step::Over;
  s->cancel();
  Kick();
}

// Runs the stream's handler on the loop when it never blocks, else on a
// worker; the loop goes on with the outcome.
void H2Conn::Run(const std::shared_ptr<H2Stream>& s, Pass pass) {
  s->step = pass == Pass::Admission ? H2Stream::Step::Admitting : H2Stream::Step::Running;
  ++workers_;
  bool on_loop = srv_.Inline(s->req);
  auto work = [self = shared_from_this(), s, pass, on_loop] {
    RunResult res;
    Request& r = s->req;
    r.admitting = pass == Pass::Admission;
    if (r.admitting) r.body = std::make_shared<PendingBody>();
    else r.body = s->store ? s->store->Open(std::exchange(s->body_err, std::nullopt)) : nullptr;
    {
      H2Writer w(self, s, r, on_loop);
      if (!r.admitting) w.header() = std::move(s->carried);
      try {
        self->srv().opt.handler(w, r);
      } catch (const AbortHandler&) {
        res.aborted = true;
      } catch (...) {
        res.aborted = true;
        self->srv().ErrorLog(
            fmt::format("http: panic serving {}: {}", r.remote_addr, DescribeException(std::current_exception())));
      }
      r.body.reset();
      if (r.admitting && !res.aborted && !w.Answered()) {
        res.answered = false;
        s->carried = std::move(w.header());
      } else {
        if (!res.aborted) w.Finish();
        res.answer = w.TakeFinal();
      }
    }
    if (res.answered) r = Request();
    return res;
  };
  if (on_loop) return After(s, pass, work());
  // The worker lets go of the connection when it hands the outcome over, so
  // that the connection never ends on the worker, after its loop.
  srv_.pool.Post([self = shared_from_this(), s, pass, work = std::move(work)]() mutable {
    RunResult res;
    {
      auto run = std::move(work);  // its references go with it, here
      res = run();
    }
    auto& io = self->io();
    asio::post(io, [self = std::move(self), s = std::move(s), pass, res = std::move(res)]() mutable {
      self->After(s, pass, std::move(res));
    });
  });
}

void H2Conn::After(const std::shared_ptr<H2Stream>& s, Pass, RunResult res) {
  if (!res.answered) {
    --workers_;
    if (ended_) {
      if (workers_ == 0) Finalize();
      return;
    }
    if (!streams_.contains(s->id)) return HandlerDone(s, true);  // reset while it was admitted
    Admitted(s);
    Proceed();
    return Kick();
  }
  if (res.answer && !ended_) Submit(s, res.answer->status, res.answer->header, res.answer->body);
  --workers_;
  HandlerDone(s, res.aborted);
}

void H2Conn::Gather(const std::shared_ptr<H2Stream>& s) {
  s->step = H2Stream::Step::Gathering;
  if (!s->body_deadline)
    s->body_deadline = steady_clock::now() +
                       std::chrono::duration_cast<steady_clock::duration>(srv_.opt.read_header_timeout);
  GiveBack(*s);
  if (s->want_continue && s->store->size() == 0) Informational(s, 100, {});
  UpdateDeadline();
}

void H2Conn::GiveBack(H2Stream& s) {
  if (!s.held) return;
  nghttp2_session_consume(session_, s.id, std::exchange(s.held, 0));
  Kick();
}

void H2Conn::ExpireStreams(SteadyTime now) {
  for (auto& [id, s] : streams_) {
    if (s->step == H2Stream::Step::Gathering && s->body_deadline && now >= *s->body_deadline && !s->body_err) {
      s->body_err = ErrTimeout();
      gathered_.push_back(s);
    }
    if (AnswerStalls(*s) && now >= s->sent_at + srv_.opt.write_stall_timeout) Refuse(id, NGHTTP2_CANCEL);
  }
}

// The header block of an answer in `nv_`: lower-case names (kept in
// `names_`), nothing that only an HTTP/1.1 connection understands, nothing
// that could not be sent. Both buffers are reused from answer to answer.
void H2Conn::HeaderBlock(int status, const std::vector<Field>& fields) {
  auto [end, ec] = std::to_chars(status_, status_ + sizeof status_, status);
  std::size_t total = 0;
  for (const auto& f : fields) total += f.name.size();
  names_.resize(total);  // never moves while the names go in
  nv_.clear();
  nv_.push_back({(std::uint8_t*)":status", (std::uint8_t*)status_, 7, std::size_t(end - status_), NGHTTP2_NV_FLAG_NONE});
  std::size_t at = 0;
  for (const auto& f : fields) {
    if (f.name.empty() || ConnectionSpecific(f.name) || !FieldValue(f.value) || !LowerName(f.name, names_.data() + at))
      continue;
    nv_.push_back({(std::uint8_t*)names_.data() + at, (std::uint8_t*)f.value.data(), f.name.size(), f.value.size(),
                   NGHTTP2_NV_FLAG_NONE});
    at += f.name.size();
  }
}

void H2Conn::Submit(const std::shared_ptr<H2Stream>& s, int status, const Header& header, bool body) {
  if (ended_ || !streams_.contains(s->id)) return;
  HeaderBlock(status, header.Fields());
  s->answering = body;
  s->sent_at = steady_clock::now();
  nghttp2_data_provider dp{};
  dp.source.ptr = s.get();
  dp.read_callback = ReadData;
  nghttp2_submit_response(session_, s->id, nv_.data(), nv_.size(), body ? &dp : nullptr);
  Kick();
}

void H2Conn::Informational(const std::shared_ptr<H2Stream>& s, int status, std::vector<Field> fields) {
  if (ended_ || !streams_.contains(s->id) || s->end_sent) return;
  HeaderBlock(status, fields);
  nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s->id, nullptr, nv_.data(), nv_.size(), nullptr);
  Kick();
}

void H2Conn::Resume(const std::shared_ptr<H2Stream>& s) {
  {
    std::lock_guard lock(s->sh.mu);
    s->sh.resume_posted = false;
  }
  if (ended_ || !streams_.contains(s->id)) return;
  nghttp2_session_resume_data(session_, s->id);
  Kick();
}

void H2Conn::Reset(const std::shared_ptr<H2Stream>& s, std::uint32_t code) {
  if (ended_ || !streams_.contains(s->id)) return;
  Refuse(s->id, code);
  Kick();
}

void H2Conn::HandlerDone(const std::shared_ptr<H2Stream>& s, bool aborted) {
  s->step = H2Stream::Step::Over;
  s->store.reset();
  if (ended_) {
    if (workers_ == 0) Finalize();
    return;
  }
  bool open = streams_.contains(s->id);
  // What the client sent that nobody read still counts against the
  // connection's window, and the stream's while it is open.
  if (std::size_t unread = std::exchange(s->held, 0)) {
    if (open) nghttp2_session_consume(session_, s->id, unread);
    else nghttp2_session_consume_connection(session_, unread);
  }
  if (open) {
    if (aborted) Refuse(s->id, NGHTTP2_INTERNAL_ERROR);
    else if (!s->in_end) {
      s->reset_after_end = true;
      if (s->end_sent) Refuse(s->id, NGHTTP2_NO_ERROR);
    }
  }
  s->cancel();
  if (srv_.ShuttingDown()) GoAway(NGHTTP2_NO_ERROR);
  if (streams_.empty() && workers_ == 0) Idle();
  Kick();
}

}  // namespace

void ServeH2(H2Start start) { std::make_shared<H2Conn>(std::move(start))->Start(); }

void ServeH2Pipe(Loop& loop, std::uint64_t id, Entry* entry, std::shared_ptr<H2Pipe> pipe, std::string remote,
                 bool tls, Context ctx, Cancel cancel) {
  std::make_shared<H2Conn>(loop, id, entry, std::move(pipe), std::move(remote), tls, std::move(ctx), std::move(cancel))
      ->Start();
}

void ServeH2Stream(ServerCore& srv, std::uint64_t id, Entry* entry, std::shared_ptr<Stream> s, std::string remote,
                   bool tls, Context ctx, Cancel cancel) {
  Loop& loop = srv.NextLoop();
  auto pipe = std::make_shared<PipeIo>(std::move(s), loop.io, srv.opt.write_stall_timeout);
  asio::post(loop.io, [&loop, id, entry, pipe, remote = std::move(remote), tls, ctx = std::move(ctx),
                       cancel = std::move(cancel)]() mutable {
    ServeH2Pipe(loop, id, entry, pipe, std::move(remote), tls, std::move(ctx), std::move(cancel));
  });
  pipe->Read();
}

}  // namespace velmo::http::detail
