// Browser test harness: the built page served on 127.0.0.1 under the shell's
// content security policy, Debian's Chromium through playwright-core, and a
// stand-in of the shell's page bridge speaking its contract.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { deferred } from '../support/deferred.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const WEB = path.resolve(here, '../..');
export const DIST = process.env.QUORVEL_PANEL_DIST ?? path.join(WEB, 'dist');
export const SCREENSHOTS = process.env.QUORVEL_SCREENSHOTS ?? path.join(WEB, 'dist-screenshots');

export function fixture(name) {
  return JSON.parse(fs.readFileSync(path.join(WEB, 'fixtures', name), 'utf8'));
}

export function builtFiles() {
  const list = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else list.push(`/${path.relative(DIST, full).split(path.sep).join('/')}`);
    }
  };
  walk(DIST);
  return list.sort();
}

// The page's policy as the shell serves it: the fixed directives with the
// SHA-256 of the script's exact bytes added to script-src.
export function pagePolicy() {
  const script = builtFiles().find((f) => f.endsWith('.js'));
  const digest = crypto.createHash('sha256').update(fs.readFileSync(path.join(DIST, script))).digest('base64');
  return fixture('page-policy.json')
    .directives.map((d) => (d.startsWith('script-src ') ? `${d} 'sha256-${digest}'` : d))
    .join('; ');
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };

function serve() {
  const policy = pagePolicy();
  const files = new Set(builtFiles());
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const key = url.pathname === '/' ? '/index.html' : url.pathname;
    if (!files.has(key)) {
      res.writeHead(404).end();
      return;
    }
    const headers = { 'Content-Type': TYPES[path.extname(key)] ?? 'application/octet-stream' };
    if (key === '/index.html') headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers).end(fs.readFileSync(path.join(DIST, key)));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}


// The shell's side of the bridge. A handler returns the command's value (or a
// promise of it) and throws {code, message} for a command's failure or a
// string for the framework's own.
export class StandInShell {
  constructor(handlers = {}) {
    this.handlers = { ...handlers };
    this.calls = [];
    this.waiters = [];
    this.held = {};
    this.rawReplies = {};
  }

  // Calls of `cmd` from now on get `text` as their reply text, whatever it is.
  replyRaw(cmd, text) {
    this.rawReplies[cmd] = text;
    return this;
  }

  on(cmd, handler) {
    this.handlers[cmd] = handler;
    return this;
  }

  // Calls of `cmd` from now on wait until the test settles them: returns the
  // queue of their deferred answers.
  hold(cmd) {
    const queue = [];
    this.held[cmd] = queue;
    this.handlers[cmd] = () => {
      const d = deferred();
      queue.push(d);
      return d.promise;
    };
    return queue;
  }

  count(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  argsOf(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  // Resolves once `cmd` has been called `n` times in all.
  waitForCall(cmd, n = 1) {
    if (this.count(cmd) >= n) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push({ cmd, n, resolve }));
  }

  async handle(text) {
    const message = JSON.parse(text);
    assert.equal(message.op, 'invoke');
    this.calls.push({ cmd: message.cmd, args: message.args });
    this.waiters = this.waiters.filter((w) => {
      if (this.count(w.cmd) < w.n) return true;
      w.resolve();
      return false;
    });
    if (Object.hasOwn(this.rawReplies, message.cmd)) return this.rawReplies[message.cmd];
    const handler = this.handlers[message.cmd];
    if (!handler) return JSON.stringify({ ok: false, error: `command ${message.cmd} not found` });
    try {
      const value = await handler(message.args ?? {});
      return JSON.stringify({ ok: true, value: value ?? null });
    } catch (failure) {
      return JSON.stringify({ ok: false, error: failure });
    }
  }
}

let browser = null;
let server = null;

// Call once per test file: starts the server and the browser for its tests.
export function useBrowser() {
  before(async () => {
    server = await serve();
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
  });
  after(async () => {
    await browser?.close();
    await new Promise((resolve) => server.close(resolve));
  });
}

export const PAGE_URL = () => `http://127.0.0.1:${server.address().port}/`;

// Opens the panel in a fresh 320x480 context. With `shell`, the page runs
// "inside the shell" through the stand-in; `clock` installs Playwright's clock
// at that time before the page loads.
export async function openPanel({
  shell = null,
  colorScheme = 'light',
  reducedMotion = 'no-preference',
  clock,
  deviceScaleFactor = 1,
} = {}) {
  const context = await browser.newContext({
    viewport: { width: 320, height: 480 },
    deviceScaleFactor,
    colorScheme,
    reducedMotion,
  });
  context.setDefaultTimeout(15_000);
  const page = await context.newPage();
  const violations = [];
  const errors = [];
  const requests = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('request', (request) => requests.push(request.url()));
  await page.exposeBinding('__standInViolation', (_, v) => violations.push(v));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__standInViolation({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample });
    });
  });
  if (shell) {
    await page.exposeBinding('__standInPost', (_, text) => shell.handle(text));
    await page.addInitScript(() => {
      window.webkit = { messageHandlers: { quorvel: { postMessage: (text) => window.__standInPost(text) } } };
    });
  }
  if (clock !== undefined) {
    // Paused: time moves only when the test says so.
    await page.clock.install({ time: clock - 1000 });
    await page.clock.pauseAt(clock);
  }
  await page.goto(PAGE_URL());
  return {
    page,
    violations,
    errors,
    requests,
    emit: (name, payload = null) => page.evaluate(([n, p]) => window.__quorvelEmit(n, p), [name, payload]),
    focus: () => page.evaluate(() => window.dispatchEvent(new Event('focus'))),
    // Into the screenshots folder; its path. `clip` in CSS pixels.
    async screenshot(name, clip) {
      fs.mkdirSync(SCREENSHOTS, { recursive: true });
      const file = path.join(SCREENSHOTS, `${name}.png`);
      await page.screenshot({ path: file, omitBackground: true, clip });
      return file;
    },
    // Fails the test on any policy violation or script error.
    async close() {
      const seen = { violations: [...violations], errors: [...errors] };
      await context.close();
      assert.deepEqual(seen, { violations: [], errors: [] });
    },
  };
}

// A snapshot built from the shared fixture with the given members replaced.
export function snapshot(changes = {}) {
  const base = fixture('snapshot.json');
  const { status, network, ...rest } = changes;
  return {
    ...base,
    ...rest,
    status: { ...base.status, ...status, network: { ...base.status.network, ...network } },
  };
}

// The panel's own words after an outside text still read left to right on the screen.
export async function readsInOrder(page, scope, words) {
  return page.evaluate(([selector, text]) => {
    const root = document.querySelector(selector);
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const at = node.data.indexOf(text);
      if (at < 0) continue;
      const lefts = [...text].flatMap((char, i) => {
        if (char === ' ') return [];
        const range = document.createRange();
        range.setStart(node, at + i);
        range.setEnd(node, at + i + 1);
        return [range.getBoundingClientRect().left];
      });
      return lefts.every((left, i) => i === 0 || left > lefts[i - 1]);
    }
    return null;
  }, [scope, words]);
}
