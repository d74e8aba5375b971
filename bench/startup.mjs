// Start-up benchmark: Orsel against Chromium's --app mode on the same local page, side by side.
// Prints, for each, the median time from process start to the page's DOMContentLoaded and the
// memory of the whole process tree once the page has been idle for a while, then the ratios
// Orsel / Chromium. Asserts nothing. Memory is the sum of PSS and, beside it, of private memory
// (USS): PSS shares library pages among every process that maps them, so other WebKit or
// Chromium processes running on the machine lower it; USS does not move with them.
//
//   ORSEL_BUILD_DIR=/work/main/build node bench/startup.mjs [runs]
//
// Uses the end-to-end program orsel-e2e-startup (its site is http://localhost:28100/).
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Session, sleep } from '../tests/e2e/harness.mjs';
import { children } from './processes.mjs';

const runs = Number(process.argv[2] || 5);
const IDLE_MS = 4000;

const page = `<!doctype html><html><head><meta charset="utf-8"><title>bench</title>
<style>body { font: 15px sans-serif; margin: 2em; } li { margin: .2em 0; }</style>
<script>
  document.addEventListener('DOMContentLoaded', () => {
    const nav = performance.getEntriesByType('navigation')[0];
    fetch('/report', { method: 'POST', body: JSON.stringify({
      run: new URLSearchParams(location.search).get('run') || document.cookie,
      ready: performance.timeOrigin + nav.domContentLoadedEventStart,
    }) });
  });
</script></head><body><h1>A local page</h1><ul>${
  Array.from({ length: 200 }, (_, i) => `<li>Item ${i}: some text to lay out and paint</li>`).join('')
}</ul></body></html>`;

// Sum of PSS (kB) over the tree below `root`, leaving out the session bus the harness runs.
function treePss(root) {
  const byParent = children();
  const parts = [];
  const walk = (pid) => {
    for (const child of byParent.get(pid) || []) {
      if (child.comm !== 'dbus-daemon') {
        const kb = pss(child.pid);
        if (kb !== null) parts.push({ comm: child.comm, ...kb });
      }
      walk(child.pid);
    }
  };
  walk(root);
  return parts;
}

// { kb: PSS, uss: private memory } in kB.
function pss(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
    return { kb: field('Pss'), uss: field('Private_Clean') + field('Private_Dirty') };
  } catch {
    return null;  // gone
  }
}

const measure = (ms, parts) => ({
  ms, parts, kb: parts.reduce((sum, p) => sum + p.kb, 0),
  uss: parts.reduce((sum, p) => sum + p.uss, 0), processes: parts.length,
});

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const s = await Session.start('startup', { pages: { '/': page } });
const results = { orsel: [], chromium: [] };
try {
  for (let i = 0; i < runs; i += 1) {
    // Orsel: a fresh profile each run, as at a first start.
    s.dirs = s.freshDirs();
    const before = s.reports.length;
    const app = s.launch();
    const report = await s.waitForReport((r) => s.reports.indexOf(r) >= before);
    await sleep(IDLE_MS);
    results.orsel.push(measure(report.body.ready - app.started, treePss(app.pid)));
    await app.stop();

    // Chromium in app mode, with the page tests' flags and a fresh profile.
    const profile = mkdtempSync(path.join(os.tmpdir(), 'orsel-bench-chromium-'));
    const started = Date.now();
    const chromium = spawn('/usr/bin/chromium', [
      `--app=${s.origin}/?run=chromium${i}`, '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-quic', `--user-data-dir=${profile}`,
    ], { env: { ...s.baseEnv(), ...s.userEnv() }, stdio: 'ignore', detached: true });
    const seen = await s.waitForReport((r) => r.body.run === `chromium${i}`);
    await sleep(IDLE_MS);
    const parts = [{ comm: 'chromium', ...(pss(chromium.pid) ?? { kb: 0, uss: 0 }) },
      ...treePss(chromium.pid)];
    results.chromium.push(measure(seen.body.ready - started, parts));
    try {
      process.kill(-chromium.pid, 'SIGKILL');
    } catch {
      // gone
    }
    await sleep(500);
    rmSync(profile, { recursive: true, force: true });
  }
} finally {
  await s.close();
}

const summary = Object.fromEntries(Object.entries(results).map(([name, list]) => [name, {
  ms: median(list.map((r) => r.ms)),
  mb: median(list.map((r) => r.kb)) / 1024,
  ussMb: median(list.map((r) => r.uss)) / 1024,
  processes: median(list.map((r) => r.processes)),
}]));
console.log(`start-up to DOMContentLoaded and idle memory of the process tree, median of ${runs} runs`);
for (const [name, r] of Object.entries(summary)) {
  console.log(`${name.padEnd(9)} ${r.ms.toFixed(0).padStart(6)} ms  PSS ${r.mb.toFixed(1).padStart(7)} MB  ` +
    `USS ${r.ussMb.toFixed(1).padStart(7)} MB  ${r.processes} processes`);
}
for (const [name, list] of Object.entries(results)) {
  const last = list.at(-1).parts
    .map((p) => `${p.comm} ${(p.kb / 1024).toFixed(1)}/${(p.uss / 1024).toFixed(1)}`).join(', ');
  console.log(`  ${name} processes, last run (PSS/USS MB): ${last}`);
}
console.log(`ratio orsel/chromium: time ${(summary.orsel.ms / summary.chromium.ms).toFixed(2)}, ` +
  `memory PSS ${(summary.orsel.mb / summary.chromium.mb).toFixed(2)}, ` +
  `USS ${(summary.orsel.ussMb / summary.chromium.ussMb).toFixed(2)} (goal: at most 0.5 each)`);
