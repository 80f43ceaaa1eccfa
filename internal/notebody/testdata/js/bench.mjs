// Times sanitize-html (with the note body format's allow-lists) and
// DOMPurify over jsdom (its default allow-lists plus the attachment
// elements: its own narrow lists make it many times slower) on one input
// file, and prints milliseconds per run as JSON. usage: node bench.mjs <input file> [runs]
import { readFileSync } from "node:fs";
import sanitizeHtml from "sanitize-html";
import createDOMPurify from "dompurify";
import { JSDOM } from "jsdom";

const input = readFileSync(process.argv[2], "utf8");
const runs = Number(process.argv[3] || 3);
const tags = ("a abbr acronym address b big blockquote br cite code dd del dfn div dl dt em figcaption " +
  "figure h1 h2 h3 h4 h5 h6 hr i ins kbd li mark ol p pre s samp small span strong sub sup time tt ul var " +
  "velmo-mention velmo-tag velmo-project velmo-image").split(" ");
const attrs = "abbr aria-checked cite class data-language datetime href lang role start title value person-id alias tag-id tag-name project-id signed-id caption".split(" ");

const purify = createDOMPurify(new JSDOM("").window);
const candidates = {
  "sanitize-html": () => sanitizeHtml(input, { allowedTags: tags, allowedAttributes: { "*": attrs } }),
  DOMPurify: () => purify.sanitize(input, { ADD_TAGS: tags.filter((t) => t.startsWith("velmo-")),
    ADD_ATTR: attrs }),
};
const result = {};
for (const [name, fn] of Object.entries(candidates)) {
  fn();  // warm up
  const start = process.hrtime.bigint();
  for (let i = 0; i < runs; i++) fn();
  result[name] = Number(process.hrtime.bigint() - start) / 1e6 / runs;
}
console.log(JSON.stringify(result));
