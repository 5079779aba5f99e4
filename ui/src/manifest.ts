import { z } from "./zod";
import { dateTime, DevicePlatform, StepType, TargetKind, url } from "./schemas";
import type { UploadRequest } from "./commands";
import { validate } from "./errors";

const text = () => z.string().check(z.minLength(1));
const positive = () => z.number().check(z.positive());

const Source = z.discriminatedUnion("kind", [
  z.strictObject({
    kind: z.literal("desktop"),
    platform: z.enum(["macos", "windows"]),
    targetKind: z.enum(["window", "display"]),
  }),
  z.strictObject({ kind: z.literal("emulator"), platform: DevicePlatform }),
  z.strictObject({ kind: z.literal("mirrored-device"), platform: DevicePlatform }),
]);

const Rect = z.strictObject({ x: z.number(), y: z.number(), width: positive(), height: positive() });

const Capture = z.strictObject({
  targetKind: TargetKind,
  sourceBoundsPoints: Rect,
  sourcePixelSize: z.strictObject({ width: z.int().check(z.positive()), height: z.int().check(z.positive()) }),
  pointToPixelScale: positive(),
  transform: z.strictObject({
    canvasWidth: z.int().check(z.positive()),
    canvasHeight: z.int().check(z.positive()),
    scale: positive(),
    offsetX: z.number().check(z.gte(0)),
    offsetY: z.number().check(z.gte(0)),
  }),
  rotationDegrees: z.optional(z.union([z.literal(0), z.literal(90), z.literal(180), z.literal(270)])),
});

const Asset = z.strictObject({
  id: text(),
  sequence: z.int().check(z.positive()),
  filePath: text(),
  fileName: text(),
  mimeType: z.literal("image/png"),
  width: z.int().check(z.positive()),
  height: z.int().check(z.positive()),
  sha256: z.string().check(z.regex(/^[a-f0-9]{64}$/)),
  capturedAt: dateTime(),
  producer: z.enum(["macos.screencapturekit", "android.adb", "ios.simctl"]),
  capture: Capture,
});

const Trigger = z.strictObject({
  occurredAtMs: z.int().check(z.gte(0)),
  x: z.number(),
  y: z.number(),
  normalizedX: z.number().check(z.gte(0), z.lte(1)),
  normalizedY: z.number().check(z.gte(0), z.lte(1)),
  label: text(),
  selector: z.optional(z.nullable(z.string())),
  accessibleName: z.optional(z.nullable(z.string())),
  role: z.optional(z.nullable(z.string())),
  rect: z.optional(z.nullable(Rect)),
  url: z.optional(z.nullable(url())),
});

const Step = z.strictObject({
  id: text(),
  index: z.int().check(z.gte(0)),
  stepType: StepType,
  beforeAssetId: text(),
  afterAssetId: text(),
  trigger: Trigger,
});

export const NativeCaptureManifestV1 = z.strictObject({
  protocolVersion: z.literal(1),
  sessionId: text(),
  projectId: text(),
  title: text(),
  createdAt: dateTime(),
  source: Source,
  canvas: z.strictObject({
    width: z.int().check(z.gte(1), z.lte(1920)),
    height: z.int().check(z.gte(1), z.lte(1080)),
    framesPerSecond: z.int().check(z.positive()),
  }),
  assets: z.array(Asset).check(z.minLength(1)),
  steps: z.array(Step),
});

export type NativeCaptureManifestV1 = z.infer<typeof NativeCaptureManifestV1>;

/** A manifest that passed its schema but breaks an integrity rule. */
export class ManifestError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ManifestError";
  }
}

function allowedProducers(source: NativeCaptureManifestV1["source"]): string[] {
  switch (source.kind) {
    case "desktop":
      return source.platform === "macos" ? ["macos.screencapturekit"] : [];
    case "emulator":
      return source.platform === "ios" ? ["ios.simctl"] : ["android.adb"];
    case "mirrored-device":
      return ["macos.screencapturekit"];
  }
}

function expectedTargetKind(source: NativeCaptureManifestV1["source"]): string {
  return source.kind === "desktop" ? source.targetKind : source.kind;
}

export function checkNativeManifest(manifest: NativeCaptureManifestV1): void {
  const { source, canvas } = manifest;
  const producers = allowedProducers(source);
  const targetKind = expectedTargetKind(source);
  const ids = new Set<string>();
  let previousSequence = 0;
  for (const asset of manifest.assets) {
    if (!producers.includes(asset.producer)) {
      throw new ManifestError(`Native ${source.kind} source does not accept producer ${asset.producer}`);
    }
    if (asset.capture.targetKind !== targetKind) {
      throw new ManifestError(`Native asset ${asset.id} target kind does not match the source`);
    }
    if (ids.has(asset.id)) throw new ManifestError(`Duplicate native asset id: ${asset.id}`);
    ids.add(asset.id);
    if (asset.sequence <= previousSequence) {
      throw new ManifestError("Native asset sequence must be strictly increasing");
    }
    previousSequence = asset.sequence;
    const { transform } = asset.capture;
    if (
      asset.width !== canvas.width ||
      asset.height !== canvas.height ||
      transform.canvasWidth !== canvas.width ||
      transform.canvasHeight !== canvas.height
    ) {
      throw new ManifestError(`Native asset ${asset.id} does not match the canonical canvas`);
    }
  }
  let chain = manifest.assets[0].id;
  manifest.steps.forEach((step, position) => {
    if (step.index !== position) throw new ManifestError("Native step indexes must be continuous from zero");
    if (!ids.has(step.beforeAssetId) || !ids.has(step.afterAssetId)) {
      throw new ManifestError(`Native step ${step.id} references an unknown asset`);
    }
    if (step.beforeAssetId !== chain) {
      throw new ManifestError(`Native step ${step.id} is not chained to the prior committed asset`);
    }
    chain = step.afterAssetId;
  });
}

function present(value: unknown): boolean {
  return value !== undefined && value !== null && value !== "";
}

/** The project, asset and step records of an upload request, from a manifest value read back. */
export function buildCloudUploadCommands(value: unknown) {
  const manifest = validate(NativeCaptureManifestV1, value);
  checkNativeManifest(manifest);
  const { canvas, source } = manifest;
  const project = {
    id: manifest.projectId,
    title: manifest.title,
    createdAt: manifest.createdAt,
    source:
      source.kind === "desktop"
        ? { kind: source.kind, platform: source.platform, targetKind: source.targetKind }
        : { kind: source.kind, platform: source.platform },
    viewport: { cssWidth: canvas.width, cssHeight: canvas.height, devicePixelRatio: 1 },
    output: { width: canvas.width, height: canvas.height, fps: canvas.framesPerSecond },
  };
  const assets = manifest.assets.map((asset) => {
    const c = asset.capture;
    const capture: Record<string, unknown> = {
      targetKind: c.targetKind,
      sourceBoundsPoints: {
        x: c.sourceBoundsPoints.x,
        y: c.sourceBoundsPoints.y,
        width: c.sourceBoundsPoints.width,
        height: c.sourceBoundsPoints.height,
      },
      sourcePixelSize: { width: c.sourcePixelSize.width, height: c.sourcePixelSize.height },
      pointToPixelScale: c.pointToPixelScale,
      transform: {
        canvasWidth: c.transform.canvasWidth,
        canvasHeight: c.transform.canvasHeight,
        scale: c.transform.scale,
        offsetX: c.transform.offsetX,
        offsetY: c.transform.offsetY,
      },
    };
    if (c.rotationDegrees !== undefined) capture.rotationDegrees = c.rotationDegrees;
    return {
      assetId: asset.id,
      filePath: asset.filePath,
      fileName: asset.fileName,
      mimeType: asset.mimeType,
      width: asset.width,
      height: asset.height,
      cssWidth: canvas.width,
      cssHeight: canvas.height,
      devicePixelRatio: 1,
      sha256: asset.sha256,
      capturedAt: asset.capturedAt,
      producer: asset.producer,
      capture,
    };
  });
  const steps = manifest.steps.map((step) => {
    const t = step.trigger;
    const trigger: Record<string, unknown> = {
      x: t.x,
      y: t.y,
      normalizedX: t.normalizedX,
      normalizedY: t.normalizedY,
      label: t.label,
    };
    if (present(t.selector)) trigger.selector = t.selector;
    if (present(t.accessibleName)) trigger.accessibleName = t.accessibleName;
    if (present(t.role)) trigger.role = t.role;
    if (present(t.rect)) {
      const r = t.rect!;
      trigger.rect = { x: r.x, y: r.y, width: r.width, height: r.height };
    }
    if (present(t.url)) trigger.url = t.url;
    return {
      clientStepId: step.id,
      type: step.stepType,
      beforeAssetId: step.beforeAssetId,
      afterAssetId: step.afterAssetId,
      trigger,
      content: { title: t.label, description: "" },
    };
  });
  return { project, assets, steps };
}

export type ImportTarget = { targetProjectId: string | null; expectedRevision: number | null } | null;

/** The whole `commands` argument of upload_capture_to_cloud. */
export function buildUploadRequest(value: unknown, connection: ImportTarget): UploadRequest {
  const { project, assets, steps } = buildCloudUploadCommands(value);
  const request: UploadRequest = { project, assets, steps, projectId: project.id };
  if (
    connection &&
    typeof connection.targetProjectId === "string" &&
    connection.targetProjectId !== "" &&
    connection.expectedRevision !== null
  ) {
    request.targetProjectId = connection.targetProjectId;
    request.expectedRevision = connection.expectedRevision;
  }
  return request;
}
