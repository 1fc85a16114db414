import { useCallback, useEffect, useRef, useState } from 'react';
import { SnapshotSync } from '../lib/snapshot.js';

export default function useSnapshot(api, onShowSettings, onConfirmExit) {
  const [state, setState] = useState({ snapshot: null, error: null, loading: true });
  const sync = useRef(null);
  if (sync.current === null) sync.current = new SnapshotSync(setState);
  useEffect(() => {
    const current = sync.current;
    current.start(api, onShowSettings, onConfirmExit, window);
    return () => current.stop();
  }, [api, onShowSettings, onConfirmExit]);
  const refresh = useCallback(() => sync.current.refresh(), []);
  return { ...state, refresh };
}
