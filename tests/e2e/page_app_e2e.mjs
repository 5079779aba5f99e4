// The desktop page in the real app, driven by WebKitWebDriver on the private display that
// with-display provides: the page loads and shows what the capture backend supports, a
// window recording started from the page (the picker answered by an xdotool click on a
// test client) records steps, finalizing shows the completed card, and after "새 녹화" the
// finished recording is not offered for discard and stays on disk. One screenshot of the
// page is written for a person to look at.
//
// node page_app_e2e.mjs APP TEST_CLIENT SCREENSHOT_PNG
import { existsSync, mkdtempSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { clickAndType, finalizeRecording, pickWindow, placeTestClient, startWindowRecording, xdotool } from "./recording.mjs";
import { commandScript, createRun } from "./webdriver.mjs";

const [app, clientProgram, screenshotPath] = process.argv.slice(2);
if (!app || !clientProgram || !screenshotPath) {
  console.error("usage: page_app_e2e.mjs APP TEST_CLIENT SCREENSHOT_PNG");
  process.exit(2);
}

const dataHome = mkdtempSync(join(tmpdir(), "velotra-e2e-data-"));
const run = createRun({ name: "page e2e", work: dataHome, screenshotPath });
const { fail, wd, bodyText, click, report, until, waitText, noErrorBox } = run;

// ---- the run -------------------------------------------------------------------------------

const client = await placeTestClient(run, clientProgram);

// The app inherits the driver's environment: its data goes to a directory of this run.
await run.startDriver({ ...process.env, XDG_DATA_HOME: dataHome });
await run.startApp(app);
const session = run.session();

// The page is the embedded one, on the app's origin, and it shows what the backend supports.
const url = await wd("GET", `/session/${session}/url`);
if (url !== "velotra-app://localhost/index.html") fail(`page URL is ${url}`);
await until("the permission rows", async () => (await bodyText()).includes("화면 캡처"));
const fontsOk = await wd("POST", `/session/${session}/execute/async`, {
  script: "const done = arguments[arguments.length - 1]; document.fonts.ready.then(() => done(document.fonts.check('16px \"Noto Sans KR Variable\"', '녹화')));",
  args: [],
});
if (fontsOk !== true) fail("the Korean font did not load");
await noErrorBox("at start");

const appWindow = await pickWindow(run, client);
await startWindowRecording(run);

// The quit key of the app's menu while recording: the guard refuses and the page says so.
xdotool("windowfocus", "--sync", appWindow);
xdotool("key", "ctrl+q");
await waitText("녹화 중에는 앱을 종료할 수 없어요.");
await noErrorBox("after the refused quit");

await clickAndType(run, client);
const card = await finalizeRecording(run);
await noErrorBox("after finalizing");

await run.screenshot(screenshotPath);

// The finished recording after "새 녹화": the page held a recoverable list read while it ran,
// which still names it; the page must not offer it, and its files must stay.
const finished = card.directory;
if (!finished.startsWith(`${dataHome}/`)) fail(`completed card names ${finished}`);
const finishedId = basename(finished);
const onDisk = () => existsSync(finished) && statSync(finished).isDirectory() && existsSync(join(finished, "manifest-v1.json"));
if (!onDisk()) fail(`the finished recording is not on disk at ${finished}`);

await click(`//button[contains(., "새 녹화")]`);
await waitText("앱 창만 녹화");
// This run's data directory holds no other session, so any recovery row would be this one.
const offered = async () => /복구 가능한 세션|폐기/.test(await bodyText());
if (await offered()) {
  await report();
  fail("the recoverable list offers the finished recording");
}
// The list the page asks for after "새 녹화" comes from the same command; it must not name it.
const listed = await wd("POST", `/session/${session}/execute/async`, {
  script: commandScript("recoverable_sessions"),
  args: [],
});
const answer = JSON.parse(listed);
if (answer.ok !== true || !Array.isArray(answer.value)) fail(`recoverable_sessions answered ${listed}`);
if (answer.value.some((r) => r.sessionId === finishedId)) fail(`recoverable_sessions lists the finished recording: ${listed}`);
if (await offered()) {
  await report();
  fail("the recoverable list offers the finished recording after its refresh");
}
if (!onDisk()) fail(`the finished recording left the disk: ${finished}`);
await noErrorBox("after a new recording");
// The window only hides on close, so ending the session may not find one to close: the app
// goes with the driver's process group.
await run.endSession();
console.log(`page e2e: passed (${card.summary}); screenshot ${screenshotPath}`);
run.cleanup();
process.exit(0);
