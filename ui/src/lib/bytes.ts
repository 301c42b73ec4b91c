// A size in bytes as a person reads it: kB, MB or GB with at most one decimal; anything stored
// shows as at least 1 kB, and nothing as 0 kB.
const UNITS = [
  [1024 ** 3, "gigabyte"],
  [1024 ** 2, "megabyte"],
] as const;

export function sizeText(bytes: number, language: string): string {
  const [scale, unit] = UNITS.find(([scale]) => bytes >= scale) ?? [1024, "kilobyte"];
  const value = bytes > 0 && unit === "kilobyte" ? Math.max(bytes / scale, 1) : bytes / scale;
  return new Intl.NumberFormat(language, { style: "unit", unit, maximumFractionDigits: 1 }).format(value);
}
