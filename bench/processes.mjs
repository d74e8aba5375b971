// The machine's processes by parent, for benchmarks that measure a program's process tree.
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { buildDir } from '../tests/e2e/harness.mjs';

// A kB field of a process's status (VmRSS, VmHWM, ...); 0 once it is gone.
export function statusKb(pid, field) {
  try {
    const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`));
    return m ? Number(m[1]) : 0;
  } catch { return 0; }
}

// Map from a parent's pid to its children, each { pid, comm }.
export function children() {
  const byParent = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const after = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(after[1]);
      if (!byParent.has(ppid)) byParent.set(ppid, []);
      byParent.get(ppid).push({ pid: Number(entry), comm });
    } catch {
      // gone
    }
  }
  return byParent;
}

// Every process below `root`, depth first.
export function descendants(root) {
  const byParent = children();
  const all = [];
  const walk = (pid) => {
    for (const child of byParent.get(pid) || []) {
      all.push(child);
      walk(child.pid);
    }
  };
  walk(root);
  return all;
}

// For a benchmark's page (after the harness's report script): probeMainLoop() starts sending a
// call that the host's main thread alone answers (an unknown operation), one every 10 ms, and
// gives a function that stops it and resolves to the longest round trip: an upper bound on how
// late the main loop ran meanwhile (the page's own script adds its share).
export const probeScript = `<script>
  window.probeMainLoop = () => {
    let longest = 0;
    let probing = true;
    const running = (async () => {
      while (probing) {
        const t = performance.now();
        await window.__ORSEL__.invoke('probe|main_loop', {}).catch(() => {});
        longest = Math.max(longest, performance.now() - t);
        await new Promise((r) => setTimeout(r, 10));
      }
    })();
    return async () => { probing = false; await running; return longest; };
  };
</script>`;

// CPU time (user and system) of a process, or of one of its threads, in milliseconds.
export function cpuMs(pid, tid) {
  try {
    const stat = readFileSync(tid ? `/proc/${pid}/task/${tid}/stat` : `/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) * 10;  // clock ticks of 10 ms
  } catch {
    return 0;
  }
}

// Starts pinging the main loop of the program `pid`, shown in session `s`, from outside: the
// window manager's ping every 10 ms (bench/main_loop_probe). Gives a function that stops it and
// resolves to { longest, count } of the round trips that overlapped the wall-clock span
// [from, to] (milliseconds since the epoch).
export function pingMainLoop(s, pid) {
  const probe = spawn(path.join(buildDir, 'bench', 'main_loop_probe'), [String(pid), '10'],
    { env: s.baseEnv(), stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  probe.stdout.on('data', (d) => { out += d; });
  const exited = new Promise((resolve) => probe.on('exit', resolve));
  return async (from, to) => {
    probe.stdin.end();
    await exited;
    const trips = out.split('\n').filter(Boolean).map((line) => line.split(' ').map(Number))
      .filter(([at, trip]) => at >= from && at - trip <= to).map(([, trip]) => trip);
    return { longest: trips.length ? Math.max(...trips) : NaN, count: trips.length };
  };
}
