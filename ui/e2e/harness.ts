import { createServer, type Server } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Page } from "playwright-core";

export const DIST = fileURLToPath(new URL("../dist/", import.meta.url));

// The window shell's policy: three directives; the last names the shell's asset origin.
export const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: http://asset.localhost";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
};

export type Served = { origin: string; requests: string[]; close(): Promise<void> };

/** Serves dist/ on a free loopback port with the page's content security policy. */
export async function serveDist(): Promise<Served> {
  const requests: string[] = [];
  const server: Server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    requests.push(path);
    if (path === "/favicon.ico") {
      // Chromium asks for it by itself; the page has none and WebKit does not ask.
      res.writeHead(204).end();
      return;
    }
    const file = normalize(join(DIST, path === "/" ? "index.html" : path));
    if (!file.startsWith(DIST.endsWith(sep) ? DIST : DIST + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        "Content-Type": TYPES[extname(file)] ?? "application/octet-stream",
        "Content-Security-Policy": CSP,
        "Cache-Control": "no-store",
      });
      res.end(body);
    } catch {
      res.writeHead(404, { "Content-Security-Policy": CSP }).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  if (address === null || typeof address === "string") throw new Error("no port");
  return {
    origin: `http://127.0.0.1:${address.port}`,
    requests,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export function reject(value: unknown) {
  return { __reject: value };
}

/** The native side as the page sees it: named commands with scripted replies, and events. */
export class FakeNative {
  readonly calls: { name: string; args: Record<string, unknown> }[] = [];
  private readonly handlers = new Map<string, Handler>();
  page!: Page;

  on(name: string, reply: unknown | Handler): this {
    this.handlers.set(name, typeof reply === "function" ? (reply as Handler) : () => reply);
    return this;
  }

  names(): string[] {
    return this.calls.map((c) => c.name);
  }

  count(name: string): number {
    return this.calls.filter((c) => c.name === name).length;
  }

  async answer(text: string): Promise<string> {
    const { name, args } = JSON.parse(text) as { name: string; args: Record<string, unknown> };
    this.calls.push({ name, args });
    const handler = this.handlers.get(name);
    if (!handler) return JSON.stringify({ ok: false, error: `Command ${name} not found` });
    const value = await handler(args);
    if (typeof value === "object" && value !== null && "__reject" in value) {
      return JSON.stringify({ ok: false, error: (value as { __reject: unknown }).__reject });
    }
    return JSON.stringify({ ok: true, value: value ?? null });
  }

  async emit(event: string, payload: unknown): Promise<void> {
    await this.page.evaluate(([n, p]) => window.__velotraReceive?.([0], [n], [p]), [event, JSON.stringify(payload)] as const);
  }
}

export type Opened = { page: Page; problems: string[] };

/**
 * Opens the page with the fake installed where WebKit's script-message handler would be,
 * collecting every console error, page error and CSP violation.
 */
export async function openPage(browser: Browser, served: Served, native: FakeNative): Promise<Opened> {
  const context = await browser.newContext({ viewport: { width: 1040, height: 780 }, locale: "ko-KR" });
  const page = await context.newPage();
  native.page = page;
  const problems: string[] = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  await page.exposeFunction("__fakeNativeAnswer", (text: string) => native.answer(text));
  await page.exposeFunction("__reportViolation", (text: string) => problems.push(`csp: ${text}`));
  await page.addInitScript(() => {
    const w = window as unknown as Record<string, any>;
    document.addEventListener("securitypolicyviolation", (e) => {
      w.__reportViolation(`${e.violatedDirective} ${e.blockedURI}`);
    });
    // As the native side does: the answer comes later, by the call's id.
    w.webkit = {
      messageHandlers: {
        velotra: {
          postMessage: (text: string) => {
            const { id } = JSON.parse(text) as { id: number };
            void w.__fakeNativeAnswer(text).then((reply: string) => w.__velotraReceive?.([id], [""], [reply]));
          },
        },
      },
    };
  });
  await page.goto(`${served.origin}/index.html`);
  return { page, problems };
}
