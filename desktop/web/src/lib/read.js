// Readers of what the shell sends. A member of the wrong type reads as absent,
// so one odd field cannot take a whole view down with it.

export const isRecord = (value) =>
  value !== null && typeof value === 'object' && !Array.isArray(value);

// The entries of a list that are records; anything but a list is empty.
export function listOf(value) {
  return Array.isArray(value) ? value.filter(isRecord) : [];
}

// The words of a list of words.
export function wordsOf(value) {
  return Array.isArray(value) ? value.filter((word) => typeof word === 'string') : [];
}

// A text, or a finite number written out; anything else is `fallback`.
export function textOf(value, fallback = '') {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return fallback;
}

export function countOf(value) {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}
