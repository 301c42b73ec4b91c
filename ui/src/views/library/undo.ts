// The undo a success notice offers for the answer's undo token.
import type { TFunction } from "i18next";
import { api } from "../../ipc/client";
import { errorText } from "../../i18n/errors";
import type { Notices } from "../../shell/notices";
import { undoNotice } from "../../shell/undoNotice";

export function commandOf(answer: unknown): number | null {
  const command = (answer as { command?: unknown } | null)?.command;
  return typeof command === "number" ? command : null;
}

/** The undo callback of a notice, or undefined when the answer carries no token. */
export function undoFor(notices: Pick<Notices, "say">, t: TFunction, answer: unknown): (() => void) | undefined {
  const command = commandOf(answer);
  if (command === null) return undefined;
  return () =>
    void api.undo(command).then(
      (outcome) => notices.say(undoNotice(t, outcome)),
      (error: unknown) => notices.say(errorText(t, error), true),
    );
}
