// Uploads from the page of the real app, driven by WebKitWebDriver on the display and keyring
// that with-display and with-keyring provide: the app paired with the test web editor
// service, a window session of the x11 test client and then a device session on the fake
// adb are each recorded, finalized and uploaded with the completed card's button. After each
// upload the page shows the result and its editor link opens the project's page on the
// service, the session directory is gone from the app's captures, and the service took the
// session's project once, finalized, with each asset and step once and in order and each
// asset's bytes hashing to the SHA-256 the manifest named. No error box shows at any stage.
//
// node upload_app_e2e.mjs APP SERVICE_PY BROWSER_SCRIPT APP_JSON TEST_CLIENT FAKE_ADB DEVICE_PNG SCREENSHOT_PNG
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { pairThroughPage, privateDesktop, startService } from "./cloud_service.mjs";
import { deviceEnv, fakeAdb, placeTestClient, press, recordDevice, recordWindow, untilClean } from "./recording.mjs";
import { createRun } from "./webdriver.mjs";

const [app, servicePy, browserScript, appJson, clientProgram, fakeAdbProgram, devicePng, screenshotPath] =
  process.argv.slice(2);
if (!app || !servicePy || !browserScript || !appJson || !clientProgram || !fakeAdbProgram || !devicePng || !screenshotPath) {
  console.error(
    "usage: upload_app_e2e.mjs APP SERVICE_PY BROWSER_SCRIPT APP_JSON TEST_CLIENT FAKE_ADB DEVICE_PNG SCREENSHOT_PNG",
  );
  process.exit(2);
}

const work = mkdtempSync(join(tmpdir(), "velotra-upload-e2e-"));
const home = join(work, "home");
const bin = join(work, "bin");
for (const dir of [home, bin]) mkdirSync(dir);
const callLog = join(work, "calls.log");
const run = createRun({
  name: "upload e2e",
  work,
  screenshotPath,
  explain: () => {
    console.error(`browser log:\n${readFileSync(join(work, "browser.log"), "utf8")}`);
    if (existsSync(callLog)) console.error(`adb calls:\n${readFileSync(callLog, "utf8")}`);
  },
});
const { fail, bodyText, noErrorBox } = run;

// with-keyring hands on the display's accessibility bus, for the app and the client alike.
if (!process.env.AT_SPI_BUS_ADDRESS) fail("no accessibility bus");

const { pairingCodePrefix, identifier } = JSON.parse(readFileSync(appJson, "utf8"));
const service = await startService(run, { servicePy, dir: join(work, "service"), pairingPrefix: pairingCodePrefix });
const appArgs = ["--cloud-origin", service.origin, "--cloud-ca", service.ca];
const desktop = privateDesktop({ work, app, appArgs, browserScript, ca: service.ca });
const captures = join(desktop.dataHome, identifier, "captures");
const adb = fakeAdb({ bin, program: fakeAdbProgram, devicePng, callLog });

// The route of each project API request the service saw from `from` on, for `projectId`.
async function apiRequests(from, projectId) {
  const routes = [];
  for (const r of (await service.log()).slice(from)) {
    if (r.method === "POST" && r.path === "/api/projects") {
      if (JSON.parse(r.body).id === projectId) routes.push("create");
    } else if (r.path.startsWith(`/api/projects/${projectId}`)) {
      routes.push(`${r.method} ${r.path.slice(`/api/projects/${projectId}`.length) || "/"}`);
    }
  }
  return routes;
}

// The completed card's upload, and what it must leave on the page, on disk and on the service,
// which is to hold the projects of `uploaded` and this session's, nothing else.
const uploaded = [];
async function upload(card, what) {
  const { directory } = card;
  if (dirname(directory) !== captures) fail(`${what}: the completed card names ${directory}, not one in ${captures}`);
  const manifest = JSON.parse(readFileSync(join(directory, "manifest-v1.json"), "utf8"));
  const { projectId } = manifest;
  const from = (await service.log()).length;

  await noErrorBox(`before the upload of ${what}`);
  // A selection clears the result of an earlier upload.
  if ((await bodyText()).includes("클라우드 프로젝트가 준비되었습니다.")) fail(`${what}: an upload result before the upload`);
  await press(run, "Marqen로 업로드");
  await untilClean(run, `the upload of ${what}`, async () => (await bodyText()).includes("클라우드 프로젝트가 준비되었습니다."));
  const counts = `${manifest.assets.length}개 asset · ${manifest.steps.length}개 Step · 로컬 원본 삭제 완료`;
  if (!(await bodyText()).includes(counts)) fail(`${what}: the upload result does not say "${counts}"`);
  if (existsSync(directory)) fail(`${what}: the session directory ${directory} is still there`);

  // The editor link, as the result's button opens it: the project's page on the service.
  const link = `${service.origin}/projects/${projectId}/edit`;
  await press(run, "Marqen 열기");
  await untilClean(run, `the browser to show ${link}`, async () => desktop.browsed().includes(`showed ${link}; status 200`));
  await noErrorBox(`after the upload of ${what}`);

  const expected = ["create", ...manifest.assets.map(() => "POST /assets"), ...manifest.steps.map(() => "POST /steps"), "POST /finalize"];
  const sent = await apiRequests(from, projectId);
  if (JSON.stringify(sent) !== JSON.stringify(expected)) fail(`${what}: the service saw ${JSON.stringify(sent)}`);

  const projects = await service.projects();
  uploaded.push(projectId);
  const held = Object.keys(projects).sort();
  if (JSON.stringify(held) !== JSON.stringify([...uploaded].sort())) fail(`${what}: the service holds the projects ${held}, not ${uploaded}`);
  const project = projects[projectId];
  if (!project.finalized) fail(`${what}: the project ${projectId} is not finalized`);
  const took = project.assets.map((a) => a.assetId);
  const named = manifest.assets.map((a) => a.id);
  if (JSON.stringify(took) !== JSON.stringify(named)) fail(`${what}: the service took the assets ${took}, the manifest names ${named}`);
  const steps = project.steps.map((s) => s.clientStepId);
  const listed = manifest.steps.map((s) => s.id);
  if (JSON.stringify(steps) !== JSON.stringify(listed)) fail(`${what}: the service took the steps ${steps}, the manifest lists ${listed}`);
  for (const asset of manifest.assets) {
    const hash = createHash("sha256").update(await service.assetBytes(projectId, asset.id)).digest("hex");
    if (hash !== asset.sha256) fail(`${what}: asset ${asset.id} reached the service with SHA-256 ${hash}, not ${asset.sha256}`);
  }
}

// ---- the run -------------------------------------------------------------------------------

const client = await placeTestClient(run, clientProgram);
await run.startDriver(deviceEnv(desktop.env, home));
await run.startApp(app, appArgs);
await noErrorBox("at start");
await pairThroughPage(run, service, desktop);

const windowCard = await recordWindow(run, client);
await noErrorBox("after finalizing the window session");
await upload(windowCard, "the window session");

// The upload's refresh found no session held, so the page is back at the targets.
const deviceCard = await recordDevice(run, { adb, canvas: "486 × 1080" });
await noErrorBox("after finalizing the device session");
await upload(deviceCard, "the device session");

await run.screenshot(screenshotPath);
await run.endSession();
console.log(`upload e2e: passed (${windowCard.summary}; ${deviceCard.summary}); screenshot ${screenshotPath}`);
run.cleanup();
process.exit(0);
