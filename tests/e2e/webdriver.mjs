// What the end-to-end runs share: bounded waits that report what the page showed when they
// give up, the run's child processes stopped at its end, and WebKitWebDriver on loopback
// driving the real app.
import { execFileSync, spawn } from "node:child_process";
import { createServer } from "node:net";
import { rmSync, writeFileSync } from "node:fs";

export const WAIT_MS = 30_000;
// A WebDriver call: creating a session on a loaded machine takes a few seconds.
const CALL_MS = 60_000;
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Whether a name is owned on the session bus (the app holds its identifier while it runs).
export const ownsBusName = (name) =>
  execFileSync("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
    "org.freedesktop.DBus.NameHasOwner", `string:${name}`], { encoding: "utf8" }).includes("boolean true");

// The script of a WebDriver "execute/async" call that sends one command over the page's channel
// and finishes with the envelope text it is answered with ({"ok":..,"value"|"error":..}). Its
// call id is far above the page's own; answers to it are taken out before the page's receiver
// sees them, everything else goes on to the page as it came.
export function commandScript(name, args = {}) {
  return `const done = arguments[arguments.length - 1];
    const waits = (window.__e2eWaits ??= new Map());
    if (!window.__e2eHooked) {
      window.__e2eHooked = true;
      const page = window.__velotraReceive;
      window.__velotraReceive = (ids, names, payloads) => {
        const rest = [[], [], []];
        ids.forEach((id, i) => {
          const wait = waits.get(id);
          if (wait) {
            waits.delete(id);
            wait(payloads[i]);
          } else {
            rest[0].push(id);
            rest[1].push(names[i]);
            rest[2].push(payloads[i]);
          }
        });
        if (rest[0].length > 0) page(...rest);
      };
    }
    window.__e2eNextId = (window.__e2eNextId ?? 1000000000) + 1;
    const id = window.__e2eNextId;
    waits.set(id, done);
    window.webkit.messageHandlers.velotra.postMessage(
      JSON.stringify({ id, name: ${JSON.stringify(name)}, args: ${JSON.stringify(args)} }));`;
}

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// name: the run's prefix in messages; work: its private directory, removed at the end;
// screenshotPath: where a failed wait leaves "<path>.failed.png"; explain: more to print when
// the run fails (logs of its peers).
export function createRun({ name, work, screenshotPath, explain = () => {} }) {
  const children = [];
  let base = "";
  let session = "";

  function cleanup() {
    for (const child of children.reverse()) {
      if (child.exitCode !== null) continue;
      try {
        // The driver leads a group of its own, with the app it started in it.
        process.kill(child.group ? -child.pid : child.pid, "SIGTERM");
      } catch {
        // already gone
      }
    }
    children.length = 0;
    rmSync(work, { recursive: true, force: true });
  }
  process.on("exit", cleanup);

  function fail(message) {
    console.error(`${name}: ${message}`);
    try {
      explain();
    } catch (e) {
      console.error(`nothing more: ${e.message ?? e}`);
    }
    cleanup();
    process.exit(1);
  }

  // Every call has a deadline: a driver that never answers (a screenshot waiting for a frame
  // that never comes) fails the run with the call named, not at the test's time-out with nothing.
  async function wd(method, path, body, signal = AbortSignal.timeout(CALL_MS)) {
    let response;
    try {
      response = await fetch(base + path, {
        method,
        headers: { "content-type": "application/json; charset=utf-8" },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal,
      });
    } catch (e) {
      throw new Error(`${method} ${path}: ${e.name === "TimeoutError" ? "no answer in time" : (e.message ?? e)}`);
    }
    const reply = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(reply.value)}`);
    return reply.value;
  }

  const script = (text) => wd("POST", `/session/${session}/execute/sync`, { script: text, args: [] });
  const bodyText = () => script("return document.body.innerText");
  const find = async (xpath) => {
    const found = await wd("POST", `/session/${session}/element`, { using: "xpath", value: xpath });
    if (!found || !found[ELEMENT]) throw new Error(`no element for ${xpath}: ${JSON.stringify(found)}`);
    return found[ELEMENT];
  };
  const click = async (xpath) => wd("POST", `/session/${session}/element/${await find(xpath)}/click`, {});
  // The screenshot waits for the page's next presented frame, which a page at rest never
  // presents: a 1 px element changes on every frame until the picture is taken. (A change made
  // once could be painted before the driver asks, on a loaded machine, and the wait never ends.)
  const screenshot = async (path, signal) => {
    await script(`if (!window.__e2eTicking) {
        const tick = document.createElement("div");
        tick.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;background:#000";
        document.body.appendChild(tick);
        const step = () => {
          tick.style.opacity = tick.style.opacity === "0.01" ? "0.02" : "0.01";
          window.__e2eTicking = requestAnimationFrame(step);
        };
        window.__e2eTicking = requestAnimationFrame(step);
        window.__e2eTick = tick;
      }
      return true;`);
    try {
      const png = await wd("GET", `/session/${session}/screenshot`, undefined, signal);
      writeFileSync(path, Buffer.from(png, "base64"));
    } finally {
      await script(`cancelAnimationFrame(window.__e2eTicking);
        window.__e2eTick?.remove();
        window.__e2eTicking = 0;
        return true;`).catch(() => {});
    }
  };

  // What the page showed when a step failed: its text, and a screenshot beside the one asked
  // for, given up on before the test's own time-out could cut the failure's message.
  async function report() {
    if (!session) return;
    try {
      console.error(`page text:\n${await bodyText()}`);
      await screenshot(`${screenshotPath}.failed.png`, AbortSignal.timeout(10_000));
    } catch (e) {
      console.error(`no report: ${e.message ?? e}`);
    }
  }

  async function until(what, probe, timeout = WAIT_MS) {
    const end = Date.now() + timeout;
    let last;
    while (Date.now() < end) {
      try {
        const value = await probe();
        if (value) return value;
      } catch (e) {
        last = e;
      }
      await sleep(100);
    }
    await report();
    fail(`timed out waiting for ${what}${last ? `: ${last.message ?? last}` : ""}`);
  }

  const waitText = (text) => until(`the text "${text}"`, async () => (await bodyText()).includes(text));

  // The page's error boxes (a capture or a cloud failure) must stay away through a sound run.
  async function noErrorBox(when) {
    const shown = await script(
      "return Array.from(document.querySelectorAll('.capture-error')).map((e) => e.innerText)",
    );
    if (shown.length === 0) return;
    await report();
    fail(`an error box ${when}: ${shown.join(" | ")}`);
  }

  // The driver and the apps it starts inherit `env`.
  async function startDriver(env) {
    const port = await freePort();
    const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
      stdio: ["ignore", "inherit", "inherit"],
      env,
      detached: true,
    });
    driver.group = true;
    children.push(driver);
    base = `http://127.0.0.1:${port}`;
    await until("WebKitWebDriver", async () => (await wd("GET", "/status")).ready);
  }

  // A session on the app, its page loaded.
  async function startApp(binary, args = []) {
    const created = await wd("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] } } },
    });
    session = created.sessionId;
    await waitText("무엇을 녹화할까요?");
  }

  async function endSession() {
    if (!session) return;
    await wd("DELETE", `/session/${session}`).catch(() => {});
    session = "";
  }

  return {
    children,
    cleanup,
    fail,
    wd,
    script,
    bodyText,
    find,
    click,
    screenshot,
    report,
    until,
    waitText,
    noErrorBox,
    startDriver,
    startApp,
    endSession,
    session: () => session,
  };
}
