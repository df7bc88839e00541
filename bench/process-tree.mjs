// The processes a program started (its web and network processes and their sandbox
// helpers) and what they use together, read from /proc.

import { readdirSync, readFileSync } from 'node:fs';

const TICKS_PER_SECOND = 100;

function readStat(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  // Fields after the command name, which may itself hold spaces and parentheses.
  return text.slice(text.lastIndexOf(')') + 2).split(' ');
}

// Every process below `root`, not counting `root` itself.
export function descendants(root) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const parent = Number(readStat(name)[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(name));
    } catch {
      // the process ended while the table was read
    }
  }
  const found = [];
  const pending = [...(children.get(root) ?? [])];
  while (pending.length) {
    const pid = pending.pop();
    found.push(pid);
    pending.push(...(children.get(pid) ?? []));
  }
  return found;
}

// The sum of the processes' proportional set sizes, in MB.
export function memoryOf(pids) {
  let kilobytes = 0;
  for (const pid of pids) {
    try {
      kilobytes += Number(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m)[1]);
    } catch {
      // gone already
    }
  }
  return kilobytes / 1024;
}

// The processor time the processes have used so far, user and system, in ms.
export function cpuTimeOf(pids) {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const fields = readStat(pid);
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // gone already
    }
  }
  return (ticks * 1000) / TICKS_PER_SECOND;
}
