// Loads the sign-in pages over https in headless Chromium and checks that
// they land on <page> and that the pages and everything they load came over
// HTTP/2.
//
//   node h2.mjs <origin> <page>
import { chromium } from "playwright-core";

const [origin, landing] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--host-resolver-rules=MAP localhost 127.0.0.1"],
});
try {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  for (const path of ["/", "/session/new"]) {
    const res = await page.goto(origin + path, { waitUntil: "load" });
    if (!res || res.status() >= 400) throw new Error(`failed: ${path} answered ${res && res.status()}`);
    const at = new URL(page.url()).pathname;
    if (at !== landing) throw new Error(`failed: ${path} landed on ${at}, not ${landing}`);
    const protocols = await page.evaluate(() =>
      [...performance.getEntriesByType("navigation"), ...performance.getEntriesByType("resource")]
        .map((e) => `${e.nextHopProtocol} ${new URL(e.name).pathname}`));
    // An entry without a protocol came from the browser's memory cache.
    const other = protocols.filter((p) => !p.startsWith("h2 ") && !p.startsWith(" "));
    if (!protocols[0].startsWith("h2 ") || other.length) throw new Error(`failed: ${path} loaded ${protocols.join(", ")}`);
    console.log(`ok - ${path} (${at}) and ${protocols.length - 1} resources over protocol h2`);
  }
} finally {
  await browser.close();
}
