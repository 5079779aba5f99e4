// A pairing in the real app, driven by WebKitWebDriver on the display and keyring that
// with-display and with-keyring provide: the account panel starts the sign-in, the test
// browser fetches the sign-in page from the test web editor service and opens the
// velotra://pair callback it answers with through the desktop's handler for the scheme
// (a second launch of the app, which hands the link to the running one), and the panel
// shows the account connected. The credential is in the Secret Service: a new start of the
// app shows the account connected at once.
//
// node cloud_pairing_e2e.mjs APP SERVICE_PY BROWSER_SCRIPT APP_JSON SCREENSHOT_PNG
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { createRun } from "./webdriver.mjs";

const [app, servicePy, browserScript, appJson, screenshotPath] = process.argv.slice(2);
if (!app || !servicePy || !browserScript || !appJson || !screenshotPath) {
  console.error("usage: cloud_pairing_e2e.mjs APP SERVICE_PY BROWSER_SCRIPT APP_JSON SCREENSHOT_PNG");
  process.exit(2);
}

const work = mkdtempSync(join(tmpdir(), "velotra-cloud-e2e-"));
const run = createRun({
  name: "cloud e2e",
  work,
  screenshotPath,
  explain: () => console.error(`browser log:\n${readFileSync(join(work, "browser.log"), "utf8")}`),
});
const { children, fail, wd, bodyText, click, until, waitText } = run;

// ---- the test web editor service --------------------------------------------------------------

const prefix = JSON.parse(readFileSync(appJson, "utf8")).pairingCodePrefix;
const serviceDir = join(work, "service");
mkdirSync(serviceDir);
const serviceProcess = spawn("python3", [servicePy, "--dir", serviceDir, "--pairing-prefix", prefix], {
  stdio: ["pipe", "pipe", "inherit"],
});
children.push(serviceProcess);
const ready = await new Promise((resolve) => {
  createInterface({ input: serviceProcess.stdout }).once("line", resolve);
  serviceProcess.once("exit", () => resolve(""));
});
const fields = Object.fromEntries(ready.replace(/^ready /, "").split(" ").map((kv) => kv.split("=")));
if (!fields.https || !fields.control) fail(`the service did not come up: ${ready}`);
const origin = `https://127.0.0.1:${fields.https}`;
const ca = fields.ca;
const serviceLog = async () => (await fetch(`http://127.0.0.1:${fields.control}/log`)).json();

// ---- a desktop of this run: data, the scheme handlers ----------------------------------------

const dataHome = join(work, "data");
const configHome = join(work, "config");
mkdirSync(join(dataHome, "applications"), { recursive: true });
mkdirSync(configHome);
const appArgs = ["--cloud-origin", origin, "--cloud-ca", ca];
writeFileSync(
  join(dataHome, "applications", "velotra-test-app.desktop"),
  `[Desktop Entry]\nType=Application\nName=Velotra Desktop\nExec=${app} ${appArgs.join(" ")} %u\nTerminal=false\nMimeType=x-scheme-handler/velotra;\n`,
);
// The system's own https handler (a real browser) must not be the one that opens.
writeFileSync(
  join(dataHome, "applications", "velotra-test-browser.desktop"),
  `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${browserScript} %u\nTerminal=false\nMimeType=x-scheme-handler/https;\n`,
);
writeFileSync(
  join(configHome, "mimeapps.list"),
  "[Default Applications]\nx-scheme-handler/velotra=velotra-test-app.desktop\nx-scheme-handler/https=velotra-test-browser.desktop\n",
);
const browserLog = join(work, "browser.log");
writeFileSync(browserLog, "");

const identifier = JSON.parse(readFileSync(appJson, "utf8")).identifier;
const appOnBus = () =>
  execFileSync("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
    "org.freedesktop.DBus.NameHasOwner", `string:${identifier}`], { encoding: "utf8" }).includes("boolean true");

const env = { ...process.env, XDG_DATA_HOME: dataHome, XDG_CONFIG_HOME: configHome, BROWSER: browserScript,
  VELOTRA_TEST_CA: ca, VELOTRA_TEST_BROWSER_LOG: browserLog };
// xdg-open on a desktop of its own would not look at the handlers above.
for (const name of ["XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"]) {
  delete env[name];
}
await run.startDriver(env);
const startApp = () => run.startApp(app, appArgs);

// ---- the run ---------------------------------------------------------------------------------

await startApp();
await waitText("연결 필요");
await click(`//button[contains(., "브라우저에서 계정 연결")]`);
await waitText("계정 연결됨");
const text = await bodyText();
const shown = text.match(/Token (vlt_t_[0-9a-f]+)…/);
if (!shown) fail(`no token prefix on the page:\n${text}`);

const requests = await serviceLog();
const signIns = requests.filter((r) => r.path === "/desktop/connect");
const pairs = requests.filter((r) => r.path === "/api/recorder/pair");
if (signIns.length !== 1 || pairs.length !== 1) fail(`the service saw ${JSON.stringify(requests.map((r) => r.path))}`);
if (!/^state=[0-9a-f]{64}$/.test(signIns[0].query)) fail(`sign-in query ${signIns[0].query}`);
if (!readFileSync(browserLog, "utf8").includes("callback velotra://pair?code=")) fail("the browser opened no callback");

await run.screenshot(screenshotPath);

// A new start of the app reads the credential back from the keyring. The first one quits
// through its own command (closing the window only hides it) and gives up its bus name,
// or the new start would hand itself to it.
await wd("POST", `/session/${run.session()}/execute/sync`, {
  script: 'window.webkit.messageHandlers.velotra.postMessage(JSON.stringify({ name: "quit_desktop_app", args: {} })); return true;',
  args: [],
}).catch(() => {});
await until("the first app to quit", () => !appOnBus());
await run.endSession();
await startApp();
await waitText("계정 연결됨");
if (!(await bodyText()).includes(`Token ${shown[1]}…`)) fail("the new start shows another prefix");
if ((await serviceLog()).filter((r) => r.path === "/api/recorder/pair").length !== 1) fail("the new start paired again");

await run.endSession();
console.log(`cloud e2e: passed (prefix ${shown[1]}); screenshot ${screenshotPath}`);
run.cleanup();
process.exit(0);
