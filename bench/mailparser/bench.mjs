// Reads every message of a folder with mailparser's simpleParser and prints
// the milliseconds one pass over all of them takes, the mean of n passes
// after one warm-up pass.
//
//   node bench.mjs <folder> <n>
import { readFileSync, readdirSync } from "node:fs";
import { simpleParser } from "mailparser";

const [dir, n] = process.argv.slice(2);
const files = readdirSync(dir).sort().map((f) => readFileSync(`${dir}/${f}`));
async function pass() {
  for (const f of files) await simpleParser(f);
}
await pass();
const t = performance.now();
for (let i = 0; i < Number(n); i++) await pass();
console.log(((performance.now() - t) / Number(n)).toFixed(3));
