// SIGTERM to the real app while it records (as a logout sends it): the app is not wedged, it
// ends within a few seconds with code 0, as a termination by the system ends it, and the
// recording stays unfinished on disk, its steps kept: the next start lists it for recovery.
//
// node terminated_recording_e2e.mjs APP TEST_CLIENT SCREENSHOT_PNG
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appWindowId, clickAndType, pickWindow, placeTestClient, startWindowRecording } from "./recording.mjs";
import { commandScript, createRun, sleep } from "./webdriver.mjs";

const [app, clientProgram, screenshotPath] = process.argv.slice(2);
if (!app || !clientProgram || !screenshotPath) {
  console.error("usage: terminated_recording_e2e.mjs APP TEST_CLIENT SCREENSHOT_PNG");
  process.exit(2);
}

// How long the app may take to end once terminated: a wedged one never ends.
const END_MS = 10_000;

const dataHome = mkdtempSync(join(tmpdir(), "velotra-e2e-data-"));
const run = createRun({ name: "terminated recording e2e", work: dataHome, screenshotPath });
const { fail, wd, until } = run;

// The app as the driver starts it, through a shell that keeps its exit status.
const statusFile = join(dataHome, "app-status");
const launcher = join(dataHome, "launch-app");
writeFileSync(launcher, `#!/bin/sh\n"${app}" "$@"\necho $? > "${statusFile}"\n`);
chmodSync(launcher, 0o755);

const client = await placeTestClient(run, clientProgram);
await run.startDriver({ ...process.env, XDG_DATA_HOME: dataHome });
await run.startApp(launcher);
await pickWindow(run, client);
await startWindowRecording(run);
await clickAndType(run, client);
const captures = join(dataHome, "app.velotra.desktop", "captures");
const recorded = readdirSync(captures);
if (recorded.length !== 1) fail(`the captures hold ${JSON.stringify(recorded)}`);

const pid = Number(execFileSync("xdotool", ["getwindowpid", appWindowId()], { encoding: "utf8" }).trim());
if (!(pid > 0)) fail("the app's window names no process");
const sent = Date.now();
process.kill(pid, "SIGTERM");
while (!existsSync(statusFile) && Date.now() - sent < END_MS) await sleep(50);
if (!existsSync(statusFile)) fail(`the app did not end within ${END_MS} ms of SIGTERM`);
const endedIn = Date.now() - sent;
const status = readFileSync(statusFile, "utf8").trim();
if (status !== "0") fail(`the app ended with status ${status}`);
await run.endSession();

// The next start lists the recording for recovery, still recording, with its steps.
await run.startApp(app);
const listed = JSON.parse(
  await wd("POST", `/session/${run.session()}/execute/async`, { script: commandScript("recoverable_sessions"), args: [] }),
);
if (listed.ok !== true || !Array.isArray(listed.value)) fail(`recoverable_sessions answered ${JSON.stringify(listed)}`);
if (listed.value.length !== 1) fail(`recoverable_sessions lists ${JSON.stringify(listed.value)}`);
const [session] = listed.value;
if (session.sessionId !== recorded[0]) fail(`recoverable_sessions lists ${session.sessionId}, the recording was ${recorded[0]}`);
if (existsSync(join(captures, recorded[0], "manifest-v1.json"))) fail("the terminated recording was finalized");
if (session.status !== "recording" || !(session.stepCount >= 1)) fail(`the session is listed as ${JSON.stringify(session)}`);
await until("the recovery offer", async () => /복구/.test(await run.bodyText()));
await run.endSession();
console.log(`terminated recording e2e: passed (ended in ${endedIn} ms, ${session.stepCount} steps kept)`);
run.cleanup();
process.exit(0);
