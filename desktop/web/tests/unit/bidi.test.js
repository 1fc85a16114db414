import { test } from 'node:test';
import assert from 'node:assert/strict';
import { balancedBidi } from '../../src/lib/bidi.js';

const [LRE, RLE, PDF, LRO, RLO] = ['\u202a', '\u202b', '\u202c', '\u202d', '\u202e'];
const [LRI, RLI, FSI, PDI] = ['\u2066', '\u2067', '\u2068', '\u2069'];

test('direction controls without a partner are removed; pairs stay', () => {
  const cases = [
    // [name, text, shown]
    ['no controls', 'Lin 的 iPhone', 'Lin 的 iPhone'],
    ['a closing isolate first', `${PDI}${RLO}EVIL Phone`, 'EVIL Phone'],
    ['an override at the end', `Phone${RLO}`, 'Phone'],
    ['repeated closers and openers', `${PDI}${PDI}${RLO}${RLO}EVIL${PDF}`, `${RLO}EVIL${PDF}`],
    ['a closed override', `a${RLO}bc${PDF}d`, `a${RLO}bc${PDF}d`],
    ['a closed isolate', `${RLI}שלום${PDI} Phone`, `${RLI}שלום${PDI} Phone`],
    ['an isolate closes the embeddings inside it', `${LRI}a${RLE}b${PDI}c`, `${LRI}ab${PDI}c`],
    ['a PDF cannot close an embedding across an isolate', `${LRO}a${FSI}b${PDF}c`, 'abc'],
    ['a PDF outside any embedding', `${PDF}x${LRE}y${PDF}${PDF}`, `x${LRE}y${PDF}`],
    ['mixed and unclosed', `${PDF}${PDI}${LRO}EVIL${RLI} Phone`, 'EVIL Phone'],
    ['nested pairs', `${RLI}${LRE}a${PDF}${PDI}`, `${RLI}${LRE}a${PDF}${PDI}`],
    ['outside the basic plane', `𠮷${RLO}𠮷`, '𠮷𠮷'],
  ];
  for (const [name, text, shown] of cases) assert.equal(balancedBidi(text), shown, name);
});
