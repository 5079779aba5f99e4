import { describe, expect, it } from "vitest";
import { PULSE_MS, PULSE_STEPS, pulseAt, startPulse, type PulseEnvironment } from "../src/panels/pulse";

function environment(visibility: string, reduced = false) {
  const doc = new EventTarget() as EventTarget & { visibilityState: string };
  doc.visibilityState = visibility;
  const timers = new Map<number, { run: () => void; ms: number }>();
  let next = 0;
  const env: PulseEnvironment = {
    document: doc as unknown as PulseEnvironment["document"],
    reducedMotion: () => reduced,
    setInterval: (run, ms) => (timers.set(++next, { run, ms }), next),
    clearInterval: (timer) => void timers.delete(timer as number),
  };
  const show = (state: string) => {
    doc.visibilityState = state;
    doc.dispatchEvent(new Event("visibilitychange"));
  };
  return { env, timers, show };
}

const dot = () => ({ style: { opacity: "", transform: "" } });

describe("the record dot's pulse", () => {
  it("dims to 35 % and 80 % halfway through its 1.4 s and is back at full at its end, eased", () => {
    expect(PULSE_MS).toBe(1400);
    expect(pulseAt(0)).toEqual({ opacity: 1, scale: 1 });
    const half = pulseAt(PULSE_STEPS / 2);
    expect(half.opacity).toBeCloseTo(0.35);
    expect(half.scale).toBeCloseTo(0.8);
    expect(pulseAt(PULSE_STEPS)).toEqual(pulseAt(0));
    // Eased: the first step changes less than the one before the middle.
    const drop = (i: number) => pulseAt(i).opacity - pulseAt(i + 1).opacity;
    expect(drop(0)).toBeLessThan(drop(PULSE_STEPS / 2 - 2));
  });

  it.each([
    ["visible", false, 1],
    ["hidden", false, 0],
    ["visible", true, 0],
  ])("runs one timer of a step each while the page is %s (reduced motion %s)", (visibility, reduced, running) => {
    const { env, timers } = environment(visibility, reduced);
    const d = dot();
    const stop = startPulse(d, env);
    expect(timers.size).toBe(running);
    for (const t of timers.values()) expect(t.ms).toBeCloseTo(PULSE_MS / PULSE_STEPS);
    stop();
    expect(timers.size).toBe(0);
  });

  it("draws each step, stops while hidden, goes on when shown, and rests when stopped", () => {
    const { env, timers, show } = environment("visible");
    const d = dot();
    const stop = startPulse(d, env);
    const tick = () => [...timers.values()].forEach((t) => t.run());
    for (let i = 0; i < PULSE_STEPS / 2; i++) tick();
    expect(Number(d.style.opacity)).toBeCloseTo(0.35, 2);
    expect(d.style.transform).toBe("scale(0.800)");
    show("hidden");
    expect(timers.size).toBe(0);
    show("visible");
    expect(timers.size).toBe(1);
    tick();
    expect(Number(d.style.opacity)).toBeGreaterThan(0.35);
    stop();
    expect(d.style).toEqual({ opacity: "", transform: "" });
  });
});
