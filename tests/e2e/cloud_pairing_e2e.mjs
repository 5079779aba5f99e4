// A pairing in the real app, driven by WebKitWebDriver on the display and keyring that
// with-display and with-keyring provide: the account panel starts the sign-in, the test
// browser fetches the sign-in page from the test web editor service and opens the
// velotra://pair callback it answers with through the desktop's handler for the scheme
// (a second launch of the app, which hands the link to the running one), and the panel
// shows the account connected. The credential is in the Secret Service: a new start of the
// app shows the account connected at once.
//
// node cloud_pairing_e2e.mjs APP SERVICE_PY BROWSER_SCRIPT APP_JSON SCREENSHOT_PNG
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pairThroughPage, privateDesktop, startService } from "./cloud_service.mjs";
import { createRun, ownsBusName } from "./webdriver.mjs";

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
const { fail, wd, bodyText, until, waitText } = run;

const { pairingCodePrefix, identifier } = JSON.parse(readFileSync(appJson, "utf8"));
const service = await startService(run, { servicePy, dir: join(work, "service"), pairingPrefix: pairingCodePrefix });
const appArgs = ["--cloud-origin", service.origin, "--cloud-ca", service.ca];
const desktop = privateDesktop({ work, app, appArgs, browserScript, ca: service.ca });

const appOnBus = () => ownsBusName(identifier);

await run.startDriver(desktop.env);
const startApp = () => run.startApp(app, appArgs);

// ---- the run ---------------------------------------------------------------------------------

await startApp();
const prefix = await pairThroughPage(run, service, desktop);

await run.screenshot(screenshotPath);

// A new start of the app reads the credential back from the keyring. The first one quits
// through its own command (closing the window only hides it) and gives up its bus name,
// or the new start would hand itself to it.
// Sent without waiting for the answer: the app may end first. The id is far above the page's own.
await wd("POST", `/session/${run.session()}/execute/sync`, {
  script: 'window.webkit.messageHandlers.velotra.postMessage(JSON.stringify({ id: 1000000000, name: "quit_desktop_app", args: {} })); return true;',
  args: [],
}).catch(() => {});
await until("the first app to quit", () => !appOnBus());
await run.endSession();
await startApp();
await waitText("계정 연결됨");
if (!(await bodyText()).includes(`Token ${prefix}…`)) fail("the new start shows another prefix");
if ((await service.log()).filter((r) => r.path === "/api/recorder/pair").length !== 1) fail("the new start paired again");

await run.endSession();
console.log(`cloud e2e: passed (prefix ${prefix}); screenshot ${screenshotPath}`);
run.cleanup();
process.exit(0);
