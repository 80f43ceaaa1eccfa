/*
 * Moves the shell from one version to the next through a record that mu_ guards. Check asks the
 * release host for an offer, has the offer's signed manifest verified and hands it to a Download
 * task, which keeps the verified programs in memory until Install swaps them in. The steps run on
 * threads that Spawn collects and the destructor joins. Each check takes a new check_id, and a
 * step writes its outcome to the record only while that number is still current. Status and
 * Publish lock mu_ themselves, so they are called after it is released.
 */
#include "desktop/selfupdate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/url.hpp"
#include "desktop/handshake.hpp"
#include "desktop/jsonread.hpp"
#include "desktop/shell.hpp"
#include "desktop/sidecar.hpp"
#include "desktop/textutil.hpp"
#include "update/client.hpp"
#include "update/install.hpp"

namespace velmo::desktop {

namespace {

using jr::RR;

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Host names as the address parser gives them, lower case.
std::optional<std::string> HostOf(std::string_view address) {
  auto u = ParseUri(address);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return std::nullopt;
  std::string h(u->encoded_host_address());
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  return h;
}

// Compares whole tab-separated fields, never prefixes: in "version:1.4.0\tfile:desktop.json" the
// field "version:1.4" isn't found, while "version:1.4.0" is. The last field ends at the end of the
// text.
bool HasField(std::string_view comment, std::string_view field) {
  for (std::size_t start = 0;;) {
    std::size_t tab = comment.find('\t', start);
    if (comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start) == field) return true;
    if (tab == std::string_view::npos) return false;
    start = tab + 1;
  }
}

// Copies well-formed UTF-8 as it is and puts U+FFFD in place of each byte where no valid sequence
// starts, so "a\xFFb" keeps its a and b around one replacement character.
std::string Valid(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = Utf8Len(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

std::uint64_t NowMillis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned time; it
  // becomes 0 instead.
  return ms.count() < 0 ? 0 : std::uint64_t(ms.count());
}

ReleaseConfig DefaultReleaseConfig(const char* baseOverride) {
  ReleaseConfig c;
  // The default stands unless the override passes every test below, so a bad override is ignored
  // without an error.
  c.base = std::string(kDefaultReleaseBase);
  if (baseOverride && *baseOverride) {
    std::string v = TrimSlashes(baseOverride);
    auto u = ParseUri(v);
    if (u && !u->has_userinfo()) {
      std::string scheme(u->scheme()), host = HostOf(v).value_or("");
      if ((scheme == "https" && !host.empty()) || (scheme == "http" && (host == "127.0.0.1" || host == "localhost")))
        c.base = v;
    }
  }
  // Without a usable key has_key stays false, and then both the manifest check and the download
  // check refuse every release.
  if (auto key = update::ReleaseKey(); key && *key) {
    c.key = **key;
    c.has_key = true;
  }
  return c;
}

std::expected<OfferedRelease, std::string> ReadChannelDocument(std::string_view json, std::string_view platform) {
  OfferedRelease out;
  // The platform's own entry and the top-level fields are collected apart, because the keys can
  // come in any order and the choice between them is made after the whole document is read.
  std::optional<std::string> url, signature, topUrl, topSignature;
  bool haveVersion = false;
  ajson::Reader r(json);
  auto entry = [&](ajson::Reader& r) -> RR {
    return jr::Object(r, [&](std::string_view n) -> std::optional<RR> {
      if (n == "url") return jr::OptText(r, url);
      if (n == "signature") return jr::OptText(r, signature);
      return std::nullopt;
    });
  };
  RR st = jr::Object(r, [&](std::string_view n) -> std::optional<RR> {
    if (n == "version") {
      haveVersion = true;
      return jr::Text(r, out.version);
    }
    if (n == "url") return jr::OptText(r, topUrl);
    if (n == "signature") return jr::OptText(r, topSignature);
    if (n == "platforms")
      return jr::Object(r, [&](std::string_view key) -> std::optional<RR> {
        if (key == platform) return entry(r);
        return std::nullopt;
      });
    return std::nullopt;
  });
  if (st) st = r.Finish();
  if (!st) return std::unexpected("the release document doesn't read: " + st.error().what);
  // The address and signature are taken as a pair. A platform entry without an address falls back
  // to both top-level fields; one with an address but no signature is an error below, never
  // completed with the top-level signature, which belongs to another download.
  if (!url) url = topUrl, signature = topSignature;
  if (!haveVersion) return std::unexpected(std::string("the release document names no version"));
  if (!url || !signature) return std::unexpected(fmt::format("the release document has no download for {}", platform));
  out.url = *url;
  // The signature travels as base64 of the signature file's text; the decoded text is what
  // VerifyPackage later gets.
  auto sig = DecodeBase64(*signature);
  if (!sig) return std::unexpected(std::string("the release document's signature isn't base64"));
  out.signature = std::string(sig->begin(), sig->end());
  return out;
}

std::expected<void, std::string> VerifyReleaseManifest(const Context& ctx, const HttpClient& http,
                                                       const ReleaseConfig& cfg, const std::string& version) {
  std::string base = TrimSlashes(cfg.base);
  // Two sentences for two kinds of failure: s1 when the signature doesn't hold, s2 when the signed
  // content isn't the manifest of this version. Failed requests return their own error instead.
  std::string s1 = fmt::format("Velmo {}'s manifest isn't signed by Velmo's release key, so it wasn't fetched.", version);
  std::string s2 = FormatOne(version);
  auto manifest = SendUpdateRequest(ctx, http, fmt::format("{}/{}/desktop.json", base, version), base, 65536);
  if (!manifest) return std::unexpected(manifest.error());
  auto signature = SendUpdateRequest(ctx, http, fmt::format("{}/{}/desktop.json.minisig", base, version), base, 4096);
  if (!signature) return std::unexpected(signature.error());
  // An absent key or an empty answer counts as unsigned, so no path reaches the JSON below without
  // a verified signature.
  if (!cfg.has_key || manifest->empty() || signature->empty()) return std::unexpected(s1);
  auto comment = minisign::Verify(*manifest, Valid(*signature), cfg.key);
  // The signed comment must also name the file, so a valid signature that the same key made for
  // something else, such as a package, doesn't pass for the manifest.
  if (!comment || !HasField(*comment, "file:desktop.json")) return std::unexpected(s1);

  bool dated = false, named = false;
  ajson::Reader r(*manifest);
  RR st = jr::Object(r, [&](std::string_view n) -> std::optional<RR> {
    if (n != "released" && n != "version") return std::nullopt;
    // A value of another type is skipped instead of failing the read. Its flag then stays false,
    // and the manifest is refused with s2.
    if (r.Peek() != ajson::Kind::String) {
      auto sk = r.Skip();
      return sk;
    }
    std::string text;
    auto got = r.String(text);
    // The manifest must name the very version that was asked for; otherwise a properly signed
    // manifest of another release could stand in for it.
    if (n == "released") dated = FormatReleaseDate(text).has_value();
    else named = text == version;
    return got;
  });
  if (st) st = r.Finish();
  // Both flags start false, so a missing "released" or "version" is refused just like a wrong one.
  if (!st || !dated || !named) return std::unexpected(s2);
  return {};
}

Status VerifyPackage(std::string_view package, std::string_view signature, const minisign::PublicKey& key,
                     std::string_view version) {
  auto comment = minisign::Verify(package, signature, key);
  if (!comment) return Fail(comment.error());
  // The signature alone shows only that the key signed these bytes. The version field ties them to
  // the offer, so a signed package of 1.3.0 is refused when 1.4.0 was offered.
  if (!HasField(*comment, fmt::format("version:{}", version)))
    return Fail(Errorf("the signature was made for another version than {}", version));
  return {};
}

bool CheckDue(bool automatic, std::optional<std::uint64_t> last, UpdateState state,
              std::optional<std::uint64_t> attempt, std::uint64_t now) {
  if (!automatic) return false;
  // Only these three states allow a new check. The others mean that one is running, that a
  // download is running or ready, or that this install can't update.
  if (state != UpdateState::Never && state != UpdateState::UpToDate && state != UpdateState::Failed) return false;
  std::uint64_t due = 0;
  // After a completed check the next is due 24 hours later, and after a newer failed attempt one
  // hour later. With last = 1,000 and attempt = 5,000 it is due at 3,605,000; with neither, due is
  // 0 and the check runs at once. An attempt stamped the same as last waits the full day.
  if (!attempt || (last && *attempt <= *last)) due = last ? *last + 86'400'000 : 0;
  else due = *attempt + 3'600'000;
  return now >= due;
}

std::string CheckedAt(std::uint64_t ms) {
  // The limit is the last millisecond of the year 9999; anything later would need a fifth year
  // digit and break the fixed-width format.
  if (ms > 0xe677d21fdbffULL) ms = 0;
  using namespace std::chrono;
  auto t = sys_seconds(seconds(ms / 1000));
  auto day = floor<days>(t);
  year_month_day ymd(day);
  hh_mm_ss hms(t - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string NotesUrl(std::string_view helpHost, std::string_view version) {
  // A hyphen marks a pre-release: "1.5.0-beta.2" leads to the "beta." host, "1.5.0" to the plain
  // one.
  bool beta = version.find('-') != std::string_view::npos;
  return fmt::format("https://{}{}/whats-new/{}/", beta ? "beta." : "", helpHost, version);
}

std::map<std::string, fs::path, std::less<>> InstalledPrograms(const fs::path& program) {
  std::map<std::string, fs::path, std::less<>> out;
  out.emplace(kShellProgram, program);
  out.emplace(kServerProgram, program.parent_path() / kServerProgram);
  fs::path launcher = program.parent_path() / kLauncherProgram;
  std::error_code ec;
  // symlink_status doesn't follow links, so even a dangling launcher link counts as installed.
  // CanReplaceProgram then fails on it, since its stat does follow the link.
  if (fs::exists(fs::symlink_status(launcher, ec))) out.emplace(kLauncherProgram, launcher);
  return out;
}

std::expected<std::map<std::string, std::string, std::less<>>, std::string> ReadPackage(std::string_view package,
                                                                                      const fs::path& program) {
  static constexpr std::string_view kNames[] = {kShellProgram, kServerProgram, kLauncherProgram};
  auto programs = update::UnpackFiles(package, kNames);
  if (!programs) return std::unexpected(programs.error().Text());
  // Judged by what is installed: a package without the launcher is fine where none lies beside the
  // shell, and refused where one does. An empty file counts as missing, because installing it
  // would leave a program that can't start.
  for (const auto& [name, path] : InstalledPrograms(program)) {
    auto it = programs->find(name);
    if (it == programs->end() || it->second.empty())
      return std::unexpected(fmt::format("the update holds no {}", name));
  }
  return std::move(*programs);
}

bool CanReplaceProgram(const fs::path& program) {
  if (program.empty()) return false;
  for (const auto& [name, path] : InstalledPrograms(program)) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  }
  // Creating a real file tests the folder itself, which the files' owner and type don't reveal.
  // mkostemp writes the chosen name over the X's in the buffer, so probe names the actual file
  // when it is unlinked.
  std::string probe = (program.parent_path() / ".velmo-desktop-probe-XXXXXX").string();
  int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(probe.c_str()) == 0;
}

void RemoveUpdateLeftovers(const fs::path& tmp, std::string_view product) {
  std::error_code ec;
  fs::directory_iterator it(tmp, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    // The name must go on with a hyphen right after the product, so "VelmoOther-1-updater-x" isn't
    // touched.
    if (!ValidUTF8(name) || name.size() <= product.size() || !name.starts_with(product) || name[product.size()] != '-')
      continue;
    // The search starts after "Velmo-", so something must stand between the product and
    // "-updater-": "Velmo-1.4.0-updater-ab" matches, "Velmo-updater-ab" doesn't.
    if (std::string_view(name).substr(product.size() + 1).find("-updater-") == std::string_view::npos) continue;
    // A separate error code for each entry, so one folder that can't be deleted doesn't end the
    // sweep. is_directory follows links, hence the extra symlink test that keeps links from being
    // deleted.
    std::error_code e;
    if (!it->is_directory(e) || it->is_symlink(e)) continue;
    fs::remove_all(it->path(), e);
  }
}

// ---------------------------------------------------------------- the updater

Updater::Updater(Shell& s, ReleaseConfig cfg, fs::path program, bool canUpdate)
    : s_(s), cfg_(std::move(cfg)), program_(std::move(program)), can_update_(canUpdate) {
  // The context is derived from the shell's stop signal and handed to every request, so the
  // destructor can end transfers by cancelling it.
  auto [ctx, cancel] = WithCancel(s.stop_signal);
  ctx_ = ctx;
  cancel_ = cancel;
  // A shell that has checked before starts up to date.
  if (!can_update_) rec_.state = UpdateState::CantInstall;
  else if (s.ReadPrefs().last_check_at) rec_.state = UpdateState::UpToDate;
}

Updater::~Updater() {
  {
    // The flag is set under wake_mu_, so the schedule can't miss it between testing its condition
    // and going to sleep. Waking and cancelling must both come before WaitTasks, or the join would
    // wait for a sleeping schedule or a long transfer.
    std::lock_guard l(wake_mu_);
    ending_ = true;
  }
  wake_cv_.notify_all();
  cancel_();
  WaitTasks();
}

void Updater::Spawn(std::function<void()> fn) {
  std::lock_guard l(tasks_mu_);
  tasks_.emplace_back(std::move(fn));
}

void Updater::WaitTasks() {
  // Loops because a task being joined can spawn another, as Check does with Download. The lock is
  // held only for the swap, so such a task can still call Spawn. Must not be called from a task,
  // which would join itself; and while the schedule runs, it returns only after ending_ is set.
  for (;;) {
    std::vector<std::thread> running;
    {
      std::lock_guard l(tasks_mu_);
      running.swap(tasks_);
    }
    if (running.empty()) return;
    for (auto& t : running)
      if (t.joinable()) t.join();
  }
}

UpdateStatus Updater::Status() {
  UpdateRecord r;
  {
    // The record is copied so that mu_ is free again before the preferences are read and the
    // status is put together.
    std::lock_guard l(mu_);
    r = rec_;
  }
  Prefs p = s_.ReadPrefs();
  UpdateStatus u;
  u.version = s_.version;
  u.channel = p.channel;
  u.automatic = p.automatic_updates;
  u.can_update = can_update_;
  u.state = r.state;
  u.latest_version = r.latest_version;
  u.progress = r.progress;
  if (r.latest_version) u.notes_url = NotesUrl(cfg_.help_host, *r.latest_version);
  // A failed state shows when the failure happened; every other state shows the last completed
  // check, so an automatic failure that was kept quiet doesn't change the time shown.
  auto checked = r.state == UpdateState::Failed ? r.failed_at : p.last_check_at;
  if (checked) u.checked_at = CheckedAt(*checked);
  u.error = r.error;
  u.error_detail = r.error_detail;
  u.replaced = r.replaced;
  u.updated_from = p.updated_from;
  return u;
}

void Updater::Publish() {
  if (publish) publish(WriteUpdateStatus(Status()));
}

UpdateStatus Updater::Check(bool askedByOwner) {
  std::uint64_t id = 0;
  {
    // Testing the state and claiming it happen under one lock, so of two simultaneous callers only
    // one sends a request; the other gets the current status.
    std::unique_lock l(mu_);
    auto st = rec_.state;
    if (st != UpdateState::Never && st != UpdateState::UpToDate && st != UpdateState::Failed) {
      l.unlock();
      return Status();
    }
    // Remembered so that a quiet failure can put back what was shown before the check.
    rec_.state_before = st;
    rec_.asked = false;
    rec_.state = UpdateState::Checking;
    id = ++rec_.check_id;
    rec_.progress.reset();
  }
  Publish();
  std::string base = TrimSlashes(cfg_.base);
  Channel channel = s_.ReadPrefs().channel;
  std::string address = fmt::format("{}/{}/desktop.json", base, Word(channel));

  HttpRequest req;
  req.url = address;
  req.timeout = std::chrono::seconds(30);
  req.max_body = 65536;
  // A redirect isn't followed; its 3xx status lands in the bad-answer branch below.
  req.follow_redirects = false;
  req.headers = {"X-Client-Version: " + s_.version, "X-Client-OS: linux", "X-Client-Arch: x86_64"};
  auto resp = s_.http.Send(ctx_, req);
  std::uint64_t now = NowMillis();

  std::optional<OfferedRelease> offered;
  std::optional<UpdateFailure> failure;
  std::string failureText;
  // Leaves one of three results: a failure, an offer, or neither, which means up to date. A 404
  // and a version equal to or older than the running one both end in neither, so an older release
  // is never offered.
  if (!resp) {
    failure = UpdateFailureOf(resp.error());
    failureText = resp.error().Text();
  } else if (resp->status == 404) {
    // No release on this channel yet.
  } else if (resp->status < 200 || resp->status > 299) {
    // No release document came: the host gave no update for this machine.
    failure = UpdateFailure{UpdateFailure::Kind::BadAnswer, "the release host answered " + StatusText(resp->status)};
    failureText = failure->text;
  } else if (auto doc = ReadChannelDocument(resp->body, cfg_.platform); !doc) {
    failure = UpdateFailure{UpdateFailure::Kind::BadAnswer, doc.error()};
    failureText = doc.error();
  } else if (auto cmp = CompareVersions(doc->version, s_.version); !cmp) {
    failure = UpdateFailure{UpdateFailure::Kind::BadAnswer, doc->version + " isn't a version"};
    failureText = failure->text;
  } else if (*cmp > 0) {
    offered = std::move(*doc);
  }

  auto finish = [&] {
    {
      std::lock_guard l(mu_);
      ++checks_finished_;
    }
    check_finished_.notify_all();
    Publish();
    return Status();
  };

  if (failure) {
    std::fprintf(stderr, "velmo-desktop: checking for updates: %s\n", failureText.c_str());
    std::string sentence = DescribeUpdateError(*failure, base);
    std::lock_guard l(mu_);
    if (rec_.check_id == id) {
      rec_.failed_at = now;
      // The failure is shown if the owner asked, if CheckAsked joined this check while it ran, or
      // if a failure was already on show. Otherwise the earlier state returns, and failed_at alone
      // remains to bring the next automatic try an hour later.
      if (askedByOwner || rec_.asked || rec_.state_before == UpdateState::Failed) {
        rec_.state = UpdateState::Failed;
        rec_.error = sentence;
        rec_.error_detail.reset();
        rec_.replaced = false;
      } else {
        rec_.state = rec_.state_before;
      }
    }
  } else {
    bool current;
    {
      std::lock_guard l(mu_);
      // ChannelChanged may have raised check_id during the request; an answer for the old channel
      // must not count as a completed check.
      current = rec_.check_id == id;
    }
    if (current) {
      std::lock_guard l(s_.prefs_mu);
      // The copy is saved first and replaces the preferences in memory only on success, so memory
      // never runs ahead of the file. Clearing updated_from ends the report of the previous update
      // with the first completed check.
      Prefs copy = s_.prefs;
      copy.last_check_at = now;
      copy.updated_from.reset();
      if (auto saved = SaveStateFile(copy, s_.state_path); saved) s_.prefs = std::move(copy);
      else std::fprintf(stderr, "velmo-desktop: saving %s: %s\n", s_.state_path.c_str(), saved.error().Text().c_str());
    }
    if (!offered) {
      std::lock_guard l(mu_);
      if (rec_.check_id == id) {
        rec_.state = UpdateState::UpToDate;
        rec_.latest_version.reset();
        rec_.error.reset();
        rec_.error_detail.reset();
        rec_.replaced = false;
      }
    } else {
      std::optional<std::string> sentence;
      // The download must lie on the release host itself. This is decided before the manifest is
      // requested, so a foreign address costs no further requests.
      auto bh = HostOf(base), dh = HostOf(offered->url);
      if (!bh || !dh || *bh != *dh)
        sentence = fmt::format("The update named a download outside {}, so it wasn't fetched.", UrlHost(base));
      else if (auto v = VerifyReleaseManifest(ctx_, s_.http, cfg_, offered->version); !v)
        sentence = v.error();
      std::lock_guard l(mu_);
      if (rec_.check_id == id) {
        if (sentence) {
          // The same time was just stored as last_check_at, so CheckDue treats this as a completed
          // check and waits a day rather than an hour, unless that save failed.
          rec_.failed_at = now;
          rec_.state = UpdateState::Failed;
          rec_.error = sentence;
          rec_.error_detail.reset();
          rec_.replaced = false;
        } else {
          rec_.state = UpdateState::Downloading;
          rec_.latest_version = offered->version;
          rec_.error.reset();
          rec_.error_detail.reset();
          rec_.replaced = false;
        }
      }
      // Still under mu_ here, so the new task can't touch the record before it says Downloading.
      // This fixes a lock order too: tasks_mu_ is taken inside mu_, never the reverse.
      if (!sentence) Spawn([this, r = std::move(*offered), id]() mutable { Download(std::move(r), id); });
    }
  }
  return finish();
}

void Updater::Download(OfferedRelease r, std::uint64_t id) {
  std::uint64_t downloaded = 0;
  HttpRequest req;
  req.url = r.url;
  req.timeout = std::chrono::seconds(1800);
  req.follow_redirects = false;
  req.on_chunk = [&](std::size_t n, std::optional<std::uint64_t> total) {
    downloaded += n;
    bool changed = false;
    {
      std::lock_guard l(mu_);
      // Once the check is outdated, chunks no longer change the progress, though the transfer
      // itself runs on.
      if (rec_.check_id != id || rec_.state != UpdateState::Downloading) return;
      std::optional<std::uint8_t> p;
      // 1,000 of 3,000 bytes gives 33. The min keeps the result at 100 or less when more bytes
      // arrive than announced, and without a total there is no percentage.
      if (total && *total > 0) p = std::uint8_t(std::min(downloaded, *total) * 100 / *total);
      changed = p != rec_.progress;
      rec_.progress = p;
    }
    // Published only when the whole percent changes, not for every chunk, and after mu_ is
    // released because Status locks it again.
    if (changed) Publish();
  };
  auto resp = s_.http.Send(ctx_, req);
  std::optional<UpdateFailure> failure;
  std::string failureText;
  std::map<std::string, std::string, std::less<>> programs;
  // The order of this chain matters: the signature is checked over the whole body before
  // ReadPackage unpacks it, so unverified bytes never reach the archive reader.
  if (!resp) {
    failure = UpdateFailureOf(resp.error());
    failureText = resp.error().Text();
  } else if (resp->status < 200 || resp->status > 299) {
    failure = UpdateFailure{UpdateFailure::Kind::DownloadText, "the download answered " + StatusText(resp->status)};
    failureText = failure->text;
  } else if (auto ok = VerifyPackage(resp->body, r.signature, cfg_.key, r.version); !cfg_.has_key || !ok) {
    failure = UpdateFailure{UpdateFailure::Kind::Signature, ok ? "no release key" : ok.error().Text()};
    failureText = "the signature didn't verify: " + failure->text;
  } else if (auto read = ReadPackage(resp->body, program_); !read) {
    failure = UpdateFailure{UpdateFailure::Kind::BadAnswer, read.error()};
    failureText = read.error();
  } else {
    programs = std::move(*read);
  }
  std::string sentence;
  if (failure) {
    std::fprintf(stderr, "velmo-desktop: downloading the update: %s\n", failureText.c_str());
    sentence = DescribeUpdateError(*failure, TrimSlashes(cfg_.base));
  }
  {
    std::lock_guard l(mu_);
    // The package is stored in the same mu_ section that sets Ready, so no one can see the ready
    // state without its programs. An outdated download is simply dropped.
    if (!failure && rec_.check_id == id) {
      std::lock_guard d(downloaded_mu_);
      downloaded_ = Downloaded{r.version, std::move(programs)};
    }
    std::uint64_t now = NowMillis();
    if (rec_.check_id == id) {
      rec_.progress.reset();
      rec_.error_detail.reset();
      rec_.replaced = false;
      if (!failure) {
        rec_.state = UpdateState::Ready;
        rec_.error.reset();
      } else {
        rec_.state = UpdateState::Failed;
        rec_.error = sentence;
        rec_.failed_at = now;
      }
    }
  }
  Publish();
}

UpdateStatus Updater::CheckAsked() {
  std::unique_lock l(mu_);
  if (rec_.state == UpdateState::Checking) {
    // Makes a failure of the running check visible even when the schedule started it.
    rec_.asked = true;
    // Waits for the count to move rather than for a state, since a finished check can leave
    // several different states. wait releases mu_ meanwhile, which the check needs to finish.
    std::uint64_t seen = checks_finished_;
    check_finished_.wait(l, [&] { return checks_finished_ != seen; });
    l.unlock();
    return Status();
  }
  rec_.asked = false;
  l.unlock();
  return Check(true);
}

void Updater::ChannelChanged(Channel now) {
  {
    std::lock_guard l(mu_);
    // Orphans any running check or download, whose results then no longer match the number.
    ++rec_.check_id;
    bool keep = false;
    switch (rec_.state) {
      // A ready update survives a move to beta, but on another channel only if IsReleaseVersion
      // accepts it; otherwise it is discarded and the new channel is asked afresh.
      case UpdateState::Ready:
        if (now == Channel::Beta) keep = true;
        else keep = rec_.latest_version && IsReleaseVersion(*rec_.latest_version);
        break;
      case UpdateState::CantInstall:
      case UpdateState::Unavailable:
        keep = true;
        break;
      default:
        break;
    }
    if (!keep) {
      rec_.state = UpdateState::Never;
      rec_.latest_version.reset();
      rec_.progress.reset();
      rec_.error.reset();
      rec_.error_detail.reset();
      rec_.replaced = false;
      rec_.failed_at.reset();
    }
    // The programs in memory go together with the ready state, so a dropped release can't be
    // installed later.
    if (!(rec_.state == UpdateState::Ready && rec_.latest_version)) {
      std::lock_guard d(downloaded_mu_);
      downloaded_.reset();
    }
  }
  // Runs as a task so the caller doesn't wait for the network. If the state was kept, Check
  // returns at once without a request.
  Spawn([this] { Check(true); });
}

void Updater::Wake() {
  {
    std::lock_guard l(wake_mu_);
    wake_ = true;
  }
  wake_cv_.notify_one();
}

void Updater::StartSchedule(std::function<bool()> pageLoaded, std::chrono::milliseconds firstWait) {
  // The task owns the callback, because Schedule holds it only by reference for as long as the
  // thread runs.
  Spawn([this, pageLoaded = std::move(pageLoaded), firstWait] { Schedule(pageLoaded, firstWait); });
}

void Updater::Schedule(const std::function<bool()>& pageLoaded, std::chrono::milliseconds firstWait) {
  // Interest in the signal is registered before the flag is read, so a page
  // that finishes loading in between still ends the wait.
  auto since = s_.server_page_loaded_signal.Listen();
  if (!pageLoaded()) {
    auto [ctx, cancel] = WithTimeout(ctx_, firstWait);
    s_.server_page_loaded_signal.Wait(ctx, since);
  }
  for (;;) {
    bool due;
    {
      // Decided in a scope of its own, since Check locks mu_ itself.
      std::lock_guard l(mu_);
      Prefs p = s_.ReadPrefs();
      due = CheckDue(p.automatic_updates, p.last_check_at, rec_.state, rec_.failed_at, NowMillis());
    }
    if (due && !ctx_.Done()) Check(false);
    std::unique_lock l(wake_mu_);
    // Looks again every 15 minutes, or sooner on Wake. The wake_ flag keeps a wake-up that arrives
    // while Check is running.
    wake_cv_.wait_for(l, std::chrono::seconds(900), [&] { return wake_ || ending_; });
    if (ending_) return;
    wake_ = false;
  }
}

bool Updater::Ready() {
  std::lock_guard l(mu_);
  std::lock_guard d(downloaded_mu_);
  // The versions are compared as well, so a package counts only for the release that the record
  // currently shows.
  return downloaded_ && rec_.latest_version && rec_.state == UpdateState::Ready &&
         downloaded_->version == *rec_.latest_version;
}

std::expected<void, Updater::InstallFailure> Updater::Install(const std::function<void()>& stopServer) {
  std::optional<Downloaded> taken;
  {
    std::lock_guard l(mu_);
    {
      std::lock_guard d(downloaded_mu_);
      // Taking the package out under both locks lets just one of two simultaneous installs go on;
      // the other finds nothing ready. Moving from an optional leaves it engaged, hence the reset.
      taken = std::move(downloaded_);
      downloaded_.reset();
    }
    bool ready = taken && rec_.latest_version && rec_.state == UpdateState::Ready && taken->version == *rec_.latest_version;
    if (!ready) return std::unexpected(InstallFailure{"No update is ready.", ""});
  }
  installing_ = true;
  s_.updating = true;
  if (stopServer) stopServer();
  std::expected<void, InstallFailure> out;
  try {
    std::vector<update::NewProgram> set;
    auto installed = InstalledPrograms(program_);
    for (const auto& [name, bytes] : taken->programs) {
      // A program that the package holds but the install lacks, such as the launcher, is put
      // beside the shell under its package name.
      auto at = installed.find(name);
      set.push_back({(at != installed.end() ? at->second : program_.parent_path() / name).string(), bytes});
    }
    if (auto swapped = update::InstallAll(set); !swapped) {
      // Nothing was replaced: the update stays ready for another go.
      std::string text = swapped.error().Text();
      std::fprintf(stderr, "velmo-desktop: installing the update: %s\n", text.c_str());
      {
        std::lock_guard d(downloaded_mu_);
        // Given back so that Ready holds again: the state and latest_version were left alone, and
        // only the error is added to the record.
        downloaded_ = std::move(taken);
      }
      const auto* kept = swapped.error().As<update::NotPutBack>();
      UpdateFailure f = kept ? UpdateFailure{UpdateFailure::Kind::LeftAt, kept->previous}
                             : UpdateFailure{UpdateFailure::Kind::FileSystem, text};
      std::string sentence = DescribeUpdateError(f, TrimSlashes(cfg_.base));
      {
        std::lock_guard l(mu_);
        rec_.error = sentence;
        rec_.error_detail.reset();
        rec_.replaced = false;
      }
      Publish();
      out = std::unexpected(InstallFailure{sentence, text});
    }
  } catch (const std::exception& e) {
    // The install itself broke down: the update goes with it.
    std::string sentence = fmt::format("Couldn't replace the app: {}.", e.what());
    {
      std::lock_guard l(mu_);
      // The new number keeps late results of earlier work from overwriting this failure. The
      // package isn't given back here, so another try needs a new check and download.
      ++rec_.check_id;
      rec_.state = UpdateState::Failed;
      rec_.latest_version.reset();
      rec_.progress.reset();
      rec_.error = sentence;
      rec_.error_detail.reset();
      rec_.replaced = false;
      rec_.failed_at = NowMillis();
    }
    Publish();
    out = std::unexpected(InstallFailure{sentence, e.what()});
  }
  installing_ = false;
  s_.updating = false;
  return out;
}

void Updater::ShowInstallFailure(const InstallFailure& f) {
  std::lock_guard l(mu_);
  rec_.error = f.sentence;
  rec_.error_detail = f.detail.empty() ? std::nullopt : std::optional(f.detail);
  rec_.replaced = false;
}

void Updater::InstallOnExit(const std::function<void()>& stopServer) {
  if (!Ready()) return;
  auto write = [&](std::optional<std::string> from) {
    std::lock_guard l(s_.prefs_mu);
    // The copy is saved first and adopted only on success, as in Check. The lock ends with each
    // call, so it isn't held during Install.
    Prefs copy = s_.prefs;
    copy.updated_from = std::move(from);
    if (auto saved = SaveStateFile(copy, s_.state_path); saved) s_.prefs = std::move(copy);
    else std::fprintf(stderr, "velmo-desktop: saving %s: %s\n", s_.state_path.c_str(), saved.error().Text().c_str());
  };
  // Written before the programs are replaced, so the note is already on disk when the new version
  // starts and reports it through Status; a failed install takes it back.
  write(s_.version);
  if (!Install(stopServer)) write(std::nullopt);
}

}  // namespace velmo::desktop
