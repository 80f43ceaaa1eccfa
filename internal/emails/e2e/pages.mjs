// The cleaned e-mail body page in headless Chromium, with every request
// intercepted: with remote images off no request leaves the page, whatever
// the mail tries, and no known mail XSS vector runs a script. Each page is
// loaded twice: bare (the cleaner alone, no content security policy) and as
// the body route serves it (with its policy). With remote images on, a
// remote image does load, which shows that the interception sees requests,
// and an uncleaned vector runs, which shows that a script that runs is seen.
//
//   node pages.mjs <emails_page binary>
import { execFileSync } from "node:child_process";
import http from "node:http";
import { chromium } from "playwright-core";

const [tool] = process.argv.slice(2);
const R = "http://remote.test";

// Mail that tries to load something from the network.
const loads = [
  ["img", `<img src="${R}/1.png">`],
  ["img srcset", `<img srcset="${R}/2.png 1x" src="cid:x">`],
  ["picture source", `<picture><source srcset="${R}/3.png"><img src="cid:y"></picture>`],
  ["table background", `<table background="${R}/4.png"><tr><td>x</td></tr></table>`],
  ["body background", `<body background="${R}/5.png"><p>x</p></body>`],
  ["style url", `<div style="background:url(${R}/6.png)">x</div>`],
  ["style escaped url", `<div style="background:u\\72l(${R}/7.png)">x</div>`],
  ["style hex-escaped url", `<div style="background:\\75\\72\\6c(${R}/8.png)">x</div>`],
  ["style quoted url", `<div style="background-image: url( '${R}/9.png' )">x</div>`],
  ["style entity quotes", `<div style="background:url(&quot;${R}/10.png&quot;)">x</div>`],
  ["style custom property", `<div style="--x:url(${R}/11.png);background:var(--x)">x</div>`],
  ["style list and cursor", `<ul style="list-style-image:url('${R}/12.png');cursor:url(${R}/12b.cur),auto"><li>x</li></ul>`],
  ["style border image", `<div style="border:30px solid;border-image:url(${R}/13.png) 30 round">x</div>`],
  ["sheet import url", `<style>@import url(${R}/14.css);</style><p>x</p>`],
  ["sheet import string", `<style>@import "${R}/15.css";</style><p>x</p>`],
  ["sheet image-set", `<style>p{background-image:image-set("${R}/16.png" 1x)}</style><p>x</p>`],
  ["sheet font", `<style>@font-face{font-family:f;src:url(${R}/17.woff)}p{font-family:f}</style><p>x</p>`],
  ["sheet data then remote", `<style>p{background:url(data:image/png;base64,AAAA), url(${R}/18.png)}</style><p>x</p>`],
  ["sheet escapes", `<style>p{background:\\75\\72\\6c(${R}/19.png)}</style><p>x</p>`],
  ["sheet comment in name", `<style>p{background:url/**/(${R}/20.png)}</style><p>x</p>`],
  ["link stylesheet", `<link rel="stylesheet" href="${R}/21.css"><p>x</p>`],
  ["link prefetch", `<link rel="prefetch" href="${R}/22"><link rel="dns-prefetch" href="//remote.test">`],
  ["video poster", `<video poster="${R}/23.png"></video>`],
  ["audio", `<audio src="${R}/24.mp3" autoplay></audio>`],
  ["iframe", `<iframe src="${R}/25.html"></iframe>`],
  ["object", `<object data="${R}/26.swf"></object>`],
  ["embed", `<embed src="${R}/27.swf">`],
  ["svg image", `<svg><image href="${R}/28.png"/></svg>`],
  ["input image", `<input type="image" src="${R}/29.png">`],
  ["meta refresh", `<meta http-equiv="refresh" content="0;url=${R}/30">`],
  ["base and relative", `<base href="${R}/"><img src="31.png">`],
  ["script src", `<script src="${R}/32.js"></script>`],
  ["protocol-relative", `<img src="//remote.test/33.png">`],
  ["lazy image", `<img src="${R}/34.png" loading="lazy">`],
  ["img with srcset", `<img src="${R}/35.png" srcset="${R}/35b.png 2x">`],
];

// Known mail XSS vectors; each tries to call alert. Some need a click or a
// hover on the element with id "t".
const xss = [
  ["script", `<script>alert(1)</script>`],
  ["img onerror", `<img src=x onerror=alert(1)>`],
  ["cid onerror", `<img src="cid:x" onerror="alert(1)">`],
  ["svg onload", `<svg onload=alert(1)>`],
  ["body onload", `<body onload=alert(1)>`],
  ["javascript link", `<a id="t" href="javascript:alert(1)">x</a>`, "click"],
  ["javascript link with tab", `<a id="t" href="jav&#x09;ascript:alert(1)">x</a>`, "click"],
  ["javascript link with blank", `<a id="t" href=" javascript:alert(1)">x</a>`, "click"],
  ["data link", `<a id="t" href="data:text/html,<script>alert(1)</script>">x</a>`, "click"],
  ["iframe javascript", `<iframe src="javascript:alert(1)"></iframe>`],
  ["iframe srcdoc", `<iframe srcdoc="<script>alert(1)</script>"></iframe>`],
  ["object javascript", `<object data="javascript:alert(1)"></object>`],
  ["embed javascript", `<embed src="javascript:alert(1)">`],
  ["mathml mutation", `<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>`],
  ["noscript mutation", `<noscript><p title="</noscript><img src=x onerror=alert(1)>"></noscript>`],
  ["style mutation", `<style>a{content:"</style><img src=x onerror=alert(1)>"}</style>`],
  ["template", `<template><script>alert(1)</script></template><p>x</p>`],
  ["form button", `<form><button id="t" formaction="javascript:alert(1)">x</button></form>`, "click"],
  ["form action", `<form action="javascript:alert(1)"><input id="t" type="submit"></form>`, "click"],
  ["meta refresh javascript", `<meta http-equiv="refresh" content="0;url=javascript:alert(1)">`],
  ["base javascript", `<base href="javascript:alert(1)//"><a id="t" href="/x">x</a>`, "click"],
  ["style javascript url", `<div style="background:url(javascript:alert(1))">x</div>`],
  ["sheet javascript import", `<style>@import 'javascript:alert(1)';</style>`],
  ["svg data image", `<img src="data:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg' onload='alert(1)'/>">`],
  ["details ontoggle", `<details open ontoggle=alert(1)><summary>s</summary>x</details>`],
  ["video source onerror", `<video><source onerror=alert(1)></video>`],
  ["input autofocus", `<input autofocus onfocus=alert(1)>`],
  ["select autofocus", `<select autofocus onfocus=alert(1)></select>`],
  ["marquee onstart", `<marquee onstart=alert(1)>x</marquee>`],
  ["hover", `<p id="t" onmouseover="alert(1)">hover</p>`, "hover"],
  ["svg link", `<svg><a xlink:href="javascript:alert(1)"><text id="t" x="10" y="20">x</text></a></svg>`, "click"],
  ["eval src", `<img src=x:alert(1) onerror=eval(src)>`],
  ["expression", `<img src="cid:a" style="x:expression(alert(1))">`],
  ["table background javascript", `<table background="javascript:alert(1)"><tr><td>x</td></tr></table>`],
  ["comment breakout", `<!--<img src="--><img src=x onerror=alert(1)//">`],
  ["attribute breakout", `<p title="x&quot; onmouseover=alert(1) id=&quot;t">x</p>`, "hover"],
];

// Every page of a set in one mode, made at once: [headers, pages].
function pages(set, mode) {
  const out = execFileSync(tool, [mode], { input: set.map((v) => v[1]).join("\0"), maxBuffer: 64 << 20 }).toString("utf8");
  const at = out.indexOf("\n\n");
  const headers = Object.fromEntries(out.slice(0, at).split("\n").map((l) => [l.slice(0, l.indexOf(": ")), l.slice(l.indexOf(": ") + 2)]));
  return [headers, out.slice(at + 2).split("\0")];
}
const made = {};
for (const [name, set] of [["loads", loads], ["xss", xss]]) {
  for (const mode of ["html", "html-images", "text"]) made[`${name} ${mode}`] = pages(set, mode);
}

// Serves /page?i=<n>&set=<loads|xss>&mode=<html|html-images|text>&policy=<0|1>.
const server = http.createServer((req, res) => {
  const u = new URL(req.url, "http://127.0.0.1");
  if (u.pathname === "/raw") {  // a vector as it is, uncleaned: shows that a script that runs is seen
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(xss[Number(u.searchParams.get("i"))][1]);
    return;
  }
  const got = made[`${u.searchParams.get("set")} ${u.searchParams.get("mode")}`];
  if (u.pathname !== "/page" || !got) { res.writeHead(404); res.end(); return; }
  const [all, list] = got;
  const headers = u.searchParams.get("policy") === "1" ? all : { "Content-Type": all["Content-Type"] };
  res.writeHead(200, headers);
  res.end(list[Number(u.searchParams.get("i"))]);
});
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
const origin = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"],
});
const context = await browser.newContext();
let current = "";
const left = [];  // requests that would have left the page
const ran = [];   // vectors that ran a script
await context.route("**/*", (route) => {
  const url = route.request().url();
  if (url.startsWith(origin + "/page?") || url.startsWith(origin + "/raw?")) return route.continue();
  left.push(`${current}: ${url}`);
  return route.abort();
});
context.on("page", (p) => p.on("dialog", (d) => { ran.push(current); d.dismiss().catch(() => {}); }));
const tab = await context.newPage();

async function visit(set, i, mode, policy, action) {
  await tab.goto(`${origin}/page?set=${set}&i=${i}&mode=${mode}&policy=${policy}`, { waitUntil: "load" }).catch(() => {});
  if (action === "click") await tab.click("#t", { timeout: 500, noWaitAfter: true }).catch(() => {});
  if (action === "hover") await tab.hover("#t", { timeout: 500 }).catch(() => {});
  await tab.waitForTimeout(50);
}

let failed = false;
function check(ok, what, detail) {
  if (ok) { console.log("ok - " + what); return; }
  failed = true;
  console.log("failed: " + what + (detail.length ? "\n  " + detail.join("\n  ") : ""));
}

for (const policy of [0, 1]) {
  const how = policy ? "with its policy" : "bare";
  left.length = 0;
  for (const [i, [name]] of loads.entries()) {
    current = `${name} (${how})`;
    await visit("loads", i, "html", policy);
  }
  check(left.length === 0, `no request leaves a page with remote images off (${loads.length} mails, ${how})`, left);

  left.length = 0;
  ran.length = 0;
  for (const [i, [name, , action]] of xss.entries()) {
    current = `${name} (${how})`;
    await visit("xss", i, "html", policy, action);
    if (!policy) await visit("xss", i, "text", policy, action);
  }
  check(ran.length === 0, `no mail XSS vector runs a script (${xss.length} vectors, ${how})`, ran);
  check(left.length === 0, `no XSS vector sends a request (${how})`, left);

  left.length = 0;
  current = `img (${how}, images on)`;
  await visit("loads", 0, "html-images", policy);
  check(left.some((l) => l.endsWith(`${R}/1.png`)), `with remote images on a remote image loads (${how})`, left);
}

ran.length = 0;
current = "img onerror, uncleaned";
await tab.goto(`${origin}/raw?i=1`, { waitUntil: "load" }).catch(() => {});
await tab.waitForTimeout(200);
check(ran.length === 1, "an uncleaned vector is seen running its script", ran);

await browser.close();
server.close();
process.exit(failed ? 1 : 0);
