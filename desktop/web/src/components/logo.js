// The product's mark: three light strokes forming a "Q" whose tail is a relay
// link, on the logo tile's colour.
const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="1024" viewBox="0 0 1024 1024" role="img" aria-labelledby="t d"><title id="t">Quorvel · 阔维</title><desc id="d">A light ring with a short tail and a dot, the Quorvel mark, on a dark blue square.</desc><rect width="1024" height="1024" fill="#171c38"/><circle cx="480" cy="480" r="250" fill="none" stroke="#e8ecff" stroke-width="84"/><path d="M630 630 790 790" stroke="#8fb4ff" stroke-width="84" stroke-linecap="round"/><circle cx="480" cy="480" r="64" fill="#8fb4ff"/></svg>`;

export const LOGO_URL = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
