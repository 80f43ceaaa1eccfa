// The shell page as the program carries it, in headless Chromium, served
// with its security policy, against a stand-in bridge that records every
// call and answers as the shell would: first run through to the start,
// a start problem and its retry, the problem page the windows come back
// to, the Settings window, and a page without the bridge.
//
//   node browser.mjs <folder written by velmo_dump_page>
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { chromium } from "playwright-core";

const [folder] = process.argv.slice(2);
const policy = readFileSync(path.join(folder, "policy.txt"), "utf8");
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
const server = http.createServer((req, res) => {
  const file = new URL(req.url, "http://x").pathname;
  // The browser's own icon request; the page has none.
  if (file === "/favicon.ico") return res.writeHead(204).end();
  const safe = path.normalize(file).replace(/^(\.\.[/\\])+/, "");
  try {
    const body = readFileSync(path.join(folder, safe === "/" ? "index.html" : safe));
    res.writeHead(200, { "Content-Type": types[path.extname(safe)] ?? "application/octet-stream", "Content-Security-Policy": policy });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const origin = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"],
});

// The stand-in bridge: `answers` maps a command to its answers in turn (the
// last one repeats); an answer {reject: text} rejects. Set-up sends its
// four progress steps before it answers.
function bridge(answers) {
  const calls = [];
  const handlers = new Map();
  const left = new Map(Object.entries(answers).map(([k, v]) => [k, [...v]]));
  let next = 1;
  window.__calls = calls;
  window.__velmoIpc = Object.freeze({
    handlers,
    async invoke(cmd, args) {
      calls.push([cmd, args]);
      if (cmd === "plugin:event|listen") return next++;
      if (cmd === "plugin:event|unlisten") return null;
      if (cmd === "set_up")
        for (const step of ["folder", "server", "database", "owner"]) for (const fn of handlers.values()) fn({ step });
      const list = left.get(cmd);
      if (!list) throw new Error(`Command ${cmd} not found`);
      const a = list.length > 1 ? list.shift() : list[0];
      if (a && typeof a === "object" && "reject" in a) throw a.reject;
      return a;
    },
    emit(id, payload) { const fn = handlers.get(id); if (fn) fn(payload); },
  });
}

const linux = { os: "linux", version: "2026.12.0", user: { name: "Ann Example", username: "ann" },
  default_data_folder: { path: "/home/ann/.local/share/velmo", display: "~/.local/share/velmo" } };

async function page(hash, answers, withBridge = true) {
  const context = await browser.newContext();
  if (withBridge) await context.addInitScript(bridge, answers);
  const p = await context.newPage();
  const problems = [];
  p.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
  p.on("pageerror", (e) => problems.push(String(e)));
  await p.goto(`${origin}/index.html${hash}`);
  return { p, problems, calls: () => p.evaluate(() => window.__calls), close: () => context.close() };
}

const heading = (p, text) => p.locator("h1", { hasText: text }).waitFor({ timeout: 10000 });
let failed = 0;
async function run(name, fn) {
  try {
    await fn();
    console.log(`ok - ${name}`);
  } catch (e) {
    failed++;
    console.log(`not ok - ${name}\n${e?.stack ?? e}`);
  }
}

await run("first run sets up and starts", async () => {
  const t = await page("", { get_prefs: [{ ...linux, mode: null, error_reports: false }], set_up: [{ ok: true }], start: [{ ok: true }] });
  await heading(t.p, "Welcome to Velmo");
  await t.p.click("#get-started");
  await heading(t.p, "Keep your data on this computer");
  await t.p.check("#error-reports");
  await t.p.click("#keep-data");
  await t.p.locator("#continue").waitFor({ timeout: 10000 });
  await t.p.waitForFunction(() => window.__calls.some(([c]) => c === "start"));
  const calls = await t.calls();
  assert.deepEqual(calls.map(([c]) => c), ["get_prefs", "plugin:event|listen", "set_up", "plugin:event|unlisten", "start"]);
  const [, args] = calls.find(([c]) => c === "set_up");
  assert.equal(args.dataFolder, null);
  assert.equal(args.owner.name, "Ann Example");
  assert.equal(args.owner.username, "ann");
  assert.equal(args.owner.error_reports, true);
  assert.equal(typeof args.owner.time_zone, "string");
  assert.equal(await t.p.locator("#setup-steps li.done").count(), 4);
  assert.deepEqual(t.problems, []);
  await t.close();
});

await run("a failed set-up offers another try", async () => {
  const t = await page("", { get_prefs: [{ ...linux, mode: null }], set_up: [{ ok: false, error: "folder_missing" }, { ok: true }], start: [{ ok: true }] });
  await heading(t.p, "Welcome to Velmo");
  await t.p.click("#get-started");
  await t.p.click("#keep-data");
  await t.p.locator("h2", { hasText: "Can’t find your data folder" }).waitFor({ timeout: 10000 });
  await t.p.click("button:has-text('Try again')");
  await t.p.locator("#continue").waitFor({ timeout: 10000 });
  assert.equal((await t.calls()).filter(([c]) => c === "set_up").length, 2);
  await t.close();
});

await run("a start problem, then its retry", async () => {
  const t = await page("", { get_prefs: [{ ...linux, mode: "local" }], start: [{ ok: false, error: "data_in_use" }, { ok: true }] });
  await heading(t.p, "Your data is open somewhere else");
  await t.p.click("button:has-text('Try again')");
  await t.p.locator("[role=status]", { hasText: "Starting Velmo…" }).waitFor({ timeout: 10000 });
  assert.equal((await t.calls()).filter(([c]) => c === "start").length, 2);
  await t.close();
});

await run("the problem page a window comes back to", async () => {
  const t = await page("#problem=unreachable", { get_prefs: [{ ...linux, mode: "remote", server_url: "https://notes.example.com" }],
    start: [{ ok: true }], open_settings: [null] });
  await heading(t.p, "Can’t reach notes.example.com");
  await t.p.click("button:has-text('Desktop settings…')");
  await t.p.waitForFunction(() => window.__calls.some(([c]) => c === "open_settings"));
  const [, args] = (await t.calls()).find(([c]) => c === "open_settings");
  assert.deepEqual(args, { pane: null, check: false });
  assert.ok(!(await t.calls()).some(([c]) => c === "start"), "no start before the retry");
  await t.p.click("button:has-text('Try again')");
  await t.p.locator("[role=status]", { hasText: "Connecting to notes.example.com…" }).waitFor({ timeout: 10000 });
  assert.deepEqual(t.problems, []);
  await t.close();
});

await run("the Settings window", async () => {
  const t = await page("#settings/updates&check", { get_prefs: [{ ...linux, mode: "local" }], close_settings: [null] });
  await heading(t.p, "Updates");
  assert.equal(await t.p.title(), "Desktop settings");
  assert.equal(new URL(t.p.url()).hash, "#settings/updates");
  assert.ok((await t.p.textContent("nav")).includes("Velmo 2026.12.0 for Linux"));
  await t.p.click("button:has-text('Done')");
  await t.p.waitForFunction(() => window.__calls.some(([c]) => c === "close_settings"));
  assert.deepEqual(t.problems, []);
  await t.close();
});

await run("a refused command shows the start problem", async () => {
  const t = await page("", { get_prefs: [{ reject: "Command get_prefs not allowed by ACL" }] });
  await heading(t.p, "Velmo couldn’t start");
  await t.close();
});

await run("without the bridge the page says it couldn't start", async () => {
  const t = await page("", {}, false);
  await heading(t.p, "Velmo couldn’t start");
  await t.close();
});

await browser.close();
server.close();
if (failed) {
  console.log(`${failed} failed`);
  process.exit(1);
}
