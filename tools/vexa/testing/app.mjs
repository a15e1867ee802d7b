// The real application for node scripts: started with a settings folder, a runtime folder and an
// identifier of its own, so that its agent socket is one no other run shares.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const binaryDir = process.env.VEXA_BINARY_DIR ?? path.resolve(import.meta.dirname, '../../../build');
export const tool = path.join(binaryDir, 'libexec', 'vexa', 'vexa');
const appProgram = path.join(binaryDir, 'bin', 'vexa');

let counter = 0;

function privateFolder(parent, name) {
  const folder = path.join(parent, name);
  fs.rmSync(folder, { recursive: true, force: true });
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  fs.chmodSync(folder, 0o700);
  return folder;
}

// Resolves once the app's agent socket exists. `settings` (key to JSON value) are stored in the app's own
// settings domain before it starts; `data` values are wrapped the way the store keeps bytes.
export async function startApp({ settings = {}, data = {} } = {}) {
  const id = `dev.quenmor.vexa.test${process.pid}n${++counter}`;
  const runtimeParent = process.env.XDG_RUNTIME_DIR ?? os.tmpdir();
  const runtime = privateFolder(runtimeParent, id);
  const config = privateFolder(os.tmpdir(), id);
  const socket = path.join(runtime, `${id}.command.sock`);
  const stored = { ...settings };
  for (const [key, value] of Object.entries(data)) stored[key] = { $data: Buffer.from(value).toString('base64') };
  fs.mkdirSync(path.join(config, 'vexa'), { recursive: true });
  fs.writeFileSync(path.join(config, 'vexa', `${id}.json`), JSON.stringify(stored));
  const env = { ...process.env, VEXA_BUNDLE_IDENTIFIER: id, XDG_RUNTIME_DIR: runtime, XDG_CONFIG_HOME: config };
  const appeared = new Promise((resolve) => {
    const watcher = fs.watch(runtime, () => {
      if (fs.existsSync(socket)) {
        watcher.close();
        resolve();
      }
    });
    if (fs.existsSync(socket)) {
      watcher.close();
      resolve();
    }
  });
  const stderr = fs.openSync(path.join(config, 'stderr.txt'), 'w');
  const child = spawn(appProgram, [], { env, stdio: ['ignore', 'ignore', stderr] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const failed = exited.then(({ code, signal }) => {
    throw new Error(`the app ended before serving (${code ?? signal}): ` +
      fs.readFileSync(path.join(config, 'stderr.txt'), 'utf8'));
  });
  await Promise.race([appeared, failed]);
  failed.catch(() => {});
  return {
    id,
    pid: child.pid,
    runtime,
    socket,
    // What `vexa mcp` needs, as an agent would give it: the SDK adds only a few variables of its own.
    toolEnvironment: { XDG_RUNTIME_DIR: runtime, VEXA_BUNDLE_IDENTIFIER: id },
    exited,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      fs.rmSync(runtime, { recursive: true, force: true });
      fs.rmSync(config, { recursive: true, force: true });
    },
  };
}

// `vexa mcp` spoken to line by line, without the SDK.
export function rawTool(env) {
  const child = spawn(tool, ['mcp'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let buffered = '';
  let stderr = '';
  const waiting = [];
  const lines = [];
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    for (let end; (end = buffered.indexOf('\n')) >= 0;) {
      lines.push(JSON.parse(buffered.slice(0, end)));
      buffered = buffered.slice(end + 1);
    }
    while (waiting.length && lines.length) waiting.shift()(lines.shift());
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  return {
    child,
    exited,
    stderr: () => stderr,
    send(message) { child.stdin.write(JSON.stringify(message) + '\n'); },
    next() { return lines.length ? Promise.resolve(lines.shift()) : new Promise((resolve) => waiting.push(resolve)); },
  };
}
