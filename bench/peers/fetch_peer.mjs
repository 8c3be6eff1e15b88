// The Node fetch peer of bench/compare: the built-in fetch (keep-alive by
// default), the body as FormData with the file as a Blob. Command line and
// result line as in bench/measure.h.
import { readFile, stat } from "node:fs/promises";
import { basename } from "node:path";

const [mode, path, countText] = process.argv.slice(2);
const base = process.env.TOLVEX_UPLOADS_URL;
const key = process.env.TOLVEX_KEY;
if (!path || !base || !key) {
  console.error("usage: fetch_peer.mjs rt FILE COUNT | upload FILE (with TOLVEX_UPLOADS_URL, TOLVEX_KEY)");
  process.exit(2);
}
const fail = (what) => { console.error(what); process.exit(1); };
const headers = {
  Authorization: "Basic " + Buffer.from(key + ":").toString("base64"),
  "Tolvex-Version": "2014-12-08",
};
const size = (await stat(path)).size;
const name = basename(path);
const count = mode === "upload" ? 1 : Number(countText);

const start = process.hrtime.bigint();
const cpu = process.cpuUsage();
for (let i = 0; i < count; i++) {
  const form = new FormData();
  form.append("purpose", "dispute_evidence");
  form.append("file", new Blob([await readFile(path)], { type: "application/octet-stream" }), name);
  const r = await fetch(base + "/files", { method: "POST", headers, body: form });
  if (r.status !== 200) fail(`upload: status ${r.status}`);
  const upload = await r.json();
  if (upload.size !== size) fail("upload: unexpected record");
  if (mode === "upload") break;
  const g = await fetch(base + "/files/" + upload.id, { headers });
  if (g.status !== 200 || (await g.json()).id !== upload.id) fail("get: identifiers differ");
}
const used = process.cpuUsage(cpu);
console.log(JSON.stringify({
  ops: count,
  wall_s: Number(process.hrtime.bigint() - start) / 1e9,
  cpu_s: (used.user + used.system) / 1e6,
  bytes: count * size,
}));
