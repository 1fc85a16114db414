#!/usr/bin/env node
// What jsQR reads off a PNG (a screenshot of the panel's QR code): the code's bytes,
// written to standard output as they are; exit status 1 when no code is found.
//   read-qr.mjs FILE.png
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import jsQR from 'jsqr';

export function readQr(file) {
  const [width, height] = execFileSync('identify', ['-format', '%w %h', `${file}[0]`])
    .toString()
    .split(' ')
    .map(Number);
  // Transparent corners read as the white around the code.
  const rgba = execFileSync(
    'convert',
    [file, '-background', 'white', '-alpha', 'remove', '-depth', '8', 'rgba:-'],
    { maxBuffer: 64 << 20 },
  );
  const found = jsQR(new Uint8ClampedArray(rgba.buffer, rgba.byteOffset, rgba.length), width, height);
  return found ? Buffer.from(found.binaryData) : null;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const bytes = readQr(process.argv[2]);
  if (!bytes) process.exit(1);
  process.stdout.write(bytes);
}
