// The desktop page in the real app, driven by WebKitWebDriver on the private display that
// with-display provides: the page loads and shows what the capture backend supports, a
// window recording started from the page (the picker answered by an xdotool click on a
// test client) records steps, finalizing shows the completed card, and after "새 녹화" the
// finished recording is not offered for discard and stays on disk. One screenshot of the
// page is written for a person to look at.
//
// node page_app_e2e.mjs APP TEST_CLIENT SCREENSHOT_PNG
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { createRun, sleep } from "./webdriver.mjs";

const [app, clientProgram, screenshotPath] = process.argv.slice(2);
if (!app || !clientProgram || !screenshotPath) {
  console.error("usage: page_app_e2e.mjs APP TEST_CLIENT SCREENSHOT_PNG");
  process.exit(2);
}

const dataHome = mkdtempSync(join(tmpdir(), "velotra-e2e-data-"));
const run = createRun({ name: "page e2e", work: dataHome, screenshotPath });
const { children, fail, wd, bodyText, click, report, until, waitText } = run;

function xdotool(...args) {
  execFileSync("xdotool", args.map(String), { stdio: ["ignore", "ignore", "inherit"] });
}

// Numbers of `xdotool ... --shell` output: {X, Y, WIDTH, ...}.
function shellFields(...args) {
  const text = execFileSync("xdotool", args.map(String), { encoding: "utf8" });
  return Object.fromEntries(text.trim().split("\n").map((l) => l.split("=")).map(([k, v]) => [k, Number(v)]));
}

// The test client prints "ready window=<id> colour=x,y,w,h name=x,y,w,h secret=x,y,w,h".
function startClient(frame) {
  const child = spawn(clientProgram, ["--x", frame.x, "--y", frame.y, "--width", frame.width, "--height", frame.height].map(String), {
    stdio: ["ignore", "pipe", "inherit"],
  });
  children.push(child);
  return new Promise((resolve) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const line = text.split("\n").find((l) => l.startsWith("ready "));
      if (!line) return;
      const fields = Object.fromEntries(line.slice(6).split(" ").map((kv) => kv.split("=")));
      const rect = (s) => {
        const [x, y, width, height] = s.split(",").map(Number);
        return { x, y, width, height };
      };
      resolve({ window: fields.window, name: rect(fields.name) });
    });
  });
}

// ---- the run -------------------------------------------------------------------------------

const clientFrame = { x: 1950, y: 120, width: 420, height: 320 };
const client = await startClient(clientFrame);
// The pointer starts where a user who just worked in the window to be recorded leaves it
// (its text field, where the click below picks it), not over the app as on a fresh Xvfb.
const nameCentre = {
  x: clientFrame.x + client.name.x + client.name.width / 2,
  y: clientFrame.y + client.name.y + client.name.height / 2,
};
xdotool("mousemove", "--sync", Math.round(nameCentre.x), Math.round(nameCentre.y));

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

// A window recording: the picker waits for a click on the test client's window.
// Without a window manager xdotool names no window under the pointer; the app's window,
// mapped later and so on top, must not cover it.
const appWindow = execFileSync("xdotool", ["search", "--name", "^Velotra Desktop$"], { encoding: "utf8" }).trim().split("\n")[0];
const pointer = shellFields("getmouselocation", "--shell");
const appFrame = shellFields("getwindowgeometry", "--shell", appWindow);
const inside = (p, r) => p.X >= r.x && p.X < r.x + r.width && p.Y >= r.y && p.Y < r.y + r.height;
if (!inside(pointer, clientFrame) || inside(pointer, { x: appFrame.X, y: appFrame.Y, width: appFrame.WIDTH, height: appFrame.HEIGHT })) {
  fail(`the pointer at ${pointer.X},${pointer.Y} is not over the test client alone`);
}
await click(`(//button[contains(@class, "target-row")])[1]`);
await waitText("시스템 선택기 대기 중");
await sleep(800);
xdotool("click", "1");
await waitText("대상이 선택되었습니다");

await click(`//button[contains(., "녹화 시작")]`);
await until("the recording status", async () => /녹화 중/.test(await bodyText()));

// The quit key of the app's menu while recording: the guard refuses and the page says so.
xdotool("windowfocus", "--sync", appWindow);
xdotool("key", "ctrl+q");
await waitText("녹화 중에는 앱을 종료할 수 없어요.");
xdotool("windowfocus", "--sync", client.window);

// A click and typing in the client become steps.
xdotool("mousemove", "--sync", Math.round(nameCentre.x), Math.round(nameCentre.y));
xdotool("click", "1");
await sleep(1500);
xdotool("type", "--delay", "60", "hello");
xdotool("key", "Return");
await until("steps in the session card", async () => (await bodyText()).includes("최근 감지"));

await click(`//button[contains(., "녹화 완료")]`);
await waitText("Smart Step 녹화가 로컬에 완료되었습니다.");
const summary = (await bodyText()).match(/(\d+)개 장면 · (\d+)개 Step/);
if (!summary || Number(summary[2]) < 1) fail(`completed card without steps: ${summary?.[0]}`);

await run.screenshot(screenshotPath);

// The finished recording after "새 녹화": the page held a recoverable list read while it ran,
// which still names it; the page must not offer it, and its files must stay.
const finished = await wd("POST", `/session/${session}/execute/sync`, {
  script: 'return document.querySelector(".capture-result .session-directory")?.textContent ?? null',
  args: [],
});
if (typeof finished !== "string" || !finished.startsWith(`${dataHome}/`)) fail(`completed card names ${finished}`);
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
  script: `const done = arguments[arguments.length - 1];
    window.webkit.messageHandlers.velotra.postMessage(JSON.stringify({ name: "recoverable_sessions", args: {} }))
      .then((reply) => done(reply), (e) => done(String(e)));`,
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
// The window only hides on close, so ending the session may not find one to close: the app
// goes with the driver's process group.
await run.endSession();
console.log(`page e2e: passed (${summary[0]}); screenshot ${screenshotPath}`);
run.cleanup();
process.exit(0);
