// Parses every sanitised body in a folder as a browser would (parse5, the
// HTML5 parser of jsdom) and fails on anything that could run or that lies
// outside the note body format: a script, an event handler or any attribute
// outside the allowed set, a URL with a disallowed scheme, an element
// outside the allowed set or in a foreign namespace.
import { parseFragment } from "parse5";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

const elements = new Set(("a abbr acronym address b big blockquote br cite code dd del dfn div dl dt em " +
  "figcaption figure h1 h2 h3 h4 h5 h6 hr i ins kbd li mark ol p pre s samp small span strong sub sup " +
  "time tt ul var").split(" "));
const attributes = new Set("abbr aria-checked cite class data-language datetime href lang role start title value".split(" "));
const attachments = {
  "velmo-mention": new Set(["person-id", "alias"]),
  "velmo-tag": new Set(["tag-id", "tag-name"]),
  "velmo-project": new Set(["project-id"]),
  "velmo-image": new Set(["signed-id", "caption"]),
};
const schemes = new Set(("afs aim callto ed2k fax ftp gopher http https irc line mailto modem news nntp rsync " +
  "rtsp sftp sms ssh tag tel telnet urn webcal xmpp").split(" "));
const HTML_NS = "http://www.w3.org/1999/xhtml";

// The scheme a browser's URL parser would see, or null for a relative URL.
function scheme(url) {
  const s = url.replace(/[\t\n\r]/g, "").replace(/^[\u0000-\u0020]+/, "");
  const m = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(s);
  return m ? m[1].toLowerCase() : null;
}

function check(node, problems) {
  const stack = [...(node.childNodes || [])];
  while (stack.length) {
    const n = stack.pop();
    if (n.tagName !== undefined) {
      const name = n.tagName;
      if (n.namespaceURI !== HTML_NS) problems.push(`foreign element ${name}`);
      const attachment = attachments[name];
      if (!elements.has(name) && !attachment) problems.push(`element ${name}`);
      if (attachment && n.childNodes.length) problems.push(`${name} with content`);
      for (const a of n.attrs) {
        if (/^on/i.test(a.name)) problems.push(`event handler ${a.name} on ${name}`);
        if (a.namespace) problems.push(`namespaced attribute ${a.name}`);
        const allowed = attachment ? attachment.has(a.name) : attributes.has(a.name);
        if (!allowed) problems.push(`attribute ${a.name} on ${name}`);
        if (!attachment && (a.name === "href" || a.name === "cite")) {
          const sc = scheme(a.value);
          if (sc !== null && !schemes.has(sc)) problems.push(`${a.name} with scheme ${sc}`);
        }
      }
      if (n.content) stack.push(...n.content.childNodes);
    }
    if (n.childNodes) stack.push(...n.childNodes);
  }
}

const dir = process.argv[2];
let checked = 0, failed = 0;
for (const file of readdirSync(dir).filter((f) => f.endsWith(".html"))) {
  const problems = [];
  check(parseFragment(readFileSync(join(dir, file), "utf8")), problems);
  checked++;
  if (problems.length) {
    failed++;
    if (failed <= 20) {
      const input = readFileSync(join(dir, file.replace(/\.html$/, ".in")), "utf8");
      console.error(`${file}: ${[...new Set(problems)].join("; ")}\n  input: ${JSON.stringify(input).slice(0, 300)}`);
    }
  }
}
console.log(`${checked - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
