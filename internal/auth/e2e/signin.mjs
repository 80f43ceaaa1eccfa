// First run, set-up, a password, signing out and in, an authenticator and
// its codes, a recovery link, and a cross-origin form, in headless Chromium.
//
//   node signin.mjs <origin> <velmo binary> <data dir> <listen address> <token file>
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import http from "node:http";
import { chromium } from "playwright-core";

const [origin, velmo, dataDir, listen, tokenFile] = process.argv.slice(2);
const secure = origin.startsWith("https:");
const cookieName = (base) => (secure ? "__Host-" : "") + base;
const password = "correct horse battery";

function check(ok, what) {
  if (!ok) throw new Error("failed: " + what);
  console.log("ok - " + what);
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--host-resolver-rules=MAP localhost 127.0.0.1"],
});
const context = await browser.newContext({ ignoreHTTPSErrors: true });
const page = await context.newPage();

// A JSON call of the web application, with the session's CSRF token.
async function api(method, path, body) {
  return page.evaluate(async ([method, path, body]) => {
    const me = await (await fetch("/api/v1/me")).json();
    const res = await fetch("/api/v1" + path, {
      method,
      headers: { "Content-Type": "application/json", "X-CSRF-Token": me.data.csrf_token || "" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    return { status: res.status, body: text ? JSON.parse(text) : null };
  }, [method, path, body]);
}

async function signOut() {
  const status = await page.evaluate(async () => {
    const me = await (await fetch("/api/v1/me")).json();
    const res = await fetch("/session", { method: "DELETE", headers: { "X-CSRF-Token": me.data.csrf_token } });
    return res.status;
  });
  check(status === 200, "signed out");
}

async function signIn(from = "/session/new") {
  await page.goto(origin + from);
  await page.fill("#username", "ada");
  await page.fill("#password", password);
  await Promise.all([page.waitForURL((u) => !u.pathname.startsWith("/session/new")), page.click('button[type="submit"]')]);
}

function totp(secret, offsetSeconds) {
  const at = Math.floor(Date.now() / 1000) + offsetSeconds;
  return execFileSync("oathtool", ["--totp", "-b", "-N", "@" + at, secret]).toString().trim();
}

try {
  // First run: the application sends the browser to set-up.
  await page.goto(origin + "/tasks");
  check(new URL(page.url()).pathname === "/setup", "first run leads to /setup");
  await page.fill("#owner_name", "Ada Lovelace");
  await Promise.all([page.waitForURL(origin + "/"), page.click('button[type="submit"]')]);
  const me = await api("GET", "/me");
  check(me.status === 200 && me.body.data.username === "ada" && me.body.data.has_password === false, "set up as ada");
  check(me.body.data.time_zone !== "", "the browser's time zone was taken");

  const set = await api("PUT", "/password", { new_password: password });
  check(set.status === 204, "first password set");
  await signOut();

  await signIn("/tasks");
  check(new URL(page.url()).pathname === "/tasks", "signed in, back at the page asked for first");
  // The application's shell page: its meta elements and the preloaded reads.
  const shell = await page.evaluate(() => ({
    param: document.querySelector('meta[name="csrf-param"]')?.content,
    token: document.querySelector('meta[name="csrf-token"]')?.content,
    version: document.querySelector('meta[name="velmo-version"]')?.content,
    preload: document.getElementById("velmo-preload")?.textContent,
  }));
  check(shell.param === "authenticity_token" && shell.token && shell.version, "shell page carries its meta elements");
  check(shell.preload && JSON.parse(shell.preload)["/api/v1/me"], "shell page embeds the preloaded reads");
  const cookies = await context.cookies();
  const session = cookies.find((c) => c.name === cookieName("session_id"));
  check(session && session.httpOnly && session.sameSite === "Lax", "session cookie is HttpOnly and SameSite=Lax");
  check(session.secure === secure, "session cookie is Secure exactly over https");
  check(!cookies.some((c) => c.name === (secure ? "session_id" : "__Host-session_id")), "cookie prefix follows the scheme");
  if (secure) {
    await browser.close();
    process.exit(0);
  }

  // An authenticator, enrolled with oathtool's code.
  const secret = await api("POST", "/authenticators/secret");
  check(secret.status === 201 && secret.body.data.otpauth_uri.startsWith("otpauth://totp/Velmo:ada@"), "secret offered");
  const code = totp(secret.body.data.secret, 0);
  const added = await api("POST", "/authenticators", {
    name: "Phone", secret: secret.body.data.secret, code, current_password: password,
  });
  check(added.status === 201, "authenticator enrolled");
  await signOut();

  // Signing in again takes the next code; the same code a second time is refused.
  await signIn();
  check(new URL(page.url()).pathname === "/session/two-factor", "the password leads to the code page");
  const next = totp(secret.body.data.secret, 30);
  await page.fill("#code", next);
  await Promise.all([page.waitForURL((u) => u.pathname === "/"), page.click('button[type="submit"]')]);
  check((await api("GET", "/me")).body.data.two_factor === true, "signed in with the next code");
  await signOut();
  await signIn();
  await page.fill("#code", next);
  const [replayed] = await Promise.all([page.waitForResponse((r) => r.request().method() === "POST"),
    page.click('button[type="submit"]')]);
  check(replayed.status() === 422 && (await page.textContent("body")).includes("That code didn't work"), "a replayed code is refused");

  // A form posted from another site is refused.
  const form = await page.inputValue('input[name="authenticity_token"]');
  const evil = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html");
    res.end(`<form method="post" action="${origin}/session"><input name="authenticity_token" value="${form}">` +
      `<input name="username" value="ada"><input name="password" value="${password}"></form>` +
      `<script>document.forms[0].submit()</script>`);
  });
  await new Promise((r) => evil.listen(0, "127.0.0.1", r));
  const [foreign] = await Promise.all([
    page.waitForResponse((r) => r.url() === origin + "/session"),
    page.goto(`http://127.0.0.1:${evil.address().port}/`),
  ]);
  evil.close();
  check(foreign.status() === 422, "a cross-origin form post is refused");

  // The recovery link works once and turns the second factor off.
  const out = execFileSync(velmo, ["recovery-url", "--data", dataDir, "--listen", listen],
    { stdio: ["ignore", "pipe", "ignore"] }).toString();
  const link = out.match(/(https?:\/\/\S+\/recovery\?token=\S+)/)[1];
  check(link.startsWith(origin + "/recovery?token="), "recovery-url printed a link");
  await context.clearCookies();
  await page.goto(link);
  check((await page.textContent("body")).includes("turns off two-factor authentication"), "recovery page opened");
  await page.fill("#password", password + "!");
  await page.fill("#password_confirmation", password + "!");
  await Promise.all([page.waitForURL(origin + "/"), page.click('button[type="submit"]')]);
  check((await api("GET", "/me")).body.data.two_factor === false, "recovery turned two-factor off");
  const again = await page.goto(link);
  check(again.status() === 404 && (await page.textContent("body")).includes("This link can't be used"), "the link works once");

  // A document uploaded through Chromium's own multipart form encoding: a file
  // input and a name field posted as the form's FormData.
  await page.goto(origin + "/");
  await page.evaluate(() => {
    const form = document.createElement("form");
    form.id = "upload";
    const file = document.createElement("input");
    file.type = "file";
    file.name = "file";
    const name = document.createElement("input");
    name.name = "name";
    name.value = "Roof plan";
    form.append(file, name);
    document.body.append(form);
  });
  const pdf = "%PDF-1.4\n% the roof plan\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n";
  await page.setInputFiles("#upload input[type=file]",
    { name: "plan.pdf", mimeType: "application/pdf", buffer: Buffer.from(pdf) });
  const uploaded = await page.evaluate(async () => {
    const me = await (await fetch("/api/v1/me")).json();
    const res = await fetch("/api/v1/documents", {
      method: "POST", body: new FormData(document.getElementById("upload")),
      headers: { "X-CSRF-Token": me.data.csrf_token },
    });
    const doc = (await res.json()).data || {};
    const file = await (await fetch(`/api/v1/documents/${doc.id}/file`)).text();
    return { status: res.status, name: doc.name, kind: doc.kind, file };
  });
  check(uploaded.status === 201 && uploaded.name === "Roof plan" && uploaded.kind === "pdf" && uploaded.file === pdf,
    "a document uploaded as Chromium's multipart form: " + JSON.stringify(uploaded));

  // A token for the shell's curl checks.
  const token = await api("POST", "/api_tokens", { name: "curl" });
  check(token.status === 201, "API token made");
  const csrf = (await api("GET", "/me")).body.data.csrf_token;
  const cookie = (await context.cookies()).find((c) => c.name === cookieName("session_id")).value;
  writeFileSync(tokenFile, [token.body.data.token, token.body.data.id, csrf, cookie].join(" ") + "\n");
} finally {
  await browser.close();
}
