// The cloud side of the end-to-end runs: the test web editor service as a child of the run,
// a desktop of the run's own whose velotra:// handler is the app and whose https handler is
// the test browser, and a pairing through the page's account panel.
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";

// The service on free loopback ports, its files in `dir`; it stops with the run.
export async function startService(run, { servicePy, dir, pairingPrefix }) {
  mkdirSync(dir, { recursive: true });
  const child = spawn("python3", [servicePy, "--dir", dir, "--pairing-prefix", pairingPrefix], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  run.children.push(child);
  const ready = await new Promise((resolve) => {
    createInterface({ input: child.stdout }).once("line", resolve);
    child.once("exit", () => resolve(""));
  });
  const fields = Object.fromEntries(ready.replace(/^ready /, "").split(" ").map((kv) => kv.split("=")));
  if (!fields.https || !fields.control) run.fail(`the service did not come up: ${ready}`);
  const control = `http://127.0.0.1:${fields.control}`;
  const get = async (path) => {
    const response = await fetch(control + path);
    if (!response.ok) throw new Error(`the service's ${path} answered ${response.status}`);
    return response;
  };
  return {
    origin: `https://127.0.0.1:${fields.https}`,
    ca: fields.ca,
    // Every request so far: server, method, path, query, headers, body.
    log: async () => (await get("/log")).json(),
    // Every project by id: revision, payload, assets and steps in the order taken, finalized.
    projects: async () => (await get("/projects")).json(),
    // The bytes of an asset file as the service took them.
    assetBytes: async (projectId, assetId) =>
      Buffer.from(
        await (await get(`/asset?project=${encodeURIComponent(projectId)}&asset=${encodeURIComponent(assetId)}`)).arrayBuffer(),
      ),
  };
}

// Data and configuration in `work`; the app, started with `appArgs`, handles velotra:// links
// and the test browser (which logs what it opened) https ones. `env` is for the driver, which
// hands it to the app and so to what the app opens.
export function privateDesktop({ work, app, appArgs, browserScript, ca }) {
  const dataHome = join(work, "data");
  const configHome = join(work, "config");
  mkdirSync(join(dataHome, "applications"), { recursive: true });
  mkdirSync(configHome, { recursive: true });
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

  const env = { ...process.env, XDG_DATA_HOME: dataHome, XDG_CONFIG_HOME: configHome, BROWSER: browserScript,
    VELOTRA_TEST_CA: ca, VELOTRA_TEST_BROWSER_LOG: browserLog };
  // xdg-open on a desktop of its own would not look at the handlers above.
  for (const name of ["XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"]) {
    delete env[name];
  }
  return { dataHome, env, browsed: () => readFileSync(browserLog, "utf8") };
}

// The account panel's sign-in, answered by the test browser and the velotra:// handler (a
// second launch of the app, which hands the link to the running one), until the page shows
// the account connected. The service must have seen one sign-in and one pairing. Returns the
// token prefix the page shows.
export async function pairThroughPage(run, service, desktop) {
  await run.waitText("연결 필요");
  await run.click(`//button[contains(., "브라우저에서 계정 연결")]`);
  await run.waitText("계정 연결됨");
  const text = await run.bodyText();
  const shown = text.match(/Token (vlt_t_[0-9a-f]+)…/);
  if (!shown) run.fail(`no token prefix on the page:\n${text}`);

  const requests = await service.log();
  const signIns = requests.filter((r) => r.path === "/desktop/connect");
  const pairs = requests.filter((r) => r.path === "/api/recorder/pair");
  if (signIns.length !== 1 || pairs.length !== 1) run.fail(`the service saw ${JSON.stringify(requests.map((r) => r.path))}`);
  if (!/^state=[0-9a-f]{64}$/.test(signIns[0].query)) run.fail(`sign-in query ${signIns[0].query}`);
  if (!desktop.browsed().includes("callback velotra://pair?code=")) run.fail("the browser opened no callback");
  await run.noErrorBox("after the pairing");
  return shown[1];
}
