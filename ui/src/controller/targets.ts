import type { CommandArgs } from "../commands";
import { readCaptureFailure } from "../errors";
import type { DeviceDescriptor, DevicePlatform } from "../schemas";
import type { Failure, Page } from "./page";
import { refreshAll } from "./refresh";

// A cancelled picker is no error of the page: the targets are offered again.
const failedSelection: Failure = (e) => {
  const failure = readCaptureFailure(e);
  return { captureError: failure, pagePhase: failure.code === "picker_cancelled" ? "idle" : "error" };
};

function adbPathArgument(page: Page): string | null {
  const trimmed = page.current().adbPathText.trim();
  return trimmed === "" ? null : trimmed;
}

async function loadInventory(page: Page): Promise<void> {
  page.set({ deviceBusy: true, captureError: null });
  await page.attempt(async () =>
    page.set({ inventoryReply: await page.call("device_inventory", { customAdbPath: adbPathArgument(page) }) }),
  );
  page.set({ deviceBusy: false });
}

export function targetActions(page: Page) {
  return {
    openDisplayWarning: (): void => page.set({ displayWarningOpen: true }),
    cancelDisplayWarning: (): void => page.set({ displayWarningOpen: false }),

    selectScreenTarget: async (target: CommandArgs<"select_smart_capture_target">["target"]): Promise<void> => {
      page.set({ displayWarningOpen: false, pagePhase: "selecting", captureError: null });
      await page.attempt(async () => {
        const snapshot = await page.call("select_smart_capture_target", { target });
        page.set({ captureSnapshot: snapshot, commandFamily: "screen", pagePhase: "captured", uploadResult: null });
        await refreshAll(page, true);
      }, failedSelection);
    },

    selectMirroredTarget: async (platform: DevicePlatform): Promise<void> => {
      page.set({ pagePhase: "selecting", captureError: null });
      await page.attempt(async () => {
        const snapshot = await page.call("select_mirrored_device_target", { platform });
        page.set({
          captureSnapshot: snapshot,
          commandFamily: "screen",
          devicePickerOpen: false,
          pagePhase: "captured",
          uploadResult: null,
        });
      }, failedSelection);
    },

    openDevicePicker: (): void => {
      page.set({ devicePickerOpen: true });
      void loadInventory(page);
    },
    openMirroringPicker: (): void => page.set({ devicePickerOpen: true, inventoryReply: null }),
    closeDevicePicker: (): void => page.set({ devicePickerOpen: false }),
    setAdbPathText: (text: string): void => page.set({ adbPathText: text }),
    loadInventory: (): Promise<void> => loadInventory(page),

    // Unlike a screen target: no "selecting" phase, and a failure keeps the phase and the open
    // picker, for another device.
    selectDevice: async (device: DeviceDescriptor): Promise<void> => {
      page.set({ deviceBusy: true, captureError: null });
      await page.attempt(async () => {
        const target = { id: device.id, name: device.name, platform: device.platform, connection: device.connection };
        const snapshot = await page.call("select_device_capture_target", {
          target,
          customAdbPath: adbPathArgument(page),
        });
        page.set({
          captureSnapshot: snapshot,
          commandFamily: "device",
          devicePickerOpen: false,
          pagePhase: "captured",
          uploadResult: null,
        });
      });
      page.set({ deviceBusy: false });
    },
  };
}
