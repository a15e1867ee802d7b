// The push gateway and its broker as a person sets them up: `vexa-push-gateway setup` on a private
// state folder, both services started from the unit files it wrote (without systemd), and the line it
// prints for devices kept for the apps.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as delay } from 'node:timers/promises';

import { binaryDir } from './app.mjs';

const gatewayProgram = path.join(binaryDir, 'bin', 'vexa-push-gateway');

// Two TCP ports kept while the services run, by a child that ends when its input closes (keep_ports.py
// says how): a port a probe released is anyone's again, and another test's listener took one.
const keepPorts = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'push-gateway', 'keep_ports.py');

function keepTwoPorts() {
  const keeper = spawn(keepPorts, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let text = '';
    keeper.once('error', reject);
    keeper.once('exit', (code) => reject(new Error(`the port keeper ended (${code}) before it kept two ports`)));
    keeper.stdout.on('data', (chunk) => {
      text += chunk;
      if (!text.includes('\n')) return;
      keeper.removeAllListeners('exit');
      const [first, second] = text.trim().split(/\s+/).map(Number);
      resolve({ keeper, first, second });
    });
  });
}

// Whether a TLS handshake with localhost:port succeeds under the state's authority.
function answersTLS(port, authority) {
  try {
    execFileSync('openssl', ['s_client', '-connect', `127.0.0.1:${port}`, '-CAfile', authority,
      '-verify_return_error'], { input: '', stdio: ['pipe', 'ignore', 'ignore'], timeout: 5000 });
    return true;
  } catch {
    return false;
  }
}

export async function startPushServices() {
  // Not in the runtime folder: as root, the services run as their own user, who must reach the state.
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vexa-push-'));
  fs.chmodSync(folder, 0o711);
  const state = path.join(folder, 'state');
  const { keeper, first: port, second: brokerPort } = await keepTwoPorts();
  const printed = execFileSync(gatewayProgram, ['setup', '--host', 'localhost', '--port', String(port),
    '--broker-port', String(brokerPort), '--listen', '127.0.0.1', '--state-dir', state], { encoding: 'utf8' });
  const deviceLine = printed.split('\n').map((line) => line.match(/^ {2}(printf .*)$/)?.[1]).find(Boolean);
  if (!deviceLine) throw new Error(`the gateway's setup printed no line for devices:\n${printed}`);
  const authority = path.join(state, 'authority.pem');
  const children = [keeper];
  const stopAll = async () => {
    for (const child of [...children].reverse()) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await exited;
    }
  };
  // The broker listens on its socket in the state folder; the gateway answers its own port and relays the
  // broker's public one, so both ports answer once the gateway is up.
  try {
    for (const unit of ['vexa-push-broker', 'vexa-push-gateway']) {
      const command = fs.readFileSync(path.join(state, `${unit}.service`), 'utf8').match(/^ExecStart=(.*)$/m)[1];
      // The unit's command line, split as systemd splits one without quotes.
      const [program, ...args] = command.trim().split(/\s+/);
      const log = fs.openSync(path.join(folder, `${unit}.log`), 'w');
      children.push(Object.assign(spawn(program, args, { stdio: ['ignore', log, log] }), { unit }));
    }
    for (const unitPort of [port, brokerPort]) {
      for (const start = Date.now(); !answersTLS(unitPort, authority);) {
        const gone = children.find((child) => child.unit && child.exitCode !== null);
        if (gone || Date.now() - start > 20_000) {
          const logs = children.filter((child) => child.unit)
            .map((child) => `${child.unit}: ${fs.readFileSync(path.join(folder, `${child.unit}.log`), 'utf8')}`);
          throw new Error(`port ${unitPort} does not answer:\n${logs.join('\n')}`);
        }
        await delay(100);
      }
    }
  } catch (error) {
    await stopAll();
    throw error;
  }
  return {
    deviceLine,
    folder,
    async stop() {
      await stopAll();
      fs.rmSync(folder, { recursive: true, force: true });
    },
  };
}
