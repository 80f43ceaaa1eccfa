// The shell's own page: first run, the Starting screen, start-up problems,
// the update screens and the Desktop settings window. It reaches the shell
// only through the bridge the shell injects (window.__velmoIpc) and never
// connects anywhere itself. The reading rules are exported for the page's
// own tests; the page starts itself only in a document with a #root.

// ================================================================ bridge

const ipc = () => window.__velmoIpc;

export function invoke(command, args = {}) {
  const bridge = ipc();
  if (!bridge) return Promise.reject(new Error("the shell's bridge is missing"));
  return bridge.invoke(command, args);
}

// Listens to a shell event; the returned function stops listening, also
// when it is called before the registration has answered.
export function listen(event, fn) {
  let dropped = false;
  let id = null;
  const stop = () => {
    dropped = true;
    if (id === null) return;
    ipc().handlers.delete(id);
    invoke("plugin:event|unlisten", { event, id }).catch(() => {});
    id = null;
  };
  invoke("plugin:event|listen", { event }).then((got) => {
    id = got;
    ipc().handlers.set(id, fn);
    if (dropped) stop();
  }, () => {});
  return stop;
}

// A rejection's text as people read it.
export const failureText = (e) => String((e && typeof e === "object" && "message" in e ? e.message : e) ?? "");

// ================================================================ shell state

export function applyShell(root, shell) {
  if (!shell || shell.kind !== "desktop") {
    root.removeAttribute("data-shell");
    root.removeAttribute("data-fullscreen");
    root.style.removeProperty("--shell-zoom");
    return;
  }
  root.setAttribute("data-shell", shell.os === "windows" || shell.os === "linux" ? shell.os : "desktop");
  if (shell.fullscreen === true) root.setAttribute("data-fullscreen", "");
  else root.removeAttribute("data-fullscreen");
  let zoom = shell.zoom;
  if (typeof zoom !== "number" || !(zoom > 0)) zoom = 1;
  root.style.setProperty("--shell-zoom", String(Math.min(5, Math.max(0.25, zoom))));
}

// ================================================================ reading

const object = (v) => (v && typeof v === "object" ? v : {});
const text = (v) => (typeof v === "string" ? v : "");
const textOrNull = (v) => (typeof v === "string" && v !== "" ? v : null);

const PANES = { settings: "data", "settings/updates": "updates", "settings/screenshots": "screenshots", "settings/quick_entry": "quick_entry" };
const ROUTE_PROBLEMS = ["unreachable", "not_velmo", "shell_too_old", "certificate"];

// The screen a location fragment names. The shell's own fragments
// ("problem=unreachable") are a parameter alone, so the part before the
// first "&" counts as a parameter too when it holds "=".
export function readRoute(hash) {
  const fragment = hash.startsWith("#") ? hash.slice(1) : hash;
  const [route, ...rest] = fragment.split("&");
  const params = new Map();
  for (const p of route.includes("=") ? [route, ...rest] : rest) {
    const i = p.indexOf("=");
    if (i < 0) params.set(p, "");
    else params.set(p.slice(0, i), p.slice(i + 1));
  }
  if (route in PANES) return { kind: "settings", pane: PANES[route], check: route === "settings/updates" && params.has("check") };
  if (route === "updating") return { kind: "updating" };
  const problem = params.get("problem");
  if (problem === "update_failed") return { kind: "update_failed" };
  if (ROUTE_PROBLEMS.includes(problem)) return { kind: "problem", problem };
  return { kind: "start" };
}

const folder = (f) => (f && typeof f === "object" && typeof f.path === "string" ? { path: f.path, display: text(f.display) || f.path } : null);

export function readPrefs(answer) {
  const a = object(answer);
  const user = object(a.user);
  return {
    ...a,
    mode: a.mode === "local" || a.mode === "remote" ? a.mode : null,
    data_folder: folder(a.data_folder),
    default_data_folder: folder(a.default_data_folder) ?? { path: "", display: "your data folder" },
    backup_folder: folder(a.backup_folder),
    server_url: textOrNull(a.server_url),
    version: text(a.version),
    user: { name: text(user.name), username: text(user.username) },
    os: a.os === "windows" || a.os === "linux" ? a.os : "macos",
    error_reports: a.error_reports === true,
    error_reports_forced: a.error_reports_forced === true,
  };
}

// The prefs the page shows when the shell can't be asked for them.
export function fallbackPrefs(shell) {
  const os = shell?.os;
  return readPrefs({ mode: "local", os: os === "windows" || os === "linux" ? os : undefined });
}

const PROBLEMS = ["data_in_use", "folder_missing", "binary_missing", "data_newer", "other", ...ROUTE_PROBLEMS];

// A failed `start` or `set_up`; null for an answer whose `ok` is true.
export function readProblem(answer) {
  const a = object(answer);
  if (a.ok === true) return null;
  const p = { error: PROBLEMS.includes(a.error) ? a.error : "other", detail: text(a.detail) };
  if (typeof a.min_shell_version === "string") p.min_shell_version = a.min_shell_version;
  return p;
}

export function readSetUp(answer) {
  const a = object(answer);
  if (a.ok === true) return { ok: true, created: a.created !== false };
  return { ok: false, problem: readProblem(a) };
}

export function readTest(answer) {
  const a = object(answer);
  if (a.ok === true)
    return { ok: true, url: text(a.url), version: text(a.version), plain_http: a.plain_http === true, local_or_tailnet: a.local_or_tailnet === true };
  const r = { ok: false, reason: ROUTE_PROBLEMS.includes(a.reason) ? a.reason : "unreachable" };
  if (typeof a.min_shell_version === "string") r.min_shell_version = a.min_shell_version;
  return r;
}

export function readRestart(answer) {
  const reason = object(answer).reason;
  return ["holds_typing_cancelled", "not_ready", "install_failed"].includes(reason) ? reason : "install_failed";
}

const UPDATE_STATES = ["never", "up_to_date", "checking", "downloading", "ready", "failed", "cant_install", "unavailable"];

export function readUpdates(answer) {
  const a = object(answer);
  const progress = typeof a.progress === "number" && Number.isFinite(a.progress) ? Math.min(100, Math.max(0, Math.round(a.progress))) : null;
  return {
    version: text(a.version),
    channel: a.channel === "beta" ? "beta" : "stable",
    automatic: a.automatic !== false,
    can_update: a.can_update === true,
    state: UPDATE_STATES.includes(a.state) ? a.state : "unavailable",
    latest_version: textOrNull(a.latest_version),
    notes_url: textOrNull(a.notes_url),
    checked_at: textOrNull(a.checked_at),
    error: textOrNull(a.error),
    error_detail: textOrNull(a.error_detail),
    progress,
    replaced: a.replaced === true,
    updated_from: textOrNull(a.updated_from),
  };
}

// The page's words that differ by system.
export function words(os) {
  if (os === "windows")
    return {
      here: "this PC", platform: "Windows", showFolder: "Show in File Explorer",
      folderNotShown: "File Explorer couldn’t show that folder. It may have moved, so choose it again.",
      quit: "Exit", quitIt: "Close it", syncing: "OneDrive, Dropbox…",
      ready: "The update installs when you exit Velmo. You can also restart now, and anything you’re typing will be kept.",
      cannotInstall: "Install Velmo with its installer to get updates.",
      installFailed: "Velmo couldn’t install the update. Try again, or exit Velmo to install it.",
    };
  if (os === "linux")
    return {
      here: "this computer", platform: "Linux", showFolder: "Show in File Manager",
      folderNotShown: "The file manager couldn’t show that folder. It may have moved, so choose it again.",
      quit: "Quit", quitIt: "Quit it", syncing: "Dropbox, OneDrive…",
      ready: "The update installs when you quit Velmo. You can also restart now, and anything you’re typing will be kept.",
      cannotInstall: "Install Velmo in your home folder to get updates.",
      installFailed: "Velmo couldn’t install the update. Try again, or quit Velmo to install it.",
    };
  return {
    here: "this Mac", platform: "macOS", showFolder: "Show in Finder",
    folderNotShown: "Finder couldn’t show that folder. It may have moved, so choose it again.",
    quit: "Quit", quitIt: "Quit it", syncing: "iCloud Drive, Dropbox…",
    ready: "The update installs when you quit Velmo. You can also restart now, and anything you’re typing will be kept.",
    cannotInstall: "Move Velmo to your Applications folder to get updates.",
    installFailed: "Velmo couldn’t install the update. Try again, or quit Velmo to install it.",
  };
}

export function hostOf(url) {
  try { return new URL(url).host; } catch { return url ?? ""; }
}

// The documentation host the address hints name.
export const EXAMPLE_HOST = "velmo.example.com";

// What an address the owner typed is tried at: the typed origin alone, or
// without a scheme the https origin and then the http one (with the port
// unless it is 80). Null for an address problem.
export function serverCandidates(typed) {
  const t = typed.trim();
  if (t === "" || /\s/u.test(t)) return null;
  const schemed = /^[a-z][a-z0-9+.-]*:\/\//i.test(t);
  let u;
  try { u = new URL(schemed ? t : `https://${t}`); } catch { return null; }
  if ((u.protocol !== "http:" && u.protocol !== "https:") || u.hostname === "") return null;
  if (schemed) return { host: u.host, list: [u.origin] };
  const plain = u.port && u.port !== "80" ? `${u.hostname}:${u.port}` : u.hostname;
  return { host: u.host, list: [`https://${u.host}`, `http://${plain}`] };
}

// What a failed address test says, and how.
export function serverTestMessage(result, host, w) {
  switch (result.reason) {
    case "certificate":
      return { kind: "error", text: `${host}’s certificate isn’t trusted, so Velmo can’t connect securely.` };
    case "not_velmo":
      return { kind: "error", text: `${host} isn’t a Velmo server. Check the address.` };
    case "shell_too_old": {
      const required = result.min_shell_version ? `version ${result.min_shell_version} of this app or later` : "a newer version of this app";
      return { kind: "warning", text: `${host} needs ${required}. Update Velmo on ${w.here}, then connect.`, update: true };
    }
    default:
      return { kind: "error", text: `Velmo couldn’t reach ${host}. Check the address and that the server is running, and then try again.` };
  }
}

export const PLAIN_HTTP_WARNING =
  "This server doesn’t use HTTPS. Your password and data cross the network unencrypted. Connect only on a network you trust.";

const trimSeparators = (p) => p.replace(/[/\\]+$/, "");

// Whether `child` is the folder `parent` or lies inside it.
export function insideFolder(child, parent) {
  const c = trimSeparators(child);
  const p = trimSeparators(parent);
  return c === p || c.startsWith(`${p}/`) || c.startsWith(`${p}\\`);
}

// The line under the data folder chooser for the folder's status.
export function dataFolderLine(status, isDefault, w) {
  const line = { text: "Velmo will start with no data in this folder.", refuses: false, warning: null };
  if (status.state === "velmo") line.text = "This folder has Velmo data, and Velmo will open it.";
  else if (status.state === "unwritable") Object.assign(line, { text: "Velmo can’t save to this folder. Choose another.", refuses: true });
  else if (status.state === "missing" && !isDefault) Object.assign(line, { text: "This folder isn’t there any more. Choose another.", refuses: true });
  if (status.synced)
    line.warning = `This folder syncs (${w.syncing}). Syncing can damage Velmo’s database while it’s open. A folder that doesn’t sync is safer.`;
  return line;
}

// The line under the backup folder chooser.
export function backupFolderLine(status, backupPath, dataPath) {
  if (insideFolder(backupPath, dataPath))
    return { text: "Choose a folder outside the data folder. Otherwise, deleting the data folder would delete your backups too.", refuses: true, warning: null };
  if (status.state === "unwritable") return { text: "Velmo can’t save to this folder. Choose another.", refuses: true, warning: null };
  if (status.synced)
    return { text: "This folder syncs, which suits backups. They aren’t encrypted, so the sync service can read them.", refuses: false, warning: null };
  return { text: "Velmo makes a backup here before every update and whenever you choose Back up now in Settings → Backups.", refuses: false, warning: null };
}

// "5 minutes ago" for a check `seconds` ago.
export function relativeTime(seconds) {
  if (!(seconds >= 60)) return "just now";
  const m = Math.round(seconds / 60);
  const count = (n, noun) => `${n} ${noun}${n === 1 ? "" : "s"}`;
  let span;
  if (m < 2) span = "1 minute";
  else if (m < 45) span = count(m, "minute");
  else if (m < 90) span = "about 1 hour";
  else if (m < 1440) span = `about ${count(Math.round(m / 60), "hour")}`;
  else if (m < 2520) span = "1 day";
  else if (m < 43200) span = count(Math.round(m / 1440), "day");
  else if (m < 86400) span = "about 1 month";
  else if (m < 525600) span = count(Math.round(m / 43200), "month");
  else {
    const y = Math.floor(m / 525600);
    const r = m % 525600;
    span = r < 131400 ? `about ${count(y, "year")}` : r < 394200 ? `over ${count(y, "year")}` : `almost ${count(y + 1, "year")}`;
  }
  return `${span} ago`;
}

// The status lines of the Updates pane: a title (or none), texts, and the
// controls that go with the state.
export function updateStatusView(u, w, now = Date.now()) {
  const ago = u.checked_at && !Number.isNaN(Date.parse(u.checked_at)) ? relativeTime((now - Date.parse(u.checked_at)) / 1000) : null;
  switch (u.state) {
    case "unavailable":
      return { lines: ["This build can’t check for updates."] };
    case "checking":
      return { lines: ["Checking…"] };
    case "downloading": {
      const what = u.latest_version ? `Velmo ${u.latest_version}` : "the update";
      return { lines: [`Downloading ${what}…${u.progress === null ? "" : ` ${u.progress}%`}`] };
    }
    case "ready":
      return { title: `Velmo ${u.latest_version ?? "update"} is ready`, lines: [w.ready], restart: true, notes: u.notes_url };
    case "failed":
      return { title: ago ? `Last check failed ${ago}` : "Last check failed", lines: [u.error ?? "Something went wrong. Try again."], error: true, checkNow: true };
    case "cant_install":
      return { lines: [w.cannotInstall], warning: true };
    default:
      if (u.updated_from) return { lines: [`Velmo was updated to ${u.version} today.`], checkNow: true };
      if (u.state === "never") return { lines: u.automatic ? ["Velmo hasn’t checked for updates yet."] : [], checkNow: true };
      return { lines: [ago ? `Velmo is up to date. It last checked ${ago}.` : "Velmo is up to date."], checkNow: true };
  }
}

function timeZone() {
  try { return Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC"; } catch { return "UTC"; }
}

// ================================================================ building the page

function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props ?? {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
    else if (k === "class") el.className = v;
    else if (typeof v === "boolean") el[k] = v;
    else el.setAttribute(k, v);
  }
  return fill(el, ...children);
}

// Puts `children` in `el` in place of what it held. An absent child (null,
// undefined, false) is left out, where the DOM would write it as text.
function fill(el, ...children) {
  el.replaceChildren(...children.flat(Infinity).filter((c) => c !== null && c !== undefined && c !== false));
  return el;
}

const root = () => document.getElementById("root");

// The screen shown now: results that arrive for an earlier one are dropped.
let screen = 0;
// What the current screen does with a key; false lets the key through.
let onKey = null;
// What the current screen stops when it is left.
let onLeave = null;
// The settings window's controller while it is shown.
let settings = null;

function show(title, ...content) {
  screen++;
  onKey = null;
  onLeave?.();
  onLeave = null;
  settings = null;
  document.title = title;
  fill(root(), content);
  return screen;
}
const current = (token) => token === screen;

const SOMETHING_WRONG = "Something went wrong. Try again.";
const REPORTS_WHY =
  "When something goes wrong, Velmo can send the error to our team so we know exactly what happened and can get it fixed. We don't send any of your personal data.";
const SAVE_FAILED = "Velmo couldn’t save the setting. Try again.";

// A place for the outcome of an action, beside it.
const note = (id) => h("p", { class: "note", role: "alert", id, hidden: true });
function say(el, message, kind = "error") {
  el.className = `note ${kind}`;
  el.textContent = message ?? "";
  el.hidden = !message;
}

function button(label, onclick, { primary = false, link = false, id } = {}) {
  return h("button", { type: "button", class: primary ? "primary" : link ? "link" : "", id, onclick }, label);
}

// Shows a button busy with `label` until the returned function is called.
function busy(b, label) {
  const before = b.textContent;
  b.textContent = label;
  b.setAttribute("aria-busy", "true");
  b.disabled = true;
  return () => {
    b.textContent = before;
    b.removeAttribute("aria-busy");
    b.disabled = false;
  };
}

function details(detail) {
  if (!detail) return null;
  const pre = h("pre", { id: "detail" }, detail);
  const copy = button("Copy", async () => {
    try {
      await navigator.clipboard.writeText(detail);
    } catch {
      // Without the clipboard interface the text is selected and copied.
      getSelection().selectAllChildren(pre);
      document.execCommand("copy");
    }
    copy.textContent = "Copied";
  }, { id: "copy-detail" });
  return h("details", {}, h("summary", {}, "Details"), pre, copy);
}

const brand = () => h("p", { class: "brand", "aria-hidden": "true" }, "Velmo");

// ================================================================ starting and problems

// The page's one `start` at a time: a caller while one runs gets its
// answer. A problem, or null once the shell has the window.
let startRunning = null;
function callStart() {
  startRunning ??= invoke("start").then(readProblem, (e) => ({ error: "other", detail: failureText(e) })).finally(() => {
    startRunning = null;
  });
  return startRunning;
}
// The start the start flow makes once for the page's life.
let firstStart = null;
const startOnce = () => (firstStart ??= callStart());

function showStarting(prefs) {
  const remote = prefs.mode === "remote";
  const line = h("p", { role: "status", id: "status" }, remote ? `Connecting to ${hostOf(prefs.server_url)}…` : "Starting Velmo…");
  const token = show("Velmo", h("main", { class: "screen center", id: "starting" }, brand(), line));
  if (!remote)
    setTimeout(() => {
      if (current(token)) line.textContent = "Velmo is still starting. After an update, this can take a minute.";
    }, 15000);
}

// Starts the window's server once, then shows what went wrong, if anything.
async function startFlow(prefs) {
  showStarting(prefs);
  const token = screen;
  const problem = await startOnce();
  if (problem && current(token)) showProblem(prefs, problem, 0);
}

// The actions problem screens offer.
function actionOf(kind, prefs, where) {
  const w = words(prefs.os);
  const run = (command, args) => async () => {
    try { await invoke(command, args); } catch { say(where, SOMETHING_WRONG); }
  };
  switch (kind) {
    case "settings": return { label: "Desktop settings…", run: run("open_settings", { pane: null, check: false }) };
    case "update": return { label: "Check for updates…", run: run("open_settings", { pane: "updates", check: true }) };
    default: return { label: w.quit, run: run("quit") };
  }
}

// The title, message and actions of a start problem; `shown` is the data
// folder the message names.
export function problemView(prefs, problem, shown = (prefs.data_folder ?? prefs.default_data_folder).display) {
  const w = words(prefs.os);
  const host = hostOf(prefs.server_url) || "Velmo";
  const required = problem.min_shell_version ? `version ${problem.min_shell_version} or later` : "a newer version of this app";
  switch (problem.error) {
    case "data_in_use":
      return { title: "Your data is open somewhere else", actions: ["retry", "settings"],
        message: [`Another Velmo is using ${shown}, perhaps `, h("code", {}, "velmo run"), ` in a terminal. ${w.quitIt}, then try again.`] };
    case "folder_missing":
      return { title: "Can’t find your data folder", actions: ["retry", "settings"],
        message: [`${shown} isn’t there. If it’s on an external drive, connect the drive and then try again.`] };
    case "data_newer":
      return { title: "This data needs a newer Velmo", actions: ["update", "quit"],
        message: [`Your data was last opened by a newer version of Velmo. Update Velmo on ${w.here}, and then open it again.`] };
    case "binary_missing":
      return { title: "Velmo is incomplete", actions: ["quit"], message: ["Part of the app is missing. Install Velmo again. Your data is safe."] };
    case "unreachable":
      return { title: `Can’t reach ${host}`, actions: ["retry", "settings"],
        message: ["Check your connection and that the server is running. Velmo will keep trying."] };
    case "not_velmo":
    case "certificate":
      return { title: `${host} isn’t answering as Velmo`, actions: ["retry", "settings"],
        message: [serverTestMessage({ reason: problem.error }, host, w).text] };
    case "shell_too_old":
      return { title: "This app needs updating", actions: ["update", "quit"],
        message: [`${host} needs ${required}. Update Velmo on ${w.here}, and then open it again.`] };
    default:
      return { title: "Velmo couldn’t start", actions: ["retry", "settings"], details: true,
        message: ["Something went wrong while Velmo was starting. Your data is safe."] };
  }
}

function showProblem(prefs, problem, attempt) {
  const view = problemView(prefs, problem);
  const title = h("h1", { tabindex: "-1", id: "title" }, view.title);
  const outcome = note("problem-note");
  let retryButton = null;
  const retry = async (byOwner) => {
    if (startRunning) return;
    const local = prefs.mode !== "remote";
    const done = byOwner ? busy(retryButton, "Trying…") : () => {};
    const slow = byOwner && setTimeout(() => { if (local) retryButton.textContent = "Still starting…"; }, 15000);
    const next = await callStart();
    clearTimeout(slow);
    done();
    if (!current(token)) return;
    if (!next) return showStarting(prefs);
    showProblem(prefs, next, byOwner ? attempt + 1 : attempt);
    if (byOwner) document.getElementById("title").focus();
  };
  const buttons = view.actions.map((kind, i) => {
    if (kind === "retry") return (retryButton = button("Try again", () => retry(true), { primary: i === 0, id: "retry" }));
    const a = actionOf(kind, prefs, outcome);
    return button(a.label, a.run, { primary: i === 0, id: kind });
  });
  const token = show("Velmo", h("main", { class: "screen center", id: "problem", "data-problem": problem.error, "data-attempt": String(attempt) },
    title, h("p", { id: "message" }, ...view.message), view.details ? details(problem.detail) : null,
    h("div", { class: "actions" }, buttons), outcome));
  if (problem.error === "unreachable") {
    const again = () => {
      if (!current(token)) return;
      if (startRunning) setTimeout(again, 30000);
      else retry(false);
    };
    setTimeout(again, 30000);
  }
}

// ================================================================ updates

function showUpdating() {
  show("Velmo", h("main", { class: "screen center", id: "updating" }, brand(), h("h1", { id: "title" }, "Updating Velmo…")));
}

function showUpdateFailed(prefs, reason, detail, replaced) {
  const w = words(prefs.os);
  const copy = prefs.version ? `Velmo ${prefs.version}` : `Velmo for ${w.platform}`;
  const kept = replaced
    ? `This window is still ${copy}, but the copy now installed may not open. Install Velmo again. Your data is safe.`
    : `${copy} is still installed and your data is safe.`;
  // After a success the screen stays, busy, until the shell loads the server's page.
  const go = button("Continue", async () => {
    busy(go, "Opening Velmo…");
    const problem = await callStart();
    if (problem && current(token)) showProblem(prefs, problem, 0);
  }, { primary: true, id: "continue" });
  const token = show("Velmo", h("main", { class: "screen center", id: "update-failed" },
    h("h1", { id: "title" }, "Velmo couldn’t update"),
    h("p", { id: "message" }, `${reason.trim() || "Something went wrong."} ${kept}`),
    details(detail), h("div", { class: "actions" }, go)));
}

// ================================================================ the server address

// The address field's check: candidates, the plain-http warning, one check
// at a time, typing cancels a running check's outcome.
function addressCheck(prefs, ui) {
  const w = words(prefs.os);
  let run = 0;
  let running = false;
  let warned = null;
  const stopRunning = () => {
    run++;
    running = false;
    ui.busy(false);
  };
  return {
    get running() { return running; },
    get warned() { return warned !== null; },
    typed() {
      if (running) stopRunning();
      warned = null;
      ui.note(null);
    },
    cancel() {
      if (!running) return false;
      stopRunning();
      return true;
    },
    // The passed test, or null when the owner has been told why not.
    async submit(typed) {
      if (running) return null;
      const c = serverCandidates(typed);
      if (!c) {
        ui.note({ kind: "error", text: `Enter your server’s address, such as ${EXAMPLE_HOST}.` });
        return null;
      }
      const mine = ++run;
      running = true;
      ui.busy(true);
      ui.note(null);
      let answer;
      try {
        answer = readTest(await invoke("test_server", { url: c.list[0] }));
        if (!answer.ok && answer.reason === "unreachable" && c.list.length > 1 && mine === run) {
          const second = readTest(await invoke("test_server", { url: c.list[1] }));
          if (second.ok || second.reason !== "unreachable") answer = second;
        }
      } catch {
        answer = null;
      }
      if (mine !== run) return null;
      running = false;
      ui.busy(false);
      if (!answer) {
        ui.note({ kind: "error", text: SOMETHING_WRONG });
        return null;
      }
      if (!answer.ok) {
        ui.note(serverTestMessage(answer, c.host, w));
        return null;
      }
      if (answer.plain_http && !answer.local_or_tailnet && warned !== typed.trim()) {
        warned = typed.trim();
        ui.note({ kind: "warning", text: PLAIN_HTTP_WARNING });
        return null;
      }
      return answer;
    },
  };
}

// The address field with its note; `onType` follows every change.
function addressField(value, onType) {
  const input = h("input", { type: "text", id: "server-address", name: "server", autocomplete: "url", spellcheck: "false",
    inputmode: "url", placeholder: EXAMPLE_HOST, value, oninput: () => onType(input.value) });
  const box = h("p", { class: "note", id: "server-note", role: "alert", hidden: true });
  return { input, box, el: h("div", { class: "field" }, h("label", { for: "server-address" }, "Server address"), input, box) };
}

// The address check's busy state on its submit button, `b()`: "Checking…"
// while a check runs, then the label `label()` gives it.
function checkingOn(b, label) {
  let done = null;
  return (on) => {
    if (on) return void (done ??= busy(b(), "Checking…"));
    done?.();
    done = null;
    label();
  };
}

// Shows a check's note in `box`; "Check for updates…" runs `update`.
function showAddressNote(box, n, update) {
  if (!n) return say(box, null);
  say(box, n.text, n.kind);
  if (n.update) box.append(" ", button("Check for updates…", update, { id: "address-update" }));
}

// ================================================================ folders

// Each folder's status, asked once per path and remembered.
const statuses = new Map();
function folderStatus(path) {
  if (!statuses.has(path)) {
    const asked = invoke("inspect_folder", { path }).then((s) => ({ state: text(object(s).state), synced: object(s).synced === true }));
    asked.catch(() => statuses.delete(path));
    statuses.set(path, asked);
  }
  return statuses.get(path);
}
// A choice the folder dialog answered: its folder and status.
function chosen(answer) {
  const f = folder(answer);
  if (f && answer.folder) statuses.set(f.path, Promise.resolve({ state: text(answer.folder.state), synced: answer.folder.synced === true }));
  return f;
}

// A folder chooser: the folder, its buttons and its line. `line(status)`
// words the line; the chooser asks for the status itself.
function folderChooser({ id, label, shown, line, choose, reset, reveal, w }) {
  const lineEl = h("p", { class: "note", id: `${id}-line`, tabindex: "-1" });
  const warnEl = h("p", { class: "note warning", id: `${id}-warning`, hidden: true });
  const outcome = note(`${id}-note`);
  const buttons = [button("Change…", choose, { id: `${id}-change` })];
  if (reset) buttons.push(button("Use the default folder", reset, { id: `${id}-default` }));
  if (reveal)
    buttons.push(button(w.showFolder, async () => {
      try { await invoke("show_in_finder", { path: shown.path }); say(outcome, null); } catch { say(outcome, w.folderNotShown); }
    }, { id: `${id}-show` }));
  const el = h("div", { class: "chooser", id },
    h("p", { class: "chooser-label" }, label), h("p", { class: "folder", title: shown.path }, shown.display),
    h("div", { class: "buttons" }, buttons), lineEl, warnEl, outcome);
  folderStatus(shown.path).then((status) => {
    const l = line(status);
    say(lineEl, l.text, l.refuses ? "error" : "info");
    if (l.warning) say(warnEl, l.warning, "warning");
  }, () => say(outcome, SOMETHING_WRONG));
  return { el, outcome, focus: () => lineEl.focus() };
}

// The first refusal among folder lines, after their statuses are known.
async function firstRefusal(checks) {
  for (const [path, line, chooser] of checks) {
    let status;
    try { status = await folderStatus(path); } catch { continue; }
    if (line(status).refuses) return chooser;
  }
  return null;
}

// ================================================================ first run

const FIRST_RUN_STEPS = ["Welcome", "Your data", "Getting ready", "About you", "Your look", "Backups", "All done"];
const SETUP_STEPS = ["folder", "server", "database", "owner"];

function showFirstRun(prefs) {
  const w = words(prefs.os);
  const state = { folder: null, reports: prefs.error_reports, advanced: false, address: "" };
  const shownFolder = () => state.folder ?? prefs.default_data_folder;
  const ownerOf = () => ({ name: prefs.user.name.trim(), username: prefs.user.username, time_zone: timeZone(),
    error_reports: prefs.error_reports_forced || state.reports });

  // The step's screen beside the step list: its token and its main column.
  const frame = (step) => {
    const list = h("ol", { class: "steps", "aria-label": "Setting up Velmo" },
      FIRST_RUN_STEPS.map((name, i) => h("li", { class: i < step ? "done" : i === step ? "current" : "", "aria-current": i === step ? "step" : false }, name)));
    const main = h("main", { class: "screen", "data-step": String(step) });
    return { token: show("Welcome to Velmo", h("div", { class: "first-run" }, h("aside", {}, brand(), list), main)), main };
  };

  const reportsChoice = () => {
    if (prefs.error_reports_forced)
      return h("div", { class: "reports", id: "reports-choice" }, h("p", {}, "Beta releases always send error reports."), h("p", { class: "muted" }, REPORTS_WHY));
    return h("div", { class: "reports", id: "reports-choice" },
      h("label", { class: "check" }, h("input", { type: "checkbox", id: "error-reports", checked: state.reports,
        onchange: (e) => { state.reports = e.target.checked; } }), "Send error reports"),
      h("p", { class: "muted" }, REPORTS_WHY));
  };

  function welcome() {
    const go = button("Get started", local, { primary: true, id: "get-started" });
    frame(0).main.append(h("h1", { id: "title" }, "Welcome to Velmo"), h("p", {}, "Velmo is a calm home for everything in your life."),
      h("ul", { class: "features" },
        h("li", {}, h("strong", {}, "People and notes"), h("span", {}, "Keep birthdays, conversations, ideas and gifts linked together.")),
        h("li", {}, h("strong", {}, "Projects and tasks"), h("span", {}, "See what you’re working on and what’s next.")),
        h("li", {}, h("strong", {}, "Find anything"), h("span", {}, "One search box finds all of it, even half-remembered names."))),
      h("div", { class: "actions" }, go));
    go.focus();
  }

  function local() {
    const { token, main } = frame(1);
    const isDefault = state.folder === null;
    const line = (status) => dataFolderLine(status, isDefault, w);
    const chooser = folderChooser({ id: "data-folder", label: "Data folder", shown: shownFolder(), line, w,
      choose: async () => {
        try {
          const got = chosen(await invoke("choose_folder"));
          if (got && current(token)) {
            state.folder = got.path === prefs.default_data_folder.path ? null : got;
            state.advanced = true;
            local();
          }
        } catch { say(chooser.outcome, SOMETHING_WRONG); }
      },
      reset: isDefault ? null : () => { state.folder = null; local(); } });
    const advanced = h("div", { id: "advanced", hidden: !state.advanced }, chooser.el);
    const toggle = h("button", { type: "button", class: "link", id: "advanced-options", "aria-expanded": String(state.advanced), "aria-controls": "advanced",
      onclick: () => { state.advanced = !state.advanced; advanced.hidden = !state.advanced; toggle.setAttribute("aria-expanded", String(state.advanced)); } },
    "Advanced options");
    const title = h("h1", { id: "title" }, `Keep your data on ${w.here}`);
    const lead = h("p", { id: "lead" }, "Everything stays in one folder here. It’s private to you and works offline, and you can move it to a server later.");
    const submit = button(`Keep my data on ${w.here}`, async () => {
      const refusing = await firstRefusal([[shownFolder().path, line, chooser]]);
      if (!current(token)) return;
      if (refusing) {
        state.advanced = true;
        advanced.hidden = false;
        toggle.setAttribute("aria-expanded", "true");
        return refusing.focus();
      }
      let holds = false;
      try { holds = (await folderStatus(shownFolder().path)).state === "velmo"; } catch { /* said as new data */ }
      if (current(token)) ready(holds);
    }, { primary: true, id: "keep-data" });
    main.append(title, lead, reportsChoice(), toggle, advanced,
      h("div", { class: "actions" }, submit, button("Use Velmo on a server", server, { link: true, id: "use-server" })));
    folderStatus(shownFolder().path).then((status) => {
      if (!current(token) || status.state !== "velmo") return;
      title.textContent = `Open your data on ${w.here}`;
      lead.textContent = "Velmo will open the data that’s already in this folder.";
      submit.textContent = "Open my data";
    }, () => {});
    onKey = (e) => e.key === "Escape" && (welcome(), true);
    submit.focus();
  }

  function server() {
    const { token, main } = frame(1);
    const connect = button("Connect", () => submit(), { primary: true, id: "connect" });
    const label = () => { if (!check.running) connect.textContent = check.warned ? "Connect anyway" : "Connect"; };
    const field = addressField(state.address, (v) => { state.address = v; check.typed(); label(); });
    const check = addressCheck(prefs, {
      busy: checkingOn(() => connect, label),
      note: (n) => showAddressNote(field.box, n, () => invoke("open_settings", { pane: "updates", check: true }).catch(() => say(field.box, SOMETHING_WRONG))),
    });
    const submit = async () => {
      if (check.running || connect.disabled) return;
      const passed = await check.submit(field.input.value);
      label();
      if (!passed || !current(token)) return;
      connect.disabled = true;
      try {
        if (!prefs.error_reports_forced && state.reports !== prefs.error_reports) await invoke("set_error_reports", { on: state.reports });
        const applied = await invoke("apply_prefs", { prefs: { mode: "remote", data_folder: null, server_url: passed.url } });
        if (object(applied).ok === true) return;
      } catch {
        if (current(token)) say(field.box, SOMETHING_WRONG);
      }
      connect.disabled = false;
    };
    field.input.addEventListener("keydown", (e) => { if (e.key === "Enter") submit(); });
    main.append(h("h1", { id: "title" }, "Use Velmo on a server"),
      h("p", {}, "Open the Velmo you or someone you trust runs on a server. You’ll sign in with its username and password."),
      field.el, reportsChoice(),
      h("div", { class: "actions" }, connect, button(`Keep my data on ${w.here} instead`, local, { link: true, id: "use-local" })));
    onKey = (e) => e.key === "Escape" && (check.cancel() || local(), true);
    field.input.focus();
  }

  function ready(holds) {
    const names = [holds ? "Checking your data folder" : "Creating your data folder", "Starting Velmo", "Setting up your database", "Finishing up"];
    const lines = names.map((t) => h("li", {}, t));
    const outcome = h("div", { id: "setup-outcome" });
    const { token, main } = frame(2);
    main.append(h("h1", { id: "title" }, "Getting Velmo ready"), h("p", {}, "This takes a few seconds."),
      h("ol", { class: "progress", id: "setup-steps" }, lines), outcome);
    // The lines move on one at a time, at most every 400 milliseconds.
    let reached = 0;
    let shown = 0;
    let succeeded = false;
    let pacing = null;
    const paint = () => lines.forEach((l, i) => { l.className = i < shown ? "done" : i === shown ? "current" : ""; });
    const advance = () => {
      pacing = null;
      if (!current(token)) return;
      if (shown < reached) {
        shown++;
        paint();
      }
      if (shown < reached) pacing = setTimeout(advance, 400);
      else if (succeeded && shown === lines.length) finish();
    };
    const reach = (n) => {
      reached = Math.max(reached, n);
      if (!pacing) pacing = setTimeout(advance, shown === 0 ? 0 : 400);
    };
    const stop = listen("setup_progress", (payload) => {
      const i = SETUP_STEPS.indexOf(object(payload).step);
      if (i >= 0) reach(i + 1);
    });
    onLeave = stop;
    paint();
    const setUpPrefs = { ...prefs, mode: "local", data_folder: state.folder };
    const finish = () => {
      const go = button("Continue", () => open(), { primary: true, id: "continue" });
      const open = async () => {
        busy(go, "Opening Velmo…");
        const problem = await callStart();
        if (problem && current(token)) showProblem(setUpPrefs, problem, 0);
      };
      fill(outcome, h("div", { class: "actions" }, go));
      open();
    };
    const failed = (problem) => {
      stop();
      const view = problemView(prefs, problem, shownFolder().display);
      const where = note("setup-note");
      const actions = [];
      if (problem.error !== "binary_missing")
        actions.push(button("Choose another folder", () => { state.advanced = true; local(); }, { id: "choose-another" }));
      if (problem.error === "data_newer" || problem.error === "binary_missing") {
        const a = actionOf(problem.error === "data_newer" ? "update" : "quit", prefs, where);
        actions.push(button(a.label, a.run, { id: problem.error === "data_newer" ? "update" : "quit" }));
      } else {
        actions.push(button("Try again", () => ready(holds), { id: "retry" }));
      }
      actions[actions.length - 1].classList.add("primary");
      fill(outcome, h("h2", { id: "setup-problem", tabindex: "-1" }, view.title), h("p", { id: "message" }, ...view.message),
        view.details ? details(problem.detail) : null, h("div", { class: "actions" }, actions), where);
      document.getElementById("setup-problem").focus();
    };
    invoke("set_up", { dataFolder: state.folder?.path ?? null, owner: ownerOf() }).then((answer) => {
      if (!current(token)) return;
      const r = readSetUp(answer);
      if (!r.ok) return failed(r.problem);
      stop();
      succeeded = true;
      reach(lines.length);
    }, (e) => {
      if (current(token)) failed({ error: "other", detail: failureText(e) });
    });
  }

  welcome();
}

// ================================================================ settings

function showSettings(prefs, route) {
  const w = words(prefs.os);
  const panes = [["data", "Data"], ["updates", "Updates"]];
  if (prefs.os === "macos") panes.push(["quick_entry", "Shortcuts"], ["screenshots", "Screenshots"]);
  const pane = h("section", { id: "pane", "aria-live": "polite" });
  const helpNote = note("help-note");
  const items = new Map();
  const nav = h("nav", { "aria-label": "Desktop settings" }, h("h2", {}, "Desktop settings"),
    h("ul", {}, panes.map(([key, name]) => {
      const b = h("button", { type: "button", id: `pane-${key}`, onclick: () => go(key, false, true) }, name);
      items.set(key, b);
      return h("li", {}, b);
    })),
    h("p", { class: "muted footer", id: "footer" }, `Velmo ${prefs.version} for ${w.platform}`), helpNote);
  const token = show("Desktop settings", h("div", { class: "settings" }, nav, pane));
  let shown = null;
  let leavePane = () => {};
  let paneChecks = null;
  // "Check for updates…" inside the window.
  const askCheck = () => go("updates", true);
  onLeave = () => leavePane();

  function go(key, check, byOwner = false) {
    if (!current(token)) return;
    const next = panes.some(([k]) => k === key) ? key : "data";
    if (next !== shown) {
      leavePane();
      shown = next;
      for (const [k, b] of items) {
        if (k === next) b.setAttribute("aria-current", "page");
        else b.removeAttribute("aria-current");
      }
      if (byOwner) history.replaceState(null, "", next === "data" ? "#settings" : `#settings/${next}`);
      const made = next === "updates" ? updatesPane(prefs, w, token, pane) : dataPane(prefs, w, token, pane, askCheck);
      leavePane = made.leave;
      paneKey = made.onKey;
      paneChecks = made.check;
    }
    if (check) {
      pane.querySelector("h1")?.focus();
      paneChecks?.();
    }
  }
  let paneKey = null;

  onKey = (e) => {
    if (e.key === "F1" && !e.altKey && !e.ctrlKey && !e.metaKey && !e.shiftKey) {
      say(helpNote, null);
      invoke("open_help").catch(() => say(helpNote, SOMETHING_WRONG));
      return true;
    }
    return paneKey?.(e) ?? false;
  };
  settings = { go };
  go(route.pane, route.check);
}

function dataPane(prefs, w, token, pane, askCheck) {
  const here = w.here;
  const state = {
    tile: prefs.mode === "remote" ? "remote" : "local",
    data: prefs.data_folder && prefs.data_folder.path !== prefs.default_data_folder.path ? prefs.data_folder : null,
    backup: prefs.backup_folder,
    address: prefs.server_url ?? "",
    applying: false,
  };
  const dataShown = () => state.data ?? prefs.default_data_folder;
  const defaultBackup = () => ({ path: `${dataShown().path} Backups`, display: `${dataShown().display} Backups` });
  const backupShown = () => state.backup ?? defaultBackup();
  const sameData = () => (state.data?.path ?? null) === (prefs.data_folder && prefs.data_folder.path !== prefs.default_data_folder.path ? prefs.data_folder.path : null);
  const sameBackup = () => (state.backup?.path ?? null) === (prefs.backup_folder?.path ?? null);
  let check = null;
  let holds = false;
  let submitButton = null;
  let cancelButton = null;
  let outcome = null;

  // What the submit button does now: its label, or nothing to do.
  const plan = () => {
    if (state.tile === "remote") {
      const c = serverCandidates(state.address);
      if (prefs.mode === "remote" && prefs.server_url && c && c.list.includes(prefs.server_url)) return null;
      return check?.warned ? "Connect anyway" : "Connect";
    }
    if (prefs.mode === "remote") return holds ? "Open this folder" : `Switch to ${here}`;
    if (sameData()) return sameBackup() ? null : "Save";
    return holds ? "Open this folder" : "Use this folder";
  };
  const label = () => {
    if (!submitButton || state.applying || check?.running) return;
    const p = plan();
    submitButton.textContent = p ?? "Done";
    cancelButton.hidden = p === null;
  };

  const close = () => invoke("close_settings").catch(() => say(outcome, SOMETHING_WRONG));
  const apply = async (choice) => {
    state.applying = true;
    submitButton.disabled = true;
    submitButton.setAttribute("aria-busy", "true");
    try {
      const answer = await invoke("apply_prefs", { prefs: choice });
      if (object(answer).ok === true) return;
    } catch {
      if (current(token)) say(outcome, SOMETHING_WRONG);
    } finally {
      state.applying = false;
      if (current(token)) {
        submitButton.disabled = false;
        submitButton.removeAttribute("aria-busy");
        label();
      }
    }
  };

  let choosers = [];
  const submit = async () => {
    if (state.applying || check?.running) return;
    say(outcome, null);
    if (plan() === null) return close();
    if (state.tile === "remote") {
      const passed = await check.submit(state.address);
      label();
      if (passed && current(token)) apply({ mode: "remote", data_folder: prefs.data_folder?.path ?? null, server_url: passed.url });
      return;
    }
    // The save has begun: until it ends, another submission is ignored.
    state.applying = true;
    const refusing = await firstRefusal(choosers);
    state.applying = false;
    if (!current(token)) return;
    if (refusing) return refusing.focus();
    apply({ mode: "local", data_folder: state.data?.path ?? null, server_url: prefs.server_url, backup_folder: state.backup?.path ?? "" });
  };

  function render() {
    const tile = (key, title, body) => h("button", { type: "button", class: "tile", role: "radio", id: `tile-${key}`,
      "aria-checked": String(state.tile === key), onclick: () => { if (state.tile !== key) { state.tile = key; render(); } } },
    h("strong", {}, title), h("span", {}, body));
    const body = [];
    choosers = [];
    check = null;
    holds = false;
    if (state.tile === "local") {
      const dataLine = (status) => dataFolderLine(status, state.data === null, w);
      const data = folderChooser({ id: "data-folder", label: "Data folder", shown: dataShown(), line: dataLine, w, reveal: true,
        choose: async () => {
          try {
            const got = chosen(await invoke("choose_folder"));
            if (got && current(token)) {
              state.data = got.path === prefs.default_data_folder.path ? null : got;
              render();
            }
          } catch { say(data.outcome, SOMETHING_WRONG); }
        },
        reset: state.data === null ? null : () => { state.data = null; render(); } });
      const backupLine = (status) => backupFolderLine(status, backupShown().path, dataShown().path);
      const backup = folderChooser({ id: "backup-folder", label: "Backup folder", shown: backupShown(), line: backupLine, w, reveal: true,
        choose: async () => {
          try {
            const got = chosen(await invoke("choose_backup_folder"));
            if (got && current(token)) {
              state.backup = got.path === defaultBackup().path ? null : got;
              render();
            }
          } catch { say(backup.outcome, SOMETHING_WRONG); }
        } });
      choosers = [[dataShown().path, dataLine, data], [backupShown().path, backupLine, backup]];
      body.push(data.el, backup.el);
      const mine = dataShown().path;
      folderStatus(mine).then((s) => {
        if (current(token) && state.tile === "local" && dataShown().path === mine) {
          holds = s.state === "velmo";
          label();
        }
      }, () => {});
    } else {
      const field = addressField(state.address, (v) => { state.address = v; check.typed(); label(); });
      check = addressCheck(prefs, {
        busy: checkingOn(() => submitButton, label),
        note: (n) => showAddressNote(field.box, n, askCheck),
      });
      field.input.addEventListener("keydown", (e) => { if (e.key === "Enter") submit(); });
      body.push(field.el);
    }
    submitButton = button("Done", submit, { primary: true, id: "submit" });
    cancelButton = button("Cancel", close, { id: "cancel" });
    outcome = note("data-note");
    fill(pane, h("h1", { id: "title", tabindex: "-1" }, "Data"), h("p", {}, "Where Velmo keeps your notes, people and files."),
      h("div", { class: "tiles", role: "radiogroup", "aria-label": "Where your data lives" },
        tile("local", `Keep my data on ${here}`, `Your data stays private on ${here} and works offline.`),
        tile("remote", "Connect to a Velmo server", "Use the data on a server you run. You’ll sign in with its username and password.")),
      ...body, h("div", { class: "actions" }, submitButton, cancelButton), outcome);
    label();
  }
  render();
  return {
    leave: () => {},
    check: null,
    onKey: (e) => {
      if (e.key !== "Escape") return false;
      if (!check?.cancel() && !state.applying) close();
      return true;
    },
  };
}

function updatesPane(prefs, w, token, pane) {
  let status = null;
  let loadFailed = false;
  let checking = false;
  let saving = false;
  const statusBox = h("div", { id: "update-status", "aria-live": "polite" });
  const checkNote = note("check-note");
  const restartNote = note("restart-note");
  const checkButton = button("Check now", () => runCheck(), { id: "check-now" });

  const setUpdates = (answer) => {
    status = readUpdates(answer);
    loadFailed = false;
    renderStatus();
  };
  async function runCheck() {
    if (checking) return;
    checking = true;
    say(checkNote, null);
    renderStatus();
    try {
      setUpdates(await invoke("check_updates"));
    } catch {
      if (current(token)) say(checkNote, SOMETHING_WRONG);
    }
    checking = false;
    if (current(token)) renderStatus();
  }

  function renderStatus() {
    if (!current(token)) return;
    const parts = [];
    let showCheck = checking || loadFailed;
    if (status) {
      const v = updateStatusView(status, w);
      if (v.title) parts.push(h("h2", { id: "update-title" }, v.title));
      for (const line of v.lines) parts.push(h("p", { class: v.error ? "error" : v.warning ? "warning" : "", id: "update-line" }, line));
      if (v.restart) {
        const restart = button("Restart to update", async () => {
          say(restartNote, null);
          try {
            const reason = readRestart(await invoke("restart_to_update"));
            if (reason === "not_ready") say(restartNote, "That update isn’t ready any more. Choose Check now to look again.");
            else if (reason === "install_failed") say(restartNote, w.installFailed);
          } catch { say(restartNote, SOMETHING_WRONG); }
        }, { primary: true, id: "restart" });
        parts.push(h("div", { class: "actions" }, restart, v.notes ? h("a", { href: v.notes, id: "release-notes", target: "_blank", rel: "noopener" }, "Release notes") : null), restartNote);
      }
      if (v.checkNow) showCheck = true;
      if (!status.automatic) parts.push(h("p", { class: "muted", id: "automatic-off" }, "Automatic checks are off."));
    } else if (loadFailed) {
      parts.push(h("p", { class: "error", id: "update-line" }, SOMETHING_WRONG));
    }
    if (showCheck) {
      checkButton.textContent = checking ? "Checking…" : "Check now";
      checkButton.disabled = checking;
      if (checking) checkButton.setAttribute("aria-busy", "true");
      else checkButton.removeAttribute("aria-busy");
      parts.push(h("div", { class: "actions" }, checkButton), checkNote);
    }
    fill(statusBox, parts);
    switches.hidden = !status || status.state === "unavailable";
    if (status) {
      automatic.input.checked = status.automatic;
      beta.input.checked = status.channel === "beta";
    }
  }

  const toggle = (id, title, why, member) => {
    const input = h("input", { type: "checkbox", role: "switch", id });
    const where = note(`${id}-note`);
    input.addEventListener("change", async () => {
      const on = input.checked;
      say(where, null);
      try {
        setUpdates(await invoke("set_update_prefs", { prefs: member(on) }));
      } catch {
        input.checked = !on;
        if (current(token)) say(where, SAVE_FAILED);
      }
    });
    return { input, el: h("div", { class: "switch" }, h("label", { class: "check" }, input, title), h("p", { class: "muted" }, why), where) };
  };
  const automatic = toggle("automatic-updates", "Check for updates automatically",
    "Once a day Velmo asks its release site for the newest version and downloads it in the background. It sends nothing about you or your data.",
    (on) => ({ automatic: on }));
  const beta = toggle("beta-releases", "Beta releases",
    "Beta releases give you new features before they’re stable, and they can have rough edges. Turning this off never takes you back a version. You’ll move to the stable release once it’s newer than yours.",
    (on) => ({ channel: on ? "beta" : "stable" }));
  const switches = h("div", { id: "update-switches", hidden: true }, automatic.el, beta.el);

  // The error-report setting, as the prefs say.
  const reports = h("div", { id: "error-report-setting" });
  const renderReports = (p) => {
    if (p.error_reports_forced) {
      const sent = note("test-report-note");
      const send = button("Send test crash report", async () => {
        const done = busy(send, "Sending…");
        say(sent, null);
        try {
          await invoke("send_test_report");
          say(sent, "Test report sent.", "info");
        } catch { say(sent, SOMETHING_WRONG); }
        done();
      }, { id: "send-test-report" });
      fill(reports, h("h2", {}, "Error reports"), h("p", {}, "Beta releases always send error reports."), h("p", { class: "muted" }, REPORTS_WHY),
        h("div", { class: "actions" }, send), sent);
      return;
    }
    const where = note("error-reports-note");
    const input = h("input", { type: "checkbox", role: "switch", id: "error-reports", checked: p.error_reports });
    input.addEventListener("change", async () => {
      const on = input.checked;
      saving = true;
      say(where, null);
      try {
        input.checked = (await invoke("set_error_reports", { on })) === true;
      } catch {
        input.checked = !on;
        if (current(token)) say(where, SAVE_FAILED);
      }
      saving = false;
    });
    fill(reports, h("h2", {}, "Error reports"), h("label", { class: "check" }, input, "Send error reports"), h("p", { class: "muted" }, REPORTS_WHY), where);
  };
  renderReports(prefs);
  const onFocus = async () => {
    if (saving) return;
    try {
      const fresh = readPrefs(await invoke("get_prefs"));
      if (current(token) && !saving) renderReports(fresh);
    } catch { /* the setting keeps what it showed */ }
  };
  window.addEventListener("focus", onFocus);

  const remote = prefs.mode === "remote"
    ? h("p", { class: "muted", id: "remote-note" }, `This updates the app on ${w.here}. ${hostOf(prefs.server_url)} is updated separately, from Velmo → About Velmo on that server.`)
    : null;
  const closeNote = note("close-note");
  fill(pane, h("h1", { id: "title", tabindex: "-1" }, "Updates"), h("p", {}, `Velmo ${prefs.version} for ${w.platform}`),
    closeNote, statusBox, switches, reports, remote);
  const stop = listen("updates", (payload) => { if (current(token)) setUpdates(payload); });
  // A check, a change or an event that answered first is newer.
  invoke("get_updates").then((answer) => { if (!status) setUpdates(answer); }, () => {
    if (!status) loadFailed = true;
    renderStatus();
  });
  return {
    leave: () => {
      stop();
      window.removeEventListener("focus", onFocus);
    },
    // Escape closes the window, as on the Data pane.
    onKey: (e) => {
      if (e.key !== "Escape") return false;
      say(closeNote, null);
      invoke("close_settings").catch(() => { if (current(token)) say(closeNote, SOMETHING_WRONG); });
      return true;
    },
    check: runCheck,
  };
}

// ================================================================ entry

async function route() {
  const r = readRoute(location.hash);
  if (r.kind === "settings" && r.check) history.replaceState(null, "", "#settings/updates");
  if (r.kind === "settings" && settings) return settings.go(r.pane, r.check);
  const token = show("Velmo", h("main", { class: "screen center" }, h("p", { role: "status", class: "muted" }, "Loading…")));
  let prefs;
  try {
    prefs = readPrefs(await invoke("get_prefs"));
  } catch (e) {
    if (current(token)) showProblem(fallbackPrefs(window.velmo?.shell), { error: "other", detail: failureText(e) }, 0);
    return;
  }
  if (!current(token)) return;
  if (r.kind === "settings") return showSettings(prefs, r);
  if (r.kind === "updating") return showUpdating();
  if (r.kind === "update_failed") {
    let u = { error: null, error_detail: null, replaced: false };
    try { u = readUpdates(await invoke("get_updates")); } catch { /* shown with empty texts */ }
    if (current(token)) showUpdateFailed(prefs, u.error ?? "", u.error_detail ?? "", u.replaced);
    return;
  }
  if (prefs.mode === null) return showFirstRun(prefs);
  if (r.kind === "problem") return showProblem(prefs, { error: r.problem, detail: "" }, 0);
  startFlow(prefs);
}

if (typeof document !== "undefined" && document.getElementById("root")) {
  window.velmo = window.velmo ?? {};
  window.velmo.shellChanged = () => applyShell(document.documentElement, window.velmo.shell);
  window.velmo.shellChanged();
  document.addEventListener("keydown", (e) => {
    if (onKey?.(e)) e.preventDefault();
  });
  window.addEventListener("hashchange", route);
  route();
}
