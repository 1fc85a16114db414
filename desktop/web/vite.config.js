import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// One page, one script, one style sheet: nothing split, nothing inlined as a
// separate file, no preload helper (the policy allows only our own script).
export default defineConfig({
  plugins: [react()],
  base: '/',
  publicDir: false,
  build: {
    outDir: process.env.QUORVEL_PANEL_OUT || 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
});
