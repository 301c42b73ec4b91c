// Runs one table of tool arguments through Ajv (draft 2020-12, strict) over the schemas the
// program lists and through the program's own argument reading, and fails where they disagree
// with the table: each case says what the schema and what the program decide, and a case where
// the two differ must say why.
// Usage: node schema_check.mjs <argument_verdicts> <cases.json> <ui folder with node_modules>
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [verdictProgram, casesFile, uiDir] = process.argv.slice(2);
const require = createRequire(path.join(uiDir, 'package.json'));
const Ajv2020 = require('ajv/dist/2020').default;

const ajv = new Ajv2020({ strict: true, allErrors: true });
// The integer widths the schemas name; JSON numbers of the table stay within exact doubles.
ajv.addFormat('int64', { type: 'number', validate: (n) => Number.isInteger(n) });
ajv.addFormat('uint32', { type: 'number', validate: (n) => Number.isInteger(n) && n >= 0 && n <= 0xffffffff });

const cases = JSON.parse(readFileSync(casesFile, 'utf8'));
const program = JSON.parse(execFileSync(verdictProgram, [casesFile], { encoding: 'utf8' }));

const validators = {};
for (const [tool, schema] of Object.entries(program.schemas)) validators[tool] = ajv.compile(schema);

let failures = 0;
cases.forEach((c, i) => {
  const label = `#${i} ${c.tool} ${JSON.stringify(c.arguments)}`;
  const schemaAccepts = validators[c.tool](c.arguments);
  const verdict = program.verdicts[i];
  const problems = [];
  if (schemaAccepts !== c.schema) problems.push(`schema ${schemaAccepts ? 'accepts' : 'refuses'}`);
  if (verdict.accepted !== c.program) problems.push(`program ${verdict.accepted ? 'accepts' : `refuses: ${verdict.message}`}`);
  if (c.schema !== c.program && !c.why) problems.push('the two differ and the case does not say why');
  if (c.message !== undefined && verdict.message !== c.message) problems.push(`program says: ${verdict.message}`);
  if (problems.length) {
    failures += 1;
    console.error(`${label}: ${problems.join('; ')}`);
  }
});
if (failures) {
  console.error(`${failures} of ${cases.length} cases disagree`);
  process.exit(1);
}
console.log(`${cases.length} cases: Ajv and the program agree with the table`);
