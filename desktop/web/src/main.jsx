import { createRoot } from 'react-dom/client';
import PanelApp from './components/PanelApp.jsx';
import './styles.css';

// Policy violations stay readable from the page (the shell's window tests
// check that none happened).
window.__quorvelPolicyViolations = [];
document.addEventListener('securitypolicyviolation', (event) => {
  window.__quorvelPolicyViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
});

createRoot(document.getElementById('root')).render(<PanelApp />);
