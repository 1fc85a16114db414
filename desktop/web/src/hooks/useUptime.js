import { useEffect, useState } from 'react';
import { countOf } from '../lib/read.js';

// The daemon's uptime, counted on between snapshots on a monotonic clock.
export default function useUptime(snapshot) {
  const [tick, setTick] = useState({ snapshot, count: 0 });
  const running = snapshot?.status?.running === true;
  useEffect(() => {
    if (!running) return undefined;
    const since = performance.now();
    const id = setInterval(() => {
      setTick({ snapshot, count: Math.floor((performance.now() - since) / 1000) });
    }, 1000);
    return () => clearInterval(id);
  }, [snapshot, running]);
  const count = tick.snapshot === snapshot ? tick.count : 0;
  return countOf(snapshot?.status?.uptime_secs) + count;
}
