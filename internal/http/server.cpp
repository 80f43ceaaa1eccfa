// The engine: event loops (Asio, one thread each, one per processor) accept
// connections, wait on their sockets, parse request headers with Beast's
// parser and gather request bodies; a complete request goes to a bounded pool
// of worker threads, where the handler (blocking code) runs and writes what
// the socket takes at once, or runs on the loop itself when it never blocks.
// Then the connection goes back to its loop, which writes the rest of the
// answer as the client reads and waits for its next request. An idle or
// slow connection thus holds memory for its socket and what it sent or has
// still to receive, never a thread. A request with a body may first be admitted
// on its header alone (ServerOptions::admission), so what refuses it from its
// header does so before a byte of the body is read. Streams of the program's
// own (Server::ServeStream) offer only blocking reads and are served on a
// thread each.
#include "http/server.hpp"

#include <sched.h>

#include <csignal>

#include <openssl/ssl.h>

#include "http/core.hpp"
#include "http/transport.hpp"

namespace velmo::http {

const Error& ErrServerClosed() {
  static const Error& e = *new Error(Error::New("http: Server closed"));
  return e;
}

namespace {

std::size_t UsableProcessors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// --- The server's state -------------------------------------------------------------

detail::ServerCore::ServerCore(ServerOptions o)
    : opt(std::move(o)), pool(opt.max_workers) {
  bodies.budget = opt.body_budget;
  bodies.spool_dir = opt.spool_dir;
  bodies.anonymous_budget = opt.anonymous_spool;
  bodies.spool_budget = opt.spool_budget;
  bodies.spool_floor = opt.spool_floor;
  answers.budget = opt.answer_budget;
  answers.shed = [this] { return ShedAnswers(); };
  // Strangers' handlers take an eighth of the workers at most, so that the
  // owner's always find some, and what strangers' handlers hold as they
  // build their answers is bounded with them.
  pool.SetStrangers(std::max<std::size_t>(2, opt.max_workers / 8));
  std::size_t n = opt.loops ? opt.loops : UsableProcessors();
  for (std::size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>(*this, i));
  trim.emplace(accept_loop().io);
  room_timer.emplace(accept_loop().io);
  UpdateCap();  // what the loops hold counted
  // Workers that end after a burst leave what they allocated with the C
  // library's arenas.
  pool.OnEnd([this] { ScheduleTrim(); });
  for (auto& l : loops)
    l->thread = std::thread([l = l.get()] {
      NameThread("http-loop");
      l->Run();
    });
}

detail::ServerCore::~ServerCore() {
  pool.OnEnd(nullptr);
  for (auto& l : loops)
    asio::post(l->io, [this, l = l.get()] {
      if (l == &accept_loop()) {
        trim->cancel();
        room_timer->cancel();
      }
      l->Stop();
    });
  for (auto& l : loops) l->thread.join();
  trim.reset();
  room_timer.reset();
}

Status detail::ServerCore::StartStream(std::shared_ptr<Stream> s, std::string remote, bool tls, bool h2,
                                       const Context& base) {
  std::lock_guard lock(mu);
  if (shutting) {
    s->Close();
    return Fail(ErrServerClosed());
  }
  std::uint64_t id = next_id++;
  auto [ctx, cancel] = WithCancel(base);
  Entry* entry = &conns.try_emplace(id, s.get(), cancel).first->second;
  threads.emplace(id, std::jthread([this, id, entry, s, remote = std::move(remote), tls, h2, ctx, cancel] {
                    if (h2) {
                      detail::ServeH2Stream(*this, id, entry, s, remote, tls, ctx, cancel);
                    } else {
                      detail::ServeH1Stream(*this, id, entry, s, remote, tls, ctx, cancel);
                    }
                    cancel();
                    s->Close();
                    Reap();  // the threads of connections that ended before this one
                    std::lock_guard lock(mu);
                    conns.erase(id);
                    finished.push_back(id);
                    cv.notify_all();
                  }));
  return {};
}

// --- Server -------------------------------------------------------------------------

Server::Server(ServerOptions options) {
  // A client that vanishes must end its own write, not the process.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
  if (!options.handler) options.handler = [](ResponseWriter& w, Request& r) { NotFound(w, r); };
  impl_ = std::make_unique<detail::ServerCore>(std::move(options));
}

Server::~Server() {
  Close();
  std::map<std::uint64_t, std::jthread> threads;
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->conns.empty(); });
    threads.swap(impl_->threads);
    impl_->finished.clear();
  }
  threads.clear();  // joins
}

Status Server::Serve(Listener ln) { return impl_->Serve(std::move(ln), nullptr); }

Status Server::ServeTLS(Listener ln, ssl_ctx_st* tls) {
  if (!tls) return Fail(Error::New("http: ServeTLS without a TLS configuration"));
  return impl_->Serve(std::move(ln), tls);
}

Status Server::ServeStream(std::unique_ptr<Stream> stream, StreamInfo info) {
  impl_->Reap();
  return impl_->StartStream(std::shared_ptr<Stream>(std::move(stream)), std::move(info.remote_addr), info.tls,
                            info.protocol == "h2", info.ctx);
}

Status Server::Shutdown(const Context& ctx) {
  std::unique_lock lock(impl_->mu);
  impl_->shutting = true;
  for (auto& ln : impl_->listeners) ln.Close();
  impl_->CloseIdleLocked();
  bool drained = impl_->cv.wait(lock, ctx.StopToken(), [&] { return impl_->conns.empty(); });
  if (drained) return {};
  impl_->CloseAllLocked();
  return Fail(ctx.Err().value_or(ErrCanceled()));
}

void Server::Close() {
  std::lock_guard lock(impl_->mu);
  impl_->shutting = true;
  impl_->CloseAllLocked();
}

ServerStats Server::Stats() const {
  ServerStats s;
  {
    std::lock_guard lock(impl_->mu);
    s.connections = impl_->conns.size();
  }
  s.header_bytes = impl_->header_bytes.load();
  s.body_bytes = impl_->bodies.used.load();
  s.answer_bytes = impl_->answers.used.load();
  s.answer_files = impl_->answers.files.load();
  s.workers = impl_->pool.Threads();
  s.header_fields_decoded = impl_->header_decoded.load();
  s.spool_bytes = impl_->bodies.spool.load();
  s.bodies_refused = impl_->bodies.refused.load();
  return s;
}

std::size_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur == RLIM_INFINITY ? SIZE_MAX : std::size_t(rl.rlim_cur);
}

}  // namespace velmo::http
