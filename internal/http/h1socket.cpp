// HTTP/1.1 over sockets, driven by their loops: the handshake, waiting for
// and reading each request, gathering its body, the deadlines and error
// answers, and writing what the handler left as the client reads.
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "base/syserr.hpp"
#include "http/h1.hpp"

namespace velmo::http::detail {

namespace {

constexpr auto kLingerAfterError = std::chrono::milliseconds(500);
constexpr std::size_t kTrimAfter = 256 * 1024;     // releasing a buffer this large hands memory back soon
constexpr std::size_t kPendingOut = 64 * 1024;     // answers to pipelined requests gathered before a write
constexpr std::uint64_t kWriteTurn = 4 << 20;      // answer bytes one connection writes before the loop's others

// A socket connection. Everything but the handler happens on its loop's
// thread: the TLS handshake, waiting, reading and parsing the header,
// gathering the body, the deadlines and error answers, and the writes of
// answers made on the loop. A request whose handler blocks goes to a worker,
// which has the connection to itself until it hands it back.
class SockConn : public Conn, public detail::LoopConn, public std::enable_shared_from_this<SockConn> {
 public:
  SockConn(detail::Loop& loop, int fd, std::string remote, ssl_ctx_st* tls, detail::Peer peer, detail::ClientHold client)
      : Conn(loop.srv, nullptr, std::move(remote), tls != nullptr),
        LoopConn(loop),
        timer_(loop.io),
        peer_(peer),
        client_(peer.key),
        conn_hold_(std::move(client)) {
    if (tls) {
      tls_stream_ = std::make_unique<detail::TLSStream>(fd, tls, /*owns=*/false);
      sock_ = tls_stream_.get();
    } else {
      plain_ = std::make_unique<detail::SocketStream>(fd, /*owns=*/false);
      sock_ = plain_.get();
    }
    stream_ = sock_;
    try_ = sock_;
    zero_copy_ = !tls;
    fd_ = fd;
  }
  ~SockConn() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Loop thread: takes the connection up, counted already in the server's
  // sockets.
  void Start() {
    auto [ctx, cancel] = WithCancel(Context());
    ctx_ = ctx;
    cancel_ = cancel;
    entry_ = srv_.Add(id_, sock_, cancel_);
    if (!entry_) {
      Close();
      srv_.SocketEnded();
      return;
    }
    // In the loop's set until the connection ends; what it already shows is
    // reported at once.
    key_ = loop_.next_key++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = key_;
    if (::epoll_ctl(loop_.set, EPOLL_CTL_ADD, fd_, &ev) != 0) {
      srv_.ErrorLog(fmt::format("http: epoll_ctl: {}", std::strerror(errno)));
      phase_ = Phase::Waiting;  // counted: End lets it go
      return End();
    }
    loop_.watched.emplace(key_, shared_from_this());
    if (tls_stream_) {
      tls_stream_->WatchReadiness();
      // A certificate callback that answers later wakes the handshake here.
      tls_stream_->SetWaker([&io = loop_.io, conn = weak_from_this()] {
        asio::post(io, [conn] {
          if (auto self = conn.lock()) self->Woken();
        });
      });
    }
    phase_ = Phase::Waiting;
    Waits(detail::Wait::kHeader);
    SetDeadline(steady_clock::now() + srv_.opt.read_header_timeout);
    if (tls_stream_) Handshake();
    else Wait(true);
  }

  // Loop thread: ends the connection.
  void End() {
    if (phase_ == Phase::Ended) return;
    auto keep = shared_from_this();  // the loop's set held it
    bool counted = phase_ != Phase::New;
    phase_ = Phase::Ended;
    LeaveWaiting();
    conn_hold_.Release();
    body_hold_.Release();
    if (counted) srv_.Done(id_);  // no other thread reaches the socket after this
    cancel_();
    Close();
    EndRequest();
    out_.Clear();
    buf_.consume(buf_.size());
    Release();
    parser_.reset();
    if (counted) srv_.SocketEnded();
  }

  void Evict() override {
    auto keep = shared_from_this();
    End();
  }

  void OnReady(std::uint32_t events) override {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peer_done_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
    if (tls_stream_ && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) tls_stream_->Readable(peer_done_);
    if (!parked_) return;
    // A handshake waiting for its certificate callback goes on before it is
    // woken only to end, the server having closed its socket.
    bool ready = parked_want_ == detail::Want::Wake    ? sock_->closed()
                 : parked_want_ == detail::Want::Write ? writable_
                                                       : readable_;
    if (ready) ((*this).*std::exchange(parked_, nullptr))();
  }

  // Before it is closed for room: whether its client took some of the
  // answer from the kernel's queue since the loop last looked.
  bool Moving() override {
    if (phase_ != Phase::Writing) return false;
    std::size_t took = sent_.Taken(fd_);
    if (took == 0) return false;
    Took(took);
    return true;
  }

  // The handshake's certificate callback has its answer.
  void Woken() {
    if (!parked_ || parked_want_ != detail::Want::Wake) return;  // ended meanwhile
    ((*this).*std::exchange(parked_, nullptr))();
  }

 private:
  enum class Phase { New, Handshake, Waiting, Header, Admitting, Gathering, Working, Writing, Draining, Lingering, Ended };
  // Where a connection goes once `out_` is written.
  enum class Then { Next, Read, Gather, Drain, Close };

  // Closes the socket, which takes it out of the loop's set, and lets the
  // connection go once its caller is done with it.
  void Close() {
    timer_.cancel();
    parked_ = nullptr;
    sock_->Close();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (key_) loop_.watched.erase(std::exchange(key_, 0));
  }

  // Waits until the socket is ready for `want`, then runs `next`, unless
  // the connection goes on meanwhile (a deadline ended its body, or its
  // request went to its handler).
  void WaitIO(detail::Want want, void (SockConn::*next)()) {
    parked_ = next;
    parked_want_ = want;
  }

  // Reads what the socket holds into the loop's scratch buffer, `want` set
  // when it holds nothing now. Once a call found nothing, or a plain socket
  // gave less than asked for (what it held then: all of it), no call is made
  // until the set reports more, unless the client has ended its side (its
  // end is read only once the bytes before it are). A TLS socket's BIO keeps
  // the same account of the reads OpenSSL makes.
  Result<std::size_t> ReadSome(detail::Want& want) {
    want = detail::Want::Nothing;
    // TLS may have read ahead of what it gave (after its handshake).
    if (!readable_ && !(tls_stream_ && tls_stream_->Buffered())) {
      want = detail::Want::Read;
      return std::size_t{0};
    }
    auto n = sock_->TryRead(loop_.scratch, want);
    if (!n) return n;
    Saw(want);
    if (want == detail::Want::Nothing && *n > 0 && *n < loop_.scratch.size() && plain_ && !peer_done_)
      readable_ = false;
    return n;
  }
  // Writes what fits of `data`, the same way.
  Result<std::size_t> WriteSome(std::string_view data, detail::Want& want) {
    want = detail::Want::Nothing;
    if (!writable_) {
      want = detail::Want::Write;
      return std::size_t{0};
    }
    auto n = plain_ && out_.BeforeFile() ? sock_->TryWriteBeforeFile(data, want) : sock_->TryWrite(data, want);
    if (n) Saw(want);
    return n;
  }
  // A call could not go on without waiting for `want`.
  void Saw(detail::Want want) {
    if (want == detail::Want::Read) readable_ = false;
    if (want == detail::Want::Write) writable_ = false;
  }

  // The phase ends at `t` unless a later call moves it: a body that is
  // gathered fails there, anything else ends the connection. The timer is
  // re-armed only when the deadline comes earlier than it is set for, so
  // requests in a row cost no timer operations.
  void SetDeadline(std::optional<SteadyTime> t) {
    deadline_ = t;
    if (!t || (timer_armed_ && timer_at_ <= *t)) return;
    timer_armed_ = true;
    timer_at_ = *t;
    timer_.expires_at(*t);
    timer_.async_wait([self = shared_from_this(), at = *t](const boost::system::error_code& ec) {
      if (ec || self->timer_at_ != at) return;  // re-armed meanwhile
      self->timer_armed_ = false;
      if (self->phase_ == Phase::Ended || !self->deadline_) return;
      if (steady_clock::now() < *self->deadline_) return self->SetDeadline(self->deadline_);
      if (self->phase_ == Phase::Gathering) return self->Gathered(self->Failed(ErrTimeout()));
      // An answer behind its pace as the loop counts it may still be taken
      // from the kernel's queue by a reader on a slow link.
      if (self->phase_ == Phase::Writing) {
        if (std::size_t took = self->sent_.Taken(self->fd_); took > 0 && self->Took(took)) return;
      }
      self->End();
    });
  }

  void Handshake() {
    phase_ = Phase::Handshake;
    detail::Want want;
    auto done = tls_stream_->TryHandshake(want);
    if (done) Saw(want);
    if (!done) {
      if (!done.error().Is(ErrConnClosed()))
        srv_.ErrorLog(fmt::format("http: TLS handshake error from {}: {}", remote_, done.error()));
      return End();
    }
    if (!*done) return WaitIO(want, &SockConn::Handshake);
    if (tls_stream_->Protocol() == "h2") return HandOver();
    SetDeadline(steady_clock::now() + srv_.opt.read_header_timeout);
    Wait(true);
  }

  // The handshake chose HTTP/2: its session takes the connection over, with
  // the socket's place in the loop's set, and this object ends without
  // closing the socket.
  void HandOver() {
    LeaveWaiting();
    phase_ = Phase::Ended;
    timer_.cancel();
    parked_ = nullptr;
    auto keep = shared_from_this();  // the session takes the set's reference
    detail::ServeH2({loop_, id_, entry_, std::exchange(fd_, -1), std::move(tls_stream_), std::exchange(key_, 0),
                     readable_, writable_, peer_done_, remote_, ctx_, cancel_, peer_, std::move(conn_hold_)});
  }

  // Between requests: the header deadline for the first one, the idle
  // deadline until the next one begins. Answers to pipelined requests are
  // written once no whole request is left, or once they hold a file or much
  // memory.
  void Wait(bool first) {
    first_ = first;
    phase_ = Phase::Waiting;
    parser_.reset();
    if (!out_.empty() && (buf_.size() == 0 || out_.HasFile() || out_.held() >= kPendingOut))
      return WriteOut(Then::Next);
    Waits(first || buf_.size() > 0 ? detail::Wait::kHeader : detail::Wait::kIdle);
    if (buf_.size() > 0) {  // the next request is here already
      if (!Begin()) return;
      if (ParseHeader()) ReadHeader();
      return;
    }
    Release();
    if (!srv_.SetIdle(*entry_, true)) return End();
    if (!first) SetDeadline(steady_clock::now() + srv_.opt.idle_timeout);
    ReadHeader();
  }

  // The first bytes of a request are here.
  bool Begin() {
    phase_ = Phase::Header;
    Waits(detail::Wait::kHeader);
    if (!srv_.SetIdle(*entry_, false)) {
      End();
      return false;
    }
    if (!first_) SetDeadline(steady_clock::now() + srv_.opt.read_header_timeout);
    return true;
  }

  void ReadHeader() {
    for (;;) {
      detail::Want want;
      auto n = ReadSome(want);
      if (!n) return End();
      if (want != detail::Want::Nothing) {
        // Answers to the requests before go out before waiting for more.
        if (!out_.empty()) return WriteOut(phase_ == Phase::Header ? Then::Read : Then::Next);
        return WaitIO(want, &SockConn::ReadHeader);
      }
      if (*n == 0) return End();  // the client ended the connection
      if (phase_ == Phase::Waiting && !Begin()) return;
      // What the buffer will hold once these bytes are in (it grows by
      // doubling), taken from the budget before it grows, as every loop
      // takes from it at once.
      std::size_t size = buf_.size() + *n;
      std::size_t cap = buf_.capacity() >= size ? buf_.capacity() : std::max(2 * buf_.size(), size);
      if (std::size_t grow = cap - std::min(cap, charged_); size > kFreeHeader && grow > 0) {
        if (srv_.header_bytes.fetch_add(grow, std::memory_order_relaxed) + grow > srv_.opt.header_budget) {
          srv_.header_bytes.fetch_sub(grow, std::memory_order_relaxed);
          return Reject("431 Request Header Fields Too Large");
        }
        charged_ += grow;
      }
      auto space = buf_.prepare(*n);
      std::memcpy(space.data(), loop_.scratch.data(), *n);
      buf_.commit(*n);
      Charge();
      Moved(*n);
      if (!ParseHeader()) return;
    }
  }

  // Feeds the buffered bytes to the parser; true when it needs more.
  bool ParseHeader() {
    if (!parser_) NewParser();
    while (!parser_->is_header_done()) {
      boost::system::error_code ec;
      std::size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == bhttp::error::need_more) return true;
      if (ec == bhttp::error::header_limit) {
        Reject("431 Request Header Fields Too Large");
        return false;
      }
      if (ec) {
        Reject("400 Bad Request");
        return false;
      }
      if (used == 0 && !parser_->is_header_done()) return true;
    }
    OnRequest();
    return false;
  }

  // A whole header: the request goes to its handler, with its body once
  // that is here, and after its admission when the server has one.
  void OnRequest() {
    LeaveWaiting();
    deadline_.reset();
    if (auto st = PrepareRequest(); !st) return Reject(st.error().Text());
    if (!Claim()) return Reject(kNoRoom, kRetryLater);
    if (!HasBody()) return Dispatch(Pass::Handler);
    Fed fed = BeginBody();
    if (fed == Fed::More && srv_.opt.admission) return Dispatch(Pass::Admission);
    if (fed == Fed::More) fed = ApplyLimit();
    if (fed != Fed::More) return Dispatch(Pass::Handler);
    if (!Reserve()) return Reject(kNoRoom, kRetryLater);
    BeginGathering();
  }

  // The request in flight is its client's: the peer's, or through a proxy
  // the one its header names, whose the connection then is (and no longer
  // the owner's, unless the owner's client is that one). False when that
  // client holds its share of connections.
  bool Claim() {
    client_ = peer_.key;
    if (!peer_.proxy) return true;
    if (srv_.opt.client)
      if (auto k = detail::ParseClientKey(srv_.opt.client(req_))) client_ = *k;
    if (owner() && client_ == owner_client_) return true;
    Untrust();
    if (conn_hold_ && conn_hold_.key() == client_) return true;
    conn_hold_ = detail::ClientHold::Take(srv_.clients, client_, detail::Clients::kConnections,
                                          srv_.client_conns.load(std::memory_order_relaxed));
    return bool(conn_hold_);
  }

  // A request of the connection's was authenticated: it is the owner's from
  // now on, and none of its client's connections.
  void Own() {
    if (owner()) return;
    Trust();
    owner_client_ = client_;
    conn_hold_.Release();
  }

  // Runs the handler on the loop when it never blocks, else on a worker; the
  // loop goes on with the outcome. A stranger's handlers on the workers
  // count against its client's share.
  void Dispatch(Pass pass) {
    if (!ticket_ && !(ticket_ = detail::Ticket::Take(srv_))) return Reject(kNoRoom, kRetryLater);
    buffered_ = srv_.Inline(req_);
    if (!buffered_ && !owner() &&
        !(handler_hold_ = detail::ClientHold::Take(srv_.clients, client_, detail::Clients::kHandlers,
                                                   srv_.client_handlers.load(std::memory_order_relaxed))))
      return Reject(kNoRoom, kRetryLater);
    phase_ = pass == Pass::Admission ? Phase::Admitting : Phase::Working;
    parked_ = nullptr;  // a wait still armed is not this phase's
    auto& io = loop_.io;
    if (buffered_) {
      Outcome o = Conn::Run(pass);
      asio::post(io, [self = shared_from_this(), pass, o] { self->After(pass, o); });
      return;
    }
    srv_.pool.Post(
        [self = shared_from_this(), pass, &io]() mutable {
          Outcome o = self->Conn::Run(pass);
          asio::post(io, [self = std::move(self), pass, o] { self->After(pass, o); });
        },
        owner() ? WorkerPool::Lane::kOwner
        : pass == Pass::Admission ? WorkerPool::Lane::kAdmission
                                  : WorkerPool::Lane::kStranger);
  }

  void After(Pass pass, Outcome o) {
    handler_hold_.Release();
    if (phase_ == Phase::Ended) return;
    buffered_ = false;
    if (trusted_) Own();
    if (!o.answered) {
      // Admitted: a body that stays in memory holds no ticket as it comes.
      if (!detail::BoundForFile(req_)) ticket_.Release();
      if (ApplyLimit() != Fed::More) return Dispatch(Pass::Handler);
      if (!Reserve()) return Reject(kNoRoom, kRetryLater);
      return BeginGathering();
    }
    EndRequest();
    Then then = !o.keep ? Then::Close : pass == Pass::Admission ? Then::Drain : Then::Next;
    if (then == Then::Next) return Wait(false);
    WriteOut(then);
  }

  void BeginGathering() {
    // A body bound for a spool file holds a ticket from here on (one that
    // was to stay in memory takes it if it moves there), and a stranger's
    // counts against its client's share.
    if (!ticket_ && detail::BoundForFile(req_) && !(ticket_ = detail::Ticket::Take(srv_)))
      return Reject(kNoRoom, kRetryLater);
    store_->descriptor = [this] { return ticket_ || (ticket_ = detail::Ticket::Take(srv_)); };
    if (!owner() && !(body_hold_ = detail::ClientHold::Take(srv_.clients, client_, detail::Clients::kBodies,
                                                            srv_.client_bodies.load(std::memory_order_relaxed))))
      return Reject(kNoRoom, kRetryLater);
    phase_ = Phase::Gathering;
    Waits(detail::Wait::kTransfer);  // closed for room only once its body stops arriving for a while
    // It must arrive by its deadline, and at the pace answers keep, after a
    // grace of the header time-out.
    auto now = steady_clock::now();
    body_deadline_ = BodyDeadline();
    body_pace_.Start(now, std::min(srv_.opt.read_header_timeout, srv_.pace.window));
    SetDeadline(std::min(body_deadline_, body_pace_.Deadline()));
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      out_.Append(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
    }
    if (!out_.empty()) return WriteOut(Then::Gather);  // what admission wrote goes first
    Gather();
  }

  void Gather() {
    phase_ = Phase::Gathering;
    for (;;) {
      detail::Want want;
      auto n = ReadSome(want);
      if (!n) return Gathered(Failed(n.error()));
      if (want != detail::Want::Nothing) return WaitIO(want, &SockConn::Gather);
      if (*n == 0) return Gathered(Failed(ErrUnexpectedEOF()));
      Moved(*n);
      body_pace_.Sent(*n, steady_clock::now(), srv_.pace);
      SetDeadline(std::min(body_deadline_, body_pace_.Deadline()));
      Fed fed = Feed(std::string_view(loop_.scratch.data(), *n), *store_);
      if (fed != Fed::More) return Gathered(fed);
    }
  }

  void Gathered(Fed) {
    body_hold_.Release();
    LeaveWaiting();
    deadline_.reset();
    Dispatch(Pass::Handler);
  }

  // Reads a refused body away, then waits for the next request.
  void Drain() {
    phase_ = Phase::Draining;
    SetDeadline(steady_clock::now() + srv_.opt.read_header_timeout);
    for (;;) {
      Fed fed = Feed({}, discarded_);
      if (fed == Fed::Done) return Wait(false);
      if (fed == Fed::Failed) return Linger();
      detail::Want want;
      auto n = ReadSome(want);
      if (!n || (want == detail::Want::Nothing && *n == 0)) return End();
      if (want != detail::Want::Nothing) return WaitIO(want, &SockConn::Drain);
      auto space = buf_.prepare(*n);
      std::memcpy(space.data(), loop_.scratch.data(), *n);
      buf_.commit(*n);
    }
  }

  // Writes `out_`, then goes on as `then` says, under the deadline it had.
  // Meanwhile the connection waits for its client, and may be closed to
  // make room; its deadline moves only as the answer keeps its pace.
  void WriteOut(Then then) {
    then_ = then;
    then_phase_ = phase_;
    then_deadline_ = deadline_;
    phase_ = Phase::Writing;
    Waits(detail::Wait::kTransfer);  // closed for room only once its client stops taking it for a while
    if (out_.held() > 0) JoinAnswers();
    // Its writer went past its share and the budget, or another did.
    if (out_.held() > 0 && srv_.answers.ShedFor(out_.held())) srv_.ShedAnswers();
    pace_.Start(steady_clock::now(), srv_.pace.window);
    SetDeadline(pace_.Deadline());
    WriteMore();
  }

  void WriteMore() {
    std::size_t turn = 0;
    while (!out_.empty()) {
      if (turn >= kWriteTurn) {
        // Other connections of the loop get their turn.
        asio::post(loop_.io, [self = shared_from_this()] {
          if (self->phase_ == Phase::Writing) self->WriteMore();
        });
        return WaitIO(detail::Want::Nothing, nullptr);
      }
      detail::Want want;
      Result<std::size_t> n = std::size_t{0};
      if (auto f = plain_ ? out_.NextFile() : std::nullopt) {
        if (!writable_) want = detail::Want::Write;
        else if ((n = sock_->TrySendFile(f->fd, f->offset, std::size_t(std::min(f->length, kWriteTurn)), want)))
          Saw(want);
      } else {
        auto next = out_.Next(loop_.scratch);
        if (!next) {
          srv_.ErrorLog(fmt::format("http: writing the answer to {}: {}", remote_, next.error()));
          return End();
        }
        n = WriteSome(*next, want);
      }
      if (!n) {
        if (!n.error().Is(ErrConnClosed()) && !ErrnoOf(n.error()))
          srv_.ErrorLog(fmt::format("http: writing the answer to {}: {}", remote_, n.error()));
        return End();
      }
      out_.Consume(*n);
      turn += *n;
      if (*n > 0) Took(*n);
      if (want != detail::Want::Nothing) {
        // From here the client's progress shows in the kernel's queue.
        if (want == detail::Want::Write) sent_.Mark(fd_);
        return WaitIO(want, &SockConn::WriteMore);
      }
    }
    LeaveAnswers();
    phase_ = then_phase_;
    SetDeadline(then_deadline_);
    switch (then_) {
      case Then::Next: return Wait(false);
      case Then::Read: Waits(detail::Wait::kHeader); return ReadHeader();
      case Then::Gather: return Gather();
      case Then::Drain: LeaveWaiting(); return Drain();
      case Then::Close: return Linger();
    }
  }

  // The client took `n` bytes of the answer: it waits anew for room, and its
  // deadline moves as they keep the pace; false when it is behind it still.
  bool Took(std::size_t n) {
    Moved(n);
    auto now = steady_clock::now();
    pace_.Sent(n, now, srv_.pace);
    SetDeadline(pace_.Deadline());
    return !pace_.Behind(now);
  }

  // Answers a request the server refuses, then closes.
  void Reject(std::string_view status, std::string_view fields = "") {
    LeaveWaiting();
    body_hold_.Release();
    EndRequest();
    out_.Append(fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n{}Connection: close\r\n\r\n{}", status,
        fields, status));
    WriteOut(Then::Close);
  }

  // Ends its side and reads away what the client still sends for a moment,
  // so that the client sees the answer rather than a reset.
  void Linger() {
    if (phase_ != Phase::Lingering) {
      phase_ = Phase::Lingering;
      LeaveWaiting();
      conn_hold_.Release();  // it only closes now: its client may have another
      buf_.consume(buf_.size());
      Release();
      if (!tls_stream_) ::shutdown(fd_, SHUT_WR);
      SetDeadline(steady_clock::now() + kLingerAfterError);
    }
    for (;;) {
      detail::Want want;
      auto n = ReadSome(want);
      if (!n || (want == detail::Want::Nothing && *n == 0)) return End();
      if (want != detail::Want::Nothing) return WaitIO(want, &SockConn::Linger);
    }
  }

  // The header budget holds what the buffer holds.
  void Charge() {
    std::size_t cap = buf_.capacity();
    if (cap > charged_) srv_.header_bytes.fetch_add(cap - charged_, std::memory_order_relaxed);
    else srv_.header_bytes.fetch_sub(charged_ - cap, std::memory_order_relaxed);
    charged_ = cap;
  }
  // Frees the buffer when it holds nothing.
  void Release() {
    std::size_t cap = buf_.capacity();
    if (buf_.size() == 0 && cap > 0) {
      buf_.shrink_to_fit();
      if (cap >= kTrimAfter) srv_.ScheduleTrim();
    }
    Charge();
  }

  asio::steady_timer timer_;
  std::unique_ptr<detail::SocketStream> plain_;
  std::unique_ptr<detail::TLSStream> tls_stream_;
  detail::SocketStream* sock_;
  Phase phase_ = Phase::New;
  Then then_ = Then::Next;
  Phase then_phase_ = Phase::Waiting;  // and the phase and deadline it had before
  std::optional<SteadyTime> then_deadline_;
  detail::Pace pace_;  // of the answer being written
  detail::Pace body_pace_;  // of the body being gathered
  SteadyTime body_deadline_{};  // it fails then at the latest
  detail::Peer peer_;
  detail::ClientKey client_;        // the request in flight's: the peer, or whom its proxy names
  detail::ClientKey owner_client_;  // the client whose request made the connection the owner's
  detail::ClientHold conn_hold_;    // the socket, of its client's connections (a stranger's)
  detail::ClientHold handler_hold_, body_hold_;  // the request in flight, of its client's (a stranger's)
  detail::SendQueue sent_;  // what the kernel holds of it
  bool first_ = true;
  std::optional<SteadyTime> deadline_;
  bool timer_armed_ = false;
  SteadyTime timer_at_{};
  std::uint64_t key_ = 0;  // in the loop's set while not 0
  // What the socket may do without waiting, as far as the loop knows; a
  // new one waits to be told.
  bool readable_ = false;
  bool writable_ = true;
  bool peer_done_ = false;  // the client has ended its side (or the socket failed)
  void (SockConn::*parked_)() = nullptr;  // what runs once the socket is ready for `parked_want_`
  detail::Want parked_want_ = detail::Want::Nothing;
  std::size_t charged_ = 0;
  detail::Discarder discarded_;
};

}  // namespace

void StartSocket(Loop& loop, int fd, std::string remote, ssl_ctx_st* tls, Peer peer, ClientHold client) {
  std::make_shared<SockConn>(loop, fd, std::move(remote), tls, peer, std::move(client))->Start();
}

}  // namespace velmo::http::detail
