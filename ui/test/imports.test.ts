import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const SRC = fileURLToPath(new URL("../src/", import.meta.url));

// Type-only imports count: they tie the modules together as much as the others do.
const IMPORT = /(?:^|[\n;])\s*(?:import|export)\s(?:[^"';]*?\sfrom\s*)?["']([^"']+)["']/g;
const ENDINGS = ["", ".ts", ".tsx", "/index.ts", "/index.tsx"];
const isModule = (path: string) => /\.tsx?$/.test(path);

function readTree(dir: string, files = new Map<string, string>()): Map<string, string> {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) readTree(path, files);
    else files.set(path, isModule(path) ? readFileSync(path, "utf8") : "");
  }
  return files;
}

/** Each module and the modules it imports, from file paths to their text. */
function importGraph(files: Map<string, string>): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const [file, text] of files) {
    if (!isModule(file)) continue;
    const edges = [...text.matchAll(IMPORT)]
      .map((m) => m[1])
      .filter((specifier) => specifier.startsWith("."))
      .map((specifier) => {
        const base = resolve(dirname(file), specifier);
        const found = ENDINGS.map((ending) => base + ending).find((p) => files.has(p));
        if (!found) throw new Error(`${file}: cannot resolve ${specifier}`);
        return found;
      })
      .filter(isModule);
    graph.set(file, edges);
  }
  return graph;
}

/** The cycles a depth-first walk meets, each as a path back to its start. */
function cycles(graph: Map<string, string[]>): string[][] {
  const found: string[][] = [];
  const state = new Map<string, "open" | "done">();
  const stack: string[] = [];
  const visit = (node: string) => {
    state.set(node, "open");
    stack.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === "open") found.push([...stack.slice(stack.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    stack.pop();
    state.set(node, "done");
  };
  for (const node of graph.keys()) if (!state.has(node)) visit(node);
  return found;
}

function cyclesIn(root: string, files: Map<string, string>): string[] {
  return cycles(importGraph(files)).map((c) => c.map((p) => relative(root, p)).join(" → "));
}

describe("the page's modules", () => {
  it("import one another without a cycle", () => {
    const files = readTree(SRC);
    expect(importGraph(files).get(join(SRC, "App.tsx"))).toContain(join(SRC, "panels", "CapturePanel.tsx"));
    expect(cyclesIn(SRC, files)).toEqual([]);
  });

  // Classic zod cannot be tree-shaken: one import of it anywhere puts all of it back into the
  // script WebKit parses before the first command, and skips the configuration zod.ts sets.
  it("take the schema library only through zod.ts, as zod/mini", () => {
    const importers = [...readTree(SRC)].flatMap(([file, text]) =>
      [...text.matchAll(IMPORT)]
        .map((m) => m[1])
        .filter((specifier) => specifier === "zod" || specifier.startsWith("zod/"))
        .map((specifier) => `${relative(SRC, file)}: ${specifier}`),
    );
    expect(importers.sort()).toEqual(["zod.ts: zod/locales", "zod.ts: zod/mini"]);
  });

  const root = "/page/";
  it.each<[string, Record<string, string>, string[]]>([
    ["a type import back to the importer", {
      "App.tsx": 'import { Panel } from "./Panel";',
      "Panel.tsx": 'import type { ViewProps } from "./App";',
    }, ["App.tsx → Panel.tsx → App.tsx"]],
    ["a re-export through an index, over a multi-line import", {
      "a.ts": 'export * from "./d";',
      "d/index.ts": 'export { c } from "./c";',
      "d/c.tsx": 'import {\n  a,\n  type A,\n} from "../a";',
    }, ["a.ts → d/index.ts → d/c.tsx → a.ts"]],
    ["a side-effect import", {
      "a.ts": 'import "./b";',
      "b.ts": 'import { a } from "./a"; import "./s.css";',
      "s.css": "",
    }, ["a.ts → b.ts → a.ts"]],
    ["no cycle, whatever a string says", {
      "a.ts": 'import { b } from "./b";\nconst s = " from \\"./a\\"";',
      "b.ts": 'import { z } from "zod";',
    }, []],
  ])("are found in %s", (_name, tree, expected) => {
    const files = new Map(Object.entries(tree).map(([name, text]) => [root + name, text]));
    expect(cyclesIn(root, files)).toEqual(expected);
  });
});
