// The processor time of the web view's main thread, sampled from /proc while a
// benchmark runs. On a machine shared with other work a stretch of wall time
// holds time the thread spent waiting for a processor; its own processor time
// within the stretch is what the stretch would last on a quiet machine.

import { readFileSync, readdirSync } from 'node:fs';

const SAMPLE_MS = 4;

const parentOf = (pid) => Number(readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[1]);

// The web process of the program running on `display`: the WebKitWebProcess with
// an ancestor whose environment names that display (the sandbox clears its own).
function webProcessOf(display) {
  const wanted = `DISPLAY=${display}`;
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (!readFileSync(`/proc/${name}/comm`, 'utf8').startsWith('WebKitWebProces')) continue;
      for (let pid = Number(name); pid > 1; pid = parentOf(pid)) {
        if (readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(wanted)) return Number(name);
      }
    } catch {
      // a process that ended meanwhile, or one of another user
    }
  }
  return null;
}

/**
 * Starts sampling the main thread of the web process on `display`. `cpuWithin(start,
 * end)` gives the thread's processor milliseconds between two wall-clock times in
 * milliseconds since the epoch (a page's `performance.timeOrigin + performance.now()`),
 * or null where the thread cannot be read.
 */
export function sampleMainThread(display) {
  const pid = webProcessOf(display);
  const samples = [];
  const read = () => Number(readFileSync(`/proc/${pid}/task/${pid}/schedstat`, 'utf8').split(' ')[0]) / 1e6;
  const take = () => samples.push([performance.timeOrigin + performance.now(), read()]);
  const timer = pid ? setInterval(take, SAMPLE_MS) : null;
  if (pid) take();
  // Processor time at a wall-clock time, between the samples around it.
  const at = (time) => {
    let i = samples.findIndex(([when]) => when >= time);
    if (i < 0) i = samples.length - 1;
    if (i === 0) return samples[0][1];
    const [t0, c0] = samples[i - 1];
    const [t1, c1] = samples[i];
    return t1 === t0 ? c1 : c0 + ((c1 - c0) * Math.min(1, Math.max(0, (time - t0) / (t1 - t0))));
  };
  return {
    stop: () => clearInterval(timer),
    cpuWithin: (start, end) => (samples.length > 1 ? at(end) - at(start) : null),
  };
}
