// What a recording of a still window costs, by hand (CI does not run it): the real app on the
// private display of with-display under openbox, started by WebKitWebDriver, records a window of
// the x11 test client that nothing touches. Prints the CPU time of the app and of the processes
// it started (WebKit's), as a share of one core, and their context switches a second: at rest
// and recording while the driver's session is open, then recording once the driver is gone
// (its automation session alone costs a few per cent), and with the app's window minimized.
// Target: under 2 % of one core for all of them together while it records without the driver.
//
// testing/with-display node tests/e2e/idle_recording_cost.mjs APP CLIENT [SECONDS]
// (APP: build/main/bin/velotra-desktop, CLIENT: build/main/libs/capture-macos/backend/x11/velotra_x11_test_client)
import { spawn, spawnSync } from "node:child_process";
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

// Context switches of every thread of `pid`, those that end meanwhile included: no file under
// /proc sums a process's ended threads (its status and sched are the leader thread's own), so
// perf counts them when it can; without it each thread is followed from its status, and one
// that ends counts up to when it was last seen.
function threadSwitches(pid) {
  const counts = new Map();
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return counts;
  }
  for (const task of tasks) {
    try {
      const status = readFileSync(`/proc/${pid}/task/${task}/status`, "utf8");
      let total = 0;
      for (const m of status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)$/gm)) total += Number(m[1]);
      counts.set(task, total);
    } catch {
      // the thread ended
    }
  }
  return counts;
}

function followThreads(pid) {
  const first = threadSwitches(pid);
  const last = new Map(first);
  const timer = setInterval(() => {
    for (const [task, n] of threadSwitches(pid)) last.set(task, n);
  }, 100);
  return async () => {
    clearInterval(timer);
    for (const [task, n] of threadSwitches(pid)) last.set(task, n);
    let total = 0;
    for (const [task, n] of last) total += n - (first.get(task) ?? 0);
    return total;
  };
}

const hasPerf = spawnSync("perf", ["--version"], { stdio: "ignore" }).status === 0;

// Starts counting; the result stops and answers the count.
function countSwitches(pid, seconds) {
  if (!hasPerf) return followThreads(pid);
  const perf = spawn("perf", ["stat", "-x", ",", "-e", "context-switches", "-p", String(pid), "--", "sleep", String(seconds)], {
    stdio: ["ignore", "ignore", "pipe"],
  });
  let text = "";
  perf.stderr.on("data", (chunk) => (text += chunk));
  const ended = new Promise((resolve) => perf.on("close", resolve));
  return async () => {
    await ended;
    const line = text.split("\n").find((l) => l.split(",")[2] === "context-switches");
    // Not counted: none of its threads ran while perf looked.
    const n = line?.startsWith("<not counted>") ? 0 : Number(line?.split(",")[0]);
    if (!Number.isFinite(n)) throw new Error(`perf stat counted nothing for ${pid}: ${text.trim()}`);
    return n;
  };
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
  const cpuOf = () => new Map(processes.map(({ pid }) => [pid, stat(pid)?.cpu ?? 0]));
  const before = cpuOf();
  const started = performance.now();
  const counters = processes.map(({ pid }) => countSwitches(pid, SECONDS));
  await sleep(SECONDS * 1000);
  const counted = await Promise.all(counters.map((stop) => stop()));
  const after = cpuOf();
  const elapsed = (performance.now() - started) / 1000;
  let cpu = 0;
  let cs = 0;
  const parts = [];
  for (const [i, { pid, name }] of processes.entries()) {
    const ticks = after.get(pid) - before.get(pid);
    const n = counted[i];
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

console.log(recording < 2 ? "idle recording: under 2 % of one core" : `idle recording: ${recording.toFixed(2)} % of one core`);
for (const { pid } of processes) {
  try {
    process.kill(pid, "SIGTERM");
  } catch {
    // gone
  }
}
run.cleanup();
process.exit(0);
