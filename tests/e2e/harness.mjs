// End-to-end harness: the real program under Xvfb with openbox, a test site on localhost, and
// clean-up that leaves no process behind.
//
// Usage (one session per test file is the usual shape; sessions of different files run in
// parallel, each on its own display and its own port):
//
//   import { test, after } from 'node:test';
//   import { Session, reportScript } from './harness.mjs';
//
//   const s = await Session.start('mysite', {       // tests/e2e/configs/mysite.json
//     pages: { '/': `<html><head>${reportScript}</head><body>
//                      <script>report({ ready: true, ua: navigator.userAgent })</script>` },
//   });
//   after(() => s.close());
//
//   test('opens', async () => {
//     const app = s.launch({ env: { LANG: 'C' } });  // fresh HOME/XDG_* dirs of the session
//     const win = await s.waitForWindow('Orsel');
//     const { body } = await s.waitForReport((r) => r.body.ready);
//     await s.key('ctrl+alt+k');
//     await s.screenshot('/tmp/shot.png');
//     await app.stop();                              // or: const { code, stderr } = await app.exited
//   });
//
// Program: $ORSEL_BUILD_DIR/tests/orsel-e2e-<config> (default /work/main/build), run under
// dbus-run-session (app.stderr leaves out the bus daemon's lines) with HOME, XDG_DATA_HOME,
// XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR and XDG_DOWNLOAD_DIR inside the session's temp
// dir (s.dirs). The site: http://localhost:PORT with
// the port of the config's first window url, served on 127.0.0.1 and ::1 only. Test ports lie below
// Linux's ephemeral range (32768 and up): a connection of another test running at the same time
// may take any port in that range as its own and keep a site from starting. Routes in `pages`
// are a text (HTML), { body, type, headers, status } or a function (req, res, body). Every
// request is logged in s.server.requests; a page POSTs JSON to /report (reportScript defines
// report(data) for it) and the test waits for it with s.waitForReport(predicate). The tray:
// trayMenu(app) finds the menu the program exports on its session bus, clickTrayItem(menu, 'Quit')
// clicks an item as a panel would. Signals: programPid(app) is the program's own process (not its
// dbus-run-session), catchesSignal(pid, 'SIGTERM') tells whether it has installed its handler,
// blocksSignal(pid, 'SIGTERM') whether it holds the signal back.
import { spawn, execFile } from 'node:child_process';
import {
  existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, chmodSync, writeFileSync,
} from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { randomBytes } from 'node:crypto';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const buildDir = process.env.ORSEL_BUILD_DIR || path.join(here, '..', '..', 'build');
export const configsDir = path.join(here, 'configs');

// The build's names as names.h gives them.
export function buildName(name) {
  const names = readFileSync(path.join(buildDir, 'generated', 'orsel', 'names.h'), 'utf8');
  return new RegExp(`\\b${name} = "([^"]*)"`).exec(names)[1];
}

// The tail of a refusal: where the README explains page access. A program that runs where it was
// built names the README of its source.
export function seeAlso() {
  const doc = `file://${buildName('source_documentation')}`;
  return `. See ${doc}#remote-pages and ${doc}#remote-access`;
}

export const WINDOWS_UA =
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/108.0.0.0 Safari/537.36';

// Defines report(data) in the page: a POST of the JSON text to the test server's /report.
export const reportScript =
  "<script>window.report = (data) => fetch('/report', { method: 'POST', body: JSON.stringify(data) });</script>";

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// For a test that runs many cases in one program run: the page asks the test server for its next
// case (the body of an async function) through a held /next request, runs it, and reports an error
// it throws as { error } and every toast it shows as { toast, shown } (numbered as shown, anew in
// each document). Put caseRunnerScript in the page's head (after reportScript); serve `route` at
// /next; send(code) hands the page its next case.
export const caseRunnerScript = `<script>
  window.toastsShown = 0;
  new MutationObserver((changes) => {
    for (const change of changes)
      for (const node of change.addedNodes)
        if (node.nodeType === 1 && node.style.position === 'fixed') {
          report({ toast: node.textContent, shown: ++window.toastsShown });
        }
  }).observe(document.documentElement, { childList: true, subtree: true });
  window.addEventListener('load', async () => {
    report({ ready: true });
    for (;;) {
      const next = await fetch('/next', { method: 'POST' }).then((r) => r.text(), () => '');
      if (!next) continue;
      try {
        await new Function('return (async () => {' + next + '})()')();
      } catch (error) {
        report({ error: String(error) });
      }
    }
  });
</script>`;

export function caseQueue() {
  const pending = [];
  let waiting = null;
  return {
    route: (req, res) => {
      res.writeHead(200, { 'content-type': 'text/plain', 'cache-control': 'no-store' });
      if (pending.length) {
        res.end(pending.shift());
      } else {
        waiting = res;
        // A page that goes away (the program ended) takes its held request with it.
        res.on('close', () => { if (waiting === res) waiting = null; });
      }
    },
    send: (code) => {
      if (waiting) {
        waiting.end(code);
        waiting = null;
      } else {
        pending.push(code);
      }
    },
  };
}

// Polls fn until it returns a truthy value; throws `what` after the time-out.
export async function waitFor(fn, { timeout = 30000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
}

// Test programs are built in the build tree's tests/ folder.
export function programPath(config) {
  const name = `orsel-e2e-${config}`;
  const inTests = path.join(buildDir, 'tests', name);
  return existsSync(inTests) ? inTests : path.join(buildDir, name);
}

export function readConfig(config) {
  return JSON.parse(readFileSync(path.join(configsDir, `${config}.json`), 'utf8'));
}

// The port of the config's first window url, or null when it names none.
export function configPort(config) {
  const url = readConfig(config).windows?.[0]?.url;
  try {
    const port = new URL(url).port;
    return port ? Number(port) : null;
  } catch {
    return null;
  }
}

// The window state file's entries by label, each with its ten fields.
export function readState(file) {
  const b = readFileSync(file);
  const entries = {};
  let at = 8;
  for (let n = Number(b.readBigUInt64LE(0)); n > 0; n--) {
    const length = Number(b.readBigUInt64LE(at));
    const label = b.toString('utf8', at + 8, at + 8 + length);
    const r = at + 8 + length;
    entries[label] = {
      width: b.readDoubleLE(r), height: b.readDoubleLE(r + 8),
      x: b.readInt32LE(r + 16), y: b.readInt32LE(r + 20),
      previous_x: b.readInt32LE(r + 24), previous_y: b.readInt32LE(r + 28),
      maximized: b[r + 32], visible: b[r + 33], decorated: b[r + 34], fullscreen: b[r + 35],
    };
    at = r + 36;
  }
  return entries;
}

// --- processes ----------------------------------------------------------------------------------

// Every process a session starts carries ORSEL_E2E_TAG in its environment, and so does everything
// those start (web processes, dbus-daemon); close() ends whatever still carries the tag.
function taggedPids(tag) {
  const needle = Buffer.from(`ORSEL_E2E_TAG=${tag}\0`);
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      if (readFileSync(`/proc/${entry}/environ`).includes(needle)) pids.push(Number(entry));
    } catch {
      // gone already, or not ours to read
    }
  }
  return pids;
}

function killQuietly(pid, signal) {
  try {
    process.kill(pid, signal);
  } catch {
    // already gone
  }
}

const liveTags = new Set();
process.on('exit', () => {
  for (const tag of liveTags) for (const pid of taggedPids(tag)) killQuietly(pid, 'SIGKILL');
});

function startProcess(command, args, env, stdio = ['ignore', 'pipe', 'pipe']) {
  const child = spawn(command, args, { env, stdio, detached: true });
  const out = { stdout: '', stderr: '' };
  child.stdout?.on('data', (d) => { out.stdout += d; });
  child.stderr?.on('data', (d) => { out.stderr += d; });
  const exited = new Promise((resolve) => {
    child.on('error', (error) => resolve({ code: null, signal: null, error, ...out }));
    child.on('close', (code, signal) => resolve({ code, signal, stdout: out.stdout, stderr: out.stderr }));
  });
  // The process itself, without waiting for whatever else still holds its output open.
  const ended = new Promise((resolve) => {
    child.on('error', () => resolve({ code: null, signal: null }));
    child.on('exit', (code, signal) => resolve({ code, signal }));
  });
  return { child, out, exited, ended };
}

// The program's standard error without the session bus daemon's own complaints.
function programLines(text) {
  return text.split('\n').filter((line) => !/^dbus-daemon\[\d+\]/.test(line)).join('\n');
}

function run(command, args, env, timeout = 15000) {
  return new Promise((resolve, reject) => {
    execFile(command, args, { env, timeout }, (error, stdout, stderr) => {
      if (error) {
        error.stdout = stdout;
        error.stderr = stderr;
        reject(error);
      } else {
        resolve(stdout);
      }
    });
  });
}

// --- the display --------------------------------------------------------------------------------

async function startDisplay(env, { width = 1600, height = 1000 } = {}) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`,
    '-nolisten', 'tcp', '-noreset'], { env, stdio: ['ignore', 'ignore', 'pipe', 'pipe'], detached: true });
  let errors = '';
  xvfb.stderr.on('data', (d) => { errors += d; });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}: ${errors}`)));
  });
  const display = `:${number}`;
  const withDisplay = { ...env, DISPLAY: display };
  spawn('openbox', ['--sm-disable'], { env: withDisplay, stdio: 'ignore', detached: true });
  await waitFor(() => run('wmctrl', ['-m'], withDisplay).then(() => true, () => false),
    { timeout: 15000, what: 'openbox' });
  return { display, pid: xvfb.pid };
}

// --- the test site ------------------------------------------------------------------------------

function startServer(port, pages, reports, requests) {
  const handler = (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, 'http://localhost');
      requests.push({ method: req.method, path: url.pathname, url: req.url, headers: req.headers,
        time: Date.now() });
      // Pages of the program's own origin report here too, across origins.
      res.setHeader('access-control-allow-origin', '*');
      if (url.pathname === '/report' && req.method === 'POST') {
        let parsed;
        try {
          parsed = JSON.parse(body.toString('utf8'));
        } catch {
          parsed = body.toString('utf8');
        }
        reports.push({ body: parsed, headers: req.headers, time: Date.now() });
        res.writeHead(204);
        res.end();
        return;
      }
      const page = pages[url.pathname];
      if (page === undefined) {
        res.writeHead(404, { 'content-type': 'text/plain' });
        res.end('not found');
        return;
      }
      if (typeof page === 'function') {
        await page(req, res, body);
        return;
      }
      const { body: text, type = 'text/html; charset=utf-8', headers = {}, status = 200 } =
        typeof page === 'string' ? { body: page } : page;
      res.writeHead(status, { 'content-type': type, 'cache-control': 'no-store', ...headers });
      res.end(text);
    });
  };
  // localhost may resolve to either loopback address first: listen on both, and nowhere else.
  const listen = (host) => new Promise((resolve, reject) => {
    const server = http.createServer(handler);
    server.once('error', reject);
    server.listen(port, host, () => resolve(server));
  });
  return Promise.allSettled([listen('127.0.0.1'), listen('::1')]).then((results) => {
    if (results[0].status === 'rejected') throw results[0].reason;
    return results.filter((r) => r.status === 'fulfilled').map((r) => r.value);
  });
}

// --- the system's default handler -----------------------------------------------------------------

// Makes a recorder the default handler of the session's user for web, mail and telephone
// addresses, so that no real browser starts: it appends each address it is given to a file.
// Gives a function that lists the addresses opened so far, in order.
export async function installOpenRecorder(s) {
  const opened = path.join(s.dirs.root, 'opened.txt');
  const script = path.join(s.dirs.root, 'recorder.sh');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(script, 0o755);
  const applications = path.join(s.dirs.dataHome, 'applications');
  mkdirSync(applications, { recursive: true });
  const schemes = ['http', 'https', 'mailto', 'tel'].map((x) => `x-scheme-handler/${x}`);
  writeFileSync(path.join(applications, 'orsel-recorder.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Recorder', 'NoDisplay=true',
    `Exec=${script} %u`, `MimeType=${schemes.join(';')};`, ''].join('\n'));
  writeFileSync(path.join(s.dirs.configHome, 'mimeapps.list'),
    ['[Default Applications]', ...schemes.map((x) => `${x}=orsel-recorder.desktop`), ''].join('\n'));
  // The program looks its handler up the way gio does; refuse to go on when it would not be ours.
  const env = { ...s.baseEnv(), ...s.userEnv() };
  for (const scheme of schemes) {
    const answer = await new Promise((resolve) => execFile('gio', ['mime', scheme], { env },
      (error, stdout) => resolve(stdout)));
    if (!/: orsel-recorder\.desktop\n/.test(answer)) {
      throw new Error(`the recorder is not the default handler for ${scheme}: ${answer}`);
    }
  }
  return () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);
}

// --- the tray -----------------------------------------------------------------------------------

// The tray menu as a panel sees it: the com.canonical.dbusmenu object that the program exports on
// its own session bus (read from the environment of its dbus-run-session's child), with the menu
// item ids by label.
export async function trayMenu(app) {
  const gdbus = (args) => run('gdbus', args, process.env, 10000);
  const address = await waitFor(() => busAddress(app), { what: 'the session bus' });
  const listed = await gdbus(['call', '--address', address, '--dest', 'org.freedesktop.DBus',
    '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.ListNames']);
  const names = [...listed.matchAll(/'(:[\d.]+)'/g)].map((m) => m[1]);
  return waitFor(async () => {
    for (const dest of names) {
      const tree = await gdbus(['introspect', '--address', address, '--dest', dest,
        '--object-path', '/', '--recurse']).catch(() => '');
      const at = tree.indexOf('interface com.canonical.dbusmenu');
      if (at < 0) continue;
      const objectPath = [...tree.slice(0, at).matchAll(/node (\S+) \{/g)].pop()[1];
      const layout = await gdbus(['call', '--address', address, '--dest', dest, '--object-path',
        objectPath, '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]']);
      const items = Object.fromEntries(
        [...layout.matchAll(/\((\d+), \{[^}]*'label': <'([^']*)'>/g)].map((m) => [m[2], m[1]]));
      return { address, dest, objectPath, items };
    }
    return null;
  }, { what: 'the tray menu on the bus' });
}

// A click on the menu item with this label, as the panel reports it.
export async function clickTrayItem(menu, label) {
  if (!menu.items[label]) throw new Error(`no menu item "${label}" in ${JSON.stringify(menu.items)}`);
  await run('gdbus', ['call', '--address', menu.address, '--dest', menu.dest, '--object-path',
    menu.objectPath, '--method', 'com.canonical.dbusmenu.Event', '--', menu.items[label],
    'clicked', '<0>', '0'], process.env, 10000);
}

function busAddress(app) {
  for (const child of childPids(app.pid)) {
    try {
      const env = readFileSync(`/proc/${child}/environ`, 'utf8').split('\0');
      const entry = env.find((e) => e.startsWith('DBUS_SESSION_BUS_ADDRESS='));
      if (entry) return entry.slice('DBUS_SESSION_BUS_ADDRESS='.length);
    } catch {
      // gone
    }
  }
  return null;
}

// The program's own process (the child of its dbus-run-session), or null until it has started.
export function programPid(app) {
  for (const child of childPids(app.pid)) {
    try {
      if (readFileSync(`/proc/${child}/cmdline`, 'utf8').split('\0')[0] === app.program) return Number(child);
    } catch {
      // gone
    }
  }
  return null;
}

// The WebKit processes below `pid` (the launched process, or the program's own) whose name starts
// with `name`.
function webkitProcesses(pid, name) {
  const found = [];
  for (const child of childPids(pid)) {
    try {
      if (readFileSync(`/proc/${child}/comm`, 'utf8').startsWith(name)) found.push(Number(child));
    } catch {
      // gone
    }
    found.push(...webkitProcesses(child, name));
  }
  return found;
}

// The WebKit web processes below `pid`.
export const webProcesses = (pid) => webkitProcesses(pid, 'WebKitWebProces');
// The WebKit network processes below `pid`: the one process that does a window's HTTP.
export const networkProcesses = (pid) => webkitProcesses(pid, 'WebKitNetworkP');

// Whether the process has a handler of its own for the signal (its SigCgt mask).
export function catchesSignal(pid, signal) {
  return hasSignal(pid, 'SigCgt', signal);
}

// Whether the process's main thread blocks the signal (its SigBlk mask).
export function blocksSignal(pid, signal) {
  return hasSignal(pid, 'SigBlk', signal);
}

function hasSignal(pid, mask, signal) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const bits = status.match(new RegExp(`^${mask}:\\s*([0-9a-f]+)`, 'm'))[1];
    return ((BigInt(`0x${bits}`) >> BigInt(os.constants.signals[signal] - 1)) & 1n) === 1n;
  } catch {
    return false;
  }
}

function childPids(pid) {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').split(' ').filter(Boolean);
  } catch {
    return [];
  }
}

// --- a page the test drives ---------------------------------------------------------------------

// A page that runs the scripts the test sends it, each as the body of an async function, several
// at once, and reports each outcome: { ok: value } or { err: text } (an Error as "Error: msg").
//   const page = drivenPage(s);                 // serves it at '/' (or { path }) of the site
//   const result = await page.run('return await __ORSEL__.app.getName()');
//   const later = page.start('return await confirm("x")');  // answer a dialog, then await later
// `head` goes into the page's head before the driver, `body` into its body.
export function drivenPage(session, { path: where = '/', head = '', body = '' } = {}) {
  const queue = [];
  let waiting = null;
  let next = 0;
  // One question route per driven page, so that several can be served at once.
  const route = `/driver/next${where === '/' ? '' : where}`;
  session.pages[route] = (req, res) => {
    const send = (item) => {
      res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' });
      res.end(JSON.stringify(item));
    };
    if (queue.length) {
      send(queue.shift());
      return;
    }
    waiting = send;
    // A document that went away (a reload, the program's end) asks no more.
    res.on('close', () => { if (waiting === send) waiting = null; });
  };
  session.pages[where] = `<!doctype html><html><head>${reportScript}${head}<script>
    (() => {
      const AsyncFunction = (async () => {}).constructor;
      const settle = (p) => p.then((ok) => ({ ok: ok === undefined ? null : ok }),
        (e) => ({ err: e instanceof Error ? 'Error: ' + e.message : e }));
      const loop = async () => {
        for (;;) {
          let item;
          try {
            item = await (await fetch(${JSON.stringify(route)})).json();
          } catch {
            continue;  // the server let the question go: ask again
          }
          settle(Promise.resolve().then(() => new AsyncFunction(item.code)()))
            .then((outcome) => report({ driven: item.id, outcome }));
        }
      };
      addEventListener('DOMContentLoaded', () => { report({ drivenReady: location.href }); loop(); });
    })();
  </script></head><body>${body}</body></html>`;
  const start = (code) => {
    const item = { id: `${route}#${++next}`, code };
    if (waiting) {
      const send = waiting;
      waiting = null;
      send(item);
    } else {
      queue.push(item);
    }
    return session.waitForReport((r) => r.body.driven === item.id, { timeout: 60000 })
      .then((r) => r.body.outcome);
  };
  return {
    start,
    run: start,
    // The page (re)loaded since `after` (a time in ms).
    ready: (after = 0) => session.waitForReport((r) => r.body.drivenReady && r.time >= after,
      { timeout: 60000 }),
  };
}

// --- desktop services -----------------------------------------------------------------------------

// A notification service of the tests' own on the program's session bus: launch({ wrap }) with
// this, and each notification shown lands in `file` as one JSON line { app, icon, title, body }.
// silent: the service owns its name but never answers.
export function notificationRecorder(file, { silent = false } = {}) {
  return [path.join(buildDir, 'tests', 'orsel-test-notifications'), file, ...(silent ? ['--silent'] : [])];
}

// Another program on the session's display that takes something from the program under test and
// gives nothing back (tests/e2e/tools/x_holder.cpp): ['--clipboard'] owns the clipboard and never
// answers for it; ['--grab', 'F10', '--ctrl'] grabs that combination. Resolves once it holds them,
// with stop(), which ends it and waits for it.
export async function xHolder(s, args) {
  const { child, out, exited } = startProcess(path.join(buildDir, 'tests', 'orsel-test-xholder'),
    args, s.baseEnv());
  const stop = async () => {
    killQuietly(child.pid, 'SIGKILL');
    await exited;
  };
  const ready = await Promise.race([
    waitFor(() => out.stdout.includes('ready\n'), { what: 'the X holder', timeout: 30000 }),
    exited.then(() => false),
  ]);
  if (!ready) {
    await stop();
    throw new Error(`the X holder ${args.join(' ')} failed: ${out.stderr}`);
  }
  return { stop };
}

// --- the session --------------------------------------------------------------------------------

export class Session {
  // config: the name of tests/e2e/configs/<config>.json. Options: pages (routes of the test
  // site), port (else the config's), server (false: none), screen ({ width, height }). The X
  // server's process is s.displayPid.
  static async start(config, { pages = {}, port, server = true, screen } = {}) {
    const s = new Session(config);
    try {
      ({ display: s.display, pid: s.displayPid } = await startDisplay(s.baseEnv(), screen));
      const sitePort = port ?? configPort(config);
      if (server && sitePort) {
        s.servers = await startServer(sitePort, s.pages, s.reports, s.requests);
        s.origin = `http://localhost:${sitePort}`;
      }
      Object.assign(s.pages, pages);
    } catch (error) {
      await s.close();
      throw error;
    }
    return s;
  }

  constructor(config) {
    this.config = config;
    this.tag = randomBytes(8).toString('hex');
    liveTags.add(this.tag);
    this.root = mkdtempSync(path.join(os.tmpdir(), `orsel-e2e-${config}-`));
    this.pages = {};
    this.reports = [];
    this.requests = [];
    this.servers = [];
    this.apps = [];
    this.server = { pages: this.pages, reports: this.reports, requests: this.requests };
    this.dirs = this.freshDirs();
  }

  baseEnv() {
    const env = { ...process.env, ORSEL_E2E_TAG: this.tag, NO_AT_BRIDGE: '1' };
    delete env.WAYLAND_DISPLAY;
    if (this.display) env.DISPLAY = this.display;
    return env;
  }

  // A new set of user folders under the session's temp dir; launch() uses s.dirs, so assigning
  // s.dirs = s.freshDirs() starts the next run as a new user.
  freshDirs() {
    const root = mkdtempSync(path.join(this.root, 'user-'));
    const dirs = {
      root,
      home: path.join(root, 'home'),
      dataHome: path.join(root, 'data'),
      configHome: path.join(root, 'config'),
      cacheHome: path.join(root, 'cache'),
      runtimeDir: path.join(root, 'runtime'),
      downloadDir: path.join(root, 'downloads'),
    };
    for (const dir of Object.values(dirs)) mkdirSync(dir, { recursive: true });
    chmodSync(dirs.runtimeDir, 0o700);
    return dirs;
  }

  userEnv(dirs = this.dirs) {
    return {
      HOME: dirs.home,
      XDG_DATA_HOME: dirs.dataHome,
      XDG_CONFIG_HOME: dirs.configHome,
      XDG_CACHE_HOME: dirs.cacheHome,
      XDG_RUNTIME_DIR: dirs.runtimeDir,
      XDG_DOWNLOAD_DIR: dirs.downloadDir,
    };
  }

  // Starts the program. Options: env (overrides; a value of undefined removes the variable),
  // program (another config's program on the same display), args, wrap (a command that runs on
  // the program's session bus and starts the program itself, given after it and "--", such as
  // notificationRecorder()).
  launch({ env = {}, program = programPath(this.config), args = [], wrap = [] } = {}) {
    const full = { ...this.baseEnv(), ...this.userEnv() };
    for (const [key, value] of Object.entries(env)) {
      if (value === undefined) delete full[key];
      else full[key] = value;
    }
    const started = Date.now();
    const { child, out, exited: raw, ended } = startProcess('dbus-run-session',
      ['--', ...wrap, ...(wrap.length ? ['--'] : []), program, ...args], full);
    const exited = raw.then((done) => ({ ...done, stderr: programLines(done.stderr) }));
    const app = {
      pid: child.pid,
      program,
      started,
      exited,
      // { code, signal } as soon as dbus-run-session has ended, even while a helper that an
      // abruptly ended program left behind still holds its output.
      ended,
      get stdout() { return out.stdout; },
      get stderr() { return programLines(out.stderr); },
      // Ends the program's process group (SIGTERM, then SIGKILL) and waits for it.
      stop: async () => {
        killQuietly(-child.pid, 'SIGTERM');
        const done = await Promise.race([exited, sleep(3000).then(() => null)]);
        if (done) return done;
        killQuietly(-child.pid, 'SIGKILL');
        return exited;
      },
    };
    this.apps.push(app);
    return app;
  }

  // Waits for the program to exit by itself and gives { code, signal, stdout, stderr }.
  async waitExit(app, timeout = 30000) {
    const done = await Promise.race([app.exited, sleep(timeout).then(() => null)]);
    if (!done) throw new Error(`program still running after ${timeout} ms: ${app.stderr}`);
    return done;
  }

  // --- X -----------------------------------------------------------------------------------------

  x(command, args, timeout) {
    return run(command, args, this.baseEnv(), timeout);
  }

  // Window ids whose title is exactly `title` (a regular expression when given as RegExp).
  async findWindows(title, { visible = false } = {}) {
    const pattern = title instanceof RegExp ? title.source
      : `^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`;
    const args = ['search', ...(visible ? ['--onlyvisible'] : []), '--name', pattern];
    try {
      return (await this.x('xdotool', args)).split('\n').filter(Boolean);
    } catch {
      return [];  // xdotool exits 1 when nothing matches
    }
  }

  // Fails at once when the last launched program has ended.
  async waitForWindow(title, { timeout = 30000, visible = true } = {}) {
    const app = this.apps.at(-1);
    let ended = null;
    app?.exited.then((done) => { ended = done; });
    const ids = await waitFor(async () => {
      if (ended) {
        throw new Error(`program ended (code ${ended.code}) before window "${title}": ${ended.stderr}`);
      }
      const found = await this.findWindows(title, { visible });
      return found.length ? found : null;
    }, { timeout, what: `window "${title}"` });
    return ids[0];
  }

  // { x, y, width, height, mapState, viewable } of a window's client area, from xwininfo.
  async geometry(id) {
    // While the window manager maps or unmaps the window it makes or destroys the frame around
    // it, and xwininfo, which looks at the frame too, can fail with BadWindow or BadDrawable on a
    // frame it saw a moment before: ask again. A window that is really gone fails every time.
    let text;
    for (let attempt = 1; ; attempt++) {
      try {
        text = await this.x('xwininfo', ['-id', id]);
        break;
      } catch (error) {
        if (attempt === 5 || !/Bad ?(Window|Drawable)/.test(error.stderr ?? '')) throw error;
        await sleep(100);
      }
    }
    const field = (name) => text.match(new RegExp(`${name}:\\s+(-?\\w+)`))?.[1];
    return {
      x: Number(field('Absolute upper-left X')),
      y: Number(field('Absolute upper-left Y')),
      width: Number(field('Width')),
      height: Number(field('Height')),
      mapState: field('Map State'),
      viewable: field('Map State') === 'IsViewable',
    };
  }

  async title(id) {
    return (await this.x('xdotool', ['getwindowname', id])).replace(/\n$/, '');
  }

  // xdotool key names, e.g. key('ctrl+alt+k') or key('ctrl+plus', 'ctrl+0').
  async key(...keys) {
    await this.x('xdotool', ['key', ...keys]);
  }

  async screenshot(file) {
    await this.x('import', ['-window', 'root', file], 30000);
    return file;
  }

  // --- the site ----------------------------------------------------------------------------------

  // The first report (a page's POST to /report) for which predicate({ body, headers, time })
  // holds; reports already received count.
  waitForReport(predicate = () => true, { timeout = 30000 } = {}) {
    return waitFor(() => this.reports.find(predicate), { timeout, interval: 50, what: 'report' });
  }

  waitForRequest(predicate, { timeout = 30000 } = {}) {
    return waitFor(() => this.requests.find(predicate), { timeout, interval: 50, what: 'request' });
  }

  // Ends every program, the servers, openbox and Xvfb, then removes the temp dir.
  async close() {
    await Promise.all(this.apps.map((app) => app.stop()));
    await Promise.all(this.servers.map((server) => new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(resolve);
    })));
    for (const pid of taggedPids(this.tag)) killQuietly(pid, 'SIGTERM');
    await waitFor(() => taggedPids(this.tag).length === 0, { timeout: 3000, what: 'exit' })
      .catch(() => { for (const pid of taggedPids(this.tag)) killQuietly(pid, 'SIGKILL'); });
    liveTags.delete(this.tag);
    rmSync(this.root, { recursive: true, force: true });
  }
}
