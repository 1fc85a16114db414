import Icon from './Icon.jsx';
import { OutsideText } from './Common.jsx';
import { agentDetail, agentStatusLabel, agentTone } from '../lib/labels.js';
import { listOf, textOf } from '../lib/read.js';

function Indicator({ status }) {
  const tone = agentTone(status);
  let content = '!';
  if (tone === 'accent') content = '▶';
  else if (tone === 'success') content = <Icon name="check" size={12} />;
  else if (tone === 'muted') content = '\u2212';
  // Decorative: the badge beside it says the same in words.
  return (
    <span className={`agent-indicator tone-${tone}`} aria-hidden="true">
      {content}
    </span>
  );
}

export default function AgentList({ agents, compact = false }) {
  const rows = listOf(agents);
  if (rows.length === 0) {
    return <p className="subtle agent-empty">正在检查本机 Agent…</p>;
  }
  return (
    <ul className="agent-list">
      {rows.map((agent, index) => (
        <li className="agent-row" key={`${index}:${textOf(agent.id)}`}>
          <Indicator status={agent.status} />
          <div className="agent-text">
            <div className="agent-name">
              <OutsideText text={textOf(agent.name)} />
            </div>
            <div className="agent-detail">
              <OutsideText text={agentDetail(agent)} />
            </div>
            {!compact && textOf(agent.diagnostic) ? (
              <div className="agent-diagnostic">
                <OutsideText text={textOf(agent.diagnostic)} />
              </div>
            ) : null}
          </div>
          <span className={`badge tone-${agentTone(agent.status)}`}>
            {agentStatusLabel(agent.status)}
          </span>
        </li>
      ))}
    </ul>
  );
}
