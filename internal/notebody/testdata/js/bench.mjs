// Times sanitize-html (with the note body format's allow-lists) and
// DOMPurify over jsdom (its default allow-lists plus the attachment
// elements: its own narrow lists make it many times slower) on input
// files, and prints milliseconds per run as JSON, by file name and then by
// sanitiser. Each file is run about a second's worth of bytes (at least
// `runs` times), after one warm-up run. usage: node bench.mjs <runs> <input file>...
import { readFileSync } from "node:fs";
import { basename } from "node:path";
import sanitizeHtml from "sanitize-html";
import createDOMPurify from "dompurify";
import { JSDOM } from "jsdom";

const runs = Number(process.argv[2] || 3);
const files = process.argv.slice(3);
const tags = ("a abbr acronym address b big blockquote br cite code dd del dfn div dl dt em figcaption " +
  "figure h1 h2 h3 h4 h5 h6 hr i ins kbd li mark ol p pre s samp small span strong sub sup time tt ul var " +
  "velmo-mention velmo-tag velmo-project velmo-image").split(" ");
const attrs = "abbr aria-checked cite class data-language datetime href lang role start title value person-id alias tag-id tag-name project-id signed-id caption".split(" ");

const purify = createDOMPurify(new JSDOM("").window);
const candidates = {
  "sanitize-html": (input) => sanitizeHtml(input, { allowedTags: tags, allowedAttributes: { "*": attrs } }),
  DOMPurify: (input) => purify.sanitize(input, { ADD_TAGS: tags.filter((t) => t.startsWith("velmo-")),
    ADD_ATTR: attrs }),
};
const result = {};
for (const file of files) {
  const input = readFileSync(file, "utf8");
  const n = Math.max(runs, Math.ceil(4e6 / Buffer.byteLength(input)));
  const name = basename(file).replace(/\.html$/, "");
  result[name] = {};
  for (const [k, fn] of Object.entries(candidates)) {
    fn(input);  // warm up
    const start = process.hrtime.bigint();
    for (let i = 0; i < n; i++) fn(input);
    result[name][k] = Number(process.hrtime.bigint() - start) / 1e6 / n;
  }
}
console.log(JSON.stringify(result));
