// The served page script as the build bundles it from web/viewer/: one classic script whose
// one function runs in strict mode, the same bytes on every bundling, and, once run, no
// global of its own but the few window properties the other scripts and tooling read. And
// the modules it is bundled from import one way.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vm = require('node:vm');
const { execFileSync } = require('node:child_process');

const BUILD = process.env.LK_BUILD || path.join(__dirname, '../../build');
const BUNDLE = path.join(BUILD, 'src/web/app.js');
require('../support/built').needBuilt(BUILD, { 'src/web/app.js': 'larkspire_web' });
const BUNDLER = path.join(__dirname, '../../web/bundler/bundle.mjs');
const MODULES = path.join(__dirname, '../../web/viewer');

// Answers every property read, call and construction with itself: the document, the
// elements and the browser interfaces the start sequence touches.
function anything() {
  const target = function () {};
  const proxy = new Proxy(target, {
    get: (_, key) => (key === 'then' ? undefined : key === Symbol.toPrimitive ? () => '' : proxy),
    set: () => true,
    apply: () => proxy,
    construct: () => proxy,
  });
  return proxy;
}

function runInPage(source) {
  const win = {
    location: { search: '', protocol: 'http:', host: '127.0.0.1', origin: 'http://127.0.0.1' },
    addEventListener() {},
    dispatchEvent() {},
  };
  win.parent = win;
  const before = new Set(Object.getOwnPropertyNames(win));
  const idle = () => 0; // timers never fire: only what the script does at once counts
  const context = vm.createContext({
    window: win, document: anything(), performance, URLSearchParams, TextEncoder, URL: anything(),
    setTimeout: idle, clearTimeout: idle, setInterval: idle, clearInterval: idle,
    fetch: anything(), AbortController: anything(), WebSocket: anything(), Image: anything(), Blob: anything(),
    CustomEvent: anything(), HTMLMediaElement: anything(),
    QvrMediaMetrics: anything(), QvrRtcMetrics: anything(),
  });
  const globalsBefore = new Set(Object.getOwnPropertyNames(context));
  vm.runInContext(source, context, { filename: 'app.js' });
  return {
    added: Object.getOwnPropertyNames(win).filter((k) => !before.has(k)).sort(),
    globals: Object.getOwnPropertyNames(context).filter((k) => !globalsBefore.has(k)),
  };
}

test('the bundle is one function invoked at once, in strict mode', () => {
  const text = fs.readFileSync(BUNDLE, 'utf8');
  const body = text.replace(/^(\/\/[^\n]*\n)*/, '');
  assert.ok(body.startsWith("(() => {\n  'use strict';\n"), 'opens the function with the directive');
  assert.ok(body.endsWith('\n})();\n'), 'the function is the whole script');
  // A script-level statement after the function would show as text after its closing line.
  assert.equal(body.indexOf('\n})();\n'), body.length - '\n})();\n'.length);
  assert.throws(() => vm.runInNewContext(text.replace("'use strict';", "'use strict'; undeclared = 1;"), {
    window: {}, document: anything(),
  }), /undeclared is not defined/, 'an assignment to an undeclared name throws');
});

test('running the page script adds only its window properties and no global', () => {
  const { added, globals } = runInPage(fs.readFileSync(BUNDLE, 'utf8'));
  assert.deepEqual(added, [
    'LarkspireXR', '__QUORVEL_CLIENT_BUILD__', '__qvrControlDiagnostics', '__qvrInputDiagnostics',
    '__qvrPerformanceDiagnostics', '__qvrTransportDiagnostics',
  ]);
  assert.deepEqual(globals, []);
});

test('bundling again gives the same bytes', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lk-bundle-'));
  try {
    const out = path.join(dir, 'app.js');
    execFileSync(process.execPath, [BUNDLER, out]);
    assert.ok(fs.readFileSync(out).equals(fs.readFileSync(BUNDLE)), 'differs from the build\'s bundle');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the viewer modules import one way: no module reaches itself through its imports', () => {
  const imports = new Map();
  const visit = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) visit(file);
      else if (entry.name.endsWith('.js')) {
        const text = fs.readFileSync(file, 'utf8');
        const targets = [...text.matchAll(/^import [^;]*? from '([^']+)';$/gm)].map((m) => path.resolve(dir, m[1]));
        for (const target of targets) assert.ok(fs.existsSync(target), `${entry.name} imports a missing ${target}`);
        imports.set(file, targets);
      }
    }
  };
  visit(MODULES);
  assert.ok(imports.size > 1);
  const done = new Set();
  const walk = (file, trail) => {
    if (trail.includes(file)) {
      assert.fail('import cycle: ' + trail.slice(trail.indexOf(file)).concat(file).map((f) => path.relative(MODULES, f)).join(' -> '));
    }
    if (done.has(file)) return;
    for (const next of imports.get(file) || []) walk(next, trail.concat(file));
    done.add(file);
  };
  for (const file of imports.keys()) walk(file, []);
});
