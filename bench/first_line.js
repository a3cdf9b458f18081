// The first line of a child process's output that `pick` maps to something (a port, a status),
// so a bench can wait for the programs it starts to say they are ready.
'use strict';
const readline = require('node:readline');

function firstLine(proc, pick, what) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: proc.stdout });
    rl.on('line', (l) => {
      const v = pick(l);
      if (v !== undefined) resolve(v);
    });
    proc.on('exit', (c) => reject(new Error(`${what} exited with ${c}`)));
  });
}

module.exports = { firstLine };
