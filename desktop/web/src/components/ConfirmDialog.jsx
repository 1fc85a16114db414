import { useEffect, useId, useRef } from 'react';

// The open dialogs, the last opened on top. Dialogs can stack (an exit
// request arrives while a revocation is being confirmed); only the top one
// takes the keys, or one Escape would close them all.
const openDialogs = [];

// A modal confirmation: focus kept inside, Escape consumed before the page
// sees it, focus handed back to where it was when the dialog closes.
export default function ConfirmDialog({ title, confirm, busy, onCancel, onConfirm, children }) {
  const titleId = useId();
  const boxRef = useRef(null);
  const cancelRef = useRef(null);
  const confirmRef = useRef(null);
  const returnTo = useRef(null);
  const latest = useRef({ busy, onCancel });
  latest.current = { busy, onCancel };

  useEffect(() => {
    // Only an element outside the dialog is worth returning to.
    const active = document.activeElement;
    if (active && !boxRef.current?.contains(active)) returnTo.current = active;
    (busy ? boxRef : cancelRef).current?.focus();
  }, [busy]);

  useEffect(() => {
    const self = {};
    openDialogs.push(self);
    const onKey = (event) => {
      if (openDialogs[openDialogs.length - 1] !== self) return;
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        if (!latest.current.busy) latest.current.onCancel();
        return;
      }
      if (event.key !== 'Tab') return;
      const buttons = [cancelRef.current, confirmRef.current].filter((b) => b && !b.disabled);
      if (buttons.length === 0) {
        event.preventDefault();
        boxRef.current?.focus();
        return;
      }
      const first = buttons[0];
      const last = buttons[buttons.length - 1];
      const active = document.activeElement;
      const inside = buttons.includes(active);
      if (event.shiftKey && (active === first || !inside)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (active === last || !inside)) {
        event.preventDefault();
        first.focus();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      openDialogs.splice(openDialogs.indexOf(self), 1);
      window.removeEventListener('keydown', onKey, true);
      const target = returnTo.current;
      if (target && target.isConnected) target.focus();
    };
  }, []);

  return (
    <div className="dialog-overlay">
      <div
        className="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        ref={boxRef}
      >
        <h2 id={titleId}>{title}</h2>
        <div className="dialog-body">{children}</div>
        <div className="dialog-actions">
          <button
            type="button"
            className="button secondary"
            ref={cancelRef}
            disabled={busy}
            onClick={onCancel}
          >
            取消
          </button>
          <button
            type="button"
            className="button danger"
            ref={confirmRef}
            disabled={busy}
            onClick={onConfirm}
          >
            {busy ? '处理中…' : confirm}
          </button>
        </div>
      </div>
    </div>
  );
}
