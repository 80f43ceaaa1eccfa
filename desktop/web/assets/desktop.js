// The shell's own page: first run, the Starting screen, start-up problems,
// the update screens and the Desktop settings window. It reaches the shell
// only through the bridge the shell injects (window.__velmoIpc).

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
  const ready = invoke("plugin:event|listen", { event }).then((got) => {
    id = got;
    ipc().handlers.set(id, fn);
    if (dropped) stop();
  });
  const stop = () => {
    dropped = true;
    if (id === null) return;
    ipc().handlers.delete(id);
    invoke("plugin:event|unlisten", { event, id }).catch(() => {});
    id = null;
  };
  ready.catch(() => {});
  return stop;
}

// ---------------------------------------------------------------- shell state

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
  let zoom = Number(shell.zoom);
  if (typeof shell.zoom !== "number" || !(zoom > 0)) zoom = 1;
  root.style.setProperty("--shell-zoom", String(Math.min(5, Math.max(0.25, zoom))));
}

// ---------------------------------------------------------------- reading

export function readRoute(hash) {
  const text = hash.startsWith("#") ? hash.slice(1) : hash;
  const [route, ...rest] = text.split("&");
  const params = new Map(rest.map((p) => { const i = p.indexOf("="); return i < 0 ? [p, ""] : [p.slice(0, i), p.slice(i + 1)]; }));
  const panes = { settings: "data", "settings/updates": "updates", "settings/screenshots": "screenshots", "settings/quick_entry": "quick_entry" };
  if (route in panes) return { kind: "settings", pane: panes[route], check: route === "settings/updates" && params.has("check") };
  if (route === "updating") return { kind: "updating" };
  const problem = params.get("problem") ?? (route.startsWith("problem=") ? route.slice(8) : undefined);
  if (problem === "update_failed") return { kind: "update_failed" };
  if (["unreachable", "not_velmo", "shell_too_old", "certificate"].includes(problem)) return { kind: "problem", problem };
  return { kind: "start" };
}

const folder = (f) => (f && typeof f === "object" && typeof f.path === "string" ? { path: f.path, display: String(f.display ?? f.path) } : null);

export function readPrefs(answer) {
  const a = answer && typeof answer === "object" ? answer : {};
  const user = a.user && typeof a.user === "object" ? a.user : {};
  return {
    ...a,
    mode: a.mode === "local" || a.mode === "remote" ? a.mode : null,
    data_folder: folder(a.data_folder),
    default_data_folder: folder(a.default_data_folder) ?? { path: "", display: "your data folder" },
    backup_folder: folder(a.backup_folder),
    server_url: typeof a.server_url === "string" ? a.server_url : null,
    version: typeof a.version === "string" ? a.version : "",
    user: { name: typeof user.name === "string" ? user.name : "", username: typeof user.username === "string" ? user.username : "" },
    os: a.os === "windows" || a.os === "linux" ? a.os : "macos",
    error_reports: a.error_reports === true,
    error_reports_forced: a.error_reports_forced === true,
  };
}

function fallbackPrefs() {
  const os = window.velmo?.shell?.os;
  return readPrefs({ mode: "local", os: os === "windows" || os === "linux" ? os : undefined });
}

const PROBLEMS = ["data_in_use", "folder_missing", "binary_missing", "data_newer", "other", "unreachable", "not_velmo", "shell_too_old", "certificate"];

export function readProblem(answer) {
  if (answer && answer.ok === true) return null;
  const a = answer && typeof answer === "object" ? answer : {};
  const p = { error: PROBLEMS.includes(a.error) ? a.error : "other", detail: typeof a.detail === "string" ? a.detail : "" };
  if (typeof a.min_shell_version === "string") p.min_shell_version = a.min_shell_version;
  return p;
}

// The page's words that differ by system.
export function words(os) {
  if (os === "windows")
    return { here: "this PC", platform: "Windows", quit: "Exit", quitIt: "Close it", syncing: "OneDrive, Dropbox…" };
  if (os === "linux")
    return { here: "this computer", platform: "Linux", quit: "Exit", quitIt: "Close it", syncing: "Nextcloud, Dropbox…" };
  return { here: "this Mac", platform: "macOS", quit: "Quit", quitIt: "Quit it", syncing: "iCloud Drive, Dropbox…" };
}

export function hostOf(url) {
  try { return new URL(url).host; } catch { return url ?? ""; }
}

// ---------------------------------------------------------------- rendering

function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "onclick") el.addEventListener("click", v);
    else if (k === "class") el.className = v;
    else if (v !== undefined && v !== null && v !== false) el.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children.flat()) if (c !== null && c !== undefined && c !== false) el.append(c);
  return el;
}

const root = () => document.getElementById("root");
let screenToken = 0;

function show(title, ...content) {
  screenToken++;
  document.title = title;
  root().replaceChildren(...content.filter((c) => c !== null && c !== undefined && c !== false));
  return screenToken;
}

function problemView(prefs, problem) {
  const w = words(prefs.os);
  const shown = (prefs.data_folder ?? prefs.default_data_folder).display;
  const host = hostOf(prefs.server_url);
  const retry = { label: "Try again", run: "retry" };
  const settings = { label: "Desktop settings…", run: () => invoke("open_settings", { pane: null, check: false }) };
  const update = { label: "Check for updates…", run: () => invoke("open_settings", { pane: "updates", check: true }) };
  const quit = { label: w.quit, run: () => invoke("quit") };
  const required = problem.min_shell_version ? `version ${problem.min_shell_version} or later` : "a newer version of this app";
  switch (problem.error) {
    case "data_in_use":
      return { title: "Your data is open somewhere else", message: [`Another Velmo is using ${shown}, perhaps `, h("code", {}, "velmo run"), ` in a terminal. ${w.quitIt}, then try again.`], actions: [retry, settings] };
    case "folder_missing":
      return { title: "Can’t find your data folder", message: [`${shown} isn’t there. If it’s on an external drive, connect the drive and then try again.`], actions: [retry, settings] };
    case "data_newer":
      return { title: "This data needs a newer Velmo", message: [`Your data was last opened by a newer version of Velmo. Update Velmo on ${w.here}, and then open it again.`], actions: [update, quit] };
    case "binary_missing":
      return { title: "Velmo is incomplete", message: ["Part of the app is missing. Install Velmo again. Your data is safe."], actions: [quit] };
    case "unreachable":
      // The shell's own server has no address in the settings.
      return { title: `Can’t reach ${host || "Velmo"}`, message: ["Check your connection and that the server is running. Velmo will keep trying."], actions: [retry, settings] };
    case "not_velmo":
      return { title: `${host} isn’t answering as Velmo`, message: [`${host} isn’t a Velmo server. Check the address.`], actions: [retry, settings] };
    case "certificate":
      return { title: `${host} isn’t answering as Velmo`, message: [`${host}’s certificate isn’t trusted, so Velmo can’t connect securely.`], actions: [retry, settings] };
    case "shell_too_old":
      return { title: "This app needs updating", message: [`${host} needs ${required}. Update Velmo on ${w.here}, and then open it again.`], actions: [update, quit] };
    default:
      return { title: "Velmo couldn’t start", message: ["Something went wrong while Velmo was starting. Your data is safe."], actions: [retry, settings], details: true };
  }
}

// ---------------------------------------------------------------- start flow

let startCall = null;
let starting = false;

function startOnce() {
  startCall ??= invoke("start");
  return startCall;
}

async function runStart(prefs, call) {
  if (starting) return;
  starting = true;
  try {
    const answer = await call();
    const problem = readProblem(answer);
    if (problem) showProblem(prefs, problem, 0);
  } catch (e) {
    showProblem(prefs, { error: "other", detail: String(e?.message ?? e) }, 0);
  } finally {
    starting = false;
  }
}

function showStarting(prefs) {
  const line = h("p", { role: "status" }, prefs.mode === "remote" ? `Connecting to ${hostOf(prefs.server_url)}…` : "Starting Velmo…");
  const token = show("Velmo", h("h1", {}, "Velmo"), line);
  if (prefs.mode !== "remote")
    setTimeout(() => { if (token === screenToken) line.textContent = "Velmo is still starting. After an update, this can take a minute."; }, 15000);
}

function showProblem(prefs, problem, attempt) {
  const view = problemView(prefs, problem);
  const title = h("h1", { tabindex: "-1" }, view.title);
  const buttons = view.actions.map((a, i) => {
    const b = h("button", { class: i === 0 ? "primary" : "", type: "button" }, a.label);
    if (a.run === "retry") {
      b.addEventListener("click", async () => {
        if (starting) return;
        b.setAttribute("aria-busy", "true");
        b.textContent = "Trying…";
        const slow = setTimeout(() => { if (prefs.mode !== "remote") b.textContent = "Still starting…"; }, 15000);
        try {
          starting = true;
          const answer = await invoke("start");
          const next = readProblem(answer);
          if (!next) showStarting(prefs);
          else { showProblem(prefs, next, attempt + 1); root().querySelector("h1")?.focus(); }
        } catch (e) {
          showProblem(prefs, { error: "other", detail: String(e?.message ?? e) }, attempt + 1);
        } finally {
          starting = false;
          clearTimeout(slow);
        }
      });
    } else {
      b.addEventListener("click", () => { Promise.resolve(a.run()).catch(() => {}); });
    }
    return b;
  });
  const details = view.details
    ? h("details", {}, h("summary", {}, "Details"), h("pre", {}, problem.detail),
        h("button", { type: "button", onclick: () => navigator.clipboard?.writeText(problem.detail).catch(() => {}) }, "Copy"))
    : null;
  const token = show("Velmo", title, h("p", {}, ...view.message), details, h("div", { class: "actions" }, buttons));
  if (problem.error === "unreachable") {
    const again = async () => {
      if (token !== screenToken) return;
      if (!starting) {
        starting = true;
        try {
          const next = readProblem(await invoke("start"));
          if (token === screenToken) {
            if (!next) return showStarting(prefs);
            if (next.error !== "unreachable") return showProblem(prefs, next, attempt);
          }
        } catch { /* shown on the next try */ } finally { starting = false; }
      }
      setTimeout(again, 30000);
    };
    setTimeout(again, 30000);
  }
}

// ---------------------------------------------------------------- first run

const SETUP_STEPS = ["folder", "server", "database", "owner"];

function timeZone() {
  try { return Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC"; } catch { return "UTC"; }
}

function showFirstRun(prefs) {
  const w = words(prefs.os);
  const list = (current) => h("ol", { class: "steps", "aria-label": "Steps" },
    ["Welcome", "Your data", "Getting ready"].map((name, i) => h("li", { class: i < current ? "done" : i === current ? "current" : "" }, name)));
  const welcome = () => show("Welcome to Velmo", list(0), h("h1", {}, "Welcome to Velmo"),
    h("p", {}, "Velmo is a calm home for everything in your life."),
    h("ul", {},
      h("li", {}, h("strong", {}, "People and notes"), ": Keep birthdays, conversations, ideas and gifts linked together."),
      h("li", {}, h("strong", {}, "Projects and tasks"), ": See what you’re working on and what’s next."),
      h("li", {}, h("strong", {}, "Find anything"), ": One search box finds all of it, even half-remembered names.")),
    h("div", { class: "actions" }, h("button", { class: "primary", type: "button", id: "get-started", onclick: local }, "Get started")));

  const reportsChoice = () => {
    const why = "When something goes wrong, Velmo can send the error to our team so we know exactly what happened and can get it fixed. We don't send any of your personal data.";
    if (prefs.error_reports_forced) return { el: h("p", {}, "Beta releases always send error reports. ", why), on: () => true };
    const box = h("input", { type: "checkbox", id: "error-reports", checked: prefs.error_reports });
    return { el: h("label", { class: "check" }, box, h("span", {}, "Send error reports. ", h("span", { class: "muted" }, why))), on: () => box.checked };
  };

  function local() {
    const choice = reportsChoice();
    const submit = h("button", { class: "primary", type: "button", id: "keep-data" }, `Keep my data on ${w.here}`);
    submit.addEventListener("click", () => ready(choice.on()));
    show("Welcome to Velmo", list(1), h("h1", {}, `Keep your data on ${w.here}`),
      h("p", {}, "Everything stays in one folder here. It’s private to you and works offline, and you can move it to a server later."),
      choice.el, h("div", { class: "actions" }, submit));
    submit.focus();
  }

  function ready(reports) {
    const lines = ["Creating your data folder", "Starting Velmo", "Setting up your database", "Finishing up"].map((t) => h("li", {}, t));
    const status = h("div", {});
    const token = show("Welcome to Velmo", list(2), h("h1", {}, "Getting Velmo ready"), h("p", {}, "This takes a few seconds."),
      h("ol", { class: "steps", id: "setup-steps" }, lines), status);
    let reached = 0, shown = 0, done = false, pacing = null;
    const paint = () => lines.forEach((l, i) => { l.className = i < shown ? "done" : i === shown ? "current" : ""; });
    const advance = () => {
      pacing = null;
      if (token !== screenToken) return;
      if (shown < reached) { shown++; paint(); }
      if (shown < reached) pacing = setTimeout(advance, 400);
      else if (done && shown === lines.length) finish();
    };
    const reach = (n) => { reached = Math.max(reached, n); if (!pacing) pacing = setTimeout(advance, shown === 0 ? 0 : 400); };
    const stop = listen("setup_progress", (payload) => {
      const i = SETUP_STEPS.indexOf(payload?.step);
      if (i >= 0) reach(i + 1);
    });
    paint();
    let finished = false;
    const cont = h("button", { class: "primary", type: "button", id: "continue" }, "Continue");
    const finish = () => {
      if (finished) return;
      finished = true;
      stop();
      status.replaceChildren(h("div", { class: "actions" }, cont));
      cont.addEventListener("click", () => { cont.textContent = "Opening Velmo…"; cont.setAttribute("aria-busy", "true"); runStart(prefs, startOnce); });
      runStart(prefs, startOnce);
    };
    const owner = { name: prefs.user.name.trim(), username: prefs.user.username, time_zone: timeZone(), error_reports: prefs.error_reports_forced || reports };
    invoke("set_up", { dataFolder: null, owner }).then((answer) => {
      if (token !== screenToken) return;
      if (answer && answer.ok === true) { done = true; reach(lines.length); return; }
      stop();
      const problem = readProblem(answer);
      const view = problemView(prefs, problem);
      status.replaceChildren(h("h2", {}, view.title), h("p", { class: "error" }, ...view.message),
        h("div", { class: "actions" }, h("button", { class: "primary", type: "button", onclick: () => ready(reports) }, "Try again")));
    }, (e) => {
      if (token !== screenToken) return;
      stop();
      status.replaceChildren(h("p", { class: "error" }, String(e?.message ?? e)),
        h("div", { class: "actions" }, h("button", { class: "primary", type: "button", onclick: () => ready(reports) }, "Try again")));
    });
  }

  welcome();
  document.getElementById("get-started")?.focus();
}

// ---------------------------------------------------------------- settings

function showSettings(prefs, route) {
  const w = words(prefs.os);
  const panes = [["data", "Data"], ["updates", "Updates"]];
  if (prefs.os === "macos") panes.push(["quick_entry", "Shortcuts"], ["screenshots", "Screenshots"]);
  const pane = panes.some(([k]) => k === route.pane) ? route.pane : "data";
  const nav = h("nav", { "aria-label": "Desktop settings" }, h("h2", {}, "Desktop settings"),
    h("ul", {}, panes.map(([k, name]) => h("li", { "aria-current": k === pane ? "page" : false }, name))),
    h("p", { class: "muted" }, `Velmo ${prefs.version} for ${w.platform}`));
  const body = pane === "data"
    ? [h("h1", {}, "Data"), h("p", {}, "Where Velmo keeps your notes, people and files.")]
    : [h("h1", {}, "Updates"), h("p", {}, `Velmo ${prefs.version} for ${w.platform}`)];
  show("Desktop settings", nav, ...body,
    h("div", { class: "actions" }, h("button", { class: "primary", type: "button", onclick: () => invoke("close_settings").catch(() => {}) }, "Done")));
}

// ---------------------------------------------------------------- entry

async function route() {
  const r = readRoute(location.hash);
  if (r.kind === "settings" && r.check) history.replaceState(null, "", "#settings/updates");
  show("Velmo", h("p", { role: "status", class: "muted" }, "Loading…"));
  let prefs;
  try {
    prefs = readPrefs(await invoke("get_prefs"));
  } catch {
    prefs = fallbackPrefs();
    return showProblem(prefs, { error: "other", detail: "" }, 0);
  }
  if (r.kind === "settings") return showSettings(prefs, r);
  if (r.kind === "updating") return show("Velmo", h("h1", {}, "Updating Velmo…"));
  if (r.kind === "update_failed") return show("Velmo", h("h1", {}, "Velmo couldn’t update"));
  if (prefs.mode === null) return showFirstRun(prefs);
  if (r.kind === "problem") return showProblem(prefs, { error: r.problem, detail: "" }, 0);
  showStarting(prefs);
  runStart(prefs, startOnce);
}

if (typeof document !== "undefined" && document.getElementById("root")) {
  window.velmo = window.velmo ?? {};
  window.velmo.shellChanged = () => applyShell(document.documentElement, window.velmo.shell);
  window.velmo.shellChanged();
  window.addEventListener("hashchange", route);
  route();
}
