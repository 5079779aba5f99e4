// A soak of the real app's page channel, by hand (CI does not run it): on the private display
// of with-display, WebKitWebDriver drives the page with the fake adb's emulator.
//
//   sessions MINUTES   device sessions back to back (select, start, two manual steps, finalize),
//                      the session card read each round, for MINUTES minutes;
//   steps COUNT        one device recording with COUNT manual steps, one every 0.75 s, then
//                      finalized.
//
// The app must be alive at the end; the rounds or steps and the app's resident memory at the
// start and the end are printed.
//
// testing/with-display node tests/e2e/bridge_soak.mjs sessions 10 APP FAKE_ADB SCREENSHOT_PNG
// testing/with-display node tests/e2e/bridge_soak.mjs steps 1000 APP FAKE_ADB SCREENSHOT_PNG
// (APP: build/main/bin/velotra-desktop, FAKE_ADB: tools/fake-devices/adb, SCREENSHOT_PNG:
// libs/capture-devices/testdata/portrait-1080x2400.png)
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { appWindowId, deviceEnv, deviceWorkspace, fakeAdb, press, recordDevice, untilClean } from "./recording.mjs";
import { createRun, sleep } from "./webdriver.mjs";

const [mode, amount, app, fakeAdbProgram, devicePng] = process.argv.slice(2);
if (!["sessions", "steps"].includes(mode) || !(Number(amount) > 0) || !app || !fakeAdbProgram || !devicePng) {
  console.error("usage: bridge_soak.mjs sessions MINUTES|steps COUNT APP FAKE_ADB SCREENSHOT_PNG");
  process.exit(2);
}

const { work: root, dataHome, home, bin, callLog } = deviceWorkspace("velotra-bridge-soak-");

const run = createRun({ name: `bridge soak (${mode})`, work: root, screenshotPath: join(root, "failed.png") });
const adb = fakeAdb({ bin, program: fakeAdbProgram, devicePng, callLog });

await run.startDriver(deviceEnv({ ...process.env, XDG_DATA_HOME: dataHome }, home));
await run.startApp(app);
await run.noErrorBox("at start");

const pid = Number(execFileSync("xdotool", ["getwindowpid", appWindowId()], { encoding: "utf8" }).trim());
const rss = () => {
  const status = existsSync(`/proc/${pid}/status`) ? readFileSync(`/proc/${pid}/status`, "utf8") : "";
  const kb = status.match(/^VmRSS:\s+(\d+) kB/m);
  if (!kb) run.fail(`the app (pid ${pid}) is gone`);
  return Math.round(Number(kb[1]) / 1024);
};
const startRss = rss();
const began = Date.now();
const counts = () =>
  run.script(`const n = [...document.querySelectorAll(".session-metrics strong")].map((e) => Number(e.textContent));
    return n.length >= 2 ? { scenes: n[0], steps: n[1] } : null;`);

let done = 0;
if (mode === "sessions") {
  const until = began + Number(amount) * 60_000;
  while (Date.now() < until) {
    const card = await recordDevice(run, { adb, canvas: "486 × 1080", manualSteps: 2 });
    ++done;
    console.log(`round ${done}: ${card.summary}, ${Math.round((Date.now() - began) / 1000)} s, RSS ${rss()} MB`);
    await press(run, "새 녹화");
  }
} else {
  const steps = Number(amount);
  await recordDevice(run, { adb, canvas: "486 × 1080", manualSteps: 0, finalize: false });
  // A press while the last step is still being taken makes none: each press waits for the
  // step before it, and presses follow each other no faster than every 0.75 s.
  for (let i = 1; i <= steps; ++i) {
    const pressed = Date.now();
    await press(run, "수동 Step");
    await untilClean(run, `step ${i}`, async () => (await counts())?.steps >= i);
    await sleep(Math.max(0, 750 - (Date.now() - pressed)));
    if (i % 100 === 0) console.log(`step ${i}: ${Math.round((Date.now() - began) / 1000)} s, RSS ${rss()} MB`);
  }
  await press(run, "녹화 완료");
  await untilClean(run, "the completed card", async () => (await run.bodyText()).includes("Smart Step 녹화가 로컬에 완료되었습니다."));
  done = steps;
}

await run.noErrorBox("at the end");
const endRss = rss();
await run.endSession();
console.log(
  `bridge soak (${mode}): alive after ${done} ${mode === "sessions" ? "rounds" : "steps"} in ${Math.round((Date.now() - began) / 1000)} s; ` +
    `app RSS ${startRss} MB at start, ${endRss} MB at the end`,
);
run.cleanup();
process.exit(0);
