// Download benchmark in the real program: a page-made 16 MiB blob saved from the click to the
// complete file (through the page's byte command, and through the web view's own download), and
// a 256 MiB web-view download against `curl -o` on loopback. Prints the time and the peak extra
// memory (PSS summed over the program's process tree, above the idle figure before the click).
// Asserts nothing.
//
//   ORSEL_BUILD_DIR=/work/main/build node bench/engine_download.mjs
//
// Uses the end-to-end program orsel-e2e-engine_downloads (its site is http://localhost:38930/);
// run it in a network namespace of its own when others use that port.
import { execFile } from 'node:child_process';
import { createRequire } from 'node:module';
import { Worker } from 'node:worker_threads';
import { existsSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Session, reportScript, sleep, waitFor } from '../tests/e2e/harness.mjs';

const require = createRequire(import.meta.url);
const MiB = 1024 * 1024;
const BLOB = 16 * MiB;
const BIG = 256 * MiB;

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
const s = await Session.start('engine_downloads', {
  pages: {
    '/': page,
    '/next': (req, res) => { res.writeHead(200, { 'content-type': 'text/plain' }); waiting = res; },
    '/big': (req, res) => {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': BIG,
        'content-disposition': 'attachment; filename="big.bin"' });
      let left = BIG / MiB;
      const pump = () => {
        while (left > 0) {
          left -= 1;
          if (!res.write(chunk)) return res.once('drain', pump);
        }
        res.end();
      };
      pump();
    },
  },
});

// PSS in kB of the tree below `root`, the session bus left out. Also the body of the sampling
// worker below, so it takes nothing from outside.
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
  let total = 0;
  const walk = (pid) => {
    for (const child of byParent.get(pid) || []) {
      if (child.comm === 'dbus-daemon') continue;
      try {
        const m = read(`/proc/${child.pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m);
        if (m) total += Number(m[1]);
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
    let peak = 0;
    while (Atomics.load(stop, 0) === 0) {
      peak = Math.max(peak, treePss(workerData.root));
      Atomics.wait(stop, 0, 0, 20);
    }
    parentPort.postMessage(Math.max(peak, treePss(workerData.root)));`,
  { eval: true, workerData: { root, stop: stop.buffer } });
  const peak = new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
  await done.catch(() => {});
  Atomics.store(stop, 0, 1);
  Atomics.notify(stop, 0);
  return peak;
}

const folder = () => s.dirs.downloadDir;
const complete = (name, size) => {
  const file = path.join(folder(), name);
  return existsSync(file) && statSync(file).size === size;
};

async function measure(app, name, size, code) {
  await sleep(2000);
  const idle = treePss(app.pid);
  const start = performance.now();
  await waitFor(() => waiting, { what: 'the page' });
  send(code);
  const done = waitFor(() => complete(name, size), { interval: 5, timeout: 120000, what: name });
  const peak = await peakWhile(app.pid, done);
  await done;
  return { seconds: (performance.now() - start) / 1000, extraMiB: (peak - idle) / 1024 };
}

const blobCode = (dispatch) => `
  const bytes = new Uint8Array(${BLOB});
  for (let i = 0; i < bytes.length; i += 4096) bytes[i] = i & 255;
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([bytes]));
  a.download = '${dispatch ? 'engine' : 'bytes'}.bin';
  ${dispatch ? "a.dispatchEvent(new MouseEvent('click'));" : 'a.click();'}`;

function curlSeconds(url, out) {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    execFile('curl', ['-s', '-o', out, url], (error) => (error ? reject(error)
      : resolve((performance.now() - start) / 1000)));
  });
}

try {
  const app = s.launch({ env: { LANG: 'C' } });
  await s.waitForReport((r) => r.body.ready, { timeout: 60000 });
  const bytes = await measure(app, 'bytes.bin', BLOB, blobCode(false));
  const engineBlob = await measure(app, 'engine.bin', BLOB, blobCode(true));
  const big = await measure(app, 'big.bin', BIG, `
    const a = document.createElement('a'); a.href = '/big'; document.body.appendChild(a);
    a.click();`);
  const curl = await curlSeconds(`${s.origin}/big`, path.join(s.root, 'curl.bin'));
  await app.stop();

  const fmt = (x) => x.toFixed(2);
  console.log(`cores ${os.cpus().length}, load ${os.loadavg()[0].toFixed(1)}`);
  console.log(`16 MiB blob, page sends the bytes:  ${fmt(bytes.seconds)} s, peak extra ${fmt(bytes.extraMiB)} MiB (${fmt(bytes.extraMiB / 16)} x the blob)`);
  console.log(`16 MiB blob, web view downloads it: ${fmt(engineBlob.seconds)} s, peak extra ${fmt(engineBlob.extraMiB)} MiB (${fmt(engineBlob.extraMiB / 16)} x the blob)`);
  console.log(`256 MiB web-view download:          ${fmt(big.seconds)} s, peak extra ${fmt(big.extraMiB)} MiB`);
  console.log(`256 MiB curl -o:                    ${fmt(curl)} s; ratio ${fmt(big.seconds / curl)}`);
} finally {
  await s.close();
}
