// The language row: follow the system's languages or pick one of the fifteen by its own name.
// The choice is kept in local storage and applies at once; the next start reads it again.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { chooseLanguage, languages } from "../../i18n";
import { isLocaleCode, readLanguageChoice, systemLanguage, type LanguageChoice } from "../../i18n/locales";

export function LanguageRow() {
  const { t } = useTranslation();
  const [choice, setChoice] = useState<LanguageChoice>(() => readLanguageChoice());
  const list = languages();
  const system = systemLanguage();
  const systemName = list.find((entry) => entry.code === system)?.name ?? system;

  const choose = (value: string) => {
    const next: LanguageChoice = value === "system" || !isLocaleCode(value) ? "system" : value;
    setChoice(next);
    void chooseLanguage(next);
  };

  return (
    <div className="flex flex-wrap items-center gap-4 py-3" data-testid="language-row">
      <div className="min-w-0 flex-1">
        <label htmlFor="settings-language" className="text-md font-medium">
          {t("settings.language")}
        </label>
        <p className="text-sm text-muted">{t("settings.languageHint")}</p>
      </div>
      <select
        id="settings-language"
        value={choice}
        onChange={(event) => choose(event.target.value)}
        className="max-w-full rounded-lg bg-well px-2 py-1.5 text-md"
        data-testid="language-choice"
      >
        <option value="system">{t("settings.languageSystem", { name: systemName })}</option>
        {list.map((entry) => (
          <option key={entry.code} value={entry.code} lang={entry.code}>
            {entry.name}
          </option>
        ))}
      </select>
    </div>
  );
}
