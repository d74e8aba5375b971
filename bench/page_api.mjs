// Page API benchmark, in the real program from a page of its site:
//  - a 64 MiB file written and read back through fs.writeFile / fs.readFile: the time of each and
//    of both, and the peak extra memory (resident) of the program's own process and of its whole
//    process tree (web and network processes included) over what they held before;
//  - 10,000 small calls (fs.exists and path.join, half each, 500 made at a time): the time for
//    all, the CPU time of the program and of its web process meanwhile, and two probes sent every
//    10 ms meanwhile. The main loop's lateness: the longest round trip of the window manager's
//    ping, which GTK answers from the main loop as it takes the next X event (pingMainLoop, outside
//    the page bridge). The page's probe: the longest round trip of a call that the main thread
//    alone answers (probeMainLoop); it waits behind the page's own calls, so it is the main loop's
//    lateness plus that queue.
// Prints figures; asserts nothing.
//
//   unshare --net -- bash -c 'ip link set lo up && ORSEL_BUILD_DIR=$PWD/build node bench/page_api.mjs'
//
// With --file or --calls only that part runs.
//
// Uses the end-to-end program orsel-e2e-pageapi (its site is http://localhost:28810/).
import { Session, programPid, reportScript, sleep } from '../tests/e2e/harness.mjs';
import { cpuMs, descendants, pingMainLoop, probeScript, statusKb } from './processes.mjs';

const MIB = 1 << 20;
const only = ['--file', '--calls'].find((flag) => process.argv.includes(flag));
const runFile = only !== '--calls';
const runCalls = only !== '--file';

const page = `<!doctype html><html><head>${reportScript}${probeScript}<script>
  const api = window.__ORSEL__;
  const timed = async (f) => { const t = performance.now(); await f(); return performance.now() - t; };
  document.addEventListener('DOMContentLoaded', async () => {
    const dl = await api.path.downloadDir();
    const file = dl + '/big.bin';
    const data = new Uint8Array(${runFile ? 64 * MIB : 0});
    let x = 12345;
    for (let i = 0; i < data.length; i++) { x = (x * 1103515245 + 12345) >>> 0; data[i] = x >>> 24; }
    await report({ phase: 'ready' });
    await new Promise((r) => setTimeout(r, 1500));
    let back;
    if (${runFile}) {
      const write = await timed(() => api.fs.writeFile(file, data));
      const read = await timed(async () => { back = await api.fs.readFile(file); });
      let same = back.length === data.length;
      for (let i = 0; same && i < data.length; i += 4099) same = back[i] === data[i];
      await report({ phase: 'file', write, read, same });
    }
    if (!${runCalls}) return;

    await report({ phase: 'calls-start' });
    const start = Date.now();
    const stopProbe = probeMainLoop();
    const calls = await timed(async () => {
      for (let start = 0; start < 10000; start += 500) {
        const batch = [];
        for (let i = start; i < start + 500; i++) {
          batch.push(i % 2 ? api.fs.exists(dl + '/f' + i) : api.path.join(dl, 'a', String(i)));
        }
        await Promise.all(batch);
      }
    });
    const probeMax = await stopProbe();
    await report({ phase: 'calls', calls, probeMax, start, end: Date.now() });
  });
</script></head><body>bench</body></html>`;

const s = await Session.start('pageapi', { pages: { '/': page } });
try {
  const app = s.launch();
  await s.waitForReport((r) => r.body.phase === 'ready', { timeout: 120000 });
  let file;
  let programGrowth;
  let treeGrowth;
  if (runFile) {
    const procs = descendants(app.pid).filter((p) => !/dbus/.test(p.comm));
    const program = procs.find((p) => p.comm.startsWith('orsel'));
    const rssOf = () => procs.reduce((sum, p) => sum + statusKb(p.pid, 'VmRSS'), 0);
    const programBefore = statusKb(program.pid, 'VmRSS');
    const treeBefore = rssOf();
    let treePeak = treeBefore;
    let done = false;
    const sampler = (async () => {
      while (!done) { treePeak = Math.max(treePeak, rssOf()); await sleep(5); }
    })();
    file = (await s.waitForReport((r) => r.body.phase === 'file', { timeout: 120000 })).body;
    done = true;
    await sampler;
    programGrowth = statusKb(program.pid, 'VmHWM') - programBefore;
    treeGrowth = treePeak - treeBefore;
  }
  let calls;
  if (runCalls) {
    const program = programPid(app);
    const web = descendants(program).find((p) => /WebKitWebProces/.test(p.comm))?.pid;
    const cpuNow = () => [cpuMs(program, program), cpuMs(program), cpuMs(web)];
    const stopPing = pingMainLoop(s, program);
    await s.waitForReport((r) => r.body.phase === 'calls-start', { timeout: 120000 });
    const cpuBefore = cpuNow();
    calls = (await s.waitForReport((r) => r.body.phase === 'calls', { timeout: 120000 })).body;
    calls.cpu = cpuNow().map((ms, i) => ms - cpuBefore[i]);
    calls.ping = await stopPing(calls.start, calls.end);
  }
  await app.stop();
  const mib = (kb) => (kb / 1024).toFixed(1);
  if (file) {
    console.log(`64 MiB file: write ${file.write.toFixed(0)} ms, read ${file.read.toFixed(0)} ms, `
      + `both ${(file.write + file.read).toFixed(0)} ms, read back equal: ${file.same}`);
    console.log(`peak extra memory: program process ${mib(programGrowth)} MiB `
      + `(${(programGrowth / 65536).toFixed(2)} x the file), whole tree `
      + `${mib(treeGrowth)} MiB (${(treeGrowth / 65536).toFixed(2)} x)`);
  }
  if (calls) {
    console.log(`10,000 small calls: ${calls.calls.toFixed(0)} ms; meanwhile the longest main-loop `
      + `ping round trip ${calls.ping.longest.toFixed(1)} ms (of ${calls.ping.count}), longest page `
      + `probe round trip ${calls.probeMax.toFixed(1)} ms`);
    console.log(`CPU time meanwhile: program main thread ${calls.cpu[0]} ms, program in all `
      + `${calls.cpu[1]} ms, web process ${calls.cpu[2]} ms`);
  }
} finally {
  await s.close();
}
