import type { CompanionSnapshot } from "../schemas";
import type { Page } from "./page";

export async function loadCompanion(page: Page): Promise<void> {
  await page.attempt(() => storeCompanion(page));
}

/** Reads the companion's state; throws what failed, for the caller to show. */
export async function storeCompanion(page: Page): Promise<void> {
  page.set({ companionSnapshot: await page.call("companion_snapshot") });
}

export function showCompanion(page: Page, companion: CompanionSnapshot): void {
  page.set({ companionSnapshot: companion });
}

export function companionActions(page: Page) {
  return {
    resetCompanionPairing: async (): Promise<void> => {
      page.set({ captureError: null });
      await page.attempt(async () => page.set({ companionSnapshot: await page.call("reset_companion_pairing") }));
    },
  };
}
