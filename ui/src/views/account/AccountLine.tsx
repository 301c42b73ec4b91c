// The account line under the sync row: who is signed in, and the way to delete the account.
import { useTranslation } from "react-i18next";
import { serves } from "../../ipc/serving";
import { useNavigation } from "../../shell/navigationContext";
import { useAccount } from "./account";
import "./DeleteAccountDialog";

export function AccountLine() {
  const { t } = useTranslation();
  const navigation = useNavigation();
  const account = useAccount();
  if (!account || (!account.email && !account.deletion_pending) || !serves("get_account_deletion", "delete_account")) return null;
  const shown = account.email ?? account.deletion_pending ?? "";
  return (
    <div className="flex min-w-0 items-center gap-2 py-3 text-sm" data-testid="account-line">
      <span className="min-w-0 truncate text-muted" title={shown} data-testid="account-address">
        {account.email ? t("deleteAccount.signedInAs", { email: account.email }) : t("deleteAccount.unknownTitle")}
      </span>
      <span aria-hidden className="text-muted">
        ·
      </span>
      <button type="button" className="shrink-0 text-accent hover:underline" data-testid="account-delete" onClick={() => navigation.setSurface("deleteAccount")}>
        {t("deleteAccount.open")}
      </button>
    </div>
  );
}
