import type { Bridge, Unlisten } from "../bridge";
import { call, send, type ArgList, type CommandName, type CommandReply } from "../commands";
import { readCaptureFailure, readCloudError } from "../errors";
import { listenTo, type EventName, type EventPayload } from "../events";
import { initialState, noteCompleted, type PageState, type Patch } from "./state";

/** What a failure changes on the page; null when it is not shown. */
export type Failure = (error: unknown) => Patch | null;

export const inCaptureBox: Failure = (e) => ({ captureError: readCaptureFailure(e) });
export const inCloudBox: Failure = (e) => ({ cloudError: readCloudError(e) });

type Timer = { holds: (s: PageState) => boolean; start: () => () => void; cancel: (() => void) | null };

/** The page's state, its subscribers and timers, and its way to the native side. */
export class Page {
  private state: PageState = initialState;
  private readonly subscribers = new Set<() => void>();
  private readonly timers: Timer[] = [];
  private stopped = false;

  constructor(private readonly bridge: Bridge) {}

  getState = (): PageState => this.state;

  subscribe = (fn: () => void): (() => void) => {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  };

  set(patch: Patch | ((s: PageState) => Patch)): void {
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
    return listenTo(this.bridge, event, handle, (e) => {
      const patch = failure(e);
      if (patch) this.set(patch);
    });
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
