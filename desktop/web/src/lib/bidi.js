// Texts from outside (a device's name, an agent's version, a daemon message)
// may carry Unicode's explicit direction controls, which the daemon accepts.
// A control left open runs over whatever follows it, and a closer without its
// opener (a PDI at the start of a name) ends the isolate the engine puts
// around a <bdi>: either way the panel's own words get reordered. So every
// outside text is shown with its unpaired controls removed; the pairs it
// holds stay, and they end inside it.

const PDF = '\u202c';
const PDI = '\u2069';
const EMBEDDINGS = new Set(['\u202a', '\u202b', '\u202d', '\u202e']); // LRE RLE LRO RLO
const ISOLATES = new Set(['\u2066', '\u2067', '\u2068']); // LRI RLI FSI
const CONTROLS = /[\u202a-\u202e\u2066-\u2069]/;

// `text` without the direction controls that have no partner, matched as the
// bidirectional algorithm matches them: a PDF closes the last open embedding
// unless an isolate was opened after it; a PDI closes the last open isolate
// and every embedding opened inside it (which are then unpaired).
export function balancedBidi(text) {
  if (!CONTROLS.test(text)) return text;
  const chars = [...text];
  const keep = chars.map(() => true);
  const open = []; // indices of the openers not closed yet
  chars.forEach((char, index) => {
    if (EMBEDDINGS.has(char) || ISOLATES.has(char)) {
      open.push(index);
    } else if (char === PDF) {
      const top = open[open.length - 1];
      if (top !== undefined && EMBEDDINGS.has(chars[top])) open.pop();
      else keep[index] = false;
    } else if (char === PDI) {
      const isolate = open.findLastIndex((at) => ISOLATES.has(chars[at]));
      if (isolate < 0) {
        keep[index] = false;
        return;
      }
      for (const at of open.splice(isolate + 1)) keep[at] = false;
      open.pop();
    }
  });
  for (const at of open) keep[at] = false;
  return chars.filter((_, index) => keep[index]).join('');
}
