// What a recording of a still window costs, by hand (CI does not run it): the real app on the
// private display of with-display under openbox, started by WebKitWebDriver, records a window of
// the x11 test client that nothing touches. Prints the CPU time of the app and of the processes
// it started (WebKit's), as a share of one core, and their context switches a second: at rest
// and recording while the driver's session is open, then recording once the driver is gone
// (its automation session alone costs a few per cent), and with the app's window minimized.
// Target: under 3 % of one core for all of them together while it records without the driver.
//
// testing/with-display node tests/e2e/idle_recording_cost.mjs APP CLIENT [SECONDS]
// (APP: build/main/bin/velotra-desktop, CLIENT: build/main/libs/capture-macos/backend/x11/velotra_x11_test_client)
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { appWindowId, pickWindow, placeTestClient, startWindowRecording, xdotool } from "./recording.mjs";
import { createRun, sleep } from "./webdriver.mjs";

const [app, clientProgram, secondsArg] = process.argv.slice(2);
if (!app || !clientProgram) {
  console.error("usage: idle_recording_cost.mjs APP CLIENT [SECONDS]");
  process.exit(2);
}
const SECONDS = Number(secondsArg ?? 20);
const TICKS_PER_SECOND = 100; // Linux's USER_HZ

const work = mkdtempSync(join(tmpdir(), "velotra-idle-recording-"));
const run = createRun({ name: "idle recording", work, screenshotPath: join(work, "failed.png") });

// ---- the app's processes, from /proc ---------------------------------------------------------

function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = text.slice(text.lastIndexOf(")") + 2).split(" ");
    return { name: text.slice(text.indexOf("(") + 1, text.lastIndexOf(")")), ppid: Number(fields[1]), cpu: Number(fields[11]) + Number(fields[12]) };
  } catch {
    return null;
  }
}

function switches(pid) {
  let total = 0;
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return 0;
  }
  for (const task of tasks) {
    try {
      const status = readFileSync(`/proc/${pid}/task/${task}/status`, "utf8");
      for (const m of status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)$/gm)) total += Number(m[1]);
    } catch {
      // the thread ended
    }
  }
  return total;
}

// The app (the driver's child) and every process below it.
function appProcesses(driverPid) {
  const all = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const s = stat(entry);
    if (s) all.set(Number(entry), s);
  }
  const ours = [];
  const below = (pid) => {
    for (const [child, s] of all) {
      if (s.ppid !== pid) continue;
      ours.push({ pid: child, name: s.name });
      below(child);
    }
  };
  below(driverPid);
  return ours;
}

async function measure(label, processes) {
  const sample = () => new Map(processes.map(({ pid }) => [pid, { cpu: stat(pid)?.cpu ?? 0, switches: switches(pid) }]));
  const before = sample();
  const started = performance.now();
  await sleep(SECONDS * 1000);
  const after = sample();
  const elapsed = (performance.now() - started) / 1000;
  let cpu = 0;
  let cs = 0;
  const parts = [];
  for (const { pid, name } of processes) {
    const ticks = after.get(pid).cpu - before.get(pid).cpu;
    const n = after.get(pid).switches - before.get(pid).switches;
    cpu += ticks;
    cs += n;
    parts.push(`${name} ${((100 * ticks) / TICKS_PER_SECOND / elapsed).toFixed(1)} % (${(n / elapsed).toFixed(0)}/s)`);
  }
  const share = (100 * cpu) / TICKS_PER_SECOND / elapsed;
  console.log(`${label}: ${share.toFixed(2)} % of one core, ${(cs / elapsed).toFixed(0)} context switches/s over ${elapsed.toFixed(1)} s; ${parts.join(", ")}`);
  return share;
}

// ---- the run ----------------------------------------------------------------------------------

const dataHome = join(work, "data");
const home = join(work, "home");
mkdirSync(dataHome);
mkdirSync(home);
const wm = spawn("openbox", [], { stdio: "ignore" });
run.children.push(wm);
await sleep(500);
const client = await placeTestClient(run, clientProgram);
await run.startDriver({ ...process.env, HOME: home, XDG_DATA_HOME: dataHome });
const driverPid = run.children.find((c) => c.group).pid;
await run.startApp(app);
await run.noErrorBox("at start");
// Openbox maps the app's window over the client; moved away so that the picker's click lands on the client.
xdotool("windowmove", "--sync", appWindowId(), 0, 0);
await sleep(2000);
const processes = appProcesses(driverPid);
await measure("at rest, driver attached", processes);

await pickWindow(run, client);
await startWindowRecording(run);
await sleep(2000);
await measure("recording, driver attached", processes);

// The app outlives its driver, which no longer asks anything of its page.
const driver = run.children.find((c) => c.group);
process.kill(driver.pid, "SIGKILL");
await sleep(2000);
const recording = await measure("recording", processes);

xdotool("windowminimize", "--sync", appWindowId());
await sleep(2000);
await measure("recording, window minimized", processes);

console.log(recording < 3 ? "idle recording: under 3 % of one core" : `idle recording: ${recording.toFixed(2)} % of one core`);
for (const { pid } of processes) {
  try {
    process.kill(pid, "SIGTERM");
  } catch {
    // gone
  }
}
run.cleanup();
process.exit(0);
