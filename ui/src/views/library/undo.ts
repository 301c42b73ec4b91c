// The undo a success notice offers for the answer's undo token.
import type { TFunction } from "i18next";
import { api } from "../../ipc/client";
import { errorText } from "../../i18n/errors";
import type { Shell } from "../../shell/context";
import { undoNotice } from "../../shell/undoNotice";

export function commandOf(answer: unknown): number | null {
  const command = (answer as { command?: unknown } | null)?.command;
  return typeof command === "number" ? command : null;
}

/** The undo callback of a notice, or undefined when the answer carries no token. */
export function undoFor(shell: Shell, t: TFunction, answer: unknown): (() => void) | undefined {
  const command = commandOf(answer);
  if (command === null) return undefined;
  return () =>
    void api.undo(command).then(
      (outcome) => shell.say(undoNotice(t, outcome)),
      (error: unknown) => shell.say(errorText(t, error), true),
    );
}
