import notoRanges from "@fontsource-variable/noto-sans-kr/unicode.json";
import groteskRanges from "@fontsource-variable/space-grotesk/unicode.json";

/**
 * The page's two variable fonts, each face a subset with its own unicode range: 124 of Noto
 * Sans KR, 3 of Space Grotesk. WebKit keeps every declared face's ranges for each size and
 * weight the page draws with, whether the face is ever loaded or not, and Noto's Hangul
 * subsets have thousands of ranges: declared all at once they cost the page several MiB. So a
 * face is declared only once text on the page needs it: every face whose range holds a
 * character of it, as the full declaration would have offered them for that text.
 */

export interface FaceSpec {
  family: string;
  weight: string;
  file: string;
  unicodeRange: string;
}

const NOTO_FILES = import.meta.glob<string>("/node_modules/@fontsource-variable/noto-sans-kr/files/*-wght-normal.woff2", {
  query: "?url",
  import: "default",
  eager: true,
});
const GROTESK_FILES = import.meta.glob<string>(
  "/node_modules/@fontsource-variable/space-grotesk/files/*-wght-normal.woff2",
  { query: "?url", import: "default", eager: true },
);

function family(
  name: string,
  weight: string,
  prefix: string,
  ranges: Record<string, string>,
  files: Record<string, string>,
): FaceSpec[] {
  const byName = new Map(Object.entries(files).map(([path, url]) => [path.slice(path.lastIndexOf("/") + 1), url]));
  // The packages' own order, which their style sheets declare the faces in.
  return Object.entries(ranges).map(([subset, unicodeRange]) => {
    const fileName = `${prefix}-${subset.replace(/^\[(\d+)\]$/, "$1")}-wght-normal.woff2`;
    const file = byName.get(fileName);
    if (file === undefined) throw new Error(`font subset ${fileName} is missing`);
    return { family: name, weight, file, unicodeRange };
  });
}

/** Every face, in the order the packages' style sheets declared them, Noto Sans KR first. */
export function pageFaces(): FaceSpec[] {
  return [
    ...family("Noto Sans KR Variable", "100 900", "noto-sans-kr", notoRanges, NOTO_FILES),
    ...family("Space Grotesk Variable", "300 700", "space-grotesk", groteskRanges, GROTESK_FILES),
  ];
}

/** Calls `range` with each inclusive range of "U+0-FF,U+131,U+4??". */
export function eachUnicodeRange(text: string, range: (from: number, to: number) => void): void {
  // By hand: the page reads thousands of them at start, and makes no garbage doing so.
  let i = 0;
  const hex = (wild: number): number => {
    let value = 0;
    for (; i < text.length; i++) {
      const c = text.charCodeAt(i);
      const digit = c === 0x3f ? wild : c <= 0x39 ? c - 0x30 : (c | 0x20) - 0x57;
      if (digit < 0 || digit > 15 || (c > 0x39 && c < 0x41 && c !== 0x3f)) break;
      value = value * 16 + digit;
    }
    return value;
  };
  while (i < text.length) {
    while (i < text.length && text[i] !== "+") i++;
    i++;
    const at = i;
    const from = hex(0);
    let to = from;
    if (text.slice(at, i).includes("?")) {
      i = at;
      to = hex(15);
    } else if (text[i] === "-") {
      i++;
      to = hex(0);
    }
    if (i > at) range(from, to);
  }
}

/** Which faces cover which code points. */
export class FaceIndex {
  // Each range as one sortable number: start, end and face, in that order of weight.
  private readonly keys: Float64Array;
  // The greatest end among the ranges up to each one: where a walk back may stop.
  private readonly reach: Uint32Array;

  constructor(faces: readonly FaceSpec[]) {
    if (faces.length > 256) throw new Error("more font faces than a range's key holds");
    const keys: number[] = [];
    faces.forEach((face, f) => eachUnicodeRange(face.unicodeRange, (from, to) => keys.push((from * 0x200000 + to) * 256 + f)));
    this.keys = Float64Array.from(keys).sort();
    this.reach = new Uint32Array(this.keys.length);
    let reach = 0;
    this.keys.forEach((key, i) => {
      reach = Math.max(reach, FaceIndex.end(key));
      this.reach[i] = reach;
    });
  }

  private static start(key: number): number {
    return Math.floor(key / (256 * 0x200000));
  }

  private static end(key: number): number {
    return Math.floor(key / 256) % 0x200000;
  }

  /** Adds to `into` every face whose range holds `codePoint`. */
  facesOf(codePoint: number, into: Set<number>): void {
    // After the last range that starts at or before it, then back while a range may reach it.
    let low = 0;
    let high = this.keys.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (FaceIndex.start(this.keys[mid]) <= codePoint) low = mid + 1;
      else high = mid;
    }
    for (let i = low - 1; i >= 0 && this.reach[i] >= codePoint; i--) {
      if (FaceIndex.end(this.keys[i]) >= codePoint) into.add(this.keys[i] % 256);
    }
  }
}

/** Where declared faces go: the rules of a style sheet of the page's. */
export interface FaceSet {
  add(rule: string): void;
}

/**
 * Keeps the faces that the text seen so far needs declared in `set`. `seen` takes text as it
 * appears; each new character costs one lookup.
 */
export class FacesOnNeed {
  private readonly index: FaceIndex;
  private readonly known = new Set<number>();
  private readonly declared = new Set<number>();
  private readonly covering = new Set<number>();

  constructor(
    private readonly faces: readonly FaceSpec[],
    private readonly set: FaceSet,
    private readonly make: (spec: FaceSpec) => string,
  ) {
    this.index = new FaceIndex(faces);
  }

  seen(text: string): void {
    let wanted: Set<number> | undefined;
    for (let i = 0; i < text.length; i++) {
      const codePoint = text.codePointAt(i)!;
      if (codePoint > 0xffff) i++;
      if (this.known.has(codePoint)) continue;
      this.known.add(codePoint);
      this.covering.clear();
      this.index.facesOf(codePoint, this.covering);
      for (const face of this.covering) {
        if (!this.declared.has(face)) (wanted ??= new Set()).add(face);
      }
    }
    if (wanted) this.declare(wanted);
  }

  /** The faces declared, by their place in the full list. */
  declaredFaces(): number[] {
    return [...this.declared];
  }

  private declare(wanted: Set<number>): void {
    // Subsets of one font: a character that two of them hold is the same glyph in both, so
    // the order faces are declared in changes nothing drawn. Declared at once, they cost one
    // change of the document's fonts.
    for (const i of [...wanted].sort((a, b) => a - b)) {
      this.declared.add(i);
      this.set.add(this.make(this.faces[i]));
    }
  }
}

function fontFaceRule(spec: FaceSpec): string {
  return (
    `@font-face{font-family:"${spec.family}";font-style:normal;font-display:swap;font-weight:${spec.weight};` +
    `src:url("${spec.file}") format("woff2-variations");unicode-range:${spec.unicodeRange}}`
  );
}

/**
 * Declares the faces that the document's text needs, before it is drawn: the text of new
 * nodes, changed text, placeholders and what is typed into fields.
 */
export function loadFontsOnNeed(doc: Document): void {
  const style = doc.createElement("style");
  doc.head.append(style);
  const sheet = style.sheet!;
  const need = new FacesOnNeed(pageFaces(), { add: (rule) => sheet.insertRule(rule, sheet.cssRules.length) }, fontFaceRule);
  const seenIn = (node: Node) => {
    need.seen(node.textContent ?? "");
    if (node instanceof Element) {
      for (const field of [node, ...node.querySelectorAll("[placeholder]")]) need.seen(field.getAttribute("placeholder") ?? "");
    }
  };
  // Its records come before the next frame is drawn.
  new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === "childList") record.addedNodes.forEach(seenIn);
      else if (record.type === "characterData") need.seen(record.target.textContent ?? "");
      else if (record.target instanceof Element) need.seen(record.target.getAttribute("placeholder") ?? "");
    }
  }).observe(doc.documentElement, {
    childList: true,
    subtree: true,
    characterData: true,
    attributes: true,
    attributeFilter: ["placeholder"],
  });
  doc.addEventListener(
    "input",
    (event) => {
      const target = event.target as { value?: unknown } | null;
      if (typeof target?.value === "string") need.seen(target.value);
    },
    true,
  );
  seenIn(doc.documentElement);
}
