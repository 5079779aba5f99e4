// A device recording in the real app, driven by WebKitWebDriver on the private display that
// with-display provides: the page's custom adb path names the fake adb (one emulator whose
// screenshots are a 1080×2400 PNG), the device list shows it, and selecting it, starting,
// two manual steps and finalizing leave the completed card and, on disk, the session with its
// ten journal lines, three scenes and the manifest, with no error shown on the way.
//
// node device_app_e2e.mjs APP FAKE_ADB SCREENSHOT_PNG SCREENSHOT_OUT
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { deviceEnv, deviceWorkspace, fakeAdb, recordDevice } from "./recording.mjs";
import { createRun } from "./webdriver.mjs";

const [app, fakeAdbProgram, devicePng, screenshotPath] = process.argv.slice(2);
if (!app || !fakeAdbProgram || !devicePng || !screenshotPath) {
  console.error("usage: device_app_e2e.mjs APP FAKE_ADB SCREENSHOT_PNG SCREENSHOT_OUT");
  process.exit(2);
}

const { work: root, dataHome, home, bin, callLog } = deviceWorkspace("velotra-device-e2e-");

// The fake's calls, beside the page's text, when the run fails.
const run = createRun({
  name: "device e2e",
  work: root,
  screenshotPath,
  explain: () => existsSync(callLog) && console.error(`adb calls:\n${readFileSync(callLog, "utf8")}`),
});
const { fail, noErrorBox } = run;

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
const adb = fakeAdb({ bin, program: fakeAdbProgram, devicePng, callLog });

// The app inherits the driver's environment: its data and home are this run's.
await run.startDriver(deviceEnv({ ...process.env, XDG_DATA_HOME: dataHome }, home));
await run.startApp(app);
await noErrorBox("at start");

const card = await recordDevice(run, { adb, canvas: "486 × 1080", manualSteps: 2 });
await noErrorBox("after finalizing");

await run.screenshot(screenshotPath);

// ---- on disk -------------------------------------------------------------------------------

const { directory } = card;
if (!directory.startsWith(`${dataHome}/`)) fail(`the completed card names ${directory}`);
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
console.log(`device e2e: passed (${card.summary}, ${lines.length} journal lines); screenshot ${screenshotPath}`);
run.cleanup();
process.exit(0);
