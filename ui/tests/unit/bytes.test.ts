import { describe, expect, it } from "vitest";
import { sizeText } from "../../src/lib/bytes";

describe("sizes", () => {
  it.each([
    [0, "0 kB"],
    [100, "1 kB"],
    [1536, "1.5 kB"],
    [1024 ** 2 - 1, "1,024 kB"],
    [1024 ** 2, "1 MB"],
    [1_572_864, "1.5 MB"],
    [3 * 1024 ** 3, "3 GB"],
  ])("%d bytes read as %s", (bytes, text) => {
    expect(sizeText(bytes, "en")).toBe(text);
  });
});
