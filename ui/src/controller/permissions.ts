import { inCaptureBox, type Page } from "./page";
import { refreshAll } from "./refresh";

export const GUIDE_POLL_MS = 1500;

export function permissionActions(page: Page) {
  const readSupport = async (): Promise<void> => page.set({ captureSupport: await page.call("capture_support") });

  // Input monitoring is granted in the system settings, outside the page: while the guide is
  // open the page asks until the grant shows. Poll failures are not shown.
  page.keepWhile(
    (s) => s.guideOpen && !s.captureSupport?.inputMonitoringGranted,
    () => {
      const timer = setInterval(() => void page.attempt(readSupport, () => null), GUIDE_POLL_MS);
      return () => clearInterval(timer);
    },
  );

  return {
    requestPermission: async (kind: "screen" | "accessibility"): Promise<void> => {
      page.set({ pagePhase: "requesting-permission", captureError: null });
      await page.attempt(
        async () => {
          if (kind === "screen") {
            const answer = await page.call("request_screen_recording_permission");
            if (answer !== "granted") await page.call("open_screen_recording_settings");
          } else {
            await page.call("request_accessibility_permission");
          }
          await refreshAll(page);
        },
        (e) => ({ ...inCaptureBox(e), pagePhase: "error" }),
      );
    },

    openGuide: (): void => page.set({ guideOpen: true }),
    closeGuide: (): void => page.set({ guideOpen: false }),

    guideOpenSettings: async (): Promise<void> => {
      page.set({ guideBusy: true, captureError: null });
      await page.attempt(async () => {
        page.set({ inputSetup: await page.call("prepare_input_monitoring_setup") });
        await readSupport();
      });
      page.set({ guideBusy: false });
    },

    guideConfirm: async (): Promise<void> => {
      page.set({ guideBusy: true });
      await page.attempt(readSupport);
      page.set({ guideBusy: false });
    },
  };
}
