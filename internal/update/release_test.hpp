// Tests only: a release server, nginx on 127.0.0.1 serving a folder of
// channel manifests and archives signed by the minisign command with keys
// made for the test.
#pragma once

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "http/server.hpp"
#include "minisign/minisign.hpp"
#include "testutil/testutil.hpp"
#include "update/client.hpp"

namespace velmo::update::testing {

namespace fs = std::filesystem;

// A file that can't be opened reads as empty text, which lets accessLogWith poll for a log that
// isn't there yet.
inline std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeAll(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The line end is cut off so that the 64 hex digits can go straight into the manifest.
inline std::string sha256Hex(const fs::path& p) {
  return testutil::Shell("sha256sum " + p.string() + " | cut -c1-64 | tr -d '\\n'");
}

// The constructor makes both key pairs and starts nginx; publish then fills the served folder and
// client gives a Client that points at it and trusts key "a". The destructor stops nginx before
// the members, the folder among them, are destroyed.
class ReleaseServer {
 public:
  testutil::TempDir dir;
  std::string addr;
  // Stays false when nginx or minisign isn't installed or nginx didn't start in time, so a test
  // must look at it before using the server.
  bool up = false;
  minisign::PublicKey key;  // the trusted key "a"; "b" is another

  ReleaseServer() {
    if (!fs::exists("/usr/sbin/nginx") || !testutil::Have("minisign")) return;
    for (std::string name : {"a", "b"})
      testutil::Shell(fmt::format("minisign -G -W -p {0}/{1}.pub -s {0}/{1}.key >/dev/null 2>&1", dir.path().string(),
                                  name));
    // Only "a" is trusted, so signing with "b" gives a well-formed signature that the client has
    // to refuse.
    key = *minisign::ParsePublicKey(readAll(dir / "a.pub"));
    auto ln = http::Listen("tcp", "127.0.0.1:0");
    addr = ln->Addr();
    ln = http::Listen("tcp", "127.0.0.1:0");  // frees the first port for nginx
    fs::create_directories(dir / "www");
    // Doubled braces are literal ones for fmt. As root the workers keep running as root so they
    // can read the folder. /moved/ answers with a redirect, and /unsized/ compresses on the fly,
    // which leaves a gzip answer without a Content-Length.
    std::ofstream(dir / "nginx.conf") << fmt::format(
        "{2}daemon on; pid {0}/nginx.pid; error_log {0}/error.log; worker_processes 1;\n"
        "events {{ worker_connections 64; }}\n"
        "http {{ client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp; fastcgi_temp_path {0}/tmp;\n"
        "  uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;\n"
        "  log_format agent '$request_uri|$http_user_agent|$http_x_client_version|$http_x_client_os|$http_x_client_arch';\n"
        "  access_log {0}/access.log agent;\n"
        "  server {{ listen {1}; root {0}/www;\n"
        "    location /moved/ {{ return 302 /stable/server.json; }}\n"
        "    location /unsized/ {{ gzip on; gzip_min_length 0; gzip_types *; }} }} }}\n",
        dir.path().string(), addr, ::geteuid() == 0 ? "user root; " : "");
    ::chmod(dir.path().c_str(), 0755);
    testutil::Shell(fmt::format("/usr/sbin/nginx -p {0} -c {0}/nginx.conf 2>&1", dir.path().string()));
    // nginx goes to the background, so its pid file is the sign that it started: 50 tries of 50
    // ms, 2.5 seconds at most.
    for (int i = 0; i < 50 && !up; ++i) {
      up = fs::exists(dir / "nginx.pid");
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~ReleaseServer() {
    if (!up) return;
    std::ifstream in(dir / "nginx.pid");
    pid_t pid = 0;
    // SIGQUIT lets nginx finish open requests; it removes its pid file on exit, which the loop
    // below waits for.
    if (in >> pid && pid > 0) ::kill(pid, SIGQUIT);
    for (int i = 0; i < 50 && fs::exists(dir / "nginx.pid"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string url() const { return "http://" + addr; }

  // The access log once it holds `line`: nginx writes a request's line after
  // the answer has gone out, so a client can be done before it is there.
  std::string accessLogWith(std::string_view line) const {
    // Waits up to 30 seconds (600 times 50 ms). On a timeout the log comes back as it is, so the
    // test's own comparison fails and can show it.
    std::string log;
    for (int i = 0; i < 600; ++i) {
      log = readAll(dir / "access.log");
      if (log.find(line) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return log;
  }
  fs::path www() const { return dir / "www"; }

  // The minisign signature file of `file` under `key` ("a" or "b").
  std::string sign(const fs::path& file, const std::string& comment, const std::string& key = "a") {
    fs::path sig = dir / "sig.minisig";
    // Without this a failed signing would return the signature of the file before; now it returns
    // empty text.
    fs::remove(sig);
    testutil::Shell(fmt::format("minisign -S -s {}/{}.key -m {} -x {} -t '{}' >/dev/null 2>&1", dir.path().string(), key,
                                file.string(), sig.string(), comment));
    return readAll(sig);
  }

  // An archive holding `program` as "velmo".
  fs::path archive(const std::string& version, const std::string& program) {
    fs::path src = dir / ("src-" + version);
    writeAll(src / "velmo", program);
    fs::permissions(src / "velmo", fs::perms(0755));
    // The version must parse, as the result is used unchecked. The name says linux-amd64 even when
    // Publish names another platform in the manifest.
    fs::path out = www() / version / ArchiveName(*ParseVersion(version), "linux-amd64");
    fs::create_directories(out.parent_path());
    testutil::Shell(fmt::format("tar -czf {} -C {} velmo", out.string(), src.string()));
    return out;
  }

  // The defaults make a release the client accepts; a test changes one field to break one thing,
  // such as manifestKey "b" for a manifest signed by the wrong key.
  struct Publish {
    std::string version;
    std::string minUpgradeFrom = "1.0.0";
    std::string channel = "stable";
    std::string program = "#!/bin/sh\necho new\n";
    std::string manifestKey = "a", manifestFile = "server.json";
    std::string archiveKey = "a";
    std::string platform = "linux-amd64";
  };
  // Publishes a release on its channel; the archive's path.
  fs::path publish(const Publish& p) {
    fs::path arch = archive(p.version, p.program);
    std::string archSig = sign(arch, "timestamp:1\tfile:" + arch.filename().string(), p.archiveKey);
    // The signature file has several lines, so it is put in Base64 to fit a JSON string.
    std::string manifest = fmt::format(
        R"({{"version":"{}","min_upgrade_from":"{}","platforms":{{"{}":{{"sha256":"{}","signature":"{}"}}}}}})",
        p.version, p.minUpgradeFrom, p.platform, sha256Hex(arch), Base64(archSig));
    // The manifest goes under the channel and its signature under the version, such as
    // stable/server.json and 1.2.0/server.json.minisig. It must be on disk before it is signed.
    writeAll(www() / p.channel / "server.json", manifest);
    writeAll(www() / p.version / "server.json.minisig",
             sign(www() / p.channel / "server.json", "timestamp:1\tfile:" + p.manifestFile, p.manifestKey));
    return arch;
  }

  Client client() const {
    Client c;
    c.BaseURL = url();
    c.Key = key;
    c.Platform = "linux-amd64";
    c.Timeout = std::chrono::seconds(20);
    return c;
  }
};

}  // namespace velmo::update::testing
