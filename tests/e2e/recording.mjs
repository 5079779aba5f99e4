// Recording sessions through the page of the real app, each step followed by a look for the
// page's error boxes: a window of the x11 test client picked with the system picker (the
// click answered by xdotool), or the fake adb's emulator through the device panel with the
// custom adb path. Both end at the completed card.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve as absolute } from "node:path";
import { sleep } from "./webdriver.mjs";

// An enabled button by its text: a click on one still disabled by the page's last command
// would be lost.
const button = (text) => `//button[contains(normalize-space(.), ${JSON.stringify(text)}) and not(@disabled)]`;

export function xdotool(...args) {
  execFileSync("xdotool", args.map(String), { stdio: ["ignore", "ignore", "inherit"] });
}

// Numbers of `xdotool ... --shell` output: {X, Y, WIDTH, ...}.
export function shellFields(...args) {
  const text = execFileSync("xdotool", args.map(String), { encoding: "utf8" });
  return Object.fromEntries(text.trim().split("\n").map((l) => l.split("=")).map(([k, v]) => [k, Number(v)]));
}

// Presses an enabled button by its text, once one is there.
export const press = (run, text) => run.until(`the button "${text}"`, async () => (await run.click(button(text)), true));

// Waits for what an action should lead to, ending the run at once when an error box shows up.
export function untilClean(run, what, probe) {
  return run.until(what, async () => {
    await run.noErrorBox(`waiting for ${what}`);
    return probe();
  });
}

// The completed card: its counts and the session directory it names.
async function completedCard(run) {
  await untilClean(run, "the completed card", async () => (await run.bodyText()).includes("Smart Step 녹화가 로컬에 완료되었습니다."));
  const text = await run.bodyText();
  const summary = text.match(/(\d+)개 장면 · (\d+)개 Step/);
  if (!summary) run.fail(`the completed card shows no counts:\n${text}`);
  const directory = await run.script(`return document.querySelector(".capture-result .session-directory")?.textContent ?? null`);
  if (typeof directory !== "string") run.fail("the completed card names no directory");
  return { summary: summary[0], scenes: Number(summary[1]), steps: Number(summary[2]), directory };
}

// ---- a window of the x11 test client ---------------------------------------------------------

const CLIENT_FRAME = { x: 1950, y: 120, width: 420, height: 320 };

// The test client at `frame`, with the pointer resting on its text field, where a user who
// just worked in the window to be recorded leaves it (and where the picker's click lands),
// not over the app as on a fresh Xvfb. Call before the app starts. The client prints
// "ready window=<id> colour=x,y,w,h name=x,y,w,h secret=x,y,w,h".
export async function placeTestClient(run, program, frame = CLIENT_FRAME) {
  const child = spawn(program, ["--x", frame.x, "--y", frame.y, "--width", frame.width, "--height", frame.height].map(String), {
    stdio: ["ignore", "pipe", "inherit"],
  });
  run.children.push(child);
  const ready = await new Promise((resolve) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const line = text.split("\n").find((l) => l.startsWith("ready "));
      if (line) resolve(line);
    });
    child.once("exit", () => resolve(""));
  });
  if (!ready) run.fail(`the test client ${program} did not come up`);
  const fields = Object.fromEntries(ready.slice(6).split(" ").map((kv) => kv.split("=")));
  const [x, y, width, height] = fields.name.split(",").map(Number);
  const nameCentre = { x: Math.round(frame.x + x + width / 2), y: Math.round(frame.y + y + height / 2) };
  xdotool("mousemove", "--sync", nameCentre.x, nameCentre.y);
  return { window: fields.window, frame, nameCentre };
}

// The X window of the app's page.
export const appWindowId = () =>
  execFileSync("xdotool", ["search", "--name", "^Velotra Desktop$"], { encoding: "utf8" }).trim().split("\n")[0];

// The page's first target (a window) picked with the system picker: the picker waits for a
// click on the test client. Without a window manager xdotool names no window under the
// pointer; the app's window, mapped later and so on top, must not cover it. Returns the app's
// window.
export async function pickWindow(run, client) {
  const appWindow = appWindowId();
  const pointer = shellFields("getmouselocation", "--shell");
  const appFrame = shellFields("getwindowgeometry", "--shell", appWindow);
  const inside = (p, r) => p.X >= r.x && p.X < r.x + r.width && p.Y >= r.y && p.Y < r.y + r.height;
  if (!inside(pointer, client.frame) || inside(pointer, { x: appFrame.X, y: appFrame.Y, width: appFrame.WIDTH, height: appFrame.HEIGHT })) {
    run.fail(`the pointer at ${pointer.X},${pointer.Y} is not over the test client alone`);
  }
  await run.noErrorBox("before the window is picked");
  await run.until("the window target", async () => (await run.click(`(//button[contains(@class, "target-row")])[1][not(@disabled)]`), true));
  await untilClean(run, "the system picker", async () => (await run.bodyText()).includes("시스템 선택기 대기 중"));
  await sleep(800);
  xdotool("click", "1");
  await untilClean(run, "the picked window", async () => (await run.bodyText()).includes("대상이 선택되었습니다"));
  return appWindow;
}

export async function startWindowRecording(run) {
  await press(run, "녹화 시작");
  await untilClean(run, "the recording status", async () => /녹화 중/.test(await run.bodyText()));
}

// A click and typing in the client's text field, which become steps.
export async function clickAndType(run, client) {
  xdotool("windowfocus", "--sync", client.window);
  xdotool("mousemove", "--sync", client.nameCentre.x, client.nameCentre.y);
  xdotool("click", "1");
  await sleep(1500);
  xdotool("type", "--delay", "60", "hello");
  xdotool("key", "Return");
  await untilClean(run, "steps in the session card", async () => (await run.bodyText()).includes("최근 감지"));
}

export async function finalizeRecording(run) {
  await press(run, "녹화 완료");
  const card = await completedCard(run);
  if (card.steps < 1) run.fail(`completed card without steps: ${card.summary}`);
  return card;
}

// A whole window session on a placed test client, up to its completed card.
export async function recordWindow(run, client) {
  await pickWindow(run, client);
  await startWindowRecording(run);
  await clickAndType(run, client);
  return finalizeRecording(run);
}

// ---- the emulator of the fake adb ------------------------------------------------------------

// The fake adb linked into `bin` with one emulator whose screenshots are `devicePng`, its
// calls logged to `callLog`. Returns its path, for the page's custom adb path.
// A device run's own folders under a new temporary one: the app's data, a home, a bin for
// the fake adb, and where the fake logs its calls.
export function deviceWorkspace(prefix) {
  const work = mkdtempSync(join(tmpdir(), prefix));
  const folders = { work, dataHome: join(work, "data"), home: join(work, "home"), bin: join(work, "bin") };
  for (const dir of [folders.dataHome, folders.home, folders.bin]) mkdirSync(dir);
  return { ...folders, callLog: join(work, "calls.log") };
}

export function fakeAdb({ bin, program, devicePng, callLog }) {
  const adb = join(bin, "adb");
  // A relative target would be read from `bin`.
  symlinkSync(absolute(program), adb);
  writeFileSync(
    join(bin, "fake-devices.env"),
    [
      "FAKE_ADB_DEVICE_LINES=emulator-5554 device product:sdk_gphone64 model:Pixel_7 transport_id:1",
      "FAKE_ADB_KNOWN_SERIALS=emulator-5554",
      `FAKE_ADB_SCREENCAP_FILE=${absolute(devicePng)}`,
      `FAKE_DEVICES_LOG=${callLog}`,
      "",
    ].join("\n"),
  );
  return adb;
}

// The app's environment for device sessions: an adb on the PATH or named by the environment
// must not stand in for the one the page names, nor one under a real home.
export function deviceEnv(env, home) {
  const out = { ...env, HOME: home };
  for (const name of ["ADB", "ANDROID_HOME", "ANDROID_SDK_ROOT"]) delete out[name];
  return out;
}

// The device panel with `adb` as the custom adb path: the emulator listed, selected (its
// session card showing `canvas`), started, `manualSteps` manual steps, finalized (unless
// `finalize` is false: the recording then goes on). The adb field's error line counts as an
// error box here.
export async function recordDevice(run, { adb, canvas, manualSteps = 2, finalize = true }) {
  const noAdbError = async (when) => {
    const error = await run.script(`return document.querySelector(".adb-error")?.innerText ?? null`);
    if (error !== null) {
      await run.report();
      run.fail(`${when}: the adb field shows an error: ${error}`);
    }
  };
  const after = (what, probe) =>
    untilClean(run, what, async () => {
      await noAdbError(`waiting for ${what}`);
      return probe();
    });
  const counts = () =>
    run.script(`const n = [...document.querySelectorAll(".session-metrics strong")].map((e) => Number(e.textContent));
      return n.length >= 2 ? { scenes: n[0], steps: n[1] } : null;`);

  await run.noErrorBox("before the device panel");
  await run.until("the device target", async () => (await run.click(`//button[contains(@class, "target-row") and contains(., "모바일 기기 연결") and not(@disabled)]`), true));
  await after("the device panel", async () => (await run.bodyText()).includes("사용자 지정 adb 경로"));
  const field = await run.find(`//label[contains(@class, "adb-field")]//input`);
  // A later session finds the path of the one before in the field, and a render of the panel
  // while the keys arrive may take some of them: typed again until the field holds the path.
  const typed = async () => (await run.script(`return document.querySelector(".adb-field input").value`)) === adb;
  await run.until("the typed adb path", async () => {
    await run.wd("POST", `/session/${run.session()}/element/${field}/clear`, {});
    await run.wd("POST", `/session/${run.session()}/element/${field}/value`, { text: adb });
    await sleep(200);
    return typed();
  });
  await press(run, "Simulator · ADB 다시 찾기");
  await after("the emulator in the device list", async () =>
    (await run.script(`return [...document.querySelectorAll(".device-row")].map((e) => e.innerText).join("\\n")`)).includes("Pixel 7"),
  );
  const shownPath = await run.script(`return document.querySelector(".adb-path")?.textContent ?? null`);
  if (shownPath !== `adb · ${adb}`) run.fail(`the page names the adb it used as ${shownPath}`);

  // The list may be drawn again under the click (a search the typed path started): clicked
  // again, once enabled, until the session card shows.
  await after("the ready session card", async () => {
    if ((await run.bodyText()).includes("녹화 시작")) return true;
    await run.click(`//button[contains(@class, "device-row") and contains(., "Pixel 7") and not(@disabled)]`);
    await sleep(500);
    return (await run.bodyText()).includes("녹화 시작");
  });
  const shownCanvas = await run.script(`return document.querySelector(".session-status > div > span")?.textContent ?? ""`);
  if (!shownCanvas.includes(canvas)) run.fail(`the session card shows the canvas as "${shownCanvas}", not ${canvas}`);

  await press(run, "녹화 시작");
  await after("the recording status", async () => (await counts()) && (await run.bodyText()).includes("수동 Step") && !(await run.bodyText()).includes("녹화 시작"));

  for (let steps = 1; steps <= manualSteps; ++steps) {
    await press(run, "수동 Step");
    await after(`manual step ${steps}`, async () => {
      const now = await counts();
      return now && now.steps === steps && now.scenes === steps + 1;
    });
  }

  if (!finalize) return null;
  await press(run, "녹화 완료");
  const card = await completedCard(run);
  await noAdbError("after finalizing");
  if (card.scenes !== manualSteps + 1 || card.steps !== manualSteps) run.fail(`the completed card says ${card.summary}`);
  return card;
}
