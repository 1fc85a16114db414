// Time texts. RFC 3339 is read by pattern and computed by hand, so that every
// engine reads the same instant (Date.parse differs on anything not ISO).
const RFC3339 =
  /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$/;

// Milliseconds since the epoch, or NaN for a text that is not RFC 3339.
export function parseRfc3339(text) {
  if (typeof text !== 'string') return NaN;
  const m = RFC3339.exec(text);
  if (!m) return NaN;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number);
  const fraction = m[7] ? Number(m[7].slice(0, 3).padEnd(3, '0')) : 0;
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return NaN;
  const daysInMonth = new Date(Date.UTC(year, month, 0)).getUTCDate();
  if (day < 1 || day > daysInMonth) return NaN;
  let offset = 0;
  if (!m[8]) {
    const offsetHours = Number(m[10]);
    const offsetMinutes = Number(m[11]);
    if (offsetHours > 23 || offsetMinutes > 59) return NaN;
    offset = (m[9] === '-' ? -1 : 1) * (offsetHours * 60 + offsetMinutes) * 60_000;
  }
  const utc = new Date(0);
  utc.setUTCFullYear(year, month - 1, day);
  utc.setUTCHours(hour, minute, second, fraction);
  return utc.getTime() - offset;
}

export function formatLastSeen(lastSeen, nowMs = Date.now()) {
  if (lastSeen === null || lastSeen === undefined) return '尚无连接记录';
  const at = parseRfc3339(lastSeen);
  if (Number.isNaN(at)) return '时间未知';
  const age = Math.max(0, (nowMs - at) / 1000);
  if (age < 60) return '刚刚连接';
  if (age < 3600) return `${Math.floor(age / 60)} 分钟前`;
  if (age < 86_400) return `${Math.floor(age / 3600)} 小时前`;
  return `${Math.floor(age / 86_400)} 天前`;
}

export function formatUptime(seconds) {
  const whole = Math.max(0, Math.floor(seconds));
  if (whole >= 3600) return `${Math.floor(whole / 3600)}h ${Math.floor((whole % 3600) / 60)}m`;
  if (whole >= 60) return `${Math.floor(whole / 60)}m`;
  return `${whole}s`;
}

// The pairing countdown: minutes, a colon and two-digit seconds.
export function formatCountdown(seconds) {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}
