// The app on a Secret Service that never replies, by hand (CI does not run it): the real app
// on the private display of with-display, driven by WebKitWebDriver. Times the launch until
// the page answers, then the page's commands while the companion's hello and the cloud
// snapshot wait for the keychain. Prints the figures.
//
// testing/with-display testing/with-keyring --silent build/h/testing/silent-bus-name \
//   node tests/e2e/keychain_silent.mjs APP
import { mkdirSync, mkdtempSync } from "node:fs";
import { connect } from "node:net";
import { randomBytes } from "node:crypto";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { commandScript, createRun, sleep } from "./webdriver.mjs";

const [app] = process.argv.slice(2);
if (!app) {
  console.error("usage: keychain_silent.mjs APP");
  process.exit(2);
}
const EXTENSION_ID = "abcdefghijklmnopabcdefghijklmnop";
const work = mkdtempSync(join(tmpdir(), "velotra-keychain-silent-"));
const run = createRun({ name: "silent keychain", work, screenshotPath: join(work, "failed.png") });

async function timed(name) {
  const sent = performance.now();
  const answer = JSON.parse(
    await run.wd("POST", `/session/${run.session()}/execute/async`, { script: commandScript(name), args: [] }),
  );
  return { wall: performance.now() - sent, value: answer.value };
}
const frame = (text) => {
  const payload = Buffer.from(text);
  return Buffer.concat([Buffer.from([0x81, 0x80 | payload.length]), Buffer.alloc(4), payload]);
};

const dataHome = join(work, "data");
const home = join(work, "home");
mkdirSync(dataHome);
mkdirSync(home);
await run.startDriver({ ...process.env, HOME: home, XDG_DATA_HOME: dataHome });
const launched = performance.now();
await run.startApp(app);
const first = await timed("companion_snapshot");
const toWindow = performance.now() - launched;
const token = first.value.pairingCode;

// The cloud panel's snapshot waits on the keyring lane; the hello on the listener thread.
const cloud = timed("desktop_connection_snapshot");
const socket = connect(43111, "127.0.0.1");
let helloSent = 0;
let helloAnswered = 0;
let head = "";
socket.on("data", (chunk) => {
  head += chunk.toString("latin1");
  if (!helloSent && head.includes("\r\n\r\n")) {
    helloSent = performance.now();
    const hello = { protocolVersion: 1, extensionId: EXTENSION_ID, installToken: token, sessionToken: null, sequence: 0, message: { type: "hello" } };
    socket.write(frame(JSON.stringify(hello)));
  } else if (helloSent && !helloAnswered && head.includes("paired")) {
    helloAnswered = performance.now();
  }
});
socket.write(
  "GET / HTTP/1.1\r\nHost: 127.0.0.1:43111\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
    `Sec-WebSocket-Key: ${randomBytes(16).toString("base64")}\r\nSec-WebSocket-Version: 13\r\n` +
    `Origin: chrome-extension://${EXTENSION_ID}\r\n\r\n`,
);
const probes = [];
const started = performance.now();
while (performance.now() - started < 8_000) {
  probes.push((await timed(probes.length % 2 ? "capture_support" : "companion_snapshot")).wall);
  await sleep(100);
}
// Past the driver's 30 s script limit while its read waits for the 60 s deadline.
const cloudAnswer = await cloud.catch((e) => ({ wall: performance.now() - started, value: e.message.slice(-40) }));
const after = (await timed("companion_snapshot")).value;
socket.destroy();
probes.sort((a, b) => a - b);
console.log(`launch until the page answers: ${(toWindow / 1000).toFixed(2)} s`);
console.log(
  `page commands while waiting: ${probes.length} probes, p50 ${probes[Math.floor(probes.length / 2)].toFixed(1)} ms,` +
    ` max ${probes[probes.length - 1].toFixed(1)} ms`,
);
console.log(`hello answered after ${helloAnswered ? ((helloAnswered - helloSent) / 1000).toFixed(2) + " s" : "never"}`);
console.log(`companion after the hello: ${JSON.stringify(after)}`);
console.log(`cloud snapshot answered after ${(cloudAnswer.wall / 1000).toFixed(1)} s: ${JSON.stringify(cloudAnswer.value)}`);
await run.endSession();
process.exit(0);
