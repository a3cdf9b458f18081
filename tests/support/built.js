// What a node test file needs from the build tree and from npm, checked when the file
// loads. A file run by hand before its programs exist (after scripts/run, which builds
// only the application) fails at once and names what to build, instead of failing on a
// missing program deep in a test or skipping every test and exiting 0.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '../..');

// `dir` as the reader would type it from here: relative below the working directory, else whole.
function shown(dir) {
  const rel = path.relative(process.cwd(), dir);
  return rel === '' ? '.' : rel.startsWith('..') || path.isAbsolute(rel) ? dir : rel;
}

// Ends the process with status 1 and only `text` on stderr: the file's one result, with no
// stack trace in front of what to do.
function stop(text) {
  console.error(text);
  process.exit(1);
}

// Stops the file unless every file of `files` (path under `build` → its CMake target) exists.
function needBuilt(build, files) {
  const missing = Object.entries(files).filter(([file]) => !fs.existsSync(path.join(build, file)));
  if (missing.length === 0) return;
  const targets = [...new Set(missing.map(([, target]) => target))].join(' ');
  stop(`not built: ${missing.map(([file]) => path.join(build, file)).join(', ')}\n` +
    `Build first: scripts/test (builds everything and runs every suite), or ` +
    `cmake --build ${shown(build)} --target ${targets}`);
}

// The package `name` from the lock file of tests/`folder`; stops the file, naming the npm ci
// to run, when it is not installed there.
function needNpm(folder, name) {
  const dir = path.join(ROOT, 'tests', folder);
  try {
    return require(require.resolve(name, { paths: [dir] }));
  } catch (err) {
    if (err.code !== 'MODULE_NOT_FOUND') throw err;
    stop(`not installed: ${name} in tests/${folder}\n` +
      `Install first: scripts/test (installs it and runs every suite), or npm ci in ${shown(dir)}`);
  }
}

module.exports = { needBuilt, needNpm };
