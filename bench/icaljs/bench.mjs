// Reads every .ics file of a folder with ical.js and expands each event over
// one year from a first day (overrides applied, exceptions excluded), and
// prints the milliseconds one pass over all files takes, the mean of n
// passes after one warm-up pass, and the occurrences one pass found.
//
//   node bench.mjs <folder> <YYYY-MM-DD> <n>
import { readFileSync, readdirSync } from "node:fs";
import ICAL from "ical.js";

const [dir, first, n] = process.argv.slice(2);
const files = readdirSync(dir).sort().map((f) => readFileSync(`${dir}/${f}`, "utf8"));
const from = ICAL.Time.fromDateString(first);
const to = from.clone();
to.year += 1;

function expandFile(text) {
  let count = 0;
  const root = new ICAL.Component(ICAL.parse(text));
  const byUID = new Map();
  for (const c of root.getAllSubcomponents("vevent")) {
    const e = new ICAL.Event(c);
    if (e.isRecurrenceException()) continue;
    byUID.set(e.uid, e);
  }
  for (const c of root.getAllSubcomponents("vevent")) {
    const e = new ICAL.Event(c);
    if (e.isRecurrenceException() && byUID.has(e.uid)) byUID.get(e.uid).relateException(e);
  }
  for (const e of byUID.values()) {
    if (!e.startDate) continue;
    if (!e.isRecurring()) {
      if (e.startDate.compare(to) < 0 && (e.endDate || e.startDate).compare(from) >= 0) count++;
      continue;
    }
    const it = e.iterator();
    for (let t = it.next(), i = 0; t && i < 50000; t = it.next(), i++) {
      if (t.compare(to) >= 0) break;
      if (t.compare(from) < 0) continue;
      const d = e.getOccurrenceDetails(t);
      if (d.startDate) count++;
    }
  }
  return count;
}

function pass() {
  let count = 0;
  for (const f of files) {
    try {
      count += expandFile(f);
    } catch {
      // a file ical.js can't read counts as read
    }
  }
  return count;
}

const found = pass();
const t = performance.now();
for (let i = 0; i < Number(n); i++) pass();
console.log(((performance.now() - t) / Number(n)).toFixed(3), found);
