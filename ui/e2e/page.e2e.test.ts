import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Locator, Page } from "playwright-core";
import { DIST, FakeNative, launchChromium, openPage, reject, serveDist, type Served } from "./harness";
import { companion, connection, recoverable, snapshot, support, uploadSnapshot } from "../test/fixtures";

const WAIT = { timeout: 15_000 };
const goldenManifest = JSON.parse(
  readFileSync(fileURLToPath(new URL("../../libs/capture-protocol/testdata/manifest-filled.json", import.meta.url)), "utf8"),
);

let browser: Browser;
let served: Served;
let opened: { page: Page; problems: string[] } | null = null;

beforeAll(async () => {
  served = await serveDist();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await served?.close();
});

afterEach(async () => {
  const problems = opened?.problems ?? [];
  await opened?.page.context().close();
  opened = null;
  expect(problems).toEqual([]);
});

/** A native side holding at most one desktop and one device session, answering like the real one. */
function desktopNative(options: { session?: Record<string, unknown> | null } = {}) {
  const native = new FakeNative();
  let session: Record<string, unknown> | null = options.session ?? null;
  let device: Record<string, unknown> | null = null;
  const setSession = (s: Record<string, unknown>) => {
    // A finalized desktop session is released: later snapshots answer null.
    session = s.status === "completed" ? null : s;
    return s;
  };
  const setDevice = (s: Record<string, unknown>) => (device = s);
  native
    .on("capture_support", support())
    .on("smart_capture_snapshot", () => session)
    .on("device_capture_snapshot", () => device)
    .on("recoverable_sessions", [])
    .on("desktop_connection_snapshot", connection())
    .on("companion_snapshot", () => companion({ recording: session?.status === "recording" }));
  return { native, setSession, setDevice };
}

async function open(native: FakeNative): Promise<Page> {
  opened = await openPage(browser, served, native);
  await opened.page.getByText("무엇을 녹화할까요?").waitFor(WAIT);
  return opened.page;
}

function button(scope: Page | Locator, name: string) {
  return scope.getByRole("button", { name, exact: true });
}

describe("the built page", () => {
  it("is one HTML file, one script, one stylesheet and the 127 font subsets, all referenced", () => {
    const files = readdirSync(DIST, { recursive: true, withFileTypes: true })
      .filter((d) => d.isFile())
      .map((d) => join(d.parentPath, d.name).slice(DIST.length));
    const byType = (ext: string) => files.filter((f) => f.endsWith(ext));
    expect(files).toHaveLength(130);
    expect(byType(".html")).toEqual(["index.html"]);
    expect(byType(".js")).toHaveLength(1);
    expect(byType(".css")).toHaveLength(1);
    expect(byType(".woff2")).toHaveLength(127);
    const html = readFileSync(join(DIST, "index.html"), "utf8");
    const script = readFileSync(join(DIST, byType(".js")[0]), "utf8");
    expect(html).toContain(`/${byType(".js")[0]}`);
    expect(html).toContain(`/${byType(".css")[0]}`);
    // The script declares each face once the page's text needs it.
    for (const font of byType(".woff2")) expect(script).toContain(`/${font}`);
    expect(files.every((f) => f === "index.html" || f.startsWith("assets/"))).toBe(true);
  });

  it("renders Hangul in the embedded Noto Sans KR", async () => {
    const { native } = desktopNative();
    const page = await open(native);
    const result = await page.evaluate(async () => {
      const faces = await document.fonts.load('16px "Noto Sans KR Variable"', "녹화 준비");
      await document.fonts.ready;
      return {
        loaded: faces.filter((f) => f.status === "loaded").length,
        check: document.fonts.check('16px "Noto Sans KR Variable"', "녹화 준비"),
        family: getComputedStyle(document.body).fontFamily,
      };
    });
    expect(result.loaded).toBeGreaterThan(0);
    expect(result.check).toBe(true);
    expect(result.family).toContain("Noto Sans KR Variable");
    expect(served.requests.some((r) => /noto-sans-kr-\d+-wght-normal-.*\.woff2$/.test(r))).toBe(true);
    await expect.poll(() => page.locator(".build-label").textContent()).toBe(" macOS 14.2+ · Device Capture 006");
  });

  it("loads only the font subsets its text needs, and another once text needs it", async () => {
    const { native } = desktopNative();
    const before = served.requests.length;
    const page = await open(native);
    await page.evaluate(() => document.fonts.ready);
    const fonts = () => served.requests.slice(before).filter((r) => r.endsWith(".woff2"));
    const atStart = fonts().length;
    expect(atStart).toBeGreaterThan(0);
    expect(atStart).toBeLessThan(20);
    // U+D7A3, the last syllable, is in subset 2 alone; nothing on the page shows it yet.
    expect(fonts().some((r) => /noto-sans-kr-2-wght-normal-/.test(r))).toBe(false);
    await page.evaluate(() => {
      const span = document.createElement("span");
      span.textContent = "힣";
      document.querySelector(".hero")!.append(span);
    });
    await expect.poll(() => fonts().some((r) => /noto-sans-kr-2-wght-normal-/.test(r))).toBe(true);
  });
});

describe("flows", () => {
  it("records a window from selection to upload and opens the editor", async () => {
    const { native, setSession } = desktopNative();
    const ready = snapshot();
    const recording = snapshot({ status: "recording", assetCount: 1 });
    let release!: () => void;
    const picked = new Promise<void>((r) => (release = r));
    native
      .on("select_smart_capture_target", async () => {
        await picked;
        return setSession(ready);
      })
      .on("start_smart_capture", () => setSession(recording))
      .on("finalize_smart_capture", () => setSession(snapshot({ status: "completed", assetCount: 2, stepCount: 1, lastStepType: "click" })))
      .on("read_capture_manifest", goldenManifest)
      .on("upload_capture_to_cloud", uploadSnapshot())
      .on("open_marqen_url", null);
    const page = await open(native);

    await button(page, "앱 창만 녹화 알림과 다른 앱을 제외해 가장 안전해요 추천").click();
    await page.getByText("시스템 선택기 대기 중").waitFor(WAIT);
    expect(await page.locator(".target-row").first().isDisabled()).toBe(true);
    release();
    await page.getByText("대상이 선택되었습니다").waitFor(WAIT);
    expect(native.calls.find((c) => c.name === "select_smart_capture_target")?.args).toEqual({ target: "window" });
    await page.getByText("선택한 창 · 1728 × 1080").waitFor(WAIT);

    await button(page, "녹화 시작").click();
    await page.getByText("녹화 중", { exact: true }).waitFor(WAIT);
    expect(native.names()).toContain("companion_snapshot");
    await page.getByText("현재 녹화에만 유효한 session token 사용 중").waitFor(WAIT);

    await native.emit("smart-capture-updated", { ...recording, assetCount: 2, stepCount: 1, lastStepType: "click" });
    await page.getByText("최근 감지 클릭").waitFor(WAIT);

    await button(page, "녹화 완료").click();
    await page.getByText("Smart Step 녹화가 로컬에 완료되었습니다.").waitFor(WAIT);
    await page.getByText("2개 장면 · 1개 Step").waitFor(WAIT);

    await button(page, "Marqen로 업로드").click();
    const result = page.locator(".cloud-result");
    await result.getByText("클라우드 프로젝트가 준비되었습니다.").waitFor(WAIT);
    await result.getByText("2개 asset · 1개 Step · 로컬 원본 삭제 완료").waitFor(WAIT);
    const upload = native.calls.find((c) => c.name === "upload_capture_to_cloud")!;
    expect(upload.args.directory).toBe(ready.directory);
    expect(Object.keys(upload.args.commands as object)).toEqual(["project", "assets", "steps", "projectId"]);
    // The refresh after the upload finds the session released, so the targets return.
    await page.locator(".target-list").waitFor(WAIT);
    expect(await page.locator(".capture-result").count()).toBe(0);

    await button(result, "Marqen 열기").click();
    await expect.poll(() => native.count("open_marqen_url"), WAIT).toBe(1);
    expect(native.calls.find((c) => c.name === "open_marqen_url")?.args).toEqual({ url: uploadSnapshot().marqenUrl });
  });

  it("shows a cancelled picker and enables the targets again", async () => {
    const { native } = desktopNative();
    native.on(
      "select_smart_capture_target",
      reject({ code: "picker_cancelled", message: "캡처 대상 선택을 취소했습니다.", recovery: "choose_again" }),
    );
    const page = await open(native);
    await page.locator(".target-row").nth(1).click();
    await page.getByText("전체 디스플레이 개인정보 확인").waitFor(WAIT);
    await button(page, "확인하고 선택").click();
    const box = page.locator(".capture-error");
    await box.getByText("대상 선택을 취소했습니다. 저장된 파일은 없습니다.").waitFor(WAIT);
    await box.getByText("캡처 대상 선택을 취소했습니다.", { exact: true }).waitFor(WAIT);
    expect(await box.locator("code").textContent()).toBe("picker_cancelled");
    expect(native.calls.find((c) => c.name === "select_smart_capture_target")?.args).toEqual({ target: "display" });
    await expect.poll(() => page.locator(".target-row").first().isEnabled(), WAIT).toBe(true);
    expect(await page.locator(".display-warning").count()).toBe(0);
  });

  it("records a device with the device commands", async () => {
    const { native, setDevice } = desktopNative();
    const device = snapshot({ targetKind: "emulator", automaticSteps: false, accessibilityGranted: false });
    native
      .on("device_inventory", {
        devices: [
          { id: "emulator-5554", name: "Pixel 8", platform: "android", connection: "emulator", available: true },
          { id: "R5CT", name: "Galaxy", platform: "android", connection: "usb", available: false },
        ],
        adbPath: "/usr/lib/android-sdk/platform-tools/adb",
        adbError: null,
      })
      .on("select_device_capture_target", () => setDevice(device))
      .on("start_device_capture", () => setDevice({ ...device, status: "recording" }))
      .on("create_manual_device_step", () => setDevice({ ...device, status: "recording", stepCount: 1 }));
    const page = await open(native);
    await page.getByText("모바일 기기 연결").click();
    await page.getByText("adb · /usr/lib/android-sdk/platform-tools/adb").waitFor(WAIT);
    expect(await page.getByText("Galaxy").count()).toBe(0);
    await page.getByText("Android Emulator · 캡처 가능").click();
    await page.getByText("연결한 모바일 기기 · 1728 × 1080").waitFor(WAIT);
    expect(native.calls.find((c) => c.name === "select_device_capture_target")?.args).toEqual({
      target: { id: "emulator-5554", name: "Pixel 8", platform: "android", connection: "emulator" },
      customAdbPath: null,
    });
    const companionReads = native.count("companion_snapshot");
    await button(page, "녹화 시작").click();
    await page.getByText("기기 화면에서 직접 한 터치는 감지할 수 없어 수동 Step으로 기록합니다.").waitFor(WAIT);
    await button(page, "수동 Step").click();
    await expect.poll(() => native.count("create_manual_device_step"), WAIT).toBe(1);
    expect(native.count("start_device_capture")).toBe(1);
    expect(native.count("start_smart_capture") + native.count("create_manual_step")).toBe(0);
    expect(native.count("companion_snapshot")).toBe(companionReads);
    expect(await page.getByText("Accessibility가 없어", { exact: false }).count()).toBe(0);
  });

  it("blocks the quit key while recording", async () => {
    const { native } = desktopNative({ session: snapshot({ status: "recording" }) });
    native.on("quit_desktop_app", null);
    const page = await open(native);
    await page.getByText("녹화 중", { exact: true }).waitFor(WAIT);
    await page.keyboard.press("Meta+Shift+KeyQ");
    await page.keyboard.press("Meta+KeyQ");
    await page.getByText("녹화 중에는 앱을 종료할 수 없어요.").waitFor(WAIT);
    expect(native.count("quit_desktop_app")).toBe(0);
    await button(page, "안내 닫기").click();
    await page.getByText("녹화 중에는 앱을 종료할 수 없어요.").waitFor({ state: "detached", ...WAIT });
  });

  it("discards a recovered session on the second press", async () => {
    const { native } = desktopNative();
    let sessions = [recoverable()];
    native
      .on("recoverable_sessions", () => sessions)
      .on("discard_recovered_capture", () => {
        sessions = [];
        return null;
      });
    const page = await open(native);
    const row = page.locator(".recovery-row");
    await row.getByText("3개 장면 · 2개 Step").waitFor(WAIT);
    await row.getByText("해시 검증 완료").waitFor(WAIT);
    await button(row, "폐기").click();
    await button(row, "다시 눌러 확인").waitFor(WAIT);
    expect(native.count("discard_recovered_capture")).toBe(0);
    await button(row, "다시 눌러 확인").click();
    await page.locator(".recovery-list").waitFor({ state: "detached", ...WAIT });
    expect(native.calls.find((c) => c.name === "discard_recovered_capture")?.args).toEqual({
      sessionId: recoverable().sessionId,
    });
  });

  it("offers a corrupt recovered session only for discarding", async () => {
    const { native } = desktopNative();
    native.on("recoverable_sessions", [recoverable({ corrupt: true, olderThan30Days: true })]);
    const page = await open(native);
    const row = page.locator(".recovery-row");
    await row.getByText("검증 실패 — 원본 확인 필요").waitFor(WAIT);
    expect(await button(row, "부분 완료").isDisabled()).toBe(true);
    expect(await button(row, "업로드").isDisabled()).toBe(true);
    expect(await button(row, "30일 원본 폐기").isEnabled()).toBe(true);
  });

  it("polls capture support while the guide is open until input monitoring is granted", async () => {
    const { native } = desktopNative();
    let polls = 0;
    native.on("capture_support", () => support({ inputMonitoringGranted: ++polls > 3 }));
    const page = await open(native);
    await button(page, "자동 Step 켜기").click();
    const dialog = page.getByRole("dialog", { name: "클릭과 스크롤을 자동으로 Step에 담을까요?" });
    await dialog.getByText("macOS 설정에서 허용해 주세요.").waitFor(WAIT);
    await dialog.getByText("자동 Step이 준비되었습니다.").waitFor(WAIT);
    await page.locator(".permission-state.is-ready").nth(2).waitFor(WAIT);
    await button(page, "권한 추가 안내 닫기").click();
    await dialog.waitFor({ state: "detached", ...WAIT });
  });
});
