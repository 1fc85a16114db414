// Reads a JSON array of texts from the file named by the first argument and prints,
// for each, what Node's WHATWG URL parser makes of it and the canonical relay URL
// that the relay rules derive from that parse.
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const space = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]|[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]$/u;

function parse(text) {
  try { return new URL(text); } catch { return null; }
}

function canonical(text) {
  if (Buffer.byteLength(text, 'utf8') > 512 || space.test(text)) return null;
  const first = parse(text);
  if (!first) return null;
  const url = parse(first.href);
  if (!url || url.protocol !== 'https:' || url.host === '') return null;
  if (url.username !== '' || url.password !== '') return null;
  // Node's search and hash are empty for a bare "?" or "#": look at the serialization.
  if (url.href.includes('?') || url.href.includes('#')) return null;
  if (url.pathname !== '/' && url.pathname !== '') return null;
  return url.href;
}

const out = inputs.map((text) => {
  const url = parse(text);
  return { href: url ? url.href : null, canonical: canonical(text) };
});
process.stdout.write(JSON.stringify(out));
