export function checkLocales(folder: string): string[];
