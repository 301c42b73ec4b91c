// The page's one error class: every refused call reaches the screens as a CommandError.

export const ERROR_CODES = [
  "invalid_request",
  "not_found",
  "conflict",
  "database_busy",
  "disk_full",
  "read_only",
  "database_error",
  "internal",
  "network",
  "not_implemented",
] as const;
export type ErrorCode = (typeof ERROR_CODES)[number];

export class CommandError extends Error {
  override readonly name = "CommandError";
  readonly code: string;
  readonly detail: string | undefined;

  constructor(code: string, message: string, detail?: string | null) {
    super(message);
    this.code = code;
    this.detail = detail ?? undefined;
  }

  // The text form is the message alone (no "CommandError: " prefix).
  override toString(): string {
    return this.message;
  }
}

function isErrorRecord(value: unknown): value is { code: string; message: string; detail?: unknown } {
  if (typeof value !== "object" || value === null) return false;
  const record = value as Record<string, unknown>;
  return typeof record.code === "string" && typeof record.message === "string";
}

function textOf(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (typeof value === "string") return value;
  if (typeof value === "object" && value !== null) {
    const message = (value as Record<string, unknown>).message;
    if (typeof message === "string") return message;
    try {
      return JSON.stringify(value);
    } catch {
      return String(value);
    }
  }
  return String(value);
}

/** Turns any rejection value into a CommandError. */
export function toCommandError(value: unknown): CommandError {
  if (value instanceof CommandError) return value;
  if (isErrorRecord(value)) {
    const detail = typeof value.detail === "string" && value.detail !== "" ? value.detail : undefined;
    return new CommandError(value.code, value.message, detail);
  }
  return new CommandError("internal", textOf(value));
}
