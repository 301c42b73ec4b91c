// Where a dialog takes its file: dropped on it, or chosen — inside the program through the
// program's own dialog, in the browser through a file input.
import { useRef } from "react";
import { useTranslation } from "react-i18next";
import { facts } from "../../ipc/facts";
import { BUTTON } from "../../widgets/Modal";
import { programPicks } from "./takeFile";

export function FileZone({
  testId,
  hint,
  highlighted = false,
  chooseTestId,
  inputTestId,
  onPicked,
  onFile,
}: {
  testId: string;
  hint: string;
  highlighted?: boolean;
  chooseTestId?: string;
  inputTestId: string;
  // Inside the program: ask the program to pick the file.
  onPicked: () => void;
  // A file from the browser's input.
  onFile: (file: File) => void;
}) {
  const { t } = useTranslation();
  const chooser = useRef<HTMLInputElement>(null);
  return (
    <div
      data-testid={testId}
      className={`mt-4 rounded-xl border-2 border-dashed p-6 text-center ${highlighted ? "border-accent bg-well" : "border-line"}`}
    >
      <p className="font-medium">{t("import.drop")}</p>
      <p className="mt-1 text-sm text-muted">{hint}</p>
      {(programPicks() || !facts.insideProgram) && (
        <button
          type="button"
          className={`${BUTTON} mt-4`}
          data-testid={chooseTestId}
          onClick={() => (programPicks() ? onPicked() : chooser.current?.click())}
        >
          {t("import.choose")}
        </button>
      )}
      <input
        ref={chooser}
        type="file"
        hidden
        data-testid={inputTestId}
        onChange={(e) => {
          const file = e.target.files?.[0];
          e.target.value = "";
          if (file) onFile(file);
        }}
      />
    </div>
  );
}
