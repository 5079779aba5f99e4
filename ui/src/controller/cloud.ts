import { buildUploadRequest } from "../manifest";
import type { DesktopConnectionSnapshot } from "../schemas";
import { inCloudBox, type Page } from "./page";
import { refreshAll } from "./refresh";

export async function loadConnection(page: Page): Promise<void> {
  await page.attempt(
    async () => page.set({ connectionSnapshot: await page.call("desktop_connection_snapshot") }),
    inCloudBox,
  );
}

export function showConnection(page: Page, connection: DesktopConnectionSnapshot): void {
  page.set({ connectionSnapshot: connection, cloudError: null });
}

export async function uploadDirectory(page: Page, directory: string): Promise<void> {
  page.set({ uploading: true, cloudError: null });
  await page.attempt(async () => {
    const manifest = await page.call("read_capture_manifest", { directory });
    const commands = buildUploadRequest(manifest, page.current().connectionSnapshot);
    const result = await page.call("upload_capture_to_cloud", { directory, commands });
    // The import target is used once.
    page.set((s) => ({
      uploadResult: result,
      connectionSnapshot: s.connectionSnapshot
        ? { ...s.connectionSnapshot, targetProjectId: null, expectedRevision: null }
        : null,
    }));
    await refreshAll(page, true);
  }, inCloudBox);
  page.set({ uploading: false });
}

export function cloudActions(page: Page) {
  return {
    beginAccountLink: async (): Promise<void> => {
      page.set({ cloudError: null });
      await page.attempt(
        async () => page.set({ connectionSnapshot: await page.call("begin_desktop_connection") }),
        inCloudBox,
      );
    },

    uploadHeldCapture: async (): Promise<void> => {
      const snapshot = page.current().captureSnapshot;
      if (snapshot?.status !== "completed") return;
      await uploadDirectory(page, snapshot.directory);
    },

    openWebEditor: async (): Promise<void> => {
      const url = page.current().uploadResult?.marqenUrl;
      if (!url) return;
      await page.attempt(() => page.call("open_marqen_url", { url }), inCloudBox);
    },
  };
}
