import type { Bridge, EventHandler } from "../src/bridge";
import { createPageController, type FrameScheduler, type PageEnvironment } from "../src/controller";
import { companion, connection, support } from "./fixtures";

type Reply = unknown | ((args: Record<string, unknown>) => unknown);

/** A reply that rejects with this value; any other reply, null included, resolves. */
export function rejection(value: unknown) {
  return { __reject: value };
}

export class FakeBridge implements Bridge {
  readonly calls: { name: string; args: Record<string, unknown> }[] = [];
  readonly replies = new Map<string, Reply>();
  private readonly listeners = new Map<string, Set<EventHandler>>();

  constructor() {
    this.reply("capture_support", support());
    this.reply("smart_capture_snapshot", null);
    this.reply("device_capture_snapshot", null);
    this.reply("recoverable_sessions", []);
    this.reply("desktop_connection_snapshot", connection());
    this.reply("companion_snapshot", companion());
  }

  reply(name: string, value: Reply): this {
    this.replies.set(name, value);
    return this;
  }

  async invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ name, args });
    if (!this.replies.has(name)) throw `Command ${name} not found`;
    const reply = this.replies.get(name);
    const value = typeof reply === "function" ? await (reply as (a: Record<string, unknown>) => unknown)(args) : reply;
    if (typeof value === "object" && value !== null && "__reject" in value) throw (value as { __reject: unknown }).__reject;
    return value;
  }

  listen(event: string, handler: EventHandler) {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set!.delete(handler);
  }

  emit(event: string, payload: unknown): void {
    for (const h of this.listeners.get(event) ?? []) h(JSON.parse(JSON.stringify(payload)));
  }

  listening(): string[] {
    return [...this.listeners].filter(([, s]) => s.size > 0).map(([name]) => name);
  }

  names(): string[] {
    return this.calls.map((c) => c.name);
  }

  count(name: string): number {
    return this.calls.filter((c) => c.name === name).length;
  }

  clear(): void {
    this.calls.length = 0;
  }
}

/** Lets every pending promise chain of the page run to its end. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 50; i++) await Promise.resolve();
}

export function environment(): PageEnvironment & { window: EventTarget; document: EventTarget & { visibilityState: string } } {
  const doc = new EventTarget() as EventTarget & { visibilityState: string };
  doc.visibilityState = "visible";
  return { window: new EventTarget(), document: doc };
}

/** The page's frames, drawn when the test says. */
export class Frames {
  private pending: (() => void)[] = [];
  requested = 0;

  readonly schedule: FrameScheduler = (run) => {
    this.requested++;
    this.pending.push(run);
    return () => {
      this.pending = this.pending.filter((r) => r !== run);
    };
  };

  draw(): void {
    const due = this.pending;
    this.pending = [];
    for (const run of due) run();
  }

  get waiting(): number {
    return this.pending.length;
  }
}

export async function mounted(bridge = new FakeBridge()) {
  const frames = new Frames();
  const controller = createPageController(bridge, frames.schedule);
  const env = environment();
  const dispose = controller.mount(env);
  await settle();
  return { bridge, controller, env, dispose, frames };
}

export class KeyEvent extends Event {
  metaKey = false;
  altKey = false;
  ctrlKey = false;
  shiftKey = false;
  key = "";
  constructor(init: Partial<Pick<KeyEvent, "metaKey" | "altKey" | "ctrlKey" | "shiftKey" | "key">>) {
    super("keydown", { cancelable: true });
    Object.assign(this, init);
  }
}
