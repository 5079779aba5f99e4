import type { Bridge, Unlisten } from "../bridge";
import { call, send, type ArgList, type CommandName, type CommandReply } from "../commands";
import { readCaptureFailure, readCloudError } from "../errors";
import { LATEST_ONLY, listenTo, type EventName, type EventPayload } from "../events";
import { initialState, noteCompleted, type PageState, type Patch } from "./state";

/** What a failure changes on the page; null when it is not shown. */
export type Failure = (error: unknown) => Patch | null;

export const inCaptureBox: Failure = (e) => ({ captureError: readCaptureFailure(e) });
export const inCloudBox: Failure = (e) => ({ cloudError: readCloudError(e) });

/** Runs `run` once, before the page's next frame; the result cancels it. */
export type FrameScheduler = (run: () => void) => () => void;

// A hidden window draws no frames; the timer keeps its state current all the same.
const HIDDEN_FRAME_MS = 100;

export const nextFrame: FrameScheduler = (run) => {
  if (typeof requestAnimationFrame !== "function") {
    const timer = setTimeout(run, 16);
    return () => clearTimeout(timer);
  }
  const once = () => {
    cancel();
    run();
  };
  const frame = requestAnimationFrame(once);
  const timer = setTimeout(once, HIDDEN_FRAME_MS);
  const cancel = () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
  return cancel;
};

type Timer = { holds: (s: PageState) => boolean; start: () => () => void; cancel: (() => void) | null };

/** The page's state, its subscribers and timers, and its way to the native side. */
export class Page {
  private state: PageState = initialState;
  private readonly subscribers = new Set<() => void>();
  private readonly timers: Timer[] = [];
  private stopped = false;
  // The latest payload of each snapshot listener, waiting for the next frame.
  private readonly latest = new Map<symbol, () => void>();
  private cancelFrame: (() => void) | null = null;

  constructor(
    private readonly bridge: Bridge,
    private readonly frames: FrameScheduler = nextFrame,
  ) {}

  /** The state as last drawn; snapshot events that arrived since wait for their frame. */
  getState = (): PageState => this.state;

  /** The state with every event that has arrived applied: what an action reads. */
  current(): PageState {
    this.applyLatest();
    return this.state;
  }

  subscribe = (fn: () => void): (() => void) => {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  };

  set(patch: Patch | ((s: PageState) => Patch)): void {
    // Events that arrived before this change come first, so whatever arrived last sets a field.
    this.applyLatest();
    const prev = this.state;
    const next = noteCompleted({ ...prev, ...(typeof patch === "function" ? patch(prev) : patch) });
    this.state = next;
    for (const timer of this.timers) this.follow(timer, prev, next);
    for (const fn of this.subscribers) fn();
  }

  send<N extends CommandName>(name: N, ...args: ArgList<N>): Promise<unknown> {
    return send(this.bridge, name, ...args);
  }

  call<N extends CommandName>(name: N, ...args: ArgList<N>): Promise<CommandReply<N>> {
    return call(this.bridge, name, ...args);
  }

  /** Runs `work`; if it fails, `failure` says what the page shows. Resolves whether it succeeded. */
  async attempt(work: () => Promise<unknown>, failure: Failure = inCaptureBox): Promise<boolean> {
    try {
      await work();
      return true;
    } catch (e) {
      const patch = failure(e);
      if (patch) this.set(patch);
      return false;
    }
  }

  /** Listens to `event`; a payload that fails its schema is shown as `failure` says. */
  listen<E extends EventName>(event: E, handle: (payload: EventPayload<E>) => void, failure = inCaptureBox): Unlisten {
    const refuse = (e: unknown) => {
      const patch = failure(e);
      if (patch) this.set(patch);
    };
    if (!LATEST_ONLY.has(event)) return listenTo(this.bridge, event, handle, refuse);
    // Checked and applied when its frame comes, so a flood costs one check and one render a frame.
    const key = Symbol(event);
    const deferring: Bridge = {
      invoke: (name, args) => this.bridge.invoke(name, args),
      listen: (name, handler) =>
        this.bridge.listen(name, (payload) => {
          this.latest.set(key, () => handler(payload));
          this.cancelFrame ??= this.frames(() => {
            this.cancelFrame = null;
            this.applyLatest();
          });
        }),
    };
    const unlisten = listenTo(deferring, event, handle, refuse);
    return () => {
      unlisten();
      this.latest.delete(key);
    };
  }

  private applyLatest(): void {
    this.cancelFrame?.();
    this.cancelFrame = null;
    const pending = [...this.latest.values()];
    this.latest.clear();
    for (const apply of pending) {
      try {
        apply();
      } catch (error) {
        // One listener that throws does not keep the others' latest from the page.
        setTimeout(() => {
          throw error;
        }, 0);
      }
    }
  }

  /**
   * Keeps a timer running while `holds` is true of the state: `start` starts it and returns
   * what cancels it. A timer starts on the change that makes `holds` true, never while stopped.
   */
  keepWhile(holds: (s: PageState) => boolean, start: () => () => void): void {
    this.timers.push({ holds, start, cancel: null });
  }

  start(): void {
    this.stopped = false;
  }

  stop(): void {
    this.stopped = true;
    for (const timer of this.timers) this.cancel(timer);
  }

  private follow(timer: Timer, prev: PageState, next: PageState): void {
    const held = timer.holds(prev);
    const holds = timer.holds(next);
    if (held === holds) return;
    this.cancel(timer);
    if (holds && !this.stopped) timer.cancel = timer.start();
  }

  private cancel(timer: Timer): void {
    timer.cancel?.();
    timer.cancel = null;
  }
}
