// The reader's look: theme, font, text size and column width, kept as page preferences, and the
// palette each theme paints the reader with.
import type { CSSProperties } from "react";
import { readPref, writePref } from "../shell/prefs";

export const READER_THEMES = ["auto", "white", "dark", "paper", "sepia"] as const;
export const READER_FONTS = ["serif", "sans"] as const;
export const READER_SIZES = ["15", "16", "17", "18", "19", "20", "22", "24"] as const;
export const READER_COLUMNS = ["narrow", "medium", "wide"] as const;

export type ReaderTheme = (typeof READER_THEMES)[number];
export type ReaderFont = (typeof READER_FONTS)[number];
export type ReaderColumn = (typeof READER_COLUMNS)[number];

export interface ReaderLook {
  theme: ReaderTheme;
  font: ReaderFont;
  size: number;
  column: ReaderColumn;
}

const COLUMN_PX: Record<ReaderColumn, number> = { narrow: 560, medium: 640, wide: 760 };

export function readLook(): ReaderLook {
  return {
    theme: readPref("readerTheme", READER_THEMES, "auto"),
    font: readPref("readerFont", READER_FONTS, "serif"),
    size: Number(readPref("readerSize", READER_SIZES, "18")),
    column: readPref("readerColumn", READER_COLUMNS, "medium"),
  };
}

export function writeLook(look: ReaderLook): void {
  writePref("readerTheme", look.theme);
  writePref("readerFont", look.font);
  writePref("readerSize", String(look.size));
  writePref("readerColumn", look.column);
}

type Colour = "read" | "queue" | "current" | "card" | "edge" | "track" | "border" | "ink" | "text" | "muted" | "dim" | "panel" | "well" | "raised";
type Palette = Record<Colour, string>;

const PALETTES: Record<Exclude<ReaderTheme, "auto">, Palette> = {
  white: {
    read: "#ffffff", queue: "#f6f5f1", current: "#ebe9e2", card: "#fffefa", edge: "#e4e2da", track: "#e8e6df", border: "#dedcd4",
    ink: "#22231f", text: "#2e302b", muted: "#85857e", dim: "#a3a29a", panel: "#f2f1ec", well: "#edebe4", raised: "#fffefa",
  },
  dark: {
    read: "#1e1d1a", queue: "#24231f", current: "#34322d", card: "#2a2925", edge: "#3a3832", track: "#3a3832", border: "#45433c",
    ink: "#e8e2d6", text: "#dfdad0", muted: "#8c8a83", dim: "#6f6d66", panel: "#262520", well: "#2f2e29", raised: "#2c2b26",
  },
  paper: {
    read: "#f4eee2", queue: "#ece5d6", current: "#e0d8c6", card: "#f8f3e9", edge: "#ddd5c3", track: "#e2dac9", border: "#d6cdb9",
    ink: "#22231f", text: "#2b2a26", muted: "#8a887e", dim: "#a8a597", panel: "#eee7d9", well: "#e7dfcf", raised: "#f8f3e9",
  },
  sepia: {
    read: "#efe1c6", queue: "#e6d6b8", current: "#dbc8a5", card: "#f3e7d0", edge: "#d8c6a4", track: "#dccca9", border: "#cfbb96",
    ink: "#594435", text: "#594435", muted: "#7d6a55", dim: "#9a876f", panel: "#e9dbbf", well: "#e2d2b3", raised: "#f3e7d0",
  },
};

/** The theme a look paints: `auto` follows the interface (white with light, dark with dark). */
export function paletteTheme(theme: ReaderTheme, interfaceDark: boolean): Exclude<ReaderTheme, "auto"> {
  return theme === "auto" ? (interfaceDark ? "dark" : "white") : theme;
}

function luminance(hex: string): number {
  const channel = (i: number) => {
    const c = parseInt(hex.slice(i, i + 2), 16) / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(1) + 0.7152 * channel(3) + 0.0722 * channel(5);
}

export const interfaceDark = (): boolean => document.documentElement.dataset.theme === "dark";

/** The style variables of a look, and whether the accents take their dark variant. */
export function lookStyle(look: ReaderLook, interfaceDark: boolean): { style: CSSProperties; darkAccents: boolean } {
  const palette = PALETTES[paletteTheme(look.theme, interfaceDark)];
  const style: Record<string, string> = {};
  for (const [name, value] of Object.entries(palette)) style[`--reader-${name}`] = value;
  style["--reader-size"] = `${look.size}px`;
  style["--reader-line"] = `${Math.round((look.size * 5) / 3)}px`;
  style["--reader-column"] = `${COLUMN_PX[look.column]}px`;
  style["--reader-font"] = look.font === "serif" ? "var(--font-serif)" : "var(--font-sans)";
  return { style: style as CSSProperties, darkAccents: luminance(palette.read) < 0.2 };
}
