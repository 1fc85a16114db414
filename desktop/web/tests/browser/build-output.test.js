import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { DIST, builtFiles } from './harness.js';

test('the build gives exactly the page, one script and one style sheet, referenced by the page', () => {
  const files = builtFiles();
  assert.equal(files.length, 3, files.join(', '));
  const css = files.find((f) => f.endsWith('.css'));
  const js = files.find((f) => f.endsWith('.js'));
  const html = files.find((f) => f.endsWith('.html'));
  assert.match(css, /^\/assets\/index-[A-Za-z0-9_-]+\.css$/);
  assert.match(js, /^\/assets\/index-[A-Za-z0-9_-]+\.js$/);
  assert.equal(html, '/index.html');
  const page = fs.readFileSync(path.join(DIST, 'index.html'), 'utf8');
  assert.match(page, /^<!doctype html>/i);
  assert.match(page, /<html lang="zh-CN">/);
  assert.match(page, /<meta charset="UTF-8"/);
  assert.match(page, /<meta name="viewport" content="width=device-width, initial-scale=1"/);
  assert.match(page, /<meta name="color-scheme" content="light dark"/);
  assert.match(page, /<title>Quorvel<\/title>/);
  assert.ok(page.includes(`<script type="module" crossorigin src="${js}"></script>`), page);
  assert.ok(page.includes(`<link rel="stylesheet" crossorigin href="${css}">`), page);
  assert.match(page, /<body>\s*<div id="root"><\/div>\s*<\/body>/);
  // No inline script or style: the policy allows only the script's own hash.
  assert.equal(page.match(/<script/g).length, 1);
  assert.doesNotMatch(page, /<style/);
});
