// Bundles the viewer's modules (web/viewer/, from main.js) into the one page script the
// host serves: a classic script whose one function, invoked at once, runs in strict mode.
// Nothing is minified, so a reader of the served file can follow it. The same sources give
// the same bytes (the file's digest is compiled into the host).
// Usage: node bundle.mjs OUT
import { build } from 'esbuild';
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.error('usage: node bundle.mjs OUT');
  process.exit(2);
}

const result = await build({
  absWorkingDir: here, // the path comments in the output are relative to this folder
  entryPoints: [join(here, '../viewer/main.js')],
  bundle: true,
  format: 'iife',
  charset: 'utf8',
  minify: false,
  write: false,
  logLevel: 'warning',
});

// Modules are strict by themselves, so esbuild writes no directive; the served script is a
// classic one and states it.
const opening = '(() => {\n';
let text = result.outputFiles[0].text;
if (!text.startsWith(opening)) {
  console.error('bundle.mjs: esbuild output does not open with one function');
  process.exit(1);
}
text = '// The viewer page, bundled from the modules of web/viewer/ (start at main.js); edit those.\n' +
  opening + "  'use strict';\n" + text.slice(opening.length);

mkdirSync(dirname(out), { recursive: true });
writeFileSync(out + '.tmp', text);
renameSync(out + '.tmp', out);
