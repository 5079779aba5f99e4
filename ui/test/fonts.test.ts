import { describe, expect, it } from "vitest";
import { eachUnicodeRange, FaceIndex, FacesOnNeed, pageFaces, type FaceSpec } from "../src/fonts";

function ranges(text: string): [number, number][] {
  const out: [number, number][] = [];
  eachUnicodeRange(text, (from, to) => out.push([from, to]));
  return out;
}

const faces = pageFaces();

describe("the page's font faces", () => {
  it("are the 124 subsets of Noto Sans KR and the 3 of Space Grotesk, each its own file", () => {
    expect(faces.filter((f) => f.family === "Noto Sans KR Variable")).toHaveLength(124);
    expect(faces.filter((f) => f.family === "Space Grotesk Variable")).toHaveLength(3);
    expect(new Set(faces.map((f) => f.file)).size).toBe(127);
    expect(faces.every((f) => ranges(f.unicodeRange).length > 0)).toBe(true);
  });

  it.each<[string, [number, number][]]>([
    ["U+0-FF", [[0, 0xff]]],
    ["U+131,U+4??", [[0x131, 0x131], [0x400, 0x4ff]]],
    ["U+f9ca-fa0b, U+FF03-FF05", [[0xf9ca, 0xfa0b], [0xff03, 0xff05]]],
    ["U+1F600", [[0x1f600, 0x1f600]]],
  ])("read %s", (text, expected) => expect(ranges(text)).toEqual(expected));

  it("are found for a character exactly when their range holds it", () => {
    const index = new FaceIndex(faces);
    const all = faces.map((f) => ranges(f.unicodeRange));
    // Every range's edges and their neighbours, where a lookup goes wrong first.
    const points = new Set<number>([0x1f600, 0x10ffff]);
    for (const list of all) for (const [from, to] of list) for (const p of [from - 1, from, to, to + 1]) if (p >= 0) points.add(p);
    for (const p of points) {
      const found = new Set<number>();
      index.facesOf(p, found);
      const expected = all.flatMap((list, i) => (list.some(([from, to]) => from <= p && p <= to) ? [i] : []));
      expect([...found].sort((a, b) => a - b), `U+${p.toString(16)}`).toEqual(expected);
    }
  });
});

describe("faces declared on need", () => {
  const covering = (text: string) => {
    const index = new FaceIndex(faces);
    const found = new Set<number>();
    for (const char of text) index.facesOf(char.codePointAt(0)!, found);
    return [...found].sort((a, b) => a - b);
  };
  const need = () => {
    // Each rule stands for its face by its file.
    const added: number[][] = [[]];
    const faceNeed = new FacesOnNeed(
      faces,
      { add: (rule) => added.at(-1)!.push(faces.findIndex((f) => f.file === rule)) },
      (spec: FaceSpec) => spec.file,
    );
    return {
      seen: (text: string) => {
        faceNeed.seen(text);
        added.push([]);
      },
      added,
      declared: () => faceNeed.declaredFaces().sort((a, b) => a - b),
    };
  };

  it("declares every face that holds a character of the text, once, each new text's at once", () => {
    const n = need();
    n.seen("녹화 준비");
    expect(n.declared()).toEqual(covering("녹화 준비"));
    expect(n.added[0]).toEqual(covering("녹화 준비"));
    n.seen("준비 녹화 ");
    expect(n.added[1]).toEqual([]);
    n.seen("Velotra 휠");
    expect(n.declared()).toEqual(covering("녹화 준비Velotra 휠"));
    expect(n.added[2].length).toBeGreaterThan(0);
  });

  it("declares nothing more for text no face holds", () => {
    const n = need();
    n.seen("\u{1F600}\u{1F600}");
    expect(n.declared()).toEqual(covering("\u{1F600}"));
    n.seen("");
    expect(n.added.flat()).toHaveLength(covering("\u{1F600}").length);
  });
});
