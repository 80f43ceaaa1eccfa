// The shell page's reading rules, run with node's test runner against the
// page's own module (no document: the page does not start itself).
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  readRoute, readPrefs, readProblem, readSetUp, readTest, readRestart, readUpdates, applyShell, words, hostOf,
  serverCandidates, serverTestMessage, insideFolder, dataFolderLine, backupFolderLine, relativeTime, updateStatusView,
  fallbackPrefs, failureText,
} from "../web/assets/desktop.js";

test("routes", () => {
  const cases = [
    ["", { kind: "start" }],
    ["#settings", { kind: "settings", pane: "data", check: false }],
    ["#settings/updates&check", { kind: "settings", pane: "updates", check: true }],
    ["#settings/updates", { kind: "settings", pane: "updates", check: false }],
    ["#settings/data&check", { kind: "start" }],
    ["#updating", { kind: "updating" }],
    ["#start&problem=update_failed", { kind: "update_failed" }],
    ["#problem=unreachable", { kind: "problem", problem: "unreachable" }],
    ["#x&problem=certificate", { kind: "problem", problem: "certificate" }],
    ["#problem=data_in_use", { kind: "start" }],
    ["#problem=update_failed", { kind: "update_failed" }],
    ["#start&problem=not_velmo&x", { kind: "problem", problem: "not_velmo" }],
    ["#Settings", { kind: "start" }],
  ];
  for (const [hash, want] of cases) assert.deepEqual(readRoute(hash), want, hash);
});

test("prefs are made safe", () => {
  const p = readPrefs({ mode: "LOCAL", user: { name: 3 }, os: "windows", error_reports: "true", error_reports_forced: true, extra: 1 });
  assert.equal(p.mode, null);
  assert.deepEqual(p.user, { name: "", username: "" });
  assert.equal(p.os, "windows");
  assert.equal(p.error_reports, false);
  assert.equal(p.error_reports_forced, true);
  assert.equal(p.extra, 1);
  assert.deepEqual(p.default_data_folder, { path: "", display: "your data folder" });
  assert.equal(readPrefs(null).os, "macos");
  assert.equal(readPrefs({ os: "linux" }).os, "linux");
  assert.deepEqual(readPrefs({ data_folder: { path: "/d" } }).data_folder, { path: "/d", display: "/d" });
});

test("start problems", () => {
  assert.equal(readProblem({ ok: true }), null);
  assert.deepEqual(readProblem({ ok: false, error: "port_in_use" }), { error: "other", detail: "" });
  assert.deepEqual(readProblem({ ok: false, error: "shell_too_old", detail: "x", min_shell_version: "2027.1.0" }),
    { error: "shell_too_old", detail: "x", min_shell_version: "2027.1.0" });
  assert.deepEqual(readProblem(undefined), { error: "other", detail: "" });
});

test("the shell's state on the root element", () => {
  const attrs = new Map();
  const style = new Map();
  const root = {
    setAttribute: (k, v) => attrs.set(k, v), removeAttribute: (k) => attrs.delete(k),
    style: { setProperty: (k, v) => style.set(k, v), removeProperty: (k) => style.delete(k) },
  };
  const cases = [
    [{ kind: "desktop", os: "windows", fullscreen: true, zoom: 9 }, "windows", true, "5"],
    [{ kind: "desktop", os: "linux", zoom: 0.1 }, "linux", false, "0.25"],
    [{ kind: "desktop", os: "macos", zoom: -1 }, "desktop", false, "1"],
    [{ kind: "desktop", zoom: "2" }, "desktop", false, "1"],
    [{ kind: "desktop", zoom: 1.5 }, "desktop", false, "1.5"],
  ];
  for (const [shell, os, full, zoom] of cases) {
    applyShell(root, shell);
    assert.equal(attrs.get("data-shell"), os);
    assert.equal(attrs.has("data-fullscreen"), full);
    assert.equal(style.get("--shell-zoom"), zoom);
  }
  applyShell(root, { kind: "web" });
  assert.equal(attrs.size, 0);
  assert.equal(style.size, 0);
});

test("words and hosts", () => {
  assert.equal(words("windows").here, "this PC");
  assert.deepEqual([words("linux").platform, words("linux").here, words("linux").showFolder, words("linux").quit],
    ["Linux", "this computer", "Show in File Manager", "Quit"]);
  assert.equal(hostOf("https://notes.example.com:8443/x"), "notes.example.com:8443");
  assert.equal(hostOf("not an address"), "not an address");
});

test("other answers the page reads", () => {
  assert.deepEqual(readSetUp({ ok: true }), { ok: true, created: true });
  assert.deepEqual(readSetUp({ ok: true, created: false }), { ok: true, created: false });
  assert.deepEqual(readSetUp({ ok: false, error: "data_newer", detail: "d" }), { ok: false, problem: { error: "data_newer", detail: "d" } });
  assert.deepEqual(readTest({ ok: true, url: "https://a.example" }), { ok: true, url: "https://a.example", version: "", plain_http: false, local_or_tailnet: false });
  assert.deepEqual(readTest({ ok: false, reason: "invalid" }), { ok: false, reason: "unreachable" });
  assert.deepEqual(readTest({ ok: false, reason: "shell_too_old", min_shell_version: "3.0.0" }), { ok: false, reason: "shell_too_old", min_shell_version: "3.0.0" });
  for (const [answer, want] of [[{ reason: "not_ready" }, "not_ready"], [{ reason: "holds_typing_cancelled" }, "holds_typing_cancelled"], [{}, "install_failed"], [null, "install_failed"]])
    assert.equal(readRestart(answer), want);
  const u = readUpdates({ state: "sideways", progress: 140.6, channel: "Beta", automatic: 0, error: "", latest_version: "9.0.0", replaced: "yes" });
  assert.deepEqual(u, { version: "", channel: "stable", automatic: true, can_update: false, state: "unavailable", latest_version: "9.0.0",
    notes_url: null, checked_at: null, error: null, error_detail: null, progress: 100, replaced: false, updated_from: null });
  assert.equal(readUpdates({ progress: -3 }).progress, 0);
  assert.equal(readUpdates({ progress: 41.5 }).progress, 42);
  assert.equal(fallbackPrefs({ kind: "desktop", os: "linux" }).os, "linux");
  assert.deepEqual(fallbackPrefs(undefined).default_data_folder, { path: "", display: "your data folder" });
  assert.equal(failureText(new Error("boom")), "boom");
  assert.equal(failureText("Command start not allowed by ACL"), "Command start not allowed by ACL");
});

test("server address candidates", () => {
  const cases = [
    ["  notes.example.com ", ["https://notes.example.com", "http://notes.example.com"], "notes.example.com"],
    ["notes.example.com:8443", ["https://notes.example.com:8443", "http://notes.example.com:8443"], "notes.example.com:8443"],
    ["notes.example.com:80", ["https://notes.example.com:80", "http://notes.example.com"], "notes.example.com:80"],
    ["http://10.0.0.5:4000/notes?x", ["http://10.0.0.5:4000"], "10.0.0.5:4000"],
    ["HTTPS://Notes.Example.com/", ["https://notes.example.com"], "notes.example.com"],
    ["[::1]:4000", ["https://[::1]:4000", "http://[::1]:4000"], "[::1]:4000"],
    ["", null], ["   ", null], ["notes example.com", null], ["ftp://notes.example.com", null], ["https://", null], ["http://[bad", null],
  ];
  for (const [typed, list, host] of cases) {
    const got = serverCandidates(typed);
    if (list === null) assert.equal(got, null, typed);
    else assert.deepEqual(got, { host, list }, typed);
  }
});

test("what a failed address test says", () => {
  const w = words("linux");
  const cases = [
    [{ reason: "unreachable" }, "error", "Velmo couldn’t reach h:1. Check the address and that the server is running, and then try again."],
    [{ reason: "certificate" }, "error", "h:1’s certificate isn’t trusted, so Velmo can’t connect securely."],
    [{ reason: "not_velmo" }, "error", "h:1 isn’t a Velmo server. Check the address."],
    [{ reason: "shell_too_old", min_shell_version: "3.1.0" }, "warning", "h:1 needs version 3.1.0 of this app or later. Update Velmo on this computer, then connect."],
    [{ reason: "shell_too_old" }, "warning", "h:1 needs a newer version of this app. Update Velmo on this computer, then connect."],
  ];
  for (const [result, kind, text] of cases) {
    const m = serverTestMessage(result, "h:1", w);
    assert.equal(m.kind, kind);
    assert.equal(m.text, text);
    assert.equal(m.update === true, result.reason === "shell_too_old");
  }
});

test("folder lines", () => {
  const w = words("linux");
  const sync = "This folder syncs (Dropbox, OneDrive…). Syncing can damage Velmo’s database while it’s open. A folder that doesn’t sync is safer.";
  const data = [
    [{ state: "velmo" }, false, "This folder has Velmo data, and Velmo will open it.", false],
    [{ state: "unwritable" }, true, "Velmo can’t save to this folder. Choose another.", true],
    [{ state: "missing" }, false, "This folder isn’t there any more. Choose another.", true],
    [{ state: "missing" }, true, "Velmo will start with no data in this folder.", false],
    [{ state: "empty", synced: true }, false, "Velmo will start with no data in this folder.", false, sync],
    [{ state: "other" }, false, "Velmo will start with no data in this folder.", false],
  ];
  for (const [status, isDefault, text, refuses, warning = null] of data)
    assert.deepEqual(dataFolderLine(status, isDefault, w), { text, refuses, warning }, JSON.stringify(status));
  const inside = "Choose a folder outside the data folder. Otherwise, deleting the data folder would delete your backups too.";
  const backup = [
    ["/d/velmo", "/d/velmo", { state: "empty" }, inside, true],
    ["/d/velmo/b", "/d/velmo/", { state: "empty" }, inside, true],
    ["C:\\velmo\\b", "C:\\velmo", { state: "empty" }, inside, true],
    ["/d/velmo Backups", "/d/velmo", { state: "missing" }, "Velmo makes a backup here before every update and whenever you choose Back up now in Settings → Backups.", false],
    ["/d/b", "/d/velmo", { state: "unwritable" }, "Velmo can’t save to this folder. Choose another.", true],
    ["/d/b", "/d/velmo", { state: "empty", synced: true }, "This folder syncs, which suits backups. They aren’t encrypted, so the sync service can read them.", false],
  ];
  for (const [b, d, status, text, refuses] of backup) assert.deepEqual(backupFolderLine(status, b, d), { text, refuses, warning: null }, b);
  assert.equal(insideFolder("/d/velmo2", "/d/velmo"), false);
});

test("relative times of a check", () => {
  const m = 60;
  const cases = [
    [-5, "just now"], [0, "just now"], [59, "just now"], [60, "1 minute ago"], [89, "1 minute ago"], [90, "2 minutes ago"],
    [44 * m, "44 minutes ago"], [45 * m, "about 1 hour ago"], [89 * m, "about 1 hour ago"], [90 * m, "about 2 hours ago"],
    [1439 * m, "about 24 hours ago"], [1440 * m, "1 day ago"], [2519 * m, "1 day ago"], [2520 * m, "2 days ago"],
    [43199 * m, "30 days ago"], [43200 * m, "about 1 month ago"], [86399 * m, "about 1 month ago"], [86400 * m, "2 months ago"],
    [525599 * m, "12 months ago"], [525600 * m, "about 1 year ago"], [(525600 + 131399) * m, "about 1 year ago"],
    [(525600 + 131400) * m, "over 1 year ago"], [(525600 + 394200) * m, "almost 2 years ago"], [3 * 525600 * m, "about 3 years ago"],
  ];
  for (const [s, want] of cases) assert.equal(relativeTime(s), want, String(s));
});

test("the update status as the Updates pane words it", () => {
  const w = words("linux");
  const now = Date.parse("2026-03-05T12:00:00Z");
  const u = (over) => ({ ...readUpdates({ state: "never", version: "2.0.0" }), ...over });
  const cases = [
    [u({ state: "unavailable" }), undefined, ["This build can’t check for updates."]],
    [u({ state: "checking" }), undefined, ["Checking…"]],
    [u({ state: "downloading", latest_version: "2.1.0", progress: 40 }), undefined, ["Downloading Velmo 2.1.0… 40%"]],
    [u({ state: "downloading" }), undefined, ["Downloading the update…"]],
    [u({ state: "ready", latest_version: "2.1.0" }), "Velmo 2.1.0 is ready", [w.ready]],
    [u({ state: "ready" }), "Velmo update is ready", [w.ready]],
    [u({ state: "failed", checked_at: "2026-03-05T11:55:00Z", error: "Couldn't reach the release host." }), "Last check failed 5 minutes ago", ["Couldn't reach the release host."]],
    [u({ state: "failed" }), "Last check failed", ["Something went wrong. Try again."]],
    [u({ state: "cant_install" }), undefined, [w.cannotInstall]],
    [u({ state: "up_to_date", updated_from: "1.9.0" }), undefined, ["Velmo was updated to 2.0.0 today."]],
    [u({ state: "never" }), undefined, ["Velmo hasn’t checked for updates yet."]],
    [u({ state: "never", automatic: false }), undefined, []],
    [u({ state: "up_to_date", checked_at: "2026-03-05T09:00:00Z" }), undefined, ["Velmo is up to date. It last checked about 3 hours ago."]],
    [u({ state: "up_to_date" }), undefined, ["Velmo is up to date."]],
  ];
  for (const [status, title, lines] of cases) {
    const v = updateStatusView(status, w, now);
    assert.equal(v.title, title, status.state);
    assert.deepEqual(v.lines, lines, status.state);
  }
  assert.equal(updateStatusView(u({ state: "ready", notes_url: "https://help.example/whats-new/2.1.0/" }), w, now).notes, "https://help.example/whats-new/2.1.0/");
});
