// The settings page. Its groups are added as they are built; for now it lists the tag names the
// program tidied.
import { useTranslation } from "react-i18next";
import { CleanedTags } from "./CleanedTags";

export function SettingsPage() {
  const { t } = useTranslation();
  return (
    <section className="flex-1 overflow-auto p-6" data-testid="settings-page">
      <h1 className="text-xl font-semibold">{t("nav.settings")}</h1>
      <CleanedTags />
    </section>
  );
}
