// The shell page as the program carries it, in headless Chromium, served
// with its security policy, against a stand-in bridge that records every
// call and answers as the shell would. Every screen of the page: the first
// run (both roads, its folder lines and its failed set-ups), the Starting
// screen, each start problem and its retries, the update screens, and the
// Settings window's two panes. Timings run on the page's own fake clock.
//
//   node browser.mjs <folder written by velmo_dump_page>
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { chromium } from "playwright-core";

const [folder] = process.argv.slice(2);
const policy = readFileSync(path.join(folder, "policy.txt"), "utf8");
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2" };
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

// The stand-in bridge: `answers` maps a command (or "test_server <url>")
// to its answers in turn (the last one repeats); an answer {reject: text}
// rejects and {hold: true} waits for window.__release(command), which lets
// every held call of that command go on. Set-up
// sends its four progress steps before it answers; window.__emit(event,
// payload) sends an event to the page's listeners.
function bridge(answers) {
  const calls = [];
  const handlers = new Map();
  const events = new Map();
  const held = new Map();
  const left = new Map(Object.entries(answers).map(([k, v]) => [k, [...v]]));
  let next = 1;
  window.__calls = calls;
  window.__emit = (event, payload) => { for (const [id, e] of events) if (e === event) handlers.get(id)?.(payload); };
  window.__release = (cmd) => { const waiting = held.get(cmd) ?? []; held.delete(cmd); for (const r of waiting) r(); };
  window.__velmoIpc = Object.freeze({
    handlers,
    async invoke(cmd, args) {
      calls.push([cmd, args]);
      if (cmd === "plugin:event|listen") { events.set(next, args.event); return next++; }
      if (cmd === "plugin:event|unlisten") { events.delete(args.id); return null; }
      if (cmd === "set_up")
        for (const step of ["folder", "server", "database", "owner"]) window.__emit("setup_progress", { step });
      const list = left.get(cmd === "test_server" && left.has(`${cmd} ${args.url}`) ? `${cmd} ${args.url}` : cmd);
      if (!list) throw new Error(`Command ${cmd} not found`);
      const a = list.length > 1 ? list.shift() : list[0];
      if (a && typeof a === "object" && a.hold) await new Promise((r) => held.set(cmd, [...(held.get(cmd) ?? []), r]));
      if (a && typeof a === "object" && "reject" in a) throw a.reject;
      return a && typeof a === "object" && a.hold ? a.value ?? null : a;
    },
  });
}

const linux = { os: "linux", version: "2026.12.0", user: { name: " Ann Example ", username: "ann" },
  default_data_folder: { path: "/home/ann/.local/share/velmo", display: "~/.local/share/velmo" } };
const local = { ...linux, mode: "local" };
const remote = { ...linux, mode: "remote", server_url: "https://notes.example.com" };
const SOMETHING = "Something went wrong. Try again.";

async function page(hash, answers, { withBridge = true, clock = false, clipboard = false } = {}) {
  const context = await browser.newContext();
  if (clipboard) await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
  if (withBridge) await context.addInitScript(bridge, answers);
  const p = await context.newPage();
  if (clock) await p.clock.install();
  const problems = [];
  p.on("console", (m) => { if (m.type() === "error" && !m.text().includes("Failed to load resource")) problems.push(m.text()); });
  p.on("pageerror", (e) => problems.push(String(e)));
  await p.goto(`${origin}/index.html${hash}`);
  const t = {
    p, problems,
    calls: () => p.evaluate(() => window.__calls),
    named: async (cmd) => (await t.calls()).filter(([c]) => c === cmd).map(([, a]) => a),
    text: (sel) => p.locator(sel).innerText(),
    content: (sel) => p.locator(sel).textContent(),
    see: (text, sel = "body") => p.locator(sel, { hasText: text }).first().waitFor({ timeout: 10000 }),
    heading: (text) => p.locator("h1", { hasText: text }).waitFor({ timeout: 10000 }),
    // The bare texts directly inside `sel`: a part the page left out must not show as "null".
    loose: (sel) => p.evaluate((q) => [...document.querySelector(q).childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent), sel),
    called: (cmd, n = 1) => p.waitForFunction(([c, k]) => window.__calls.filter(([x]) => x === c).length >= k, [cmd, n], { timeout: 10000 }),
    close: async () => { assert.deepEqual(problems, []); await context.close(); },
  };
  return t;
}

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

// ---------------------------------------------------------------- first run

await run("first run: welcome, your data, an existing folder, getting ready and the start", async () => {
  const t = await page("", { get_prefs: [{ ...linux, mode: null, error_reports: false }],
    inspect_folder: [{ state: "empty", synced: false }],
    choose_folder: [{ path: "/data/kept", display: "/data/kept", folder: { state: "velmo", synced: true } }],
    set_up: [{ ok: true, created: false }], start: [{ ok: true }] }, { clock: true });
  await t.heading("Welcome to Velmo");
  assert.equal(await t.p.title(), "Welcome to Velmo");
  assert.match(await t.text("main"), /Velmo is a calm home for everything in your life\.[\s\S]*People and notes[\s\S]*Keep birthdays, conversations, ideas and gifts linked together\.[\s\S]*Projects and tasks[\s\S]*Find anything[\s\S]*One search box finds all of it, even half-remembered names\./);
  assert.equal(await t.text("ol.steps"), ["Welcome", "Your data", "Getting ready", "About you", "Your look", "Backups", "All done"].join("\n"));
  assert.equal(await t.p.locator("ol.steps li.current").innerText(), "Welcome");
  await t.p.click("#get-started");
  await t.heading("Keep your data on this computer");
  assert.equal(await t.p.locator("ol.steps li.done").innerText(), "Welcome");
  assert.match(await t.text("main"), /Everything stays in one folder here\. It’s private to you and works offline, and you can move it to a server later\./);
  assert.match(await t.text("#reports-choice"), /Send error reports\n+When something goes wrong, Velmo can send the error to our team/);
  assert.equal(await t.p.isVisible("#data-folder"), false);
  await t.p.click("#advanced-options");
  await t.see("Velmo will start with no data in this folder.", "#data-folder-line");
  assert.equal(await t.text("#data-folder .folder"), "~/.local/share/velmo");
  await t.p.click("#data-folder-change");
  await t.heading("Open your data on this computer");
  await t.see("Velmo will open the data that’s already in this folder.");
  assert.equal(await t.text("#keep-data"), "Open my data");
  assert.equal(await t.text("#data-folder-line"), "This folder has Velmo data, and Velmo will open it.");
  assert.match(await t.text("#data-folder-warning"), /^This folder syncs \(Dropbox, OneDrive…\)\. Syncing can damage/);
  assert.equal(await t.p.isVisible("#data-folder-default"), true);
  await t.p.check("#error-reports");
  // Escape goes back a step; the choices stay.
  await t.p.keyboard.press("Escape");
  await t.heading("Welcome to Velmo");
  await t.p.click("#get-started");
  await t.heading("Open your data on this computer");
  assert.equal(await t.p.isChecked("#error-reports"), true);
  await t.p.click("#keep-data");
  await t.heading("Getting Velmo ready");
  assert.equal(await t.text("#setup-steps"), "Checking your data folder\nStarting Velmo\nSetting up your database\nFinishing up");
  // One line at a time, at most every 400 milliseconds.
  await t.p.clock.runFor(10);
  assert.equal(await t.p.locator("#setup-steps li.done").count(), 1);
  await t.p.clock.runFor(400);
  assert.equal(await t.p.locator("#setup-steps li.done").count(), 2);
  assert.equal((await t.named("start")).length, 0);
  await t.p.clock.runFor(1200);
  assert.equal(await t.p.locator("#setup-steps li.done").count(), 4);
  await t.called("start");
  assert.equal(await t.text("#continue"), "Opening Velmo…");
  const [args] = await t.named("set_up");
  assert.equal(args.dataFolder, "/data/kept");
  assert.deepEqual({ ...args.owner, time_zone: typeof args.owner.time_zone }, { name: "Ann Example", username: "ann", time_zone: "string", error_reports: true });
  assert.deepEqual((await t.calls()).map(([c]) => c).filter((c) => !c.startsWith("inspect")),
    ["get_prefs", "choose_folder", "plugin:event|listen", "set_up", "plugin:event|unlisten", "start"]);
  await t.close();
});

await run("first run: a folder line that refuses keeps the owner on the step", async () => {
  const t = await page("", { get_prefs: [{ ...linux, mode: null, error_reports_forced: true, error_reports: true }],
    inspect_folder: [{ state: "empty", synced: false }],
    choose_folder: [{ path: "/ro", display: "/ro", folder: { state: "unwritable", synced: false } }] });
  await t.p.click("#get-started");
  assert.match(await t.text("#reports-choice"), /^Beta releases always send error reports\.\n+When something goes wrong/);
  await t.p.click("#advanced-options");
  await t.p.click("#data-folder-change");
  await t.see("Velmo can’t save to this folder. Choose another.", "#data-folder-line");
  await t.p.click("#advanced-options");  // folded away again
  await t.p.click("#keep-data");
  await t.p.waitForFunction(() => document.activeElement?.id === "data-folder-line");
  assert.equal(await t.p.isVisible("#data-folder"), true);
  assert.equal((await t.named("set_up")).length, 0);
  await t.p.click("#data-folder-default");
  await t.see("Velmo will start with no data in this folder.", "#data-folder-line");
  await t.close();
});

await run("first run: failed set-ups offer what fits", async () => {
  const cases = [
    [{ ok: false, error: "folder_missing", detail: "x" }, "Can’t find your data folder", ["Choose another folder", "Try again"]],
    [{ ok: false, error: "data_newer" }, "This data needs a newer Velmo", ["Choose another folder", "Check for updates…"]],
    [{ ok: false, error: "binary_missing" }, "Velmo is incomplete", ["Quit"]],
    [{ ok: false, error: "port_in_use", detail: "the port was taken" }, "Velmo couldn’t start", ["Choose another folder", "Try again"]],
    [{ reject: "set_up is for first run only" }, "Velmo couldn’t start", ["Choose another folder", "Try again"]],
  ];
  for (const [answer, title, actions] of cases) {
    const t = await page("", { get_prefs: [{ ...linux, mode: null }], inspect_folder: [{ state: "missing", synced: false }],
      set_up: [answer, { ok: true }], start: [{ ok: true }], open_settings: [null], quit: [null] });
    await t.p.click("#get-started");
    await t.p.click("#keep-data");
    await t.see(title, "#setup-problem");
    assert.deepEqual(await t.loose("#setup-outcome"), [], title);
    assert.deepEqual(await t.p.locator("#setup-outcome .actions button").allInnerTexts(), actions, title);
    if (answer.error === "folder_missing") assert.equal(await t.text("#message"), "~/.local/share/velmo isn’t there. If it’s on an external drive, connect the drive and then try again.");
    if (answer.reject) assert.equal(await t.content("#detail"), "set_up is for first run only");
    if (actions.includes("Try again")) {
      await t.p.click("#retry");
      await t.called("start");
      assert.equal((await t.named("set_up")).length, 2);
    } else if (actions.includes("Check for updates…")) {
      await t.p.click("#update");
      await t.called("open_settings");
      assert.deepEqual((await t.named("open_settings"))[0], { pane: "updates", check: true });
      await t.p.click("#choose-another");
      await t.heading("Keep your data on this computer");
      assert.equal(await t.p.isVisible("#data-folder"), true);
    } else {
      await t.p.click("#quit");
      await t.called("quit");
    }
    await t.close();
  }
});

await run("first run on a server: candidates, the plain-http warning, Connect anyway", async () => {
  const t = await page("", { get_prefs: [{ ...linux, mode: null, error_reports: false }], inspect_folder: [{ state: "empty", synced: false }],
    "test_server https://notes.example.com": [{ ok: false, reason: "unreachable" }],
    "test_server http://notes.example.com": [{ ok: true, url: "http://notes.example.com", version: "2026.12.0", plain_http: true, local_or_tailnet: false }],
    "test_server https://old.example.com": [{ ok: false, reason: "shell_too_old", min_shell_version: "2027.1.0" }],
    "test_server https://gone.example.com": [{ hold: true, value: { ok: false, reason: "unreachable" } }],
    "test_server http://gone.example.com": [{ ok: false, reason: "not_velmo" }],
    set_error_reports: [true], apply_prefs: [{ ok: true }], open_settings: [null] });
  await t.p.click("#get-started");
  await t.p.click("#use-server");
  await t.heading("Use Velmo on a server");
  assert.match(await t.text("main"), /Open the Velmo you or someone you trust runs on a server\. You’ll sign in with its username and password\./);
  assert.equal(await t.p.evaluate(() => document.activeElement.id), "server-address");
  await t.p.click("#connect");
  await t.see("Enter your server’s address, such as velmo.example.com.", "#server-note");
  await t.p.fill("#server-address", "old.example.com");
  assert.equal(await t.p.isVisible("#server-note"), false);
  await t.p.click("#connect");
  await t.see("old.example.com needs version 2027.1.0 of this app or later. Update Velmo on this computer, then connect.", "#server-note");
  await t.p.click("#address-update");
  await t.called("open_settings");
  // A check that's running: "Checking…", and typing drops its outcome.
  await t.p.fill("#server-address", "gone.example.com");
  await t.p.click("#connect");
  await t.see("Checking…", "#connect");
  await t.p.type("#server-address", " ");
  await t.p.evaluate(() => window.__release("test_server"));
  assert.equal(await t.text("#connect"), "Connect");
  assert.equal(await t.p.isVisible("#server-note"), false);
  await t.p.fill("#server-address", "notes.example.com");
  await t.p.check("#error-reports");
  await t.p.click("#connect");
  await t.see("This server doesn’t use HTTPS. Your password and data cross the network unencrypted. Connect only on a network you trust.", "#server-note");
  assert.equal(await t.text("#connect"), "Connect anyway");
  assert.equal((await t.named("apply_prefs")).length, 0);
  await t.p.click("#connect");
  await t.called("apply_prefs");
  assert.deepEqual(await t.named("set_error_reports"), [{ on: true }]);
  assert.deepEqual(await t.named("apply_prefs"), [{ prefs: { mode: "remote", data_folder: null, server_url: "http://notes.example.com" } }]);
  assert.deepEqual((await t.named("test_server")).map((a) => a.url),
    ["https://old.example.com", "https://gone.example.com", "https://notes.example.com", "http://notes.example.com", "https://notes.example.com", "http://notes.example.com"]);
  // Escape cancels a running check first, then goes back to your data.
  await t.p.keyboard.press("Escape");
  await t.heading("Keep your data on this computer");
  await t.close();
});

// ---------------------------------------------------------------- starting and problems

await run("the Starting screen: local and remote lines, the 15-second text", async () => {
  const t = await page("", { get_prefs: [local], start: [{ hold: true, value: { ok: true } }] }, { clock: true });
  await t.see("Starting Velmo…", "#status");
  assert.equal(await t.p.title(), "Velmo");
  await t.p.clock.runFor(15000);
  await t.see("Velmo is still starting. After an update, this can take a minute.", "#status");
  await t.close();
  const r = await page("", { get_prefs: [remote], start: [{ hold: true, value: { ok: true } }] });
  await r.see("Connecting to notes.example.com…", "#status");
  await r.close();
});

await run("every start problem: its title, message and actions", async () => {
  const cases = [
    [local, { error: "data_in_use" }, "Your data is open somewhere else", "Another Velmo is using ~/.local/share/velmo, perhaps velmo run in a terminal. Quit it, then try again.", ["Try again", "Desktop settings…"]],
    [{ ...local, data_folder: { path: "/mnt/usb/velmo", display: "/mnt/usb/velmo" } }, { error: "folder_missing" }, "Can’t find your data folder", "/mnt/usb/velmo isn’t there. If it’s on an external drive, connect the drive and then try again.", ["Try again", "Desktop settings…"]],
    [local, { error: "data_newer" }, "This data needs a newer Velmo", "Your data was last opened by a newer version of Velmo. Update Velmo on this computer, and then open it again.", ["Check for updates…", "Quit"]],
    [local, { error: "binary_missing" }, "Velmo is incomplete", "Part of the app is missing. Install Velmo again. Your data is safe.", ["Quit"]],
    [local, { error: "restart", detail: "velmo: stopped" }, "Velmo couldn’t start", "Something went wrong while Velmo was starting. Your data is safe.", ["Try again", "Desktop settings…"]],
    [remote, { error: "unreachable" }, "Can’t reach notes.example.com", "Check your connection and that the server is running. Velmo will keep trying.", ["Try again", "Desktop settings…"]],
    [remote, { error: "not_velmo" }, "notes.example.com isn’t answering as Velmo", "notes.example.com isn’t a Velmo server. Check the address.", ["Try again", "Desktop settings…"]],
    [remote, { error: "certificate" }, "notes.example.com isn’t answering as Velmo", "notes.example.com’s certificate isn’t trusted, so Velmo can’t connect securely.", ["Try again", "Desktop settings…"]],
    [remote, { error: "shell_too_old", min_shell_version: "2027.1.0" }, "This app needs updating", "notes.example.com needs version 2027.1.0 or later. Update Velmo on this computer, and then open it again.", ["Check for updates…", "Quit"]],
    [remote, { error: "shell_too_old" }, "This app needs updating", "notes.example.com needs a newer version of this app. Update Velmo on this computer, and then open it again.", ["Check for updates…", "Quit"]],
  ];
  for (const [prefs, answer, title, message, actions] of cases) {
    const t = await page("", { get_prefs: [prefs], start: [{ ok: false, ...answer }] }, { clipboard: true });
    await t.heading(title);
    assert.equal(await t.p.title(), "Velmo");
    assert.equal(await t.text("#message"), message, title);
    assert.deepEqual(await t.p.locator("#problem .actions button").allInnerTexts(), actions, title);
    assert.equal(await t.p.isVisible("#problem details"), Boolean(answer.detail), title);
    if (answer.detail) {
      assert.equal(await t.p.isVisible("#detail"), false);
      await t.p.click("#problem summary");
      assert.equal(await t.text("#detail"), answer.detail);
      await t.p.click("#copy-detail");
      await t.see("Copied", "#copy-detail");
      assert.equal(await t.p.evaluate(() => navigator.clipboard.readText()), answer.detail);
    }
    await t.close();
  }
});

await run("Try again: busy, one start at a time, attempts counted, the focus on the title", async () => {
  const t = await page("", { get_prefs: [local], open_settings: [null],
    start: [{ ok: false, error: "data_in_use" }, { hold: true, value: { ok: false, error: "folder_missing" } }, { hold: true, value: { ok: true } }] }, { clock: true });
  await t.heading("Your data is open somewhere else");
  assert.equal(await t.p.getAttribute("#problem", "data-attempt"), "0");
  await t.p.click("#settings");
  await t.called("open_settings");
  assert.deepEqual((await t.named("open_settings"))[0], { pane: null, check: false });
  await t.p.click("#retry");
  assert.equal(await t.text("#retry"), "Trying…");
  await t.p.clock.runFor(15000);
  assert.equal(await t.text("#retry"), "Still starting…");
  await t.p.evaluate(() => document.getElementById("retry").click());
  assert.equal((await t.named("start")).length, 2, "no second start while one runs");
  await t.p.evaluate(() => window.__release("start"));
  await t.heading("Can’t find your data folder");
  assert.equal(await t.p.getAttribute("#problem", "data-attempt"), "1");
  assert.equal(await t.p.evaluate(() => document.activeElement.id), "title");
  await t.p.click("#retry");
  await t.p.evaluate(() => window.__release("start"));
  await t.see("Starting Velmo…", "#status");
  await t.close();
});

await run("unreachable retries every 30 seconds until the start succeeds", async () => {
  const t = await page("#problem=unreachable", { get_prefs: [remote],
    start: [{ ok: false, error: "unreachable" }, { ok: true }] }, { clock: true });
  await t.heading("Can’t reach notes.example.com");
  assert.equal((await t.named("start")).length, 0, "the problem the window came back to shows without a start");
  await t.p.clock.runFor(30000);
  await t.called("start");
  assert.equal(await t.text("#retry"), "Try again", "no busy state");
  assert.equal(await t.p.getAttribute("#problem", "data-attempt"), "0");
  await t.p.clock.runFor(30000);
  await t.see("Connecting to notes.example.com…", "#status");
  assert.equal((await t.named("start")).length, 2);
  await t.close();
});

await run("a refused command, a failed prefs read and a missing bridge show the start problem", async () => {
  const t = await page("", { get_prefs: [local], start: [{ reject: "Command start not allowed by ACL" }] });
  await t.heading("Velmo couldn’t start");
  assert.equal(await t.content("#detail"), "Command start not allowed by ACL");
  await t.close();
  const u = await page("", { get_prefs: [{ reject: "Command get_prefs not allowed by ACL" }] });
  await u.heading("Velmo couldn’t start");
  await u.close();
  const v = await page("", {}, { withBridge: false });
  await v.heading("Velmo couldn’t start");
  await v.close();
});

await run("the update screens", async () => {
  const t = await page("#updating", { get_prefs: [local] });
  await t.heading("Updating Velmo…");
  await t.close();
  const cases = [
    [{ error: "  The download was cut short.  ", error_detail: "read 10 of 20 bytes", replaced: false }, "2026.12.0",
      "The download was cut short.", "Velmo 2026.12.0 is still installed and your data is safe."],
    [{ replaced: true }, "", "Something went wrong.", "This window is still Velmo for Linux, but the copy now installed may not open. Install Velmo again. Your data is safe."],
  ];
  for (const [status, version, reason, kept] of cases) {
    const f = await page("#problem=update_failed", { get_prefs: [{ ...local, version }], get_updates: [{ state: "failed", ...status }],
      start: [{ ok: false, error: "data_in_use" }] });
    await f.heading("Velmo couldn’t update");
    assert.equal(await f.text("#message"), `${reason} ${kept}`);
    if (status.error_detail) assert.equal(await f.content("#detail"), status.error_detail);
    await f.p.click("#continue");
    await f.heading("Your data is open somewhere else");
    await f.close();
  }
});

// ---------------------------------------------------------------- settings

await run("Settings, Data: the tiles, the folders, the button's rules, Escape", async () => {
  const t = await page("#settings", { get_prefs: [{ ...local, backup_folder: null }],
    inspect_folder: [{ state: "velmo", synced: false }],
    choose_folder: [{ path: "/data/new", display: "/data/new", folder: { state: "empty", synced: false } },
      { path: "/data/old", display: "/data/old", folder: { state: "velmo", synced: false } }],
    choose_backup_folder: [{ path: "/data/new/b", display: "/data/new/b", folder: { state: "empty", synced: false } },
      { path: "/media/backups", display: "/media/backups", folder: { state: "empty", synced: true } }],
    show_in_finder: [{ reject: "path doesn't exist" }], apply_prefs: [{ ok: true }], close_settings: [null], open_help: [null] });
  await t.heading("Data");
  assert.equal(await t.p.title(), "Desktop settings");
  assert.deepEqual(await t.p.locator("nav li").allInnerTexts(), ["Data", "Updates"]);
  assert.equal(await t.text("#footer"), "Velmo 2026.12.0 for Linux");
  assert.match(await t.text("#pane"), /Where Velmo keeps your notes, people and files\.\n+Keep my data on this computer\nYour data stays private on this computer and works offline\.\nConnect to a Velmo server\nUse the data on a server you run\./);
  await t.see("This folder has Velmo data, and Velmo will open it.", "#data-folder-line");
  assert.equal(await t.text("#backup-folder .folder"), "~/.local/share/velmo Backups");
  assert.equal(await t.text("#submit"), "Done");
  assert.equal(await t.p.isVisible("#cancel"), false);
  assert.equal(await t.p.isVisible("#data-folder-default"), false);
  assert.equal(await t.text("#data-folder-show"), "Show in File Manager");
  await t.p.click("#data-folder-show");
  await t.see("The file manager couldn’t show that folder. It may have moved, so choose it again.", "#data-folder-note");
  await t.p.click("#data-folder-change");
  await t.see("Use this folder", "#submit");
  assert.equal(await t.p.isVisible("#cancel"), true);
  assert.equal(await t.text("#backup-folder .folder"), "/data/new Backups");
  await t.p.click("#backup-folder-change");
  await t.see("Choose a folder outside the data folder.", "#backup-folder-line");
  await t.p.click("#submit");
  await t.p.waitForFunction(() => document.activeElement?.id === "backup-folder-line");
  assert.equal((await t.named("apply_prefs")).length, 0);
  await t.p.click("#backup-folder-change");
  await t.see("This folder syncs, which suits backups. They aren’t encrypted, so the sync service can read them.", "#backup-folder-line");
  await t.p.click("#data-folder-default");
  await t.see("Save", "#submit");
  await t.p.click("#submit");
  await t.called("apply_prefs");
  assert.deepEqual(await t.named("apply_prefs"), [{ prefs: { mode: "local", data_folder: null, server_url: null, backup_folder: "/media/backups" } }]);
  await t.p.click("#data-folder-change");
  await t.see("Open this folder", "#submit");
  await t.p.keyboard.press("Shift+F1");
  await t.p.keyboard.press("Control+F1");
  await t.p.keyboard.press("F1");
  await t.called("open_help");
  assert.deepEqual(await t.named("open_help"), [{}], "F1 alone opens the help");
  await t.p.keyboard.press("Escape");
  await t.called("close_settings");
  await t.close();
});

await run("Settings: the panes of other systems' shells show Data here", async () => {
  for (const hash of ["#settings/screenshots", "#settings/quick_entry"]) {
    const t = await page(hash, { get_prefs: [local], inspect_folder: [{ state: "empty", synced: false }] });
    await t.heading("Data");
    assert.deepEqual(await t.p.locator("nav li").allInnerTexts(), ["Data", "Updates"], hash);
    assert.equal(await t.p.getAttribute("#pane-data", "aria-current"), "page", hash);
    await t.close();
  }
});

await run("Settings, Data: remote and back", async () => {
  const t = await page("#settings", { get_prefs: [remote], inspect_folder: [{ state: "empty", synced: false }],
    choose_folder: [{ path: "/data/old", display: "/data/old", folder: { state: "velmo", synced: false } }],
    "test_server https://notes.example.com": [{ ok: true, url: "https://notes.example.com", version: "1" }],
    "test_server https://lan.example": [{ ok: false, reason: "unreachable" }],
    "test_server https://slow.example": [{ hold: true, value: { ok: false, reason: "not_velmo" } }],
    "test_server https://old.example": [{ ok: false, reason: "shell_too_old", min_shell_version: "2027.1.0" }],
    get_updates: [{ state: "up_to_date", automatic: true }], check_updates: [{ state: "up_to_date", automatic: true }],
    "test_server http://lan.example": [{ ok: true, url: "http://lan.example", plain_http: true, local_or_tailnet: false }],
    apply_prefs: [{ ok: false, reason: "holds_typing_cancelled" }, { reject: { error: "unsaved", field: "prefs", detail: "disk full" } }],
    close_settings: [null] });
  await t.heading("Data");
  assert.equal(await t.p.getAttribute("#tile-remote", "aria-checked"), "true");
  assert.equal(await t.p.inputValue("#server-address"), "https://notes.example.com");
  assert.equal(await t.text("#submit"), "Done");
  await t.p.fill("#server-address", "notes.example.com");
  assert.equal(await t.text("#submit"), "Done", "the same origin as the check would try it");
  // Escape stops a running check: the button reads as it did, the window stays.
  await t.p.fill("#server-address", "slow.example");
  await t.p.click("#submit");
  await t.see("Checking…", "#submit");
  await t.p.keyboard.press("Escape");
  await t.p.waitForFunction(() => document.getElementById("submit").innerText === "Connect", null, { timeout: 10000 });
  assert.equal(await t.p.isEnabled("#submit"), true);
  await t.p.evaluate(() => window.__release("test_server"));
  await t.p.evaluate(() => new Promise((r) => setTimeout(r)));
  assert.equal(await t.p.isVisible("#server-note"), false, "the stopped check's outcome is dropped");
  assert.equal((await t.named("close_settings")).length, 0);
  await t.p.fill("#server-address", "lan.example");
  assert.equal(await t.text("#submit"), "Connect");
  await t.p.click("#submit");
  await t.see("This server doesn’t use HTTPS.", "#server-note");
  assert.equal(await t.text("#submit"), "Connect anyway");
  await t.p.click("#submit");
  await t.called("apply_prefs");
  await t.see("Connect anyway", "#submit");
  assert.deepEqual((await t.named("apply_prefs"))[0], { prefs: { mode: "remote", data_folder: null, server_url: "http://lan.example" } });
  await t.p.click("#tile-local");
  await t.see("Switch to this computer", "#submit");
  await t.p.click("#submit");
  await t.see(SOMETHING, "#data-note");
  await t.p.click("#data-folder-change");
  await t.see("Open this folder", "#submit");
  await t.p.click("#cancel");
  await t.called("close_settings");
  // "Check for updates…" under an address that needs a newer app: the
  // Updates pane, focused, checking.
  await t.p.click("#tile-remote");
  await t.p.fill("#server-address", "old.example");
  await t.p.click("#submit");
  await t.see("old.example needs version 2027.1.0 of this app or later. Update Velmo on this computer, then connect.", "#server-note");
  await t.p.click("#address-update");
  await t.heading("Updates");
  await t.called("check_updates");
  assert.equal(await t.p.getAttribute("#pane-updates", "aria-current"), "page");
  assert.equal(await t.p.evaluate(() => document.activeElement.id), "title");
  await t.close();
});

await run("one save at a time; a failed read shows where it was wanted", async () => {
  // A second click while the first one's folder lines are still asked for.
  const u = await page("#settings", { get_prefs: [local], inspect_folder: [{ hold: true, value: { state: "velmo", synced: false } }],
    choose_backup_folder: [{ path: "/media/b", display: "/media/b", folder: { state: "empty", synced: false } }],
    apply_prefs: [{ hold: true, value: { ok: true } }] });
  await u.heading("Data");
  await u.p.click("#backup-folder-change");
  await u.see("Save", "#submit");
  await u.p.evaluate(() => { const b = document.getElementById("submit"); b.click(); b.click(); });
  await u.p.evaluate(() => window.__release("inspect_folder"));
  await u.called("apply_prefs");
  await u.p.evaluate(() => new Promise((r) => setTimeout(r)));
  assert.equal((await u.named("apply_prefs")).length, 1);
  await u.close();

  // The first status read answers after the check: the check's outcome stays.
  const v = await page("#settings/updates&check", { get_prefs: [local],
    get_updates: [{ hold: true, value: { state: "up_to_date", automatic: true } }],
    check_updates: [{ state: "failed", automatic: true, error: "Couldn't reach the release host." }], open_help: [{ reject: "no help" }] });
  await v.see("Last check failed", "#update-title");
  await v.p.evaluate(() => window.__release("get_updates"));
  await v.p.evaluate(() => new Promise((r) => setTimeout(r)));
  assert.equal(await v.text("#update-title"), "Last check failed");
  await v.p.keyboard.press("F1");
  await v.see(SOMETHING, "#help-note");
  // A folder whose status can't be asked for says so at its chooser.
  await v.p.click("#pane-data");
  await v.see(SOMETHING, "#data-folder-note");
  await v.close();
});

await run("Settings, Updates: a checking route checks once, the states, the switches, the error reports", async () => {
  const now = new Date(Date.now() - 5 * 60 * 1000).toISOString().replace(/\.\d+Z$/, "Z");
  const t = await page("#settings/updates&check", { get_prefs: [local, { ...local, error_reports: true }],
    get_updates: [{ state: "up_to_date", version: "2026.12.0", automatic: true, checked_at: now }],
    check_updates: [{ hold: true, value: { state: "failed", automatic: true, error: "Couldn't reach the release host.", checked_at: now } }],
    set_update_prefs: [{ state: "never", automatic: false }, { reject: "Couldn't save the setting: disk full." }],
    set_error_reports: [{ reject: "Velmo's server isn't running." }],
    restart_to_update: [{ ok: false, reason: "not_ready" }, { ok: false }, { ok: false, reason: "holds_typing_cancelled" }] });
  await t.heading("Updates");
  assert.deepEqual(await t.loose("#pane"), []);
  assert.equal(new URL(t.p.url()).hash, "#settings/updates");
  assert.equal(await t.p.getAttribute("#pane-updates", "aria-current"), "page");
  await t.called("check_updates");
  await t.see("Checking…", "#check-now");
  await t.p.evaluate(() => window.__release("check_updates"));
  await t.see("Last check failed 5 minutes ago", "#update-title");
  assert.equal(await t.text("#update-line"), "Couldn't reach the release host.");
  await t.p.evaluate(() => window.__emit("updates", { state: "downloading", latest_version: "2026.12.1", progress: 42, automatic: true }));
  await t.see("Downloading Velmo 2026.12.1… 42%", "#update-line");
  assert.equal(await t.p.isVisible("#check-now"), false);
  await t.p.evaluate(() => window.__emit("updates", { state: "ready", latest_version: "2026.12.1", automatic: true, notes_url: "https://help.velmo.app/whats-new/2026.12.1/" }));
  await t.see("Velmo 2026.12.1 is ready", "#update-title");
  assert.equal(await t.p.getAttribute("#release-notes", "href"), "https://help.velmo.app/whats-new/2026.12.1/");
  await t.p.click("#restart");
  await t.see("That update isn’t ready any more. Choose Check now to look again.", "#restart-note");
  await t.p.click("#restart");
  await t.see("Velmo couldn’t install the update. Try again, or quit Velmo to install it.", "#restart-note");
  await t.p.click("#restart");
  await t.p.waitForFunction(() => document.getElementById("restart-note").hidden);
  await t.p.click("#automatic-updates");
  await t.see("Automatic checks are off.", "#automatic-off");
  assert.deepEqual((await t.named("set_update_prefs"))[0], { prefs: { automatic: false } });
  await t.p.click("#beta-releases");
  await t.see("Velmo couldn’t save the setting. Try again.", "#beta-releases-note");
  assert.equal(await t.p.isChecked("#beta-releases"), false);
  assert.deepEqual((await t.named("set_update_prefs"))[1], { prefs: { channel: "beta" } });
  await t.p.click("#error-reports");
  await t.see("Velmo couldn’t save the setting. Try again.", "#error-reports-note");
  assert.equal(await t.p.isChecked("#error-reports"), false);
  // Coming back to the window reads the choice again.
  await t.p.evaluate(() => window.dispatchEvent(new Event("focus")));
  await t.p.waitForFunction(() => document.getElementById("error-reports").checked);
  // A reload reads the plain route and checks no more.
  await t.p.reload();
  await t.heading("Updates");
  await t.called("get_updates");
  assert.equal((await t.named("check_updates")).length, 0);
  await t.close();
});

await run("Settings, Updates: states without a check, forced reports, remote mode", async () => {
  const cases = [
    [{ state: "unavailable" }, "This build can’t check for updates.", false, false],
    [{ state: "cant_install" }, "Install Velmo in your home folder to get updates.", true, false],
    [{ state: "never", automatic: true }, "Velmo hasn’t checked for updates yet.", true, true],
    [{ state: "up_to_date", updated_from: "2026.11.0", version: "2026.12.0" }, "Velmo was updated to 2026.12.0 today.", true, true],
  ];
  for (const [status, line, switches, checkNow] of cases) {
    const t = await page("#settings/updates", { get_prefs: [{ ...remote, error_reports_forced: true, error_reports: true }],
      get_updates: [status], send_test_report: [null, { reject: "The test report wasn't sent (Retry)." }] });
    await t.see(line, "#update-line");
    assert.equal(await t.p.isVisible("#update-switches"), switches, line);
    assert.equal(await t.p.isVisible("#check-now"), checkNow, line);
    assert.match(await t.text("#error-report-setting"), /Beta releases always send error reports\./);
    assert.equal(await t.text("#remote-note"), "This updates the app on this computer. notes.example.com is updated separately, from Velmo → About Velmo on that server.");
    if (status.state === "never") {
      await t.p.click("#send-test-report");
      await t.see("Test report sent.", "#test-report-note");
      await t.p.click("#send-test-report");
      await t.see(SOMETHING, "#test-report-note");
    }
    await t.close();
  }
  const f = await page("#settings/updates", { get_prefs: [local], get_updates: [{ reject: "no" }], check_updates: [{ reject: "no" }] });
  await f.see(SOMETHING, "#update-line");
  await f.p.click("#check-now");
  await f.see(SOMETHING, "#check-note");
  await f.close();
});

await run("Settings, Updates: a check keeps the switches under the pointer, the remote note stands apart, Escape closes", async () => {
  const now = new Date(Date.now() - 5 * 60 * 1000).toISOString().replace(/\.\d+Z$/, "Z");
  const t = await page("#settings/updates", { get_prefs: [{ ...remote, error_reports_forced: true, error_reports: true }],
    get_updates: [{ state: "up_to_date", version: "2026.12.0", automatic: true, checked_at: now }],
    check_updates: [{ hold: true, value: { state: "failed", automatic: true, error: "Couldn't reach the release host.", checked_at: now } }],
    close_settings: [null] });
  await t.see("Velmo is up to date.", "#update-line");
  const top = async () => (await t.p.locator("#update-switches").boundingBox()).y;
  const before = await top();
  await t.p.click("#check-now");
  await t.see("Checking…", "#check-now");
  assert.equal(await top(), before, "while the check runs");
  await t.p.evaluate(() => window.__release("check_updates"));
  await t.see("Last check failed 5 minutes ago", "#update-title");
  assert.equal(await top(), before, "once it failed");
  const send = await t.p.locator("#send-test-report").boundingBox();
  const note = await t.p.locator("#remote-note").boundingBox();
  assert.ok(note.y - (send.y + send.height) >= 16, `the remote note is ${note.y - (send.y + send.height)}px below the button`);
  await t.p.locator("#title").focus();
  await t.p.keyboard.press("Escape");
  await t.called("close_settings");
  await t.close();
});

await browser.close();
server.close();
if (failed) {
  console.log(`${failed} failed`);
  process.exit(1);
}
