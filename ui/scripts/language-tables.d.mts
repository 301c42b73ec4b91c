import type { Plugin } from "vite";

export function languageTablesModule(folder?: string): string;
export function languageTables(): Plugin;
