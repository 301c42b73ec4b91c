// Whether the program serves a command yet. Inside the program a control whose command is not
// served is not offered (it would only answer that the command is missing); the browser demo
// imitates every command, so there every control is shown.
import { NOT_SERVED } from "./catalogue";
import { facts } from "./facts";

export function serves(...commands: string[]): boolean {
  return !facts.insideProgram || commands.every((command) => !NOT_SERVED.has(command));
}
