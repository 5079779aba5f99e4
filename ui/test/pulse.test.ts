import { describe, expect, it } from "vitest";
import { pulseAt, startPulse, type PulseEnvironment } from "../src/panels/pulse";

function environment(visibility: string, reduced = false) {
  const doc = new EventTarget() as EventTarget & { visibilityState: string };
  doc.visibilityState = visibility;
  const timers = new Map<number, { run: () => void; ms: number; due: number }>();
  let next = 0;
  let now = 0;
  const env: PulseEnvironment = {
    document: doc as unknown as PulseEnvironment["document"],
    reducedMotion: () => reduced,
    setInterval: (run, ms) => (timers.set(++next, { run, ms, due: now + ms }), next),
    clearInterval: (timer) => void timers.delete(timer as number),
  };
  const show = (state: string) => {
    doc.visibilityState = state;
    doc.dispatchEvent(new Event("visibilitychange"));
  };
  // Moves a clock on by `ms`, firing every timer as often as it falls due; returns how many times.
  const advance = (ms: number, onFire: () => void = () => {}) => {
    const until = now + ms;
    let fired = 0;
    for (;;) {
      const due = [...timers.values()].filter((t) => t.due <= until).sort((a, b) => a.due - b.due)[0];
      if (due === undefined) break;
      now = due.due;
      due.due += due.ms;
      due.run();
      onFire();
      fired++;
    }
    now = until;
    return fired;
  };
  return { env, timers, show, advance };
}

const dot = () => ({ style: { opacity: "", transform: "" } });

describe("the record dot's pulse", () => {
  it("dims to 35 % and 80 % halfway through its 1.4 s and is back at full at its end, eased, at a few frames a second", () => {
    const { env, advance } = environment("visible");
    const d = dot();
    startPulse(d, env);
    const opacities: number[] = [];
    const frames = advance(700, () => opacities.push(Number(d.style.opacity)));
    expect(Number(d.style.opacity)).toBeCloseTo(0.35, 2);
    expect(d.style.transform).toBe("scale(0.800)");
    // A few frames a second, never the display's rate.
    expect(frames).toBeGreaterThanOrEqual(2);
    expect(frames).toBeLessThanOrEqual(8);
    // Eased: the first frame dims less than the one before the middle.
    const drops = opacities.map((o, i) => (i === 0 ? 1 : opacities[i - 1]) - o);
    expect(drops[0]).toBeLessThan(drops[drops.length - 2]);
    advance(700);
    expect(Number(d.style.opacity)).toBeCloseTo(1, 3);
    expect(d.style.transform).toBe("scale(1.000)");
    expect(pulseAt(0)).toEqual({ opacity: 1, scale: 1 });
  });

  it.each([
    ["visible", false, 1],
    ["hidden", false, 0],
    ["visible", true, 0],
  ])("runs one timer of a step each while the page is %s (reduced motion %s)", (visibility, reduced, running) => {
    const { env, timers, advance } = environment(visibility, reduced);
    const d = dot();
    const stop = startPulse(d, env);
    expect(timers.size).toBe(running);
    advance(700);
    expect(d.style.opacity === "" ? 1 : Number(d.style.opacity)).toBeCloseTo(running ? 0.35 : 1, 2);
    stop();
    expect(timers.size).toBe(0);
  });

  it("draws each step, stops while hidden, goes on when shown, and rests when stopped", () => {
    const { env, timers, show, advance } = environment("visible");
    const d = dot();
    const stop = startPulse(d, env);
    advance(700);
    expect(Number(d.style.opacity)).toBeCloseTo(0.35, 2);
    expect(d.style.transform).toBe("scale(0.800)");
    show("hidden");
    expect(timers.size).toBe(0);
    expect(advance(1400)).toBe(0);
    expect(Number(d.style.opacity)).toBeCloseTo(0.35, 2);
    show("visible");
    expect(timers.size).toBe(1);
    expect(advance(300)).toBeGreaterThan(0);
    expect(Number(d.style.opacity)).toBeGreaterThan(0.35);
    stop();
    expect(d.style).toEqual({ opacity: "", transform: "" });
  });
});
