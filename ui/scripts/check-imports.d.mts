export function readLayers(markdown: string): Map<string, number>;
export function checkImports(src: string, rows: Map<string, number>): string[];
