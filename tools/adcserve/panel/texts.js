// How the page writes what it shows: readings, sizes, times. Nothing here
// touches the page, so that node's test runner reads these as they are.

// Digits that keep their places from one reading to the next, as the
// Python live view writes them: volts to a tenth of a millivolt (the card
// resolves 2.5 mV), a value to four significant digits with its zeros.
export function voltsText(v) {
  return (v >= 0 ? '+' : '') + v.toFixed(4) + ' V';
}
export function valueText(x) {
  let s = x.toPrecision(4).replace(/e([+-])(\d)$/, 'e$10$2');
  if (s.indexOf('.') < 0 && s.indexOf('e') < 0 && s.length - (x < 0 ? 1 : 0) === 4) s += '.';
  return (x >= 0 ? '+' : '') + s;
}

export function escapeHtml(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

export function bytesText(n) {
  if (n < 1000) return n + ' B';
  const units = ['kB', 'MB', 'GB', 'TB'];
  let u = -1;
  do { n /= 1000; u++; } while (n >= 1000 && u < units.length - 1);
  return n.toFixed(n < 10 ? 2 : n < 100 ? 1 : 0) + ' ' + units[u];
}

// Times are this PC's local time everywhere on the page: the charts'
// (dygraphs draws its axis in local time), their legends', the
// recordings' starts (which the server gives in UTC). The zone is said
// beside them (zoneText).
const two = (n) => String(n).padStart(2, '0');
export function clockText(ms) {
  const d = new Date(ms);
  return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds()) + '.' + String(d.getMilliseconds()).padStart(3, '0');
}

// "2026-12-13T21:45:12" in local time from the server's UTC
// "2026-12-13T20:45:12Z"; anything else as it is.
export function localStamp(utc) {
  const d = new Date(utc);
  if (typeof utc !== 'string' || !/Z$/.test(utc) || isNaN(d.getTime())) return utc;
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + 'T' +
    two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
}

// "UTC+05:30 (Asia/Kolkata)": the local time's offset now (it changes
// with summer time), and the zone's name where the browser tells it.
export function zoneText() {
  const east = -new Date().getTimezoneOffset();
  const offset = 'UTC' + (east < 0 ? '\u2212' : '+') + two(Math.floor(Math.abs(east) / 60)) + ':' + two(Math.abs(east) % 60);
  let name = '';
  try { name = Intl.DateTimeFormat().resolvedOptions().timeZone || ''; } catch (e) { /* no Intl: the offset alone */ }
  return offset + (name ? ' (' + name + ')' : '');
}
