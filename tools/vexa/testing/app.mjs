// The real application for node scripts: started with a settings folder, a runtime folder and an
// identifier of its own, so that its agent socket is one no other run shares.
import { execFileSync, spawn } from 'node:child_process';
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
// settings domain before it starts; `data` values are wrapped the way the store keeps bytes. `identifier`
// replaces the run's own one: the app's tabs do not pass theirs on, so a tool run in a tab looks for the
// default one (in the run's own runtime folder all the same). With `push` (from startPushServices) the
// app takes the gateway by the line its setup printed, as a person would; with `ownKeychain` it runs on a
// session bus of its own with a keyring of its own, as a second computer would. With `accessible` its
// accessibility tree is open to tools/vexa/testing/accessible.py (see `accessible` below).
export async function startApp({ settings = {}, data = {}, identifier, push, ownKeychain = false,
  accessible = false } = {}) {
  const own = `dev.quenmor.vexa.test${process.pid}n${++counter}`;
  const id = identifier ?? own;
  const runtimeParent = process.env.XDG_RUNTIME_DIR ?? os.tmpdir();
  const runtime = privateFolder(runtimeParent, own);
  const config = privateFolder(os.tmpdir(), own);
  const socket = path.join(runtime, `${id}.command.sock`);
  const stored = { ...settings };
  for (const [key, value] of Object.entries(data)) stored[key] = { $data: Buffer.from(value).toString('base64') };
  fs.mkdirSync(path.join(config, 'vexa'), { recursive: true });
  fs.writeFileSync(path.join(config, 'vexa', `${id}.json`), JSON.stringify(stored));
  const env = { ...process.env, VEXA_BUNDLE_IDENTIFIER: id, XDG_RUNTIME_DIR: runtime, XDG_CONFIG_HOME: config,
    XDG_DATA_HOME: path.join(config, 'data') };
  if (accessible) {
    env.GTK_A11Y = 'atspi';
    delete env.NO_AT_BRIDGE;
  }
  if (push) {
    execFileSync('bash', ['-c', push.deviceLine], { stdio: ['ignore', 'ignore', 'pipe'],
      env: { ...env, PATH: `${path.dirname(appProgram)}:${process.env.PATH}` } });
  }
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
  // The app's own process id comes from the shell that becomes it (the bus runner is its parent).
  const pidFile = path.join(config, 'app.pid');
  const busFile = path.join(config, 'bus');
  // The bus's socket goes in the app's runtime folder, not the shared /tmp.
  const busConfig = path.join(config, 'session-bus.conf');
  fs.writeFileSync(busConfig, `<busconfig><type>session</type><keep_umask/><listen>unix:dir=${runtime}</listen>
<auth>EXTERNAL</auth><standard_session_servicedirs/>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>\n`);
  const child = ownKeychain
    ? spawn('dbus-run-session', [`--config-file=${busConfig}`, '--', 'sh', '-c',
      'echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; ' +
      'echo "$DBUS_SESSION_BUS_ADDRESS" >"$1"; echo $$ >"$0"; exec "$2"',
      pidFile, busFile, appProgram], { env, stdio: ['ignore', 'ignore', stderr] })
    : spawn(appProgram, [], { env, stdio: ['ignore', 'ignore', stderr] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const failed = exited.then(({ code, signal }) => {
    throw new Error(`the app ended before serving (${code ?? signal}): ` +
      fs.readFileSync(path.join(config, 'stderr.txt'), 'utf8'));
  });
  await Promise.race([appeared, failed]);
  failed.catch(() => {});
  const pid = ownKeychain ? Number(fs.readFileSync(pidFile, 'utf8')) : child.pid;
  const bus = ownKeychain ? fs.readFileSync(busFile, 'utf8').trim() : process.env.DBUS_SESSION_BUS_ADDRESS;
  return {
    id,
    pid,
    bus,
    runtime,
    socket,
    // What `vexa mcp` needs, as an agent would give it: the SDK adds only a few variables of its own.
    toolEnvironment: { XDG_RUNTIME_DIR: runtime, VEXA_BUNDLE_IDENTIFIER: id },
    exited,
    // What the app printed so far, for a failure's message.
    log: () => fs.readFileSync(path.join(config, 'stderr.txt'), 'utf8'),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        try {
          process.kill(pid, 'SIGTERM');
        } catch {
          child.kill('SIGTERM');  // the app is gone already; its bus runner is not
        }
      }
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

// The client finds the accessibility bus through the app's session bus: without a display, since the
// display's root window names only the bus of the app that started last.
function accessibilityEnvironment(app) {
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: app.bus };
  delete env.DISPLAY;
  return env;
}

// Where the shown control of that role and name lies in its window (x, y, width, height), or none.
export function placeOf(app, role, name) {
  try {
    const printed = execFileSync('/usr/bin/python3', [path.join(import.meta.dirname, 'accessible.py'),
      String(app.pid), 'where', role, name], { env: accessibilityEnvironment(app), encoding: 'utf8', timeout: 30_000 });
    const [x, y, width, height] = printed.trim().split(/\s+/).map(Number);
    return width > 0 && height > 0 ? { x, y, width, height } : null;
  } catch {
    return null;
  }
}

// The app's accessibility tree (an app started `accessible`): `command` is "find", "checked" or "press"
// with a role and a name, and the answer whether such a shown control is there (and was pressed).
export function accessible(app, command, role, name) {
  try {
    execFileSync('/usr/bin/python3', [path.join(import.meta.dirname, 'accessible.py'), String(app.pid), command,
      role, name], { env: accessibilityEnvironment(app), stdio: 'ignore', timeout: 30_000 });
    return true;
  } catch {
    return false;
  }
}
