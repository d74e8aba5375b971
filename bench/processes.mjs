// The machine's processes by parent, for benchmarks that measure a program's process tree.
import { readFileSync, readdirSync } from 'node:fs';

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
