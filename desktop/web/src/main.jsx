import { createRoot } from 'react-dom/client';
import PanelApp from './components/PanelApp.jsx';
import './styles.css';

createRoot(document.getElementById('root')).render(<PanelApp />);
