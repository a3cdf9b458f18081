// CPU time of processes as /proc counts it: one process by pid, and every Chromium process
// that this one started (the benches' browsers), so each bench reads it the same way.
'use strict';
const fs = require('node:fs');

const CLK_TCK = 100; // Linux's USER_HZ for /proc/PID/stat

// { ppid, cpu } of a process (cpu: user + system seconds), or null when it is gone.
function cpuOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(fields[1]), cpu: (Number(fields[11]) + Number(fields[12])) / CLK_TCK };
  } catch (_) {
    return null;
  }
}

// pid -> { type, cpu } of every Chromium process under this one; type is its --type (with a
// utility process's sub-type), 'browser' for the main process.
function chromiumProcesses() {
  const all = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const s = cpuOf(name);
    if (s) all.set(Number(name), s);
  }
  const result = new Map();
  for (const [pid, s] of all) {
    let up = s.ppid;
    while (up && up !== process.pid && all.has(up)) up = all.get(up).ppid;
    if (up !== process.pid) continue;
    let cmd = '';
    try { cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'); } catch (_) { continue; }
    if (!/chrom/.test(cmd.split('\0')[0])) continue;
    const type = (/--type=([a-z-]+)/.exec(cmd) || [null, 'browser'])[1];
    const sub = (/--utility-sub-type=([\w.]+)/.exec(cmd) || [null, ''])[1];
    result.set(pid, { type: sub ? `${type}:${sub.split('.').pop()}` : type, cpu: s.cpu });
  }
  return result;
}

module.exports = { cpuOf, chromiumProcesses };
