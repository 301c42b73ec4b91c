export function checkLocales(folder: string, glossaries?: string): string[];
