// Small valid records; each test changes only what it is about.

export const SESSION_ID = "0b6f5f5e-8d55-4c43-9a3b-3f4d1f0c2a11";
export const OTHER_SESSION_ID = "5d2c1c3e-7a41-4b8e-9f10-2a3b4c5d6e7f";

export function snapshot(overrides: Record<string, unknown> = {}) {
  return {
    sessionId: SESSION_ID,
    status: "ready",
    targetKind: "window",
    canvas: { width: 1728, height: 1080 },
    assetCount: 1,
    stepCount: 0,
    lastStepType: null,
    automaticSteps: true,
    accessibilityGranted: true,
    directory: `/home/u/.local/share/velotra/captures/${SESSION_ID}`,
    lastAssetPath: `/home/u/.local/share/velotra/captures/${SESSION_ID}/assets/asset-native-0000.png`,
    lastError: null,
    ...overrides,
  };
}

export function support(overrides: Record<string, unknown> = {}) {
  return {
    platform: "macos",
    supported: true,
    minimumSystemVersion: "14.2",
    screenRecordingGranted: true,
    inputMonitoringGranted: false,
    accessibilityGranted: true,
    targets: ["window", "display"],
    ...overrides,
  };
}

export function connection(overrides: Record<string, unknown> = {}) {
  return {
    status: "connected",
    apiBaseUrl: "https://marqen.example",
    prefix: "mq_1234",
    lastError: null,
    targetProjectId: null,
    expectedRevision: null,
    ...overrides,
  };
}

export function companion(overrides: Record<string, unknown> = {}) {
  return {
    port: 43111,
    loopbackOnly: true,
    serverRunning: true,
    paired: false,
    connected: false,
    recording: false,
    pairingCode: "a".repeat(64),
    acceptedEvents: 0,
    rejectedEvents: 0,
    ...overrides,
  };
}

export function uploadSnapshot(overrides: Record<string, unknown> = {}) {
  return {
    status: "completed",
    projectId: "project-1",
    uploadedAssets: 2,
    totalAssets: 2,
    uploadedSteps: 1,
    totalSteps: 1,
    marqenUrl: "https://marqen.example/projects/project-1/edit",
    localOriginalsDeleted: true,
    lastError: null,
    ...overrides,
  };
}

export function recoverable(overrides: Record<string, unknown> = {}) {
  return {
    sessionId: OTHER_SESSION_ID,
    status: "recording",
    assetCount: 3,
    stepCount: 2,
    directory: `/home/u/.local/share/velotra/captures/${OTHER_SESSION_ID}`,
    corrupt: false,
    olderThan30Days: false,
    ...overrides,
  };
}

function asset(n: number) {
  return {
    id: `asset-native-000${n}`,
    sequence: n + 1,
    filePath: `assets/asset-native-000${n}.png`,
    fileName: `asset-native-000${n}.png`,
    mimeType: "image/png",
    width: 1728,
    height: 1080,
    sha256: String(n).repeat(64),
    capturedAt: `2026-12-15T12:00:0${n}.000Z`,
    producer: "macos.screencapturekit",
    capture: {
      targetKind: "window",
      sourceBoundsPoints: { x: 100, y: 80, width: 1440, height: 900 },
      sourcePixelSize: { width: 2880, height: 1800 },
      pointToPixelScale: 2,
      transform: { canvasWidth: 1728, canvasHeight: 1080, scale: 0.6, offsetX: 0, offsetY: 0 },
      rotationDegrees: 0,
    },
  };
}

function step(n: number) {
  return {
    id: `step-000${n}`,
    index: n,
    stepType: "click",
    beforeAssetId: `asset-native-000${n}`,
    afterAssetId: `asset-native-000${n + 1}`,
    trigger: {
      occurredAtMs: 1250,
      x: 864,
      y: 540,
      normalizedX: 0.5,
      normalizedY: 0.5,
      label: "저장",
      selector: null,
      accessibleName: null,
      role: "AXButton",
      rect: null,
      url: null,
    },
  };
}

/** A desktop window manifest with three assets chained by two steps. */
export function manifest() {
  return {
    protocolVersion: 1,
    sessionId: SESSION_ID,
    projectId: `project-${SESSION_ID}`,
    title: "Velotra Desktop Capture",
    createdAt: "2026-12-15T12:00:00.000Z",
    source: { kind: "desktop", platform: "macos", targetKind: "window" },
    canvas: { width: 1728, height: 1080, framesPerSecond: 30 },
    assets: [asset(0), asset(1), asset(2)],
    steps: [step(0), step(1)],
  };
}

export type Manifest = ReturnType<typeof manifest>;
