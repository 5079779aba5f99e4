/**
 * The record dot's pulse: every 1.4 s down to 35 % opacity and 80 % of its size and back,
 * eased. A CSS animation makes WebKit draw and present a frame of the whole view at the
 * display's rate (a fifth of a core with software rendering), whatever layer it is on; a few
 * steps from a timer keep the look at a few frames a second, and none while the page is hidden.
 * Each step still costs a whole rendering update of the page and of the window (about 2.5 ms
 * of a core), the most of what a still recording costs: six a cycle still reach both ends.
 */
export const PULSE_MS = 1400;
export const PULSE_STEPS = 6;

export function pulseAt(step: number): { opacity: number; scale: number } {
  const t = (((step % PULSE_STEPS) + PULSE_STEPS) % PULSE_STEPS) / PULSE_STEPS;
  const half = t < 0.5 ? t * 2 : (1 - t) * 2;
  const eased = half * half * (3 - 2 * half);
  return { opacity: 1 - 0.65 * eased, scale: 1 - 0.2 * eased };
}

export interface PulseEnvironment {
  document: Pick<Document, "addEventListener" | "removeEventListener" | "visibilityState">;
  reducedMotion: () => boolean;
  setInterval: (run: () => void, ms: number) => unknown;
  clearInterval: (timer: unknown) => void;
}

type Styled = { style: { opacity: string; transform: string } };

/** Pulses `dot` while the page is visible; the result stops it and leaves the dot at rest. */
export function startPulse(dot: Styled, env: PulseEnvironment): () => void {
  let step = 0;
  let timer: unknown = null;
  const draw = () => {
    const { opacity, scale } = pulseAt(step);
    dot.style.opacity = opacity.toFixed(3);
    dot.style.transform = `scale(${scale.toFixed(3)})`;
  };
  const rest = () => {
    dot.style.opacity = "";
    dot.style.transform = "";
  };
  const follow = () => {
    const run = env.document.visibilityState === "visible" && !env.reducedMotion();
    if (run && timer === null) {
      timer = env.setInterval(() => {
        step = (step + 1) % PULSE_STEPS;
        draw();
      }, PULSE_MS / PULSE_STEPS);
    } else if (!run && timer !== null) {
      env.clearInterval(timer);
      timer = null;
    }
  };
  env.document.addEventListener("visibilitychange", follow);
  follow();
  return () => {
    env.document.removeEventListener("visibilitychange", follow);
    if (timer !== null) env.clearInterval(timer);
    timer = null;
    rest();
  };
}

export const browserPulse = (): PulseEnvironment => ({
  document,
  reducedMotion: () => window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false,
  setInterval: (run, ms) => window.setInterval(run, ms),
  clearInterval: (timer) => window.clearInterval(timer as number),
});
