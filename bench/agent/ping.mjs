// Ping round trips per second against the real app: through `vexa mcp` (what an agent runs) beside a client
// on the agent socket itself, in the same run, so the tool's own cost shows as the difference.
import net from 'node:net';

import { rawTool, startApp } from '../../tools/vexa/testing/app.mjs';

const rounds = Number(process.env.VEXA_BENCH_ROUNDS ?? 5000);

// One client speaking JSON-RPC lines over a duplex pair of streams.
function lineClient(input, output) {
  let buffered = '';
  const waiting = [];
  input.setEncoding('utf8');
  input.on('data', (chunk) => {
    buffered += chunk;
    for (let end; (end = buffered.indexOf('\n')) >= 0;) {
      const line = buffered.slice(0, end);
      buffered = buffered.slice(end + 1);
      waiting.shift()?.(JSON.parse(line));
    }
  });
  return (message) => new Promise((resolve) => {
    waiting.push(resolve);
    output.write(JSON.stringify(message) + '\n');
  });
}

async function measure(name, call) {
  await call({ jsonrpc: '2.0', id: 'warm', method: 'ping' });
  const start = process.hrtime.bigint();
  for (let i = 0; i < rounds; ++i) {
    const reply = await call({ jsonrpc: '2.0', id: i, method: 'ping' });
    if (reply.id !== i) throw new Error(`${name}: reply ${JSON.stringify(reply)} to ping ${i}`);
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(`${name.padEnd(24)} ${(rounds / seconds).toFixed(0).padStart(8)} round trips/s  (${rounds} in ${seconds.toFixed(2)} s)`);
}

// Two rounds each, taken in turn, so that neither side alone meets a cold app or a busy moment.
const app = await startApp();
try {
  const socket = net.connect(app.socket);
  await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
  socket.write('M');
  const direct = lineClient(socket, socket);
  const tool = rawTool(app.toolEnvironment);
  const throughTool = (message) => {
    tool.send(message);
    return tool.next();
  };
  for (let round = 1; round <= 2; ++round) {
    await measure(`agent socket (${round})`, direct);
    await measure(`through vexa mcp (${round})`, throughTool);
  }
  socket.end();
  tool.child.stdin.end();
  await tool.exited;
} finally {
  await app.stop();
}
