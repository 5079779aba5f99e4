import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import {
  buildCloudUploadCommands,
  buildUploadRequest,
  checkNativeManifest,
  ManifestError,
  NativeCaptureManifestV1,
} from "../src/manifest";
import { manifest, type Manifest } from "./fixtures";

function golden(name: string): unknown {
  const path = fileURLToPath(new URL(`../../libs/capture-protocol/testdata/${name}`, import.meta.url));
  return JSON.parse(readFileSync(path, "utf8"));
}

function thrown(fn: () => unknown): unknown {
  try {
    fn();
  } catch (e) {
    return e;
  }
  return undefined;
}

function mutated(edit: (m: any) => void): Manifest {
  const m: any = manifest();
  edit(m);
  return m;
}

describe("manifest integrity rules", () => {
  it("accepts the fixture", () => {
    expect(() => buildCloudUploadCommands(manifest())).not.toThrow();
  });

  it.each<[string, (m: any) => void, string]>([
    ["desktop on windows allows no producer", (m) => (m.source.platform = "windows"),
      "Native desktop source does not accept producer macos.screencapturekit"],
    ["desktop allows only the screen producer", (m) => (m.assets[1].producer = "android.adb"),
      "Native desktop source does not accept producer android.adb"],
    ["an ios emulator allows only simctl", (m) => {
      m.source = { kind: "emulator", platform: "ios" };
      for (const a of m.assets) a.capture.targetKind = "emulator";
      m.assets[0].producer = "android.adb";
    }, "Native emulator source does not accept producer android.adb"],
    ["an android emulator allows only adb", (m) => {
      m.source = { kind: "emulator", platform: "android" };
      for (const a of m.assets) (a.producer = "android.adb"), (a.capture.targetKind = "emulator");
      m.assets[2].producer = "ios.simctl";
    }, "Native emulator source does not accept producer ios.simctl"],
    ["a mirrored device allows only the screen producer", (m) => {
      m.source = { kind: "mirrored-device", platform: "ios" };
      for (const a of m.assets) a.capture.targetKind = "mirrored-device";
      m.assets[0].producer = "ios.simctl";
    }, "Native mirrored-device source does not accept producer ios.simctl"],
    ["the asset's target kind follows the desktop source", (m) => (m.assets[1].capture.targetKind = "display"),
      "Native asset asset-native-0001 target kind does not match the source"],
    ["the asset's target kind follows a mirrored source", (m) => (m.source = { kind: "mirrored-device", platform: "android" }),
      "Native asset asset-native-0000 target kind does not match the source"],
    ["asset ids are unique", (m) => (m.assets[2].id = "asset-native-0000"),
      "Duplicate native asset id: asset-native-0000"],
    ["sequences strictly increase", (m) => (m.assets[2].sequence = 2),
      "Native asset sequence must be strictly increasing"],
    ["the asset width is the canvas width", (m) => (m.assets[1].width = 1727),
      "Native asset asset-native-0001 does not match the canonical canvas"],
    ["the transform's canvas height is the canvas height", (m) => (m.assets[0].capture.transform.canvasHeight = 1079),
      "Native asset asset-native-0000 does not match the canonical canvas"],
    ["step indexes run from zero", (m) => ((m.steps[0].index = 1), (m.steps[1].index = 2)),
      "Native step indexes must be continuous from zero"],
    ["steps name known assets", (m) => (m.steps[1].afterAssetId = "asset-native-0009"),
      "Native step step-0001 references an unknown asset"],
    ["the first step starts at the first asset", (m) => (m.steps[0].beforeAssetId = "asset-native-0001"),
      "Native step step-0000 is not chained to the prior committed asset"],
    ["each step starts where the previous ended", (m) => (m.steps[1].beforeAssetId = "asset-native-0000"),
      "Native step step-0001 is not chained to the prior committed asset"],
  ])("%s", (_name, edit, message) => {
    const m = mutated(edit);
    expect(NativeCaptureManifestV1.safeParse(m).success).toBe(true);
    expect(thrown(() => checkNativeManifest(NativeCaptureManifestV1.parse(m)))).toEqual(new ManifestError(message));
  });

  it("stops at the first broken rule, asset rules before step rules", () => {
    const m = mutated((m) => {
      m.assets[2].sequence = 1;
      m.steps[0].index = 5;
    });
    expect(() => buildCloudUploadCommands(m)).toThrow("Native asset sequence must be strictly increasing");
  });
});

describe("manifests written by the C++ manifest writer", () => {
  it("accepts the filled golden manifest and builds its request", () => {
    const request = buildUploadRequest(golden("manifest-filled.json"), null);
    expect(request.projectId).toBe("project-0b6f5f5e-8d55-4c43-9a3b-3f4d1f0c2a11");
    expect(request.steps).toEqual([
      {
        clientStepId: "step-0000",
        type: "click",
        beforeAssetId: "asset-native-0000",
        afterAssetId: "asset-native-0001",
        trigger: { x: 864, y: 540, normalizedX: 0.5, normalizedY: 0.5, label: '저장 "버튼"', role: "AXButton" },
        content: { title: '저장 "버튼"', description: "" },
      },
    ]);
  });

  it("refuses the empty golden manifest: a session always holds its initial asset", () => {
    expect(() => buildCloudUploadCommands(golden("manifest-empty.json"))).toThrow(/assets/);
  });
});

describe("upload request", () => {
  const oneStep = () =>
    mutated((m) => {
      m.assets = m.assets.slice(0, 2);
      m.steps = m.steps.slice(0, 1);
      m.assets[0].capture.pointToPixelScale = 1.25;
      m.assets[0].capture.transform.scale = 0.1 + 0.2;
      delete m.assets[1].capture.rotationDegrees;
      Object.assign(m.steps[0].trigger, {
        selector: "#save",
        accessibleName: "",
        role: null,
        rect: { x: 10, y: 20.5, width: 30, height: 40 },
        url: "https://example.test/a?b=1",
      });
    });

  it("is built exactly, keys in order", () => {
    const request = buildUploadRequest(oneStep(), null);
    const capture = (rotation: boolean, pointToPixelScale: number, scale: number) =>
      `{"targetKind":"window","sourceBoundsPoints":{"x":100,"y":80,"width":1440,"height":900},` +
      `"sourcePixelSize":{"width":2880,"height":1800},"pointToPixelScale":${pointToPixelScale},` +
      `"transform":{"canvasWidth":1728,"canvasHeight":1080,"scale":${scale},"offsetX":0,"offsetY":0}` +
      (rotation ? `,"rotationDegrees":0}` : "}");
    const asset = (n: number, cap: string) =>
      `{"assetId":"asset-native-000${n}","filePath":"assets/asset-native-000${n}.png",` +
      `"fileName":"asset-native-000${n}.png","mimeType":"image/png","width":1728,"height":1080,` +
      `"cssWidth":1728,"cssHeight":1080,"devicePixelRatio":1,"sha256":"${String(n).repeat(64)}",` +
      `"capturedAt":"2026-12-15T12:00:0${n}.000Z","producer":"macos.screencapturekit","capture":${cap}}`;
    const id = "project-0b6f5f5e-8d55-4c43-9a3b-3f4d1f0c2a11";
    expect(JSON.stringify(request)).toBe(
      `{"project":{"id":"${id}","title":"Velotra Desktop Capture","createdAt":"2026-12-15T12:00:00.000Z",` +
        `"source":{"kind":"desktop","platform":"macos","targetKind":"window"},` +
        `"viewport":{"cssWidth":1728,"cssHeight":1080,"devicePixelRatio":1},` +
        `"output":{"width":1728,"height":1080,"fps":30}},` +
        `"assets":[${asset(0, capture(true, 1.25, 0.30000000000000004))},${asset(1, capture(false, 2, 0.6))}],` +
        `"steps":[{"clientStepId":"step-0000","type":"click","beforeAssetId":"asset-native-0000",` +
        `"afterAssetId":"asset-native-0001","trigger":{"x":864,"y":540,"normalizedX":0.5,"normalizedY":0.5,` +
        `"label":"저장","selector":"#save","rect":{"x":10,"y":20.5,"width":30,"height":40},` +
        `"url":"https://example.test/a?b=1"},"content":{"title":"저장","description":""}}],` +
        `"projectId":"${id}"}`,
    );
  });

  it.each<[string, { targetProjectId: string | null; expectedRevision: number | null } | null, object]>([
    ["no connection", null, {}],
    ["no import target", { targetProjectId: null, expectedRevision: null }, {}],
    ["an import target at revision 0", { targetProjectId: "proj-9", expectedRevision: 0 }, { targetProjectId: "proj-9", expectedRevision: 0 }],
    ["an import target without revision", { targetProjectId: "proj-9", expectedRevision: null }, {}],
    ["an empty import target", { targetProjectId: "", expectedRevision: 3 }, {}],
  ])("carries the import target only when complete: %s", (_name, conn, extra) => {
    const request: Record<string, unknown> = buildUploadRequest(oneStep(), conn);
    const keys = Object.keys(request);
    expect(keys.slice(0, 4)).toEqual(["project", "assets", "steps", "projectId"]);
    expect(Object.fromEntries(keys.slice(4).map((k) => [k, request[k]]))).toEqual(extra);
  });

  it("does not send a source's foreign keys or any sequence, index or occurredAtMs", () => {
    const text = JSON.stringify(buildUploadRequest(manifest(), null));
    expect(text).not.toMatch(/"sequence"|"index"|"occurredAtMs"|"stepType"/);
  });
});
