// HTTP/2 on connections whose TLS chose "h2", on libnghttp2: the library
// keeps the session (frames, HPACK, flow control, stream states); the
// connection ties it to its loop and the workers. Everything that touches
// the session runs on the loop thread. The loop gathers each request's body
// as its DATA frames arrive (after admitting the request on its header when
// the server admits), then the handler runs as over HTTP/1.1, on a worker
// or, when it never blocks, on the loop; it writes the answer into a queue
// of its stream (files as ranges, read as they go), which the loop moves
// into DATA frames as the client's windows allow, also after the handler
// has returned, so a client that stops reading holds no worker. Private to
// the package.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/post.hpp>

#include "http/core.hpp"
#include "http/h2pipe.hpp"

namespace velmo::http::detail {

using std::chrono::steady_clock;

constexpr std::uint32_t kMaxStreams = 100;          // concurrent streams per connection
// Handlers of one connection on the worker pool at once; the connection's
// other complete requests wait on it, without a worker, in the order they
// came, so that one client's streams take a few workers, never the pool. A
// page asks a few calls of the API at a time (its files are served on the
// loop), and 64 connections at 4 still fill the pool's 256 workers.
constexpr std::size_t kPooled = 4;
constexpr std::int32_t kStreamWindow = 256 * 1024;  // request body bytes a stream may have in flight
constexpr std::int32_t kConnWindow = 1 << 20;       // and all streams of a connection together
constexpr std::size_t kChunk = 2048;                 // below this a finished answer gets a Content-Length
constexpr std::size_t kFlushAt = 8192;               // buffered answer bytes handed on at once
constexpr std::size_t kSendBatch = 64 * 1024;        // session output gathered before a socket write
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


// What the loop and the stream's handler share of the answer, guarded by `mu`.
struct Shared {
  Shared(AnswerMemory& mem, std::shared_ptr<std::atomic<std::size_t>> group) : out(&mem, std::move(group)) {}
  std::mutex mu;
  std::condition_variable cv;
  OutQueue out;
  bool out_end = false;
  std::uint64_t progress = 0;  // bumps each time the session takes bytes
  bool resume_posted = false;
  std::optional<Error> out_err;
};

struct H2Stream {
  // Where the request is.
  enum class Step { Arriving, Admitting, Gathering, Running, Over };

  H2Stream(AnswerMemory& mem, std::shared_ptr<std::atomic<std::size_t>> group) : sh(mem, std::move(group)) {}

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
  Pace pace;                     // loop only: of its answer's body, once the answer is submitted
  bool reset_after_end = false;  // the body was left unread: reset once the answer is out
  bool want_continue = false;
  std::size_t held = 0;  // body bytes received and not yet given back to the windows
  std::unique_ptr<BodyStore> store;
  std::optional<Error> body_err;
  Cancel cancel;
  Ticket ticket;  // from its handler or body to the handler's end (sockets only)
  // From the header to the handler's end; the handler's thread has them
  // while it runs.
  Request req;
  Header carried;  // what admission put in the answer's header
  std::int64_t body_limit = 0;
  bool authenticated = false;  // by the request's admission
  std::optional<SteadyTime> body_deadline;
  Pace body_pace;  // loop only: of its request's body, while it is gathered
  // Loop only: whose the request is (the peer, or whom its proxy names),
  // and what it holds of its client's share, a stranger's.
  ClientKey client;
  ClientHold handler_hold, body_hold;
  Shared sh;
};

// A stream of the program's own under HTTP/2. Its calls block, so the
// stream connection's thread reads and a writer thread of its own writes,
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
        cancel_(std::move(st.cancel)),
        peer_(st.peer),
        conn_hold_(std::move(st.client)) {}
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
  void Evict() override;
  void Shed() override;
  bool Moving() override;
  // The loop's set reports `events` of the socket.
  void OnReady(std::uint32_t events) override;

  // Loop thread, for the streams' writers.
  void Submit(const std::shared_ptr<H2Stream>& s, int status, const Header& header, bool body);
  void Informational(const std::shared_ptr<H2Stream>& s, int status, std::vector<Field> fields);
  void Resume(const std::shared_ptr<H2Stream>& s);
  // Ends the stream's answer for `why` and lets go of what it holds.
  void EndAnswer(const std::shared_ptr<H2Stream>& s, const Error& why);

  ServerCore& srv() { return srv_; }
  asio::io_context& io() { return loop_.io; }
  const std::atomic<std::size_t>& answer_bytes() const { return *held_; }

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
  // Runs the handler, or queues it behind the connection's others on the
  // pool (kPooled).
  void Run(const std::shared_ptr<H2Stream>& s, Pass pass);
  void Start(const std::shared_ptr<H2Stream>& s, Pass pass);
  // A handler on the pool has ended: the next that waits goes there.
  void StartReady();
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
  // No stream is open and no handler runs, or one is.
  void Idle();
  void Busy();
  // Joins the waiting connections the cap may close, or leaves them.
  void UpdateWaiting();
  // The client took `took` bytes from the kernel's queue: true when they
  // keep the output within its pace.
  bool KeptPace(std::size_t took);
  // Whether the stream's answer waits for the client with bytes in memory.
  static bool HeldStalled(H2Stream& s);
  // The stream's request holds a ticket; false when none is to be had.
  bool TakeTicket(H2Stream& s);
  // Whether the stream's request is a stranger's: its handler waits behind
  // the owner's for the workers strangers may have, and (but a pipe's) it
  // counts against its client's share.
  bool Stranger(const H2Stream& s) const { return !owner() || (peer_.proxy && !(s.client == owner_client_)); }
  bool Counted(const H2Stream& s) const { return !pipe_ && Stranger(s); }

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
  std::size_t workers_ = 0;  // handlers running or waiting for a worker, their streams open or not
  std::size_t pooled_ = 0;   // handlers given to the worker pool
  // Complete requests waiting for a worker, the first come first; a stream
  // reset meanwhile is dropped when its turn comes.
  std::deque<std::pair<std::shared_ptr<H2Stream>, Pass>> ready_;
  std::size_t max_streams_ = kMaxStreams;  // open at once, and handlers of reset streams
  // The answer bytes the streams' queues hold, together.
  std::shared_ptr<std::atomic<std::size_t>> held_ = std::make_shared<std::atomic<std::size_t>>(0);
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
  Pace pace_;  // of the output the socket has not taken yet
  SendQueue sent_;  // what the kernel holds of it
  bool served_ = false;  // a request of it has gone to its handler
  std::optional<SteadyTime> deadline_;    // the connection ends then
  std::optional<SteadyTime> streams_at_;  // the first gathering stream or stalled answer fails then
  std::optional<SteadyTime> timer_at_;   // the timer is armed for then
  Peer peer_;
  ClientHold conn_hold_;    // the socket, of its client's connections (a stranger's)
  ClientKey owner_client_;  // the client whose request made the connection the owner's
};

}  // namespace velmo::http::detail
