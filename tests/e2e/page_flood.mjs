// The page's responsiveness under a companion flood, by hand (CI does not run it): the real
// app on the private display of with-display, driven by WebKitWebDriver; a paired companion
// client of this script floods the companion while the page's commands "capture_support" and
// "companion_snapshot" are timed every 100 ms and a 100 ms timer of the page counts its
// firings. Prints each command's times (round trip from this script, and inside the page) as
// p50/p95/p99/max, the events the page was handed, and what the app counted.
//
// Two floods:
// - no recording (without CLIENT): 10,000 events a second, each refused as "no active session";
// - recording (with CLIENT): a window of the x11 test client is recorded, and the client sends
//   up to 14,600 valid events a second on that window for the recording's companion session,
//   a few in flight at a time: each with the next sequence until one is refused, from then on
//   each with the one after the last acknowledged, as an extension re-sends what was not taken.
//   While the engine's backlog is full they are refused as "처리를 기다리는 companion event가
//   너무 많습니다."; those on their way when one is taken, as out of sequence.
// Target: each command p99 under 100 ms during the flood.
//
// testing/with-display testing/with-keyring node tests/e2e/page_flood.mjs APP [CLIENT [SECONDS]]
// (APP: build/main/bin/velotra-desktop, CLIENT: build/main/libs/capture-macos/backend/x11/velotra_x11_test_client)
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Worker } from "node:worker_threads";
import { pickWindow, placeTestClient, startWindowRecording } from "./recording.mjs";
import { commandScript, createRun, sleep } from "./webdriver.mjs";

const [app, clientProgram, secondsArg] = process.argv.slice(2);
if (!app) {
  console.error("usage: page_flood.mjs APP [CLIENT [SECONDS]]");
  process.exit(2);
}
const recording = Boolean(clientProgram);
const RATE = recording ? 14_600 : 10_000;
const SECONDS = Number(secondsArg ?? (recording ? 20 : 10));
const PROBE_MS = 100;
// Events in flight at most.
const WINDOW = 8;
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
  return { name, page: answer.ms, wall: performance.now() - sent, value: envelope.value };
}

// ---- a companion client in a thread of its own, so that its sending never delays this one ----

const CLIENT = `
const { parentPort, workerData } = require("node:worker_threads");
const { connect } = require("node:net");
const { randomBytes } = require("node:crypto");
const { rate, seconds, window, extensionId, installToken, recorded } = workerData;
// A client's frame; its mask is zero, which leaves the text as it is.
function frame(text) {
  const payload = Buffer.from(text);
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x81, 0x80 | n]) : Buffer.from([0x81, 0x80 | 126, n >> 8, n & 255]);
  return Buffer.concat([head, Buffer.alloc(4), payload]);
}
let sessionToken = null;
// The sequences of the events sent and not yet answered, oldest first: the server answers each
// in turn.
const unanswered = [];
let acknowledged = 0;
let next = 1;
let resending = false;
const replies = { ack: 0 };
const envelope = (sequence, message) =>
  JSON.stringify({ protocolVersion: 1, extensionId, installToken, sessionToken, sequence, message });
const event = (n) => ({ type: "semantic-event", payload: { event: {
  eventId: "flood-" + n, eventType: "click", occurredAtMs: Date.now(), url: "http://127.0.0.1/page",
  selector: "#send", label: "주문 보내기", accessibleName: "주문 보내기", role: "button",
  targetRect: { x: 40, y: 40, width: 220, height: 56 }, clientPoint: { x: 150, y: 68 },
  viewport: { width: recorded.width, height: recorded.height - 20, devicePixelRatio: 1 },
  windowGeometry: { screenX: recorded.x, screenY: recorded.y, outerWidth: recorded.width, outerHeight: recorded.height,
    innerWidth: recorded.width, innerHeight: recorded.height - 20 },
  sensitive: false, tabId: 1, windowId: 1 } } });
// The server's messages: unmasked text frames, each one reply to a message of ours (or a
// session it announces).
let pending = Buffer.alloc(0);
function read(chunk) {
  pending = pending.length === 0 ? chunk : Buffer.concat([pending, chunk]);
  let at = 0;
  for (;;) {
    if (pending.length - at < 2) break;
    let length = pending[at + 1] & 127;
    let head = 2;
    if (length === 126) {
      if (pending.length - at < 4) break;
      length = pending.readUInt16BE(at + 2);
      head = 4;
    } else if (length === 127) {
      if (pending.length - at < 10) break;
      length = Number(pending.readBigUInt64BE(at + 2));
      head = 10;
    }
    if (pending.length - at < head + length) break;
    const opcode = pending[at] & 15;
    if (opcode === 1) heard(JSON.parse(pending.toString("utf8", at + head, at + head + length)));
    at += head + length;
  }
  pending = pending.subarray(at);
  pump();
}
function heard(message) {
  if (message.type === "paired" || message.type === "session") {
    sessionToken = message.sessionToken ?? null;
    acknowledged = 0;
    next = 1;
    resending = false;
    parentPort.postMessage({ kind: message.type, recording: sessionToken !== null });
    return;
  }
  const sequence = unanswered.shift();
  if (message.type === "ack") {
    replies.ack += 1;
    acknowledged = Math.max(acknowledged, message.acceptedSequence);
  } else if (message.type === "error") {
    const key = message.code + ": " + message.message;
    replies[key] = (replies[key] ?? 0) + 1;
    // From the first refusal on, the next unacknowledged is sent until it is taken.
    if (sessionToken && sequence === acknowledged + 1) resending = true;
  }
}
const socket = connect(43111, "127.0.0.1");
let upgraded = false;
let head = "";
socket.on("data", (chunk) => {
  if (upgraded) return read(chunk);
  head += chunk.toString("latin1");
  const end = head.indexOf("\\r\\n\\r\\n");
  if (end < 0) return;
  if (!head.startsWith("HTTP/1.1 101")) throw new Error("handshake: " + head.split("\\r\\n")[0]);
  upgraded = true;
  const rest = Buffer.from(head.slice(end + 4), "latin1");
  socket.write(frame(envelope(0, { type: "hello" })));
  if (rest.length > 0) read(rest);
});
socket.write("GET / HTTP/1.1\\r\\nHost: 127.0.0.1:43111\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n" +
  "Sec-WebSocket-Key: " + randomBytes(16).toString("base64") + "\\r\\nSec-WebSocket-Version: 13\\r\\n" +
  "Origin: chrome-extension://" + extensionId + "\\r\\n\\r\\n");
// Sends what is due at the rate, no more in flight than the window: an answer comes back
// before the events sent after it pile up in the socket and all miss their sequence. Called
// on every answer and every millisecond.
let started = 0;
let sent = 0;
function pump() {
  if (!started) return;
  const due = Math.floor(((performance.now() - started) / 1000) * rate);
  const chunks = [];
  while (sent < due && unanswered.length < window) {
    sent += 1;
    const sequence = !sessionToken ? sent : resending ? acknowledged + 1 : next++;
    unanswered.push(sequence);
    chunks.push(frame(envelope(sequence, event(sent))));
  }
  if (chunks.length > 0) socket.write(Buffer.concat(chunks));
}
parentPort.on("message", () => {
  started = performance.now();
  const timer = setInterval(() => {
    if (performance.now() - started < seconds * 1000) return pump();
    clearInterval(timer);
    const elapsed = (performance.now() - started) / 1000;
    started = 0;
    // The answers still on their way.
    setTimeout(() => parentPort.postMessage({ kind: "done", sent, seconds: elapsed, replies }), 1000);
  }, 1);
});
`;

// ---- the run ----------------------------------------------------------------------------------

const dataHome = join(work, "data");
const home = join(work, "home");
mkdirSync(dataHome);
mkdirSync(home);
const target = recording ? await placeTestClient(run, clientProgram) : null;
await run.startDriver({ ...process.env, HOME: home, XDG_DATA_HOME: dataHome });
await run.startApp(app);
await run.noErrorBox("at start");

const before = (await timed("companion_snapshot")).value;
if (!before.pairingCode) fail(`no pairing code: ${JSON.stringify(before)}`);
const client = new Worker(CLIENT, {
  eval: true,
  workerData: {
    rate: RATE,
    seconds: SECONDS,
    window: WINDOW,
    // The recorded window, as the companion of a browser in it describes it.
    recorded: target?.frame ?? { x: 0, y: 0, width: 620, height: 640 },
    extensionId: EXTENSION_ID,
    installToken: before.pairingCode,
  },
});
const messages = [];
client.on("message", (m) => messages.push(m));
client.on("error", (e) => fail(`companion client: ${e.message}`));
await run.until("the hello's answer", async () => messages.some((m) => m.kind === "paired"));
await run.until("the pairing", async () => (await timed("companion_snapshot")).value.paired === true);
if (recording) {
  await pickWindow(run, target);
  await startWindowRecording(run);
  // The connection learns of the recording's companion session at its next read or tick.
  await run.until("the session announced", async () => messages.some((m) => m.kind === "session" && m.recording));
}

// The page's own 100 ms timer, and the events handed to it, counted over the flood.
await timed("capture_support");
await script(`window.__floodTicks = 0;
  window.__floodTimer = setInterval(() => window.__floodTicks++, 100);
  window.__floodEvents = {};
  const receive = window.__velotraReceive;
  window.__velotraReceive = (ids, names, payloads) => {
    for (const name of names) if (name) window.__floodEvents[name] = (window.__floodEvents[name] ?? 0) + 1;
    return receive(ids, names, payloads);
  };
  return true;`);
const quiet = [];
for (let i = 0; i < 20; i++) {
  quiet.push(await timed(i % 2 === 0 ? "capture_support" : "companion_snapshot"));
  await sleep(PROBE_MS);
}

client.postMessage("go");
await script("window.__floodTicks = 0; window.__floodEvents = {}; return true;");
const during = [];
const floodStarted = performance.now();
while (performance.now() - floodStarted < SECONDS * 1000) {
  during.push(await timed(during.length % 2 === 0 ? "capture_support" : "companion_snapshot"));
  await sleep(PROBE_MS);
}
const ticks = await script("clearInterval(window.__floodTimer); return window.__floodTicks;");
const handed = await script("return window.__floodEvents;");
await run.until("the client's end", async () => messages.some((m) => m.kind === "done"), 30_000);
const { sent, seconds: elapsed, replies } = messages.find((m) => m.kind === "done");
await sleep(1000);
const after = (await timed("companion_snapshot")).value;
await client.terminate();

// Nearest rank.
const pct = (sorted, p) => sorted[Math.max(0, Math.ceil(p * sorted.length) - 1)];
const figures = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return ["p50", 0.5, "p95", 0.95, "p99", 0.99, "max", 1].reduce(
    (text, v, i, all) => (i % 2 === 0 ? `${text}${text ? ", " : ""}${v} ${pct(sorted, all[i + 1]).toFixed(1)} ms` : text),
    "",
  );
};
const lines = (label, samples) => {
  for (const name of ["capture_support", "companion_snapshot"]) {
    const mine = samples.filter((s) => s.name === name);
    console.log(`${label} ${name} (${mine.length}): round trip ${figures(mine.map((s) => s.wall))}; in the page ${figures(mine.map((s) => s.page))}`);
  }
};
console.log(
  `${recording ? "recording" : "no recording"}: sent ${sent} events in ${elapsed.toFixed(1)} s (${(sent / elapsed).toFixed(0)}/s); ` +
    `the app counted ${after.acceptedEvents} accepted, ${after.rejectedEvents} refused`,
);
console.log(`the client's replies: ${Object.entries(replies).map(([k, v]) => `${k} ${v}`).join("; ")}`);
console.log(`handed to the page: ${Object.entries(handed).map(([k, v]) => `${k} ${v} (${(v / elapsed).toFixed(0)}/s)`).join(", ") || "nothing"}`);
lines("quiet", quiet);
lines("flood", during);
console.log(`the page's 100 ms timer fired ${ticks} times in ${(SECONDS).toFixed(1)} s (${SECONDS * 10} due)`);
const worst = Math.max(...["capture_support", "companion_snapshot"].map((name) => {
  const sorted = during.filter((s) => s.name === name).map((s) => s.wall).sort((a, b) => a - b);
  return pct(sorted, 0.99);
}));
console.log(worst < 100 ? `page flood: p99 under 100 ms (${worst.toFixed(1)} ms)` : `page flood: p99 ${worst.toFixed(1)} ms, over 100 ms`);
await run.endSession();
run.cleanup();
process.exit(0);
