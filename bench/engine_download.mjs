// Download benchmark in the real program: a page-made 16 MiB blob saved from the click to the
// complete file (clicked with a.click() and by a dispatched click that cannot be cancelled), a
// page-made 1 GiB blob saved with a.click() (the event script takes the click and has the web view
// download it) against the web view's own download of the same blob (a link the script leaves
// alone), 40 blobs of 25 MiB made and revoked (the process tree's memory before and after), a
// 256 MiB web-view download against `curl -o` on loopback, and large static files (256 MiB and
// 1 GiB, `Accept-Ranges: bytes`), which the program fetches again itself, against Chromium's
// --app mode and `curl -o`, interleaved. Prints the time and the peak extra
// memory (PSS summed over the program's process tree, above the idle figure before the click, the
// blob already made; for the blob also above the figure before the page made it; for
// the 256 MiB download also its anonymous and shared-memory part alone).
// For the 256 MiB download it also prints when the server saw the request and handed over the
// last byte, and the same download in a bare web view (build/bench/webkit_download_probe, none of
// the program's code in the way). Asserts nothing.
//
//   ORSEL_BUILD_DIR=/work/main/build node bench/engine_download.mjs [blob|gib|revoke|big|static] [runs]
//
// With `blob` only the two 16 MiB blob figures are taken, with `gib` only the 1 GiB blob, with
// `revoke` only the made and revoked blobs, with `big` only the 256 MiB download and curl,
// with `static` only the large static files (`runs` rounds, 3 by default; medians). For those the
// time runs from the moment the server sees the first request for the file (Orsel's web view's,
// Chromium's, curl's) to the complete file under its name; Orsel's also from the click, and its
// peak extra memory as above.
//
// Uses the end-to-end program orsel-e2e-engine_downloads (its site is http://localhost:28930/);
// run it in a network namespace of its own when others use that port.
import { execFile, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { Worker } from 'node:worker_threads';
import { existsSync, mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Session, buildDir, reportScript, sleep, waitFor } from '../tests/e2e/harness.mjs';

const require = createRequire(import.meta.url);
const MiB = 1024 * 1024;
const BLOB = 16 * MiB;
const BIG = 256 * MiB;
const phase = process.argv[2] || 'all';
const phases = ['all', 'blob', 'gib', 'revoke', 'big', 'static'];
if (!phases.includes(phase)) throw new Error(`unknown phase ${phase}: ${phases.join(', ')}`);
const GIB = 1024 * MiB;
const runs = Number(process.argv[3] || 3);
const STATIC_SIZES = [256 * MiB, 1024 * MiB];

// The page runs the scripts the benchmark hands it through a held /next request.
let waiting = null;
const send = (code) => { waiting.end(code); waiting = null; };
const page = `<!doctype html><html><head>${reportScript}<script>
  window.addEventListener('load', async () => {
    report({ ready: true });
    for (;;) {
      const next = await fetch('/next', { method: 'POST' }).then((r) => r.text(), () => '');
      if (next) await new Function('return (async () => {' + next + '})()')();
    }
  });
</script></head><body>bench</body></html>`;

const chunk = Buffer.alloc(MiB, 'orsel bench data ');
const served = {};  // when the last /big request came and when its last byte was handed over
const firstRequest = {};  // by file name: when the server first saw a request for it

// Writes `size` bytes of the bench data after the head.
function pump(res, size) {
  let left = size / MiB;
  const more = () => {
    while (left > 0) {
      left -= 1;
      if (!res.write(chunk)) return res.once('drain', more);
    }
    res.end();
  };
  res.on('error', () => {});
  more();
}
const s = await Session.start('engine_downloads', {
  pages: {
    '/': page,
    '/next': (req, res) => { res.writeHead(200, { 'content-type': 'text/plain' }); waiting = res; },
    '/big': (req, res) => {
      served.request = performance.now();
      res.once('finish', () => { served.sent = performance.now(); });
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': BIG,
        'content-disposition': 'attachment; filename="big.bin"' });
      pump(res, BIG);
    },
    // A static file as file servers give it: ?size=<bytes>&name=<file name>.
    '/static': (req, res) => {
      const query = new URL(req.url, 'http://x').searchParams;
      const size = Number(query.get('size'));
      const name = query.get('name');
      firstRequest[name] ??= performance.now();
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': size,
        'accept-ranges': 'bytes', 'content-disposition': `attachment; filename="${name}"` });
      pump(res, size);
    },
    // Chromium's page: it clicks the link to the file once loaded.
    '/chromium': (req, res) => {
      const href = `/static${new URL(req.url, 'http://x').search}`;
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(`<!doctype html><a id="l" href="${href}">file</a>
        <script>addEventListener('load', () => document.getElementById('l').click());</script>`);
    },
  },
});

// PSS in kB of the tree below `root`, the session bus left out: [all of it, its anonymous and
// shared-memory part]. The file part is mostly the libraries' pages, whose share changes as other
// programs that map them (other web views on the machine) start and end. Also the body of the
// sampling worker below, so it takes nothing from outside.
function treePss(root) {
  const { readdirSync: list, readFileSync: read } = require('node:fs');
  const byParent = new Map();
  for (const entry of list('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = read(`/proc/${entry}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!byParent.has(ppid)) byParent.set(ppid, []);
      byParent.get(ppid).push({ pid: Number(entry), comm });
    } catch {
      // gone
    }
  }
  const total = [0, 0];
  const kB = (text, field) => Number(new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? 0);
  const walk = (pid) => {
    for (const child of byParent.get(pid) || []) {
      if (child.comm === 'dbus-daemon') continue;
      try {
        const text = read(`/proc/${child.pid}/smaps_rollup`, 'utf8');
        total[0] += kB(text, 'Pss');
        total[1] += kB(text, 'Pss_Anon') + kB(text, 'Pss_Shmem');
      } catch {
        // gone
      }
      walk(child.pid);
    }
  };
  walk(root);
  return total;
}

// Samples the tree's memory until `done` resolves; gives the highest figure. The sampling reads
// /proc of every process, which takes long on a busy machine: it runs on a thread of its own, so
// that the test server, on this thread, serves the download at full speed meanwhile.
async function peakWhile(root, done) {
  const stop = new Int32Array(new SharedArrayBuffer(4));
  const worker = new Worker(`
    const { workerData, parentPort } = require('node:worker_threads');
    const treePss = ${treePss.toString()};
    const stop = new Int32Array(workerData.stop);
    let peak = [0, 0];
    const higher = (now) => now.map((kB, i) => Math.max(kB, peak[i]));
    while (Atomics.load(stop, 0) === 0) {
      peak = higher(treePss(workerData.root));
      Atomics.wait(stop, 0, 0, 20);
    }
    parentPort.postMessage(higher(treePss(workerData.root)));`,
  { eval: true, workerData: { root, stop: stop.buffer } });
  const peak = new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
  await done.catch(() => {});
  Atomics.store(stop, 0, 1);
  Atomics.notify(stop, 0);
  return peak;
}

const folder = () => s.dirs.downloadDir;
const complete = (name, size) => {
  const file = path.resolve(folder(), name);
  return existsSync(file) && statSync(file).size === size;
};

async function measure(app, name, size, code, prepare) {
  await sleep(2000);
  const before = treePss(app.pid);
  let idle = before;
  if (prepare) {
    await waitFor(() => waiting, { what: 'the page' });
    send(prepare + '\nreport({ prepared: true });');
    await s.waitForReport((r) => r.body.prepared, { timeout: 300000 });
    await sleep(2000);
    idle = treePss(app.pid);
  }
  const start = performance.now();
  await waitFor(() => waiting, { what: 'the page' });
  send(code);
  const done = waitFor(() => complete(name, size), { interval: 5, timeout: 300000, what: name });
  const peak = await peakWhile(app.pid, done);
  await done;
  return { start, seconds: (performance.now() - start) / 1000, extraMiB: (peak[0] - idle[0]) / 1024,
    anonMiB: (peak[1] - idle[1]) / 1024, withPrepareMiB: (peak[0] - before[0]) / 1024 };
}

// The page makes the blob and its link first; the click comes once the memory has settled, so the
// figure from the click leaves out what making the blob cost the page.
const blobMaking = (name) => `
  const bytes = new Uint8Array(${BLOB});
  for (let i = 0; i < bytes.length; i += 4096) bytes[i] = i & 255;
  window.benchLink = document.createElement('a');
  window.benchLink.href = URL.createObjectURL(new Blob([bytes]));
  window.benchLink.download = '${name}';`;
const blobClick = (dispatch) => (dispatch ? "benchLink.dispatchEvent(new MouseEvent('click'));"
  : 'benchLink.click();');

// 1 GiB of distinct bytes, made a MiB at a time as a page that assembles a file does.
const gibMaking = (name) => `
  const parts = [];
  for (let m = 0; m < 1024; ++m) {
    const bytes = new Uint8Array(${MiB});
    for (let i = 0; i < bytes.length; i += 4096) bytes[i] = (i + m) & 255;
    parts.push(bytes);
  }
  window.benchBlob = new Blob(parts);
  window.benchLink = document.createElement('a');
  window.benchLink.href = URL.createObjectURL(window.benchBlob);
  window.benchLink.download = '${name}';`;
// A link the event script leaves to the web view: made from markup and never placed in the page.
const gibEngineLink = (name) => `
  const box = document.createElement('div');
  box.innerHTML = '<a download="${name}">x</a>';
  window.benchLink = box.firstChild;
  window.benchLink.href = URL.createObjectURL(window.benchBlob);`;

function curlSeconds(url, out) {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    execFile('curl', ['-s', '-o', out, url], (error) => (error ? reject(error)
      : resolve((performance.now() - start) / 1000)));
  });
}

// The same download in a bare web view on the same display: from the start to the complete file.
async function bareSeconds() {
  const file = path.join(s.root, 'bare.bin');
  const start = performance.now();
  const probe = s.launch({ program: path.join(buildDir, 'bench', 'webkit_download_probe'),
    args: [`${s.origin}/big`, file] });
  const done = await s.waitExit(probe, 120000);
  if (done.code !== 0 || !complete(file, BIG)) throw new Error(`bare download failed: ${done.stderr}`);
  return { seconds: (performance.now() - start) / 1000, engine: /^([\d.]+) s, /m.exec(done.stdout)?.[1] };
}

const staticLink = (size, name) => `/static?size=${size}&name=${name}`;
const sizeName = (size) => (size >= 1024 * MiB ? `${size / 1024 / MiB} GiB` : `${size / MiB} MiB`);
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// Orsel: the page clicks a link to the file; the program takes the web view's download over.
async function orselStatic(app, size, name) {
  await sleep(2000);
  const idle = treePss(app.pid);
  await waitFor(() => waiting, { what: 'the page' });
  const click = performance.now();
  send(`const a = document.createElement('a'); a.href = '${staticLink(size, name)}';
    document.body.appendChild(a); a.click(); a.remove();`);
  const done = waitFor(() => complete(name, size), { interval: 5, timeout: 300000, what: name });
  const peak = await peakWhile(app.pid, done);
  await done;
  const end = performance.now();
  rmSync(path.resolve(folder(), name));
  return { seconds: (end - firstRequest[name]) / 1000, fromClick: (end - click) / 1000,
    extraMiB: (peak[0] - idle[0]) / 1024 };
}

// Chromium in --app mode, a fresh profile that saves downloads into a folder of its own without
// asking; its page clicks the link once loaded.
async function chromiumStatic(size, name) {
  const profile = mkdtempSync(path.join(os.tmpdir(), 'orsel-bench-chromium-'));
  const downloads = path.join(profile, 'downloads');
  mkdirSync(path.join(profile, 'Default'), { recursive: true });
  writeFileSync(path.join(profile, 'Default', 'Preferences'), JSON.stringify({
    download: { default_directory: downloads, prompt_for_download: false, directory_upgrade: true },
    safebrowsing: { enabled: false },
  }));
  const chromium = spawn('/usr/bin/chromium', [
    `--app=${s.origin}/chromium?size=${size}&name=${name}`, '--no-sandbox', '--disable-gpu',
    '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--disable-quic', `--user-data-dir=${profile}`,
  ], { env: { ...s.baseEnv(), ...s.userEnv() }, stdio: 'ignore', detached: true });
  try {
    const file = path.join(downloads, name);
    await waitFor(() => existsSync(file) && statSync(file).size === size,
      { interval: 5, timeout: 300000, what: `chromium's ${name}` });
    return { seconds: (performance.now() - firstRequest[name]) / 1000 };
  } finally {
    try {
      process.kill(-chromium.pid, 'SIGKILL');
    } catch {
      // gone
    }
    await sleep(500);
    rmSync(profile, { recursive: true, force: true });
  }
}

async function curlStatic(size, name) {
  const out = path.join(s.root, name);
  const seconds = await curlSeconds(`${s.origin}${staticLink(size, name)}`, out);
  rmSync(out);
  return { seconds };
}

try {
  const lines = [];
  if (phase === 'static' || phase === 'all') {
    const app = s.launch({ env: { LANG: 'C' } });
    await s.waitForReport((r) => r.body.ready, { timeout: 60000 });
    const results = new Map(STATIC_SIZES.map((size) => [size, { orsel: [], chromium: [], curl: [] }]));
    for (let run = 0; run < runs; run += 1) {
      for (const size of STATIC_SIZES) {
        const r = results.get(size);
        const name = (tool) => `${tool}-${size / MiB}-${run}.bin`;
        r.orsel.push(await orselStatic(app, size, name('orsel')));
        r.chromium.push(await chromiumStatic(size, name('chromium')));
        r.curl.push(await curlStatic(size, name('curl')));
      }
    }
    await app.stop();
    const fmt = (x) => x.toFixed(2);
    lines.push(`large static files (Accept-Ranges: bytes), median of ${runs} interleaved runs, `
      + 'seconds from the first request to the complete file:');
    for (const [size, r] of results) {
      const orsel = median(r.orsel.map((m) => m.seconds));
      const chromium = median(r.chromium.map((m) => m.seconds));
      const curl = median(r.curl.map((m) => m.seconds));
      const peak = Math.max(...r.orsel.map((m) => m.extraMiB));
      lines.push(`${sizeName(size).padStart(8)}: Orsel ${fmt(orsel)} s (from the click `
        + `${fmt(median(r.orsel.map((m) => m.fromClick)))} s), Chromium --app ${fmt(chromium)} s, `
        + `curl -o ${fmt(curl)} s; Orsel/Chromium ${fmt(orsel / chromium)} (goal <= 1), `
        + `Orsel/curl ${fmt(orsel / curl)} (goal <= 1.5); Orsel's peak extra memory `
        + `${fmt(peak)} MiB (goal <= 64)`);
    }
  }
  if (phase !== 'static') {
    const app = s.launch({ env: { LANG: 'C' } });
    await s.waitForReport((r) => r.body.ready, { timeout: 60000 });
    const fmt = (x) => x.toFixed(2);
    if (phase === 'all' || phase === 'blob') {
      const bytes = await measure(app, 'bytes.bin', BLOB, blobClick(false), blobMaking('bytes.bin'));
      const engineBlob = await measure(app, 'engine.bin', BLOB, blobClick(true),
        blobMaking('engine.bin'));
      const blobLine = (what, m) => `16 MiB blob, ${what} ${fmt(m.seconds)} s, peak extra from the `
        + `click ${fmt(m.extraMiB)} MiB (${fmt(m.extraMiB / 16)} x the blob; with the page's making `
        + `of the blob ${fmt(m.withPrepareMiB)} MiB, ${fmt(m.withPrepareMiB / 16)} x)`;
      lines.push(blobLine('a.click():        ', bytes));
      lines.push(blobLine('dispatched click: ', engineBlob));
    }
    if (phase === 'all' || phase === 'gib') {
      const taken = await measure(app, 'gib.bin', GIB, blobClick(false), gibMaking('gib.bin'));
      rmSync(path.resolve(folder(), 'gib.bin'));
      const own = await measure(app, 'gib-engine.bin', GIB, blobClick(false),
        gibEngineLink('gib-engine.bin'));
      rmSync(path.resolve(folder(), 'gib-engine.bin'));
      lines.push(`1 GiB blob, a.click() saved by the program: ${fmt(taken.seconds)} s, peak extra `
        + `from the click ${fmt(taken.extraMiB)} MiB (goal <= 128)`);
      lines.push(`1 GiB blob, the web view's own download:   ${fmt(own.seconds)} s, peak extra `
        + `from the click ${fmt(own.extraMiB)} MiB; ratio ${fmt(taken.seconds / own.seconds)} (goal <= 2)`);
      await waitFor(() => waiting, { what: 'the page' });
      send('window.benchBlob = null; window.benchLink = null;');
    }
    if (phase === 'all' || phase === 'revoke') {
      await sleep(2000);
      const start = treePss(app.pid)[0];
      await waitFor(() => waiting, { what: 'the page' });
      send(`for (let n = 0; n < 40; ++n) {
          const url = URL.createObjectURL(new Blob([new Uint8Array(25 * ${MiB}).fill(n)]));
          await new Promise((resolve) => setTimeout(resolve, 20));
          URL.revokeObjectURL(url);
        }
        report({ revoked: true });`);
      await s.waitForReport((r) => r.body.revoked, { timeout: 120000 });
      // The engine lets a blob go once its page object is collected: the figure is taken as it
      // settles, for up to half a minute.
      let after = treePss(app.pid)[0];
      for (let i = 0; i < 30 && after - start > 64 * 1024; ++i) {
        await sleep(1000);
        after = treePss(app.pid)[0];
      }
      lines.push(`40 x 25 MiB blobs made and revoked: process tree ${fmt((after - start) / 1024)} MiB `
        + 'above where it started (goal <= 64)');
    }
    const big = !['all', 'big'].includes(phase) ? null : await measure(app, 'big.bin', BIG, `
      const a = document.createElement('a'); a.href = '/big'; document.body.appendChild(a);
      a.click();`);
    const at = (t) => fmt((t - big.start) / 1000);
    const steps = big && `request at ${at(served.request)} s, last byte sent at ${at(served.sent)} s`;
    // The engine's reading alone: the page fetches the same answer and drops it, no file written.
    const read = big && await (async () => {
      const start = performance.now();
      await waitFor(() => waiting, { what: 'the page' });
      send(`const reader = (await fetch('/big')).body.getReader();
        let n = 0;
        for (let r = await reader.read(); !r.done; r = await reader.read()) n += r.value.length;
        report({ fetched: n });`);
      const { body } = await s.waitForReport((r) => r.body.fetched !== undefined, { timeout: 120000 });
      if (body.fetched !== BIG) throw new Error(`the page read ${body.fetched} bytes`);
      return (performance.now() - start) / 1000;
    })();
    await app.stop();
    if (big) {
      const curl = await curlSeconds(`${s.origin}/big`, path.join(s.root, 'curl.bin'));
      const bare = await bareSeconds();
      lines.push(`256 MiB web-view download:          ${fmt(big.seconds)} s, peak extra ${fmt(big.extraMiB)} MiB, anonymous ${fmt(big.anonMiB)} MiB (${steps})`);
      lines.push(`256 MiB curl -o:                    ${fmt(curl)} s; ratio ${fmt(big.seconds / curl)}`);
      lines.push(`256 MiB read by the page, no file:  ${fmt(read)} s; ratio to curl ${fmt(read / curl)}`);
      lines.push(`256 MiB bare web view download:     ${fmt(bare.seconds)} s (engine's own: ${bare.engine} s); ratio to curl ${fmt(bare.seconds / curl)}`);
    }
  }
  lines.unshift(`cores ${os.cpus().length}, load ${os.loadavg()[0].toFixed(1)}`);
  for (const line of lines) console.log(line);
} finally {
  await s.close();
}
