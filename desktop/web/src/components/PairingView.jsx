import { useEffect, useState } from 'react';
import QRCode from 'qrcode';
import Icon from './Icon.jsx';
import { ErrorBanner, OutsideText } from './Common.jsx';
import {
  QR_OPTIONS,
  pairingOf,
  qrLayout,
  pendingRequest,
  permissionLabel,
  remainingSeconds,
} from '../lib/pairing.js';
import { textOf, wordsOf } from '../lib/read.js';
import { formatCountdown } from '../lib/time.js';

// The image and the size to show it at, for the screen's pixel ratio now.
export async function encodeQr(text) {
  const symbolSize = (errorCorrectionLevel) =>
    QRCode.create(text, { errorCorrectionLevel }).modules.size;
  const { level, scale, size } = qrLayout(symbolSize, window.devicePixelRatio);
  const options = { ...QR_OPTIONS, errorCorrectionLevel: level, scale };
  return { src: await QRCode.toDataURL(text, options), size };
}

// Shows the pairing `flow` of one opening, which the root keeps (PairingFlow).
export default function PairingView({ flow, snapshot }) {
  const [state, setState] = useState(null);
  const view = state ?? flow.state;

  useEffect(() => {
    flow.mount(setState);
    return () => flow.unmount();
  }, [flow]);
  useEffect(() => {
    flow.setSnapshot(snapshot);
  }, [flow, snapshot]);

  const remaining = remainingSeconds(view.session, view.now);
  const pairing = pairingOf(snapshot, view.session);
  const request = pendingRequest(pairing);
  const approved = pairing?.state === 'approved';

  let body;
  if (approved) {
    body = (
      <div className="pair-success">
        <Icon name="check" size={36} />
        <h2>配对成功</h2>
        <p>设备现在可以连接这台主机。</p>
      </div>
    );
  } else if (request) {
    body = (
      <div className="pair-request">
        <div className="pair-device">
          <span className="device-tile large">
            <Icon name="phone" size={22} />
          </span>
          <h2 className="pair-device-name">
            <OutsideText text={textOf(request.name)} />
          </h2>
          <p>请求连接这台主机</p>
        </div>
        <code className="endpoint">
          <OutsideText text={textOf(request.device_id)} />
        </code>
        <div className="permission-list">
          {wordsOf(request.permissions).map((word) => (
            <label key={word} className="permission">
              <input
                type="checkbox"
                checked={view.selected.includes(word)}
                disabled={view.busy || word === 'view'}
                onChange={(event) => flow.toggle(word, event.target.checked)}
              />
              <span>
                {permissionLabel(word)}
                {word === 'view' ? '（必选）' : ''}
              </span>
            </label>
          ))}
        </div>
        <p className="subtle">任务与审批通过同一 Agent 输入通道传输，需一并授权。</p>
        <div className="pair-decision">
          <button
            type="button"
            className="button secondary"
            disabled={view.busy}
            onClick={() => flow.decide(false)}
          >
            拒绝
          </button>
          <button
            type="button"
            className="button primary"
            disabled={view.busy || remaining === 0}
            onClick={() => flow.decide(true)}
          >
            {view.busy ? '处理中…' : '确认配对'}
          </button>
        </div>
      </div>
    );
  } else {
    let placeholder = '正在生成二维码…';
    if (remaining === 0) placeholder = '二维码已过期';
    else if (view.error) placeholder = '二维码暂不可用';
    body = (
      <>
        <div className="qr-frame">
          {view.qr && remaining > 0 ? (
            <img
              src={view.qr.src}
              alt="设备配对二维码"
              style={{ width: `${view.qr.size}px`, height: `${view.qr.size}px` }}
            />
          ) : (
            <span className="qr-placeholder">{placeholder}</span>
          )}
        </div>
        <p className="countdown">
          二维码有效期 <strong>{formatCountdown(remaining)}</strong>
        </p>
        <p className="pair-hint">使用兼容的 Quorvel 客户端扫描</p>
        <p className="subtle pair-hint-small">扫描后仍需在这台主机确认授权</p>
      </>
    );
  }

  return (
    <section className="panel pairing">
      {view.error && <ErrorBanner error={view.error} />}
      {body}
      {!approved && (
        <button
          type="button"
          className="button secondary full"
          disabled={view.busy}
          onClick={() => flow.cancel()}
        >
          取消配对
        </button>
      )}
    </section>
  );
}
