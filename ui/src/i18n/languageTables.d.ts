// The language tables as the build puts them into the page (scripts/language-tables.mjs).
declare module "virtual:language-tables" {
  const tables: Record<string, { name: string; read(): Record<string, unknown> }>;
  export default tables;
}
