// The demo's updater and feedback service: a scenario in local storage chooses what a check finds
// ("available", "failing" — a download that breaks off past 40 % —, "pacman", or nothing newer),
// the download moves on in tenths, and feedback is checked as the program checks it.
import { DESKTOP_EVENTS } from "../ipc/catalogue";
import { CommandError } from "../ipc/errors";
import { codePoints, looksLikeEmail, MESSAGE_LIMIT } from "../ipc/feedbackChecks";

type Emit = (event: string, payload: unknown) => void;
type Handler = (args: Record<string, unknown>) => unknown;

const DEMO_VERSION = "9.9.0";
const SIZE = 48_000_000;
const STEP_MS = 150;

export function updateHandlers(scenario: string | null, emit: Emit): Record<string, Handler> {
  const available = {
    state: "available",
    version: DEMO_VERSION,
    notes: ["Faster search in large libraries", "Feeds remember where you stopped reading"],
    notes_url: "",
  };
  let status: Record<string, unknown> = scenario === "pacman" ? { state: "pacman" } : scenario ? available : { state: "unknown" };
  let timer: ReturnType<typeof setInterval> | undefined;
  const tell = (next: Record<string, unknown>) => {
    status = next;
    emit(DESKTOP_EVENTS.onUpdateStatus, next);
  };
  const stop = () => {
    clearInterval(timer);
    timer = undefined;
  };
  return {
    get_update_status: () => status,
    check_for_updates: () => {
      if (scenario === "pacman") return { state: "pacman" };
      status = scenario ? available : { state: "up_to_date", checked_at: new Date().toISOString() };
      return status;
    },
    install_update: () => {
      if (status.state !== "available" && status.state !== "failed") throw new CommandError("invalid_request", "No update to install");
      let received = 0;
      tell({ state: "downloading", version: DEMO_VERSION, received, total: SIZE });
      timer = setInterval(() => {
        received += SIZE / 10;
        if (scenario === "failing" && received > SIZE * 0.4) {
          stop();
          tell({ state: "failed", version: DEMO_VERSION, problem: "no_connection" });
        } else if (received >= SIZE) {
          stop();
          tell({ state: "installing", version: DEMO_VERSION });
        } else tell({ state: "downloading", version: DEMO_VERSION, received, total: SIZE });
      }, STEP_MS);
      return null;
    },
    cancel_update: () => {
      if (timer !== undefined) {
        stop();
        tell(available);
      }
      return null;
    },
  };
}

export function feedbackHandlers(): Record<string, Handler> {
  return {
    feedback_report: (a) => `Tessaly Tack demo\nLanguage: ${String(a.language)}\nCapture: none\nProtocol: 0`,
    send_feedback: (a) => {
      const feedback = (a.feedback ?? {}) as { message?: unknown; email?: unknown };
      const message = String(feedback.message ?? "").trim();
      if (message === "") throw new CommandError("invalid_request", "The message is empty", "empty_message");
      if (codePoints(message) > MESSAGE_LIMIT) throw new CommandError("invalid_request", "The message is too long", "message_too_long");
      const email = typeof feedback.email === "string" ? feedback.email.trim() : "";
      if (email !== "" && !looksLikeEmail(email)) throw new CommandError("invalid_request", "The email address does not look right", "invalid_email");
      return null;
    },
  };
}
