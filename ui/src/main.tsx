import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import "./styles/index.css";
import { i18n, registerTrayLabels } from "./i18n";
import { desktopApi } from "./ipc/client";
import { facts } from "./ipc/facts";
import { boot } from "./shell/boot";
import { Root } from "./app/Root";

boot();
if (facts.capabilities.tray && desktopApi) {
  const tray = desktopApi;
  registerTrayLabels((labels) => tray.setTrayLabels(labels));
}

const container = document.getElementById("root");
if (container) {
  createRoot(container).render(
    <StrictMode>
      <I18nextProvider i18n={i18n}>
        <Root />
      </I18nextProvider>
    </StrictMode>,
  );
}
