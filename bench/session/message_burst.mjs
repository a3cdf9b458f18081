// Bursts of viewer messages that cost the host no desktop call ("video_ready" under JPEG),
// each under the rate limit and followed by a "ping" whose status answer marks the end of
// the burst: prints the wall time of each burst and the host's processor time per message.
// Bursts are a window apart, so the limit is never reached.
//   LK_BUILD=build unshare -n bash -c 'ip link set lo up; node bench/session/message_burst.mjs [bursts] [size]'
import fs from 'node:fs';
import os from 'node:os';
import { WsClient, login } from '../../tests/session/ws_client.mjs';
import { startHost, sleep } from '../../tests/session/host.mjs';

const bursts = Number(process.argv[2] ?? 10);
const size = Number(process.argv[3] ?? 200);
if (!(size >= 1 && size < 240)) throw new Error('a burst is 1 to 239 messages: the ping makes one more');
const tick = 100;  // clock ticks a second (USER_HZ on Linux)
const cpuMs = (pid) => {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) * (1000 / tick);  // utime + stime
};

const host = await startHost();
try {
  const token = await login(host.port);
  const c = await WsClient.connect(host.port, { headers: { 'Sec-WebSocket-Protocol': `larkspire.v1, auth.${token}` } });
  if (c.status !== 101) throw new Error(`upgrade answered ${c.status}`);
  await c.nextJson();  // hello
  let wall = 0, cpu = 0;
  for (let b = 0; b < bursts; b++) {
    await sleep(1100);
    const cpu0 = cpuMs(host.pid), t0 = performance.now();
    for (let i = 0; i < size; i++) c.send({ type: 'video_ready', generation: 0 });
    c.send({ type: 'ping', clientTime: b });
    for (;;) {
      const m = await c.nextJson(30000);
      if (m.type === 'error') throw new Error(`the host ended the session: ${m.message}`);
      if (m.type === 'status' && m.clientTime === b) break;
    }
    wall += performance.now() - t0;
    cpu += cpuMs(host.pid) - cpu0;
  }
  const n = bursts * (size + 1);
  console.log(`${bursts} bursts of ${size + 1} messages: ${(wall / bursts).toFixed(1)} ms a burst, ` +
    `host processor ${(1000 * cpu / n).toFixed(0)} us a message (${(n * 1000 / wall).toFixed(0)} messages/s while busy)`);
  c.close();
} finally {
  await host.stop();
}
