import AgentList from './AgentList.jsx';
import Icon from './Icon.jsx';
import { EmptyState, OutsideText, SectionHead } from './Common.jsx';
import { balancedBidi } from '../lib/bidi.js';
import { connectionLabel, liveProcesses, processStateText } from '../lib/labels.js';
import { listOf, textOf } from '../lib/read.js';
import { formatLastSeen } from '../lib/time.js';

const REVOKED_OWNER = '已撤销的设备';

export function DevicesTab({ snapshot, now, canPair, onPair, onRevoke, onShowAgents }) {
  const devices = listOf(snapshot.devices);
  if (devices.length === 0) {
    return (
      <>
        <section className="panel">
          <EmptyState title="尚未配对任何设备" description="连接你的手机，让本机 Agent 随时为你工作。">
            <button type="button" className="button primary full" disabled={!canPair} onClick={onPair}>
              配对新设备
            </button>
          </EmptyState>
        </section>
        <section className="panel">
          <SectionHead title="已发现 Agent">
            <button type="button" className="text-button" onClick={onShowAgents}>
              查看全部
            </button>
          </SectionHead>
          <AgentList agents={listOf(snapshot.agents).slice(0, 2)} compact />
        </section>
      </>
    );
  }
  return (
    <section className="panel">
      <SectionHead title="已配对设备">
        <button type="button" className="text-button" disabled={!canPair} onClick={onPair}>
          + 配对
        </button>
      </SectionHead>
      <ul className="device-list">
        {devices.map((device, index) => {
          const online = device.connection === 'online';
          const name = textOf(device.name);
          return (
            <li className="device-card" key={`${index}:${textOf(device.device_id)}`}>
              <span className="device-tile">
                <Icon name="phone" />
              </span>
              <div className="device-text">
                <div className="device-name" title={balancedBidi(name)}>
                  <OutsideText text={name} />
                </div>
                <div className="device-meta">
                  <span className={`meta-dot ${online ? 'online' : ''}`} />
                  <span>
                    {connectionLabel(device)} · {formatLastSeen(device.last_seen ?? null, now)}
                  </span>
                </div>
              </div>
              <button
                type="button"
                className="revoke-button"
                aria-label={`撤销 ${balancedBidi(name)} 的访问`}
                onClick={() => onRevoke(device)}
              >
                <Icon name="close" size={13} />
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}

export function AgentsTab({ snapshot, refreshing, busy, onRefresh }) {
  return (
    <section className="panel">
      <SectionHead title="已发现 Agent">
        <button type="button" className="text-button" disabled={busy} onClick={onRefresh}>
          {refreshing ? '检测中…' : '刷新'}
        </button>
      </SectionHead>
      <AgentList agents={snapshot.agents} />
      <p className="section-note">仅经过协议验证的版本可接受远程控制。</p>
    </section>
  );
}

export function ProcessesTab({ snapshot }) {
  const live = liveProcesses(snapshot);
  const agentName = (id) => textOf(listOf(snapshot.agents).find((a) => a.id === id)?.name, textOf(id));
  // The snapshot lists paired devices only: an owner missing from it has had
  // its pairing revoked, while its agent runs on.
  const ownerName = (id) => {
    const owner = listOf(snapshot.devices).find((d) => d.device_id === id);
    return owner ? textOf(owner.name) : REVOKED_OWNER;
  };
  return (
    <section className="panel">
      <SectionHead title="活跃进程">
        <span className="section-count">{live.length} 个运行中</span>
      </SectionHead>
      {live.length === 0 ? (
        <EmptyState
          icon="terminal"
          title="暂无活跃进程"
          description="从已配对的客户端启动 Agent 后，可在这里查看进程状态。"
        />
      ) : (
        <ul className="process-list">
          {live.map((process) => (
            <li className="process-card" key={`${textOf(process.process_id)}/${textOf(process.generation)}`}>
              <div className="process-top">
                <OutsideText className="process-name" text={agentName(process.agent_id)} />
                <span className="process-pid">PID {textOf(process.pid, '—')}</span>
              </div>
              <div className="process-meta">
                <span className="meta-dot online" />
                <span>{processStateText(process.state)}</span>
              </div>
              <div className="process-meta process-owner">
                由 <OutsideText className="owner-name" text={ownerName(process.owner_device_id)} /> 启动
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
