// Prints HTML files to A4 PDFs with headless Chromium, one per line of
// standard input (a file's path); answers each with the PDF's size.
import { chromium } from "playwright-core";
import { readFileSync } from "node:fs";
import readline from "node:readline";

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
const page = await browser.newPage();
const lines = readline.createInterface({ input: process.stdin });
process.stdout.write("ready\n");
for await (const line of lines) {
  if (!line) break;
  await page.setContent(readFileSync(line, "utf8"), { waitUntil: "load" });
  const pdf = await page.pdf({ format: "A4", printBackground: true });
  process.stdout.write(`${pdf.length}\n`);
}
await browser.close();
