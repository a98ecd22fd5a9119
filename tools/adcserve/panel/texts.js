// How the page writes what it shows: readings, sizes, times. Nothing here
// touches the page, so that node's test runner reads these as they are.

// Digits that keep their places from one reading to the next, by the
// Python live view's rule (its f"{volts:+.4f}" and f"{value:+#.4g}"):
// volts to a tenth of a millivolt (the card resolves 2.5 mV), a value to
// four significant digits with its zeros and its point, in powers of ten
// below 0.0001 and from 10,000 on. Both round the double's exact value, a
// tie to the even digit (0.03125 V is +0.0312 V), where toFixed and
// toPrecision round a tie up. tests/data/display_digits.json holds the
// cases both follow.
export function voltsText(v) {
  return fixedText(v, 4) + ' V';
}

export function valueText(x) {
  if (!Number.isFinite(x) || x === 0) return fixedText(x, 3);
  const [num, den] = exact(x);
  let e = Math.floor(Math.log10(Math.abs(x)));  // the first digit's power of ten, once corrected below
  if (!atLeast(num, den, e)) e--;
  else if (atLeast(num, den, e + 1)) e++;
  let n = nearest(...times(num, den, 3 - e));  // the four digits
  if (n === 10000n) { n = 1000n; e++; }  // 9999.5 is 1.000e+04
  const digits = n.toString();
  if (e < -4 || e >= 4)
    return signOf(x) + digits[0] + '.' + digits.slice(1) + 'e' + (e < 0 ? '-' : '+') + String(Math.abs(e)).padStart(2, '0');
  return signOf(x) + pointed(digits, 3 - e);
}

// x to `decimals` places, with its sign (-0 is "-0.0...", as in Python).
function fixedText(x, decimals) {
  if (!Number.isFinite(x)) return (isNaN(x) ? '+' : signOf(x)) + (isNaN(x) ? 'nan' : 'inf');
  return signOf(x) + pointed(nearest(...times(...exact(x), decimals)).toString(), decimals);
}

const signOf = (x) => (x < 0 || Object.is(x, -0) ? '-' : '+');

// The integer `digits` over 10^decimals, written with its point (always
// one, as Python's '#' keeps it: "1234.").
function pointed(digits, decimals) {
  const d = digits.padStart(decimals + 1, '0');
  return d.slice(0, d.length - decimals) + '.' + d.slice(d.length - decimals);
}

// The exact value of |x| (finite) as a fraction of BigInts [num, den].
function exact(x) {
  const view = new DataView(new ArrayBuffer(8));
  view.setFloat64(0, Math.abs(x));
  const bits = view.getBigUint64(0);
  const biased = Number(bits >> 52n);
  const fraction = bits & ((1n << 52n) - 1n);
  // Subnormals have no hidden bit and the smallest exponent.
  const m = biased ? fraction | (1n << 52n) : fraction;
  const shift = (biased || 1) - 1075;
  return shift >= 0 ? [m << BigInt(shift), 1n] : [m, 1n << BigInt(-shift)];
}

// num/den times 10^p, as a fraction.
function times(num, den, p) {
  return p >= 0 ? [num * 10n ** BigInt(p), den] : [num, den * 10n ** BigInt(-p)];
}

function atLeast(num, den, e) {
  const [a, b] = times(num, den, -e);
  return a >= b;
}

// num/den to the nearest integer, a tie to the even one.
function nearest(num, den) {
  const q = num / den, twice = 2n * (num % den);
  return twice > den || (twice === den && q % 2n === 1n) ? q + 1n : q;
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
