// The browser companion in the real app with a real browser, on the private display that
// with-display provides (its own network namespace, so the companion's fixed port is free):
// Debian's Chromium, not headless, loads the test extension with the pairing code that the
// page's companion panel shows; the extension pairs and connects; a window recording of the
// Chromium window, started through the page and the picker, records clicks and typing in a
// local test page (a button, a labelled field, a password field); the finished session's
// steps carry the selector, role, accessible name and URL that the extension sent, the
// password field is masked, and the panel counted the events. The pairing is kept in the
// keyring that with-keyring provides: a new start of the app knows the extension at once.
// The page must show no error box from start to end. One screenshot of the page is written
// for a person to look at.
//
// node companion_chromium_e2e.mjs APP APP_JSON CHROMIUM EXTENSION_DIR SCREENSHOT_PNG
import { spawn, execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { cpSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appWindowId, finalizeRecording, pickWindow, shellFields, startWindowRecording, xdotool } from "./recording.mjs";
import { commandScript, createRun, ownsBusName, sleep } from "./webdriver.mjs";

const [app, appJson, chromium, extensionDir, screenshotPath] = process.argv.slice(2);
if (!app || !appJson || !chromium || !extensionDir || !screenshotPath) {
  console.error("usage: companion_chromium_e2e.mjs APP APP_JSON CHROMIUM EXTENSION_DIR SCREENSHOT_PNG");
  process.exit(2);
}

const work = mkdtempSync(join(tmpdir(), "velotra-companion-e2e-"));
const chromiumLog = join(work, "chromium.log");
const reports = [];
const run = createRun({
  name: "companion e2e",
  work,
  screenshotPath,
  explain: () => {
    console.error(`extension reports:\n${reports.map((r) => JSON.stringify(r)).join("\n")}`);
    if (existsSync(chromiumLog)) console.error(`chromium log (tail):\n${readFileSync(chromiumLog, "utf8").slice(-4000)}`);
  },
});
const { children, fail, script, bodyText, until, waitText, noErrorBox } = run;


const identifier = JSON.parse(readFileSync(appJson, "utf8")).identifier;
const appOnBus = () => ownsBusName(identifier);

// A command of the page's channel, answered as the page would see it.
async function command(name, args = {}) {
  const text = await run.wd("POST", `/session/${run.session()}/execute/async`, {
    script: commandScript(name, args),
    args: [],
  });
  const answer = JSON.parse(text);
  if (answer.ok !== true) fail(`${name} answered ${text}`);
  return answer.value;
}

// ---- the extension: its ID from its key, a private copy with this run's pairing code ------

const manifest = JSON.parse(readFileSync(join(extensionDir, "manifest.json"), "utf8"));
const digest = createHash("sha256").update(Buffer.from(manifest.key, "base64")).digest();
const extensionId = Array.from(digest.subarray(0, 16), (b) => String.fromCharCode(97 + (b >> 4), 97 + (b & 15))).join("");
if (!/^[a-p]{32}$/.test(extensionId)) fail(`extension ID ${extensionId} from the manifest key`);
const extensionCopy = join(work, "extension");
cpSync(extensionDir, extensionCopy, { recursive: true });

// ---- the test page and the reports of the page and the extension --------------------------

const PAGE = `<!doctype html>
<html lang="ko"><head><meta charset="utf-8"><title>Companion test page</title>
<style>
  body { margin: 0; font: 16px sans-serif; background: #f4f4f4; }
  #send { position: absolute; left: 40px; top: 40px; width: 220px; height: 56px; font-size: 18px; }
  label { position: absolute; left: 40px; }
  #recipient-label { top: 150px; }
  #pin-label { top: 260px; }
  input { position: absolute; left: 40px; width: 300px; height: 36px; font-size: 18px; }
  #recipient { top: 180px; }
  #pin { top: 290px; }
</style></head>
<body>
<button id="send" type="button">주문 보내기</button>
<label id="recipient-label" for="recipient">받는 사람</label><input id="recipient" type="text" autocomplete="off">
<label id="pin-label" for="pin">비밀번호</label><input id="pin" type="password" autocomplete="off">
<script>
  const rect = (el) => { const r = el.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height }; };
  const layout = () => fetch("/layout", { method: "POST", body: JSON.stringify({
    screenX: screenX, screenY: screenY, outerWidth: outerWidth, outerHeight: outerHeight,
    innerWidth: innerWidth, innerHeight: innerHeight,
    send: rect(document.getElementById("send")), recipient: rect(document.getElementById("recipient")),
    pin: rect(document.getElementById("pin")) }) });
  // The button hands the keyboard to the field, so the typing that follows lands there.
  document.getElementById("send").addEventListener("click", () => document.getElementById("recipient").focus());
  addEventListener("load", layout);
  addEventListener("resize", layout);
</script>
</body></html>`;

let layout = null;
const server = createServer((req, res) => {
  let body = "";
  req.on("data", (chunk) => (body += chunk));
  req.on("end", () => {
    if (req.method === "GET" && req.url === "/page") {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      return res.end(PAGE);
    }
    if (req.method === "POST" && (req.url === "/layout" || req.url === "/report")) {
      try {
        const value = JSON.parse(body);
        if (req.url === "/layout") layout = value;
        else reports.push(value);
      } catch {
        reports.push({ kind: "unreadable report", body });
      }
      res.writeHead(204);
      return res.end();
    }
    res.writeHead(404);
    res.end();
  });
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
process.on("exit", () => server.close());
const origin = `http://127.0.0.1:${server.address().port}`;
const pageUrl = `${origin}/page`;
const received = (type) => reports.filter((r) => r.kind === "received" && r.message.type === type).map((r) => r.message);

// ---- the app --------------------------------------------------------------------------------

// Accessibility on, as with-display has it and as a user who turned it on would (with-keyring
// hands the display's bus on): the app's own view of the page, the browser's accessibility
// tree, then meets the extension's.
if (!process.env.AT_SPI_BUS_ADDRESS) fail("no accessibility bus");

const dataHome = join(work, "data");
const home = join(work, "home");
mkdirSync(dataHome);
mkdirSync(home);
await run.startDriver({ ...process.env, HOME: home, XDG_DATA_HOME: dataHome });
await run.startApp(app);
await noErrorBox("at start");
const support = await command("capture_support");
if (!support.accessibilityGranted || !support.inputMonitoringGranted) fail(`capture support: ${JSON.stringify(support)}`);

// Unpaired: the panel shows the code to enter in the extension.
await waitText("Chrome 확장 popup에 아래 code를 입력");
const pairingCode = await until("the pairing code", () => script("return document.querySelector('.pairing-code')?.textContent ?? null"));
if (!/^[0-9a-f]{64}$/.test(pairingCode)) fail(`pairing code ${pairingCode}`);
writeFileSync(
  join(extensionCopy, "config.js"),
  `self.companionConfig = ${JSON.stringify({ installToken: pairingCode, reportUrl: `${origin}/report` })};\n`,
);

// ---- Chromium with the extension, beside the app's window -----------------------------------

const appWindow = appWindowId();
const appGeometry = shellFields("getwindowgeometry", "--shell", appWindow);
const frame = { x: 1900, y: 100, width: 620, height: 640 };
if (appGeometry.X + appGeometry.WIDTH > frame.x) fail(`the app's window reaches ${appGeometry.X + appGeometry.WIDTH}`);
// Outside the run's directory, which goes at once when the run fails, while a browser that
// is being stopped may still write its profile.
const profile = mkdtempSync(join(tmpdir(), "velotra-companion-chromium-"));
const chromiumArgs = [
  `--user-data-dir=${profile}`,
  `--load-extension=${extensionCopy}`,
  `--disable-extensions-except=${extensionCopy}`,
  // Newer builds refuse --load-extension unless told otherwise; the translate offer for a
  // Korean page is a bubble over the page.
  "--disable-features=DisableLoadExtensionCommandLineSwitch,Translate",
  "--no-first-run",
  "--no-default-browser-check",
  "--disable-background-networking",
  "--disable-component-update",
  "--password-store=basic",
  // No infobar about the flags below pushes the page down while the test runs.
  "--test-type",
  `--window-position=${frame.x},${frame.y}`,
  `--window-size=${frame.width},${frame.height}`,
];
// Chromium's sandbox refuses to run as root.
if (process.getuid?.() === 0) chromiumArgs.push("--no-sandbox");
const logFd = openSync(chromiumLog, "a");
const browser = spawn(chromium, [...chromiumArgs, pageUrl], { stdio: ["ignore", logFd, logFd], detached: true });
browser.group = true;
children.push(browser);
const browserGone = new Promise((resolve) => browser.once("exit", resolve));
process.on("exit", () => {
  try {
    process.kill(-browser.pid, "SIGKILL");
  } catch {
    // stopped already
  }
  try {
    rmSync(profile, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
  } catch (e) {
    console.error(`the browser profile ${profile} stays: ${e.message}`);
  }
});
async function stopBrowser() {
  try {
    process.kill(-browser.pid, "SIGTERM");
  } catch {
    return;
  }
  if (await Promise.race([browserGone.then(() => true), sleep(10_000).then(() => false)])) return;
  try {
    process.kill(-browser.pid, "SIGKILL");
  } catch {
    // gone meanwhile
  }
  await browserGone;
}

await until("the test page's layout", () => layout);
await until("the extension's connection", () => reports.find((r) => r.kind === "open"));
const opened = reports.find((r) => r.kind === "open");
if (opened.extensionId !== extensionId) fail(`the extension runs as ${opened.extensionId}, its key gives ${extensionId}`);
// The page may have loaded before the extension: its content script is then injected late.
await until("the content script in the test page", () => reports.some((r) => r.kind === "page" && r.url === pageUrl));

// Paired and connected: the panel's line and style, no code box, and the snapshot.
await waitText("연결됨 · DOM 0건");
await until("the paired style", () => script("return document.querySelector('.companion-state.is-ready') !== null"));
if (await script("return document.querySelector('.pairing-code') !== null")) fail("the pairing code is still shown once paired");
const pairedSnapshot = await command("companion_snapshot");
// No last error: the pairing went into the keyring at the hello.
if (!pairedSnapshot.paired || !pairedSnapshot.connected || "pairingCode" in pairedSnapshot || pairedSnapshot.recording ||
    "lastError" in pairedSnapshot) {
  fail(`companion snapshot once paired: ${JSON.stringify(pairedSnapshot)}`);
}
if (received("paired").length !== 1 || "sessionToken" in received("paired")[0]) {
  fail(`the extension was not told "paired" without a session: ${JSON.stringify(received("paired"))}`);
}
await noErrorBox("once paired");

// ---- a recording of the Chromium window ----------------------------------------------------

const chromiumWindow = await until("the Chromium window", () => {
  const ids = execFileSync("xdotool", ["search", "--name", "Companion test page"], { encoding: "utf8" }).trim().split("\n");
  return ids.find((id) => {
    const g = shellFields("getwindowgeometry", "--shell", id);
    return g.WIDTH > 100 && g.HEIGHT > 100;
  });
});
const chromiumGeometry = shellFields("getwindowgeometry", "--shell", chromiumWindow);
console.log(`chromium window ${JSON.stringify(chromiumGeometry)}; page layout ${JSON.stringify(layout)}`);

// Where a point of the viewport is on the screen: the page is at the bottom of the window,
// centred across it, as the browser's own geometry says.
const side = (layout.outerWidth - layout.innerWidth) / 2;
const top = layout.outerHeight - layout.innerHeight - side;
const onScreen = (r) => ({
  x: Math.round(chromiumGeometry.X + side + r.x + r.width / 2),
  y: Math.round(chromiumGeometry.Y + top + r.y + r.height / 2),
});

// The picker takes the window under the pointer at its click: an empty spot of the page.
xdotool("mousemove", "--sync", chromiumGeometry.X + side + 400, chromiumGeometry.Y + top + 400);
const chromiumFrame = { x: chromiumGeometry.X, y: chromiumGeometry.Y, width: chromiumGeometry.WIDTH, height: chromiumGeometry.HEIGHT };
await pickWindow(run, { frame: chromiumFrame });
await startWindowRecording(run);
await waitText("현재 녹화에만 유효한 session token 사용 중");
const recording = await command("companion_snapshot");
if (!recording.recording || !recording.sessionId) fail(`companion snapshot while recording: ${JSON.stringify(recording)}`);
// The extension learns the session from the app's announcement before anything happens.
const announced = await until("the session announced to the extension", () =>
  received("session").find((m) => m.sessionId === recording.sessionId && typeof m.sessionToken === "string"),
);
if (!/^[0-9a-f]{64}$/.test(announced.sessionToken)) fail(`session token ${announced.sessionToken}`);
await noErrorBox("once recording");

// Each action is one step: a click, then typing (one event per change of the text), the
// next action only once the app has the step before, as a user who looks would.
let events = 0;
async function act(what, steps, action, count) {
  action();
  events += count;
  await until(`${what} acknowledged`, () => received("ack").length >= events);
  await waitText(`연결됨 · DOM ${events}건`);
  await until(`${what}'s step`, async () => (await command("smart_capture_snapshot"))?.stepCount >= steps);
}
const clickOn = (r) => () => {
  const p = onScreen(r);
  xdotool("mousemove", "--sync", p.x, p.y);
  xdotool("click", "1");
};
const type = (text) => () => xdotool("type", "--delay", "80", text);
// The button hands the keyboard to the first field.
await act("the click on the button", 1, clickOn(layout.send), 1);
await act("the typing of a name", 2, type("Kim"), 3);
await act("the click on the password field", 3, clickOn(layout.pin), 1);
// Longer than any random name of the run's files, and not hexadecimal like the ids and hashes
// that the session's files hold: found there, it was recorded.
const secret = "Zq7vWx9k";
await act("the typing of a password", 4, type(secret), secret.length);
await until("steps in the session card", async () => (await bodyText()).includes("최근 감지"));
await noErrorBox("after the clicks and the typing");

const { directory } = await finalizeRecording(run);
await noErrorBox("once finalized");
await script("document.querySelector('.companion-state').scrollIntoView({ block: 'center' })");
await run.screenshot(screenshotPath);

// ---- the finished session --------------------------------------------------------------------

if (!directory.startsWith(`${dataHome}/`)) fail(`completed card names ${directory}`);
const finished = JSON.parse(readFileSync(join(directory, "manifest-v1.json"), "utf8"));
const journal = readFileSync(join(directory, "journal.jsonl"), "utf8").trim().split("\n").map((l) => JSON.parse(l));
const journalled = journal.filter((r) => r.type === "step-committed").map((r) => r.step);
console.log(`steps: ${JSON.stringify(finished.steps.map((s) => ({ type: s.stepType, trigger: s.trigger })))}`);

// The window is recorded at its own size, so the page's rectangles sit on the canvas where
// the viewport sits in the window.
if (finished.canvas.width !== chromiumGeometry.WIDTH || finished.canvas.height !== chromiumGeometry.HEIGHT) {
  fail(`canvas ${JSON.stringify(finished.canvas)} for a window of ${chromiumGeometry.WIDTH}x${chromiumGeometry.HEIGHT}`);
}
const onCanvas = (r) => ({ x: side + r.x, y: top + r.y, width: r.width, height: r.height });
// A password field is masked in the screenshots from its first step on; where the page sits
// in the window may be unsure when typing in it, and then its rectangle covers every place
// the field can be.
const expected = [
  { stepType: "click", selector: "#send", role: "button", accessibleName: "주문 보내기", rect: onCanvas(layout.send) },
  { stepType: "input", selector: "#recipient", role: "textbox", accessibleName: "받는 사람", rect: onCanvas(layout.recipient) },
  { stepType: "click", selector: "#pin", role: "textbox", accessibleName: "비밀번호", rect: onCanvas(layout.pin), masked: true },
  { stepType: "input", selector: "#pin", role: "textbox", accessibleName: "비밀번호", covers: onCanvas(layout.pin), masked: true },
];
const masked = new Map(journal.filter((r) => r.type === "asset-committed").map((r) => [r.asset.id, r.masked_sensitive_rect_count]));
// One step per action: an event that missed its native batch would have made one of its own.
if (finished.steps.length !== expected.length || journalled.length !== expected.length) {
  fail(`${finished.steps.length} steps in the manifest, ${journalled.length} in the journal`);
}
const near = (a, b) => ["x", "y", "width", "height"].every((k) => Math.abs(a[k] - b[k]) <= 1);
const inside = (t, r) => t.x >= r.x && t.x <= r.x + r.width && t.y >= r.y && t.y <= r.y + r.height;
const contains = (outer, r) =>
  outer.x <= r.x + 1 && outer.y <= r.y + 1 && outer.x + outer.width >= r.x + r.width - 1 && outer.y + outer.height >= r.y + r.height - 1;
for (const want of expected) {
  const step = finished.steps.find((s) => s.stepType === want.stepType && s.trigger.selector === want.selector);
  if (!step) fail(`no ${want.stepType} step on ${want.selector}: ${JSON.stringify(finished.steps)}`);
  const t = step.trigger;
  const placed = want.rect ? t.rect && near(t.rect, want.rect) && inside(t, want.rect) : t.rect && contains(t.rect, want.covers);
  if (t.role !== want.role || t.accessibleName !== want.accessibleName || t.url !== pageUrl || t.label !== want.accessibleName ||
      !placed) {
    fail(`the ${want.stepType} step on ${want.selector}: ${JSON.stringify(t)}`);
  }
  if ((masked.get(step.afterAssetId) > 0) !== (want.masked === true)) {
    fail(`the ${want.stepType} step on ${want.selector}: ${masked.get(step.afterAssetId)} masked areas in its screenshot`);
  }
  const inJournal = journalled.find((s) => s.id === step.id);
  if (!inJournal || JSON.stringify(inJournal) !== JSON.stringify(step)) fail(`the journal's ${step.id}: ${JSON.stringify(inJournal)}`);
}
if (finished.source.targetKind !== "window") fail(`the session's source: ${JSON.stringify(finished.source)}`);
for (const file of ["manifest-v1.json", "journal.jsonl"]) {
  if (readFileSync(join(directory, file), "utf8").includes(secret)) fail(`the password is in ${file}`);
}

// The counters after the recording: every event the extension sent was accepted.
const after = await command("companion_snapshot");
const sent = reports.filter((r) => r.kind === "sent").length;
if (after.recording || after.acceptedEvents !== sent || after.rejectedEvents !== 0 || "lastError" in after) {
  fail(`companion snapshot after the recording (${sent} sent): ${JSON.stringify(after)}`);
}
if (received("error").length > 0) fail(`the app refused: ${JSON.stringify(received("error"))}`);
if (reports.some((r) => r.kind === "closed")) fail("the extension's connection ended during the recording");
// The ended session is announced, and the extension is asked to connect its tab again.
await until("the end of the session announced", () => received("session").some((m) => !("sessionToken" in m)));
await waitText("확장 등록됨 · Chrome popup에서 활성 탭 연결");
await noErrorBox("once the recording ended");

// ---- a new start of the app: the pairing comes back from the keyring -----------------------

// The extension keeps trying to connect; the new app knows it by the stored pairing.
xdotool("windowfocus", "--sync", appWindow);
xdotool("key", "ctrl+q");
await until("the extension's connection to end", () => reports.some((r) => r.kind === "closed"));
await until("the app to quit", () => !appOnBus());
await run.endSession();
await run.startApp(app);
await noErrorBox("after a new start");
await waitText("연결됨 · DOM 0건");
if (await script("return document.querySelector('.pairing-code') !== null")) fail("a pairing code after a new start");
const again = await command("companion_snapshot");
if (!again.paired || !again.connected || "pairingCode" in again || again.rejectedEvents !== 0) {
  fail(`companion snapshot after a new start: ${JSON.stringify(again)}`);
}
if (received("paired").length !== 2) fail(`the extension was told "paired" ${received("paired").length} times`);
await noErrorBox("at the end");

await run.endSession();
await stopBrowser();
console.log(`companion e2e: passed (${finished.steps.length} steps, ${after.acceptedEvents} events); screenshot ${screenshotPath}`);
run.cleanup();
process.exit(0);
