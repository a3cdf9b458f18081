// Back-to-back JPEG frame requests against lkhost with the scripted fake desktop: each
// request is sent as soon as the previous one was answered, for a while, and the loop
// counts what was sent and what was answered. A request with no answer within 2 s counts
// as lost and the loop goes on with the next one.
//   LK_BUILD=build-cc unshare -n bash -c 'ip link set lo up; node bench/session/frame_loop.mjs [seconds] [fps]'
import { WsClient, login } from '../../tests/session/ws_client.mjs';
import { startHost } from '../../tests/session/host.mjs';

const seconds = Number(process.argv[2] ?? 30);
const fps = Number(process.argv[3] ?? 30);
const host = await startHost({ fps });
try {
  const token = await login(host.port);
  const c = await WsClient.connect(host.port, { headers: { 'Sec-WebSocket-Protocol': `larkspire.v1, auth.${token}` } });
  if (c.status !== 101) throw new Error(`upgrade answered ${c.status}`);
  const start = Date.now();
  await c.nextJson();  // hello
  let sent = 0, answered = 0;
  const lostAt = [];  // ms after the hello at which each lost request was sent
  while (Date.now() - start < seconds * 1000) {
    const at = Date.now() - start;
    c.send({ type: 'frame' });
    sent++;
    try {
      const m = await c.next(2000);
      if (!m) throw new Error('the session ended');
      if (!m.binary) throw new Error(`unexpected answer ${m.text}`);
      answered++;
    } catch (e) {
      if (e.message !== 'no message in time') throw e;
      lostAt.push(at);
    }
  }
  c.close();
  console.log(`frame loop: ${seconds} s at ${fps} fps: ${sent} sent, ${answered} answered, ${sent - answered} lost` +
    (lostAt.length ? ` (sent at ${lostAt.map((t) => `${t} ms`).join(', ')} after the hello)` : ''));
} finally {
  await host.stop();
}
