// The page's responsiveness under a companion flood, by hand (CI does not run it): the real
// app on the private display of with-display, driven by WebKitWebDriver; a paired companion
// client of this script sends 10,000 events a second for 10 s (no recording runs, so each is
// refused and counted, and each count is one "companion-updated" event), while the page's
// commands are timed every 200 ms and a 100 ms timer of the page counts its firings. Prints
// the command times (round trip from this script, and inside the page) and the timer's count.
//
// testing/with-display testing/with-keyring node tests/e2e/page_flood.mjs APP
// (APP: build/main/bin/velotra-desktop)
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Worker } from "node:worker_threads";
import { commandScript, createRun, sleep } from "./webdriver.mjs";

const [app] = process.argv.slice(2);
if (!app) {
  console.error("usage: page_flood.mjs APP");
  process.exit(2);
}
const RATE = 10_000;
const SECONDS = 10;
const EXTENSION_ID = "abcdefghijklmnopabcdefghijklmnop";

const work = mkdtempSync(join(tmpdir(), "velotra-page-flood-"));
const run = createRun({ name: "page flood", work, screenshotPath: join(work, "failed.png") });
const { fail, script } = run;

// A command sent over the page's channel, timed inside the page and from here.
async function timed(name) {
  const text = commandScript(name).replace(
    "const done = arguments[arguments.length - 1];",
    "const finish = arguments[arguments.length - 1]; const t0 = performance.now();" +
      " const done = (reply) => finish(JSON.stringify({ ms: performance.now() - t0, reply }));",
  );
  const sent = performance.now();
  const answer = JSON.parse(await run.wd("POST", `/session/${run.session()}/execute/async`, { script: text, args: [] }));
  const envelope = JSON.parse(answer.reply);
  if (envelope.ok !== true) fail(`${name} answered ${answer.reply}`);
  return { page: answer.ms, wall: performance.now() - sent, value: envelope.value };
}

// ---- a companion client in a thread of its own, so that its sending never delays this one ----

const CLIENT = `
const { parentPort, workerData } = require("node:worker_threads");
const { connect } = require("node:net");
const { randomBytes } = require("node:crypto");
const { rate, seconds, extensionId, installToken } = workerData;
// A client's frame; its mask is zero, which leaves the text as it is.
function frame(text) {
  const payload = Buffer.from(text);
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x81, 0x80 | n]) : Buffer.from([0x81, 0x80 | 126, n >> 8, n & 255]);
  return Buffer.concat([head, Buffer.alloc(4), payload]);
}
const envelope = (sequence, message) =>
  JSON.stringify({ protocolVersion: 1, extensionId, installToken, sessionToken: null, sequence, message });
const event = (n) => ({ type: "semantic-event", payload: { event: {
  eventId: "flood-" + n, eventType: "click", occurredAtMs: Date.now(), url: "http://127.0.0.1/page",
  selector: "#send", label: "주문 보내기", accessibleName: "주문 보내기", role: "button",
  targetRect: { x: 40, y: 40, width: 220, height: 56 }, clientPoint: { x: 150, y: 68 },
  viewport: { width: 620, height: 540, devicePixelRatio: 1 },
  windowGeometry: { screenX: 0, screenY: 0, outerWidth: 620, outerHeight: 640, innerWidth: 620, innerHeight: 540 },
  sensitive: false, tabId: 1, windowId: 1 } } });
const socket = connect(43111, "127.0.0.1");
let upgraded = false;
let head = "";
socket.on("data", (chunk) => {
  if (upgraded) return;  // the answers to the flood are drained, not read
  head += chunk.toString("latin1");
  if (!head.includes("\\r\\n\\r\\n")) return;
  if (!head.startsWith("HTTP/1.1 101")) throw new Error("handshake: " + head.split("\\r\\n")[0]);
  upgraded = true;
  socket.write(frame(envelope(0, { type: "hello" })));
  parentPort.postMessage({ kind: "hello" });
});
socket.write("GET / HTTP/1.1\\r\\nHost: 127.0.0.1:43111\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n" +
  "Sec-WebSocket-Key: " + randomBytes(16).toString("base64") + "\\r\\nSec-WebSocket-Version: 13\\r\\n" +
  "Origin: chrome-extension://" + extensionId + "\\r\\n\\r\\n");
parentPort.on("message", async () => {
  let sent = 0;
  const started = performance.now();
  while (performance.now() - started < seconds * 1000) {
    const due = Math.floor(((performance.now() - started) / 1000) * rate);
    const chunks = [];
    while (sent < due) chunks.push(frame(envelope(++sent, event(sent))));
    if (chunks.length > 0 && !socket.write(Buffer.concat(chunks))) await new Promise((r) => socket.once("drain", r));
    await new Promise((r) => setTimeout(r, 2));
  }
  parentPort.postMessage({ kind: "done", sent, seconds: (performance.now() - started) / 1000 });
});
`;

// ---- the run ----------------------------------------------------------------------------------

const dataHome = join(work, "data");
const home = join(work, "home");
mkdirSync(dataHome);
mkdirSync(home);
await run.startDriver({ ...process.env, HOME: home, XDG_DATA_HOME: dataHome });
await run.startApp(app);
await run.noErrorBox("at start");

const before = (await timed("companion_snapshot")).value;
if (!before.pairingCode) fail(`no pairing code: ${JSON.stringify(before)}`);
const client = new Worker(CLIENT, {
  eval: true,
  workerData: { rate: RATE, seconds: SECONDS, extensionId: EXTENSION_ID, installToken: before.pairingCode },
});
const messages = [];
client.on("message", (m) => messages.push(m));
client.on("error", (e) => fail(`companion client: ${e.message}`));
await run.until("the hello", async () => messages.some((m) => m.kind === "hello"));
await run.until("the pairing", async () => (await timed("companion_snapshot")).value.paired === true);

// The page's own 100 ms timer, counted over the flood.
await script("window.__floodTicks = 0; window.__floodTimer = setInterval(() => window.__floodTicks++, 100); return true;");
const quiet = [];
for (let i = 0; i < 10; i++) quiet.push(await timed("capture_support"));

client.postMessage("go");
await script("window.__floodTicks = 0; return true;");
const during = [];
while (!messages.some((m) => m.kind === "done")) {
  const name = during.length % 2 === 0 ? "capture_support" : "companion_snapshot";
  during.push(await timed(name));
  await sleep(200);
}
const { sent, seconds: elapsed } = messages.find((m) => m.kind === "done");
const ticks = await script("clearInterval(window.__floodTimer); return window.__floodTicks;");
await sleep(2000);
const after = (await timed("companion_snapshot")).value;
await client.terminate();

const pct = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
};
const line = (label, samples) => {
  const wall = samples.map((s) => s.wall);
  const page = samples.map((s) => s.page);
  return `${label}: ${samples.length} commands, round trip p50 ${pct(wall, 0.5).toFixed(1)} ms, p95 ${pct(wall, 0.95).toFixed(1)} ms, max ${Math.max(...wall).toFixed(1)} ms; in the page p50 ${pct(page, 0.5).toFixed(1)} ms, max ${Math.max(...page).toFixed(1)} ms`;
};
console.log(`sent ${sent} events in ${elapsed.toFixed(1)} s (${(sent / elapsed).toFixed(0)}/s); the app counted ${after.rejectedEvents} refused, ${after.acceptedEvents} accepted`);
console.log(line("quiet", quiet));
console.log(line("flood", during));
console.log(`the page's 100 ms timer fired ${ticks} times in ${elapsed.toFixed(1)} s (${Math.floor(elapsed * 10)} due)`);
const slowest = Math.max(...during.map((s) => s.wall));
console.log(slowest < 100 ? "page flood: every command under 100 ms" : `page flood: slowest command ${slowest.toFixed(1)} ms`);
await run.endSession();
run.cleanup();
process.exit(0);
