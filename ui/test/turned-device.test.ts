// The manifests of a device session whose phone turned between steps, as the app writes them
// (tests/device-session keeps these files equal to what the native side produces today).
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { buildUploadRequest, NativeCaptureManifestV1 } from "../src/manifest";

function written(name: string): unknown {
  const path = fileURLToPath(new URL(`../../tests/device-session/${name}`, import.meta.url));
  return JSON.parse(readFileSync(path, "utf8"));
}

describe("a turned device session", () => {
  it.each(["turned-device-finalized.json", "turned-device-preserved.json"])("%s uploads", (name) => {
    const value = written(name);
    const parsed = NativeCaptureManifestV1.safeParse(value);
    expect(parsed.error?.issues ?? []).toEqual([]);
    const request = buildUploadRequest(value, null);
    expect(request.assets).toHaveLength(2);
    expect(request.steps).toHaveLength(1);
    const turned = request.assets[1].capture as { rotationDegrees: number; transform: Record<string, number> };
    expect(turned.rotationDegrees).toBe(90);
    expect(turned.transform.offsetX).toBe(0);
    expect(turned.transform.offsetY).toBeGreaterThan(0);
  });
});
