// The shell page's reading rules, run with node's test runner against the
// page's own module (no document: the page does not start itself).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readRoute, readPrefs, readProblem, applyShell, words, hostOf } from "../web/assets/desktop.js";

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
  assert.equal(words("linux").platform, "Linux");
  assert.equal(hostOf("https://notes.example.com:8443/x"), "notes.example.com:8443");
  assert.equal(hostOf("not an address"), "not an address");
});
