// A size in bytes as a person reads it: kB, MB or GB with at most one decimal, never below 1 kB.
const UNITS = [
  [1024 ** 3, "gigabyte"],
  [1024 ** 2, "megabyte"],
] as const;

export function sizeText(bytes: number, language: string): string {
  const [scale, unit] = UNITS.find(([scale]) => bytes >= scale) ?? [1024, "kilobyte"];
  const value = Math.max(bytes / scale, unit === "kilobyte" ? 1 : 0);
  return new Intl.NumberFormat(language, { style: "unit", unit, maximumFractionDigits: 1 }).format(value);
}
