// A device recording in the real app, driven by WebKitWebDriver on the private display that
// with-display provides: the page's custom adb path names the fake adb (one emulator whose
// screenshots are a 1080×2400 PNG), the device list shows it, and selecting it, starting,
// two manual steps and finalizing leave the completed card and, on disk, the session with its
// ten journal lines, three scenes and the manifest, with no error shown on the way.
//
// node device_app_e2e.mjs APP FAKE_ADB SCREENSHOT_PNG SCREENSHOT_OUT
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRun } from "./webdriver.mjs";

const [app, fakeAdb, devicePng, screenshotPath] = process.argv.slice(2);
if (!app || !fakeAdb || !devicePng || !screenshotPath) {
  console.error("usage: device_app_e2e.mjs APP FAKE_ADB SCREENSHOT_PNG SCREENSHOT_OUT");
  process.exit(2);
}

const root = mkdtempSync(join(tmpdir(), "velotra-device-e2e-"));
const dataHome = join(root, "data");
const home = join(root, "home");
const bin = join(root, "bin");
const callLog = join(root, "calls.log");
for (const dir of [dataHome, home, bin]) mkdirSync(dir);

// The fake's calls, beside the page's text, when the run fails.
const run = createRun({
  name: "device e2e",
  work: root,
  screenshotPath,
  explain: () => existsSync(callLog) && console.error(`adb calls:\n${readFileSync(callLog, "utf8")}`),
});
const { fail, wd, script, bodyText, find, click, report, until, waitText } = run;

// An enabled button by its text: a click on one still disabled by the page's last command
// would be lost.
const button = (text) => `//button[contains(normalize-space(.), ${JSON.stringify(text)}) and not(@disabled)]`;

// The error box of a capture or cloud error, and the adb field's error line.
const shownError = () =>
  script(`const box = document.querySelector(".capture-error, .adb-error");
    return box ? box.innerText : null;`);
async function noError(when) {
  const error = await shownError();
  if (error !== null) {
    await report();
    fail(`${when}: the page shows an error: ${error}`);
  }
}

// Waits for what an action should lead to, ending the run at once when an error shows up.
async function after(what, probe) {
  return until(what, async () => {
    await noError(`waiting for ${what}`);
    return probe();
  });
}

// The session card's counts: {scenes, steps}.
const counts = () =>
  script(`const n = [...document.querySelectorAll(".session-metrics strong")].map((e) => Number(e.textContent));
    return n.length >= 2 ? { scenes: n[0], steps: n[1] } : null;`);

// Width and height from a PNG's header.
function pngSize(file) {
  const bytes = readFileSync(file);
  if (bytes.subarray(1, 4).toString("latin1") !== "PNG" || bytes.subarray(12, 16).toString("latin1") !== "IHDR") {
    return null;
  }
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

// ---- the run -------------------------------------------------------------------------------

const source = pngSize(devicePng);
if (!source || source.width !== 1080 || source.height !== 2400) fail(`${devicePng} is not a 1080×2400 PNG`);
const adb = join(bin, "adb");
symlinkSync(fakeAdb, adb);
writeFileSync(
  join(bin, "fake-devices.env"),
  [
    "FAKE_ADB_DEVICE_LINES=emulator-5554 device product:sdk_gphone64 model:Pixel_7 transport_id:1",
    "FAKE_ADB_KNOWN_SERIALS=emulator-5554",
    `FAKE_ADB_SCREENCAP_FILE=${devicePng}`,
    `FAKE_DEVICES_LOG=${callLog}`,
    "",
  ].join("\n"),
);

// The app inherits the driver's environment: its data and home are this run's. An adb on
// the PATH or named by the environment must not stand in for the one the page names.
const env = { ...process.env, XDG_DATA_HOME: dataHome, HOME: home };
for (const name of ["ADB", "ANDROID_HOME", "ANDROID_SDK_ROOT"]) delete env[name];
await run.startDriver(env);
await run.startApp(app);
const session = run.session();

// The device picker, with the fake as the custom adb path.
await until("the device target", async () => (await click(`//button[contains(@class, "target-row") and contains(., "모바일 기기 연결")]`), true));
await waitText("사용자 지정 adb 경로");
const field = await find(`//label[contains(@class, "adb-field")]//input`);
await wd("POST", `/session/${session}/element/${field}/value`, { text: adb });
await until("the typed adb path", async () => (await script(`return document.querySelector(".adb-field input").value`)) === adb);
await click(button("Simulator · ADB 다시 찾기"));
await after("the emulator in the device list", async () =>
  (await script(`return [...document.querySelectorAll(".device-row")].map((e) => e.innerText).join("\\n")`)).includes("Pixel 7"),
);
const shownPath = await script(`return document.querySelector(".adb-path")?.textContent ?? null`);
if (shownPath !== `adb · ${adb}`) fail(`the page names the adb it used as ${shownPath}`);
await noError("after listing devices");

await click(`//button[contains(@class, "device-row") and contains(., "Pixel 7")]`);
await after("the ready session card", async () => (await bodyText()).includes("녹화 시작"));
await noError("after selecting the emulator");
const canvas = await script(`return document.querySelector(".session-status > div > span")?.textContent ?? ""`);
if (!canvas.includes("486 × 1080")) fail(`the session card shows the canvas as "${canvas}"`);

await click(button("녹화 시작"));
await after("the recording status", async () => (await counts()) && (await bodyText()).includes("수동 Step") && !(await bodyText()).includes("녹화 시작"));
await noError("after starting");

for (const steps of [1, 2]) {
  await click(button("수동 Step"));
  await after(`manual step ${steps}`, async () => {
    const now = await counts();
    return now && now.steps === steps && now.scenes === steps + 1;
  });
  await noError(`after manual step ${steps}`);
}

await click(button("녹화 완료"));
await after("the completed card", async () => (await bodyText()).includes("Smart Step 녹화가 로컬에 완료되었습니다."));
await noError("after finalizing");
const summary = (await bodyText()).match(/(\d+)개 장면 · (\d+)개 Step/);
if (!summary || summary[1] !== "3" || summary[2] !== "2") fail(`the completed card says ${summary?.[0]}`);

await run.screenshot(screenshotPath);

// ---- on disk -------------------------------------------------------------------------------

const directory = await script(`return document.querySelector(".capture-result .session-directory")?.textContent ?? null`);
if (typeof directory !== "string" || !directory.startsWith(`${dataHome}/`)) fail(`the completed card names ${directory}`);
if (!existsSync(directory)) fail(`no session directory at ${directory}`);

const journal = readFileSync(join(directory, "journal.jsonl"), "utf8");
if (!journal.endsWith("\n")) fail("the journal's last line is unfinished");
const lines = journal.slice(0, -1).split("\n");
if (lines.length !== 10) fail(`the journal has ${lines.length} lines:\n${journal}`);
for (const line of lines) {
  try {
    JSON.parse(line);
  } catch {
    fail(`a journal line is no JSON: ${line}`);
  }
}

const scenes = readdirSync(join(directory, "assets")).filter((name) => name.endsWith(".png")).sort();
if (scenes.length !== 3) fail(`the session has the scenes ${scenes.join(", ")}`);
for (const name of scenes) {
  const size = pngSize(join(directory, "assets", name));
  if (!size || size.width !== 486 || size.height !== 1080) fail(`${name} is ${JSON.stringify(size)}, not 486×1080`);
}

const manifest = JSON.parse(readFileSync(join(directory, "manifest-v1.json"), "utf8"));
if (manifest.source?.kind !== "emulator" || manifest.source?.platform !== "android") {
  fail(`the manifest's source is ${JSON.stringify(manifest.source)}`);
}
const named = (manifest.assets ?? []).map((a) => a.filePath);
if (named.length !== 3 || !scenes.every((name) => named.includes(`assets/${name}`))) {
  fail(`the manifest names the scenes ${JSON.stringify(named)}, the directory holds ${scenes.join(", ")}`);
}
if ((manifest.steps ?? []).length !== 2) fail(`the manifest has ${(manifest.steps ?? []).length} steps`);

// Each scene came from the emulator the page selected.
const screencaps = readFileSync(callLog, "utf8").split("\n").filter((l) => l.includes("screencap"));
if (screencaps.length !== 3 || !screencaps.every((l) => l.startsWith("adb\t-s\temulator-5554\t"))) {
  fail(`adb took the screenshots:\n${screencaps.join("\n")}`);
}

await run.endSession();
console.log(`device e2e: passed (${summary[0]}, ${lines.length} journal lines); screenshot ${screenshotPath}`);
run.cleanup();
process.exit(0);
