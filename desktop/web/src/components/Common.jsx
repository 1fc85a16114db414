import Icon from './Icon.jsx';
import { balancedBidi } from '../lib/bidi.js';

// A text from outside (a name, a version, a daemon message), isolated from
// the words around it and unable to reach past itself.
export function OutsideText({ text, className }) {
  return <bdi className={className}>{balancedBidi(text)}</bdi>;
}

export function ErrorBanner({ error, onRetry, onLogs }) {
  return (
    <div className="error-banner" role="alert">
      <Icon name="alert" />
      <div className="error-body">
        <h2>暂时无法完成操作</h2>
        <p className="error-message">
          <OutsideText text={error.message} />
        </p>
        {(onRetry || onLogs) && (
          <div className="error-actions">
            {onRetry && (
              <button type="button" onClick={onRetry}>
                重试
              </button>
            )}
            {onLogs && (
              <button type="button" onClick={onLogs}>
                查看日志
              </button>
            )}
          </div>
        )}
      </div>
    </div>
  );
}

export function EmptyState({ title, description, icon = 'phone', children }) {
  return (
    <div className="empty-state">
      <div className="empty-tile">
        <Icon name={icon} size={24} />
      </div>
      <h2>{title}</h2>
      <p>{description}</p>
      {children}
    </div>
  );
}

export function SectionHead({ title, children }) {
  return (
    <div className="section-head">
      <h2>{title}</h2>
      {children}
    </div>
  );
}
