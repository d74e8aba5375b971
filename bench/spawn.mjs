// Spawned programs benchmark, in the real program from a page of its site:
//  - a program that prints 256 MiB as fast as it can, to a page that takes each piece as it
//    comes: the time and rate, and the longest round trip meanwhile of a probe that the main
//    thread alone answers (an unknown operation, every 10 ms): an upper bound on how late the
//    main loop ran while the output went through it;
//  - a program that prints without end (yes) to a page whose script is busy for 3 s: what the
//    page got, and the program process's peak extra memory (resident) over what it held before
//    either run, which the host's pause of the output keeps bounded.
// Prints figures; asserts nothing.
//
//   unshare --net -- bash -c 'ip link set lo up && ORSEL_BUILD_DIR=$PWD/build node bench/spawn.mjs'
//
// Uses the end-to-end program orsel-e2e-proc (its shell configuration allows /bin/sh -c).
import { Session, reportScript } from '../tests/e2e/harness.mjs';
import { descendants, probeScript, statusKb } from './processes.mjs';

const page = `<!doctype html><html><head>${reportScript}${probeScript}<script>
  const api = window.__ORSEL__;
  const run = (script, onText, started = () => {}) => new Promise((resolve, reject) => {
    api.shell.spawn('/bin/sh', ['-c', script], { onStdout: onText, onClose: resolve })
      .then(started, reject);
  });
  document.addEventListener('DOMContentLoaded', async () => {
    await report({ phase: 'ready' });
    await new Promise((r) => setTimeout(r, 1500));

    const stopProbe = probeMainLoop();
    let bytes = 0;
    const t = performance.now();
    const end = await run('head -c 268435456 /dev/zero | tr "\\\\0" x', (text) => { bytes += text.length; });
    const ms = performance.now() - t;
    const probeMax = await stopProbe();
    await report({ phase: 'fast', ms, bytes, end, probeMax });

    let got = 0;
    let stalled = false;
    await run('exec yes', (text) => {
      got += text.length;
      if (stalled) return;
      stalled = true;
      const until = Date.now() + 3000;
      while (Date.now() < until) {}
    }, (child) => setTimeout(() => child.kill(), 4000));
    await report({ phase: 'slow', got });
  });
</script></head><body>bench</body></html>`;

const s = await Session.start('proc', { pages: { '/': page } });
try {
  const app = s.launch();
  await s.waitForReport((r) => r.body.phase === 'ready', { timeout: 120000 });
  const program = descendants(app.pid).find((p) => p.comm.startsWith('orsel'));
  const before = statusKb(program.pid, 'VmRSS');
  const mib = (kb) => (kb / 1024).toFixed(1);
  const fast = (await s.waitForReport((r) => r.body.phase === 'fast', { timeout: 300000 })).body;
  const afterFast = statusKb(program.pid, 'VmHWM');
  const slow = (await s.waitForReport((r) => r.body.phase === 'slow', { timeout: 120000 })).body;
  const afterSlow = statusKb(program.pid, 'VmHWM');
  await app.stop();
  console.log(`256 MiB of output to a page that keeps up: ${fast.ms.toFixed(0)} ms `
    + `(${(fast.bytes / 1048576 / (fast.ms / 1000)).toFixed(0)} MiB/s), ${fast.bytes} bytes arrived, `
    + `exit ${JSON.stringify(fast.end)}; longest main-thread probe round trip meanwhile `
    + `${fast.probeMax.toFixed(1)} ms; program's peak extra memory ${mib(afterFast - before)} MiB`);
  console.log(`endless output to a page busy for 3 s, then killed: the page got `
    + `${(slow.got / 1048576).toFixed(1)} MiB; program's peak extra memory after both runs `
    + `${mib(afterSlow - before)} MiB`);
} finally {
  await s.close();
}
