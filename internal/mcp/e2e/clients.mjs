// The official MCP SDK's client against velmo: over Streamable HTTP with a
// bearer token, and through `velmo mcp` as a stdio server. Each lists the
// tools, checks their order, and calls every tool with valid arguments
// (checked against the tool's input schema, answered without error, the
// structured content equal to the text block) and with invalid ones
// (refused by the schema, answered as an invalid_arguments error).
//
//   node clients.mjs <origin> <token> <velmo> <data dir> <ids.json>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import Ajv from "ajv";
import { readFileSync } from "node:fs";

const [origin, token, velmo, data, idsFile] = process.argv.slice(2);
const ids = JSON.parse(readFileSync(idsFile, "utf8"));
const order = ["search", "today", "get_person", "list_people", "get_note", "list_notes", "get_project", "list_projects",
  "list_tasks", "list_events", "list_person_meetings", "get_document", "search_documents"];

const valid = {
  search: { query: "plumber", types: ["task", "person"], limit: 3 },
  today: {},
  get_person: { id: ids.person },
  list_people: { query: "Ada", limit: 5 },
  get_note: { id: ids.note },
  list_notes: { project_id: ids.project, limit: 5 },
  get_project: { id: ids.project },
  list_projects: { status: "open" },
  list_tasks: { project_id: ids.project, limit: 10 },
  list_events: { from: "2026-12-01", to: "2026-12-07" },
  list_person_meetings: { person_id: ids.person },
  get_document: { id: ids.document },
  search_documents: { query: "invoice", limit: 5 },
};

// A text each of these answers must hold: the records the set-up made.
const shows = { get_person: "Green, no sugar", list_tasks: "Call the plumber", list_events: "Plumber visit" };

let failures = 0;
const check = (ok, what) => {
  if (ok) console.log(`ok - ${what}`);
  else { console.log(`failed: ${what}`); failures++; }
};

async function exercise(name, transport) {
  const client = new Client({ name: "velmo-e2e", version: "1.0.0" });
  await client.connect(transport);
  check(client.getServerVersion()?.name === "velmo", `${name}: the server is velmo`);
  check((client.getInstructions() ?? "").startsWith("Velmo is the owner's"), `${name}: instructions`);
  const { tools } = await client.listTools();
  check(JSON.stringify(tools.map((t) => t.name)) === JSON.stringify(order), `${name}: tools in the registry's order`);
  const ajv = new Ajv({ strict: false });
  for (const tool of tools) {
    check(tool.annotations?.readOnlyHint === true && tool.annotations?.openWorldHint === false,
      `${name}: ${tool.name} is read-only`);
    const validate = ajv.compile(tool.inputSchema);
    const args = valid[tool.name];
    check(validate(args), `${name}: ${tool.name}'s valid arguments fit its schema`);
    const res = await client.callTool({ name: tool.name, arguments: args });
    const text = res.content?.[0]?.text ?? "";
    check(!res.isError, `${name}: ${tool.name} answers (${text.slice(0, 120)})`);
    check(JSON.stringify(JSON.parse(text)) === JSON.stringify(res.structuredContent),
      `${name}: ${tool.name}'s structured content is its text`);
    if (shows[tool.name]) check(text.includes(shows[tool.name]), `${name}: ${tool.name} shows "${shows[tool.name]}"`);

    // An argument the schema doesn't have, and a value of the wrong type.
    const bad = [{ ...args, no_such_argument: 1 }];
    const first = Object.keys(tool.inputSchema.properties ?? {})[0];
    if (first) {
      const kind = tool.inputSchema.properties[first].type;
      bad.push({ ...args, [first]: kind === "string" ? 5 : "five" });
    }
    for (const b of bad) {
      check(!validate(b), `${name}: ${tool.name} ${JSON.stringify(b)} breaks the schema`);
      const r = await client.callTool({ name: tool.name, arguments: b });
      const err = JSON.parse(r.content?.[0]?.text ?? "{}").error ?? {};
      check(r.isError === true && err.code === "invalid_arguments" && err.details,
        `${name}: ${tool.name} refuses ${JSON.stringify(b)}: ${err.message}`);
    }
  }
  let unknown = null;
  try { await client.callTool({ name: "drop_everything", arguments: {} }); } catch (e) { unknown = e; }
  check(unknown && unknown.code === -32602, `${name}: an unknown tool is a JSON-RPC error`);
  const missing = await client.callTool({ name: "get_note", arguments: { id: "01aaaaaaaaaaaaaaaaaaaaaaaa" } });
  check(missing.isError && JSON.parse(missing.content[0].text).error.message ===
    "Not found: check the id (search finds them).", `${name}: a missing record`);
  await client.close();
}

await exercise("http", new StreamableHTTPClientTransport(new URL(origin + "/mcp"), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
}));
await exercise("stdio", new StdioClientTransport({
  command: velmo, args: ["mcp", "--data", data],
  env: { ...process.env, VELMO_TOKEN: token, VELMO_URL: "" }, stderr: "inherit",
}));
process.exit(failures ? 1 : 0);
