// The readings kept in the page, and the columns the charts draw of them.
// The last 65 s at full rate, for windows up to a minute; and for longer
// windows, each tenth of a second's smallest and largest value per channel
// (an hour and a bit), so that an hour's window holds every spike in
// bounded memory: at 10,000 readings a second, about 17 MB and 1 MB.
// Nothing here touches the page: node's test runner reads it as it is.
import { TimeRing } from './ring.js';

// Why a point has no value: the card gave none, or its volts are outside
// the channel's scale.
export const NO_VALUE = 1, OUTSIDE = 2;
export const BUCKET_S = 0.1;
// Windows longer than this are drawn from the tenth-of-a-second buckets.
export const FULL_RATE_WINDOW_S = 60;

// The smallest and largest value of a column, with their volts and times.
// `seen`: readings it covers; `missing`: whether any of them had no value
// (or none in the scale: `outside`), which breaks the line there.
export class Extreme {
  constructor() { this.clear(); }
  clear() { this.lo = Infinity; this.hi = -Infinity; this.loV = NaN; this.hiV = NaN; this.loT = 0; this.hiT = 0; this.seen = 0; this.missing = false; this.outside = false; }
  take(t, yLo, vLo, yHi, vHi) {
    this.seen++;
    if (isNaN(yLo)) {
      this.missing = true;
      if (!isNaN(vLo)) this.outside = true;  // volts, but no value in the scale
    }
    if (yLo < this.lo) { this.lo = yLo; this.loV = vLo; this.loT = t; }  // NaN never compares less
    const y = isNaN(yHi) ? yLo : yHi, v = isNaN(yHi) ? vLo : vHi;
    if (y > this.hi) { this.hi = y; this.hiV = v; this.hiT = t; }
  }
  empty() { return this.lo === Infinity; }
}

// Each reading at full rate: per channel, the value drawn (the value, or
// volts without a scale) and its volts; NaN for none.
export class Readings extends TimeRing {
  constructor(capacity) {
    super(capacity);
    this.y = [new Float32Array(capacity), new Float32Array(capacity)];
    this.v = [new Float32Array(capacity), new Float32Array(capacity)];
  }
  push(t, y0, v0, y1, v1) {
    const k = this.slot(t);
    this.y[0][k] = y0; this.v[0][k] = v0; this.y[1][k] = y1; this.v[1][k] = v1;
  }
  // Where the readings held end: the newest one's time.
  end() { return this.newest(); }
  // Into `out` (one per channel): the extremes of the readings from t0 to
  // t1, the earlier first.
  extremes(t0, t1, out) {
    const j = this.lowerBound(t1);
    for (let c = 0; c < 2; c++) out[c].clear();
    for (let i = this.lowerBound(t0); i < j; i++) {
      const k = this.at(i);
      for (let c = 0; c < 2; c++) out[c].take(this.t[k], this.y[c][k], this.v[c][k], this.y[c][k], this.v[c][k]);
    }
  }
}

// Each tenth of a second's extremes: the bucket being filled is kept apart
// (`fill`) and enters the ring once a reading of a later bucket comes.
export class Buckets extends TimeRing {
  constructor(capacity) {
    super(capacity);
    this.lo = [new Float32Array(capacity), new Float32Array(capacity)];
    this.loV = [new Float32Array(capacity), new Float32Array(capacity)];
    this.hi = [new Float32Array(capacity), new Float32Array(capacity)];
    this.hiV = [new Float32Array(capacity), new Float32Array(capacity)];
    this.loFirst = [new Uint8Array(capacity), new Uint8Array(capacity)];
    this.missing = [new Uint8Array(capacity), new Uint8Array(capacity)];  // 1 no value, 2 outside the scale, 3 both
    this.open = -1;  // the bucket being filled, by number
    this.fill = [new Extreme(), new Extreme()];
  }
  add(t, y0, v0, y1, v1) {
    const b = Math.floor(t / BUCKET_S);
    if (b !== this.open) {
      if (this.open >= 0) this.close();
      this.open = b;
      this.fill[0].clear(); this.fill[1].clear();
    }
    this.fill[0].take(t, y0, v0, y0, v0);
    this.fill[1].take(t, y1, v1, y1, v1);
  }
  close() {
    const k = this.slot(this.open * BUCKET_S);
    for (let c = 0; c < 2; c++) {
      const f = this.fill[c];
      this.lo[c][k] = f.lo; this.loV[c][k] = f.loV; this.hi[c][k] = f.hi; this.hiV[c][k] = f.hiV;
      this.loFirst[c][k] = f.loT <= f.hiT ? 1 : 0;
      this.missing[c][k] = (f.missing ? 1 : 0) | (f.outside ? 2 : 0);
    }
  }
  // The end of the newest bucket in the ring.
  end() { return this.n ? this.newest() + BUCKET_S : -Infinity; }
  extremes(t0, t1, out) {
    const j = this.lowerBound(t1);
    for (let c = 0; c < 2; c++) out[c].clear();
    for (let i = this.lowerBound(t0); i < j; i++) {
      const k = this.at(i), t = this.t[k];
      for (let c = 0; c < 2; c++) {
        const first = this.loFirst[c][k];
        if (this.lo[c][k] === Infinity) {
          // Not one value in the tenth: its extremes are still the empty
          // ones (+/-Infinity), which would be drawn as the chart's ends.
          out[c].take(t, NaN, NaN, NaN, NaN);
        } else {
          out[c].take(first ? t : t + BUCKET_S / 2, this.lo[c][k], this.loV[c][k], NaN, NaN);
          out[c].take(first ? t + BUCKET_S / 2 : t, this.hi[c][k], this.hiV[c][k], NaN, NaN);
        }
        if (this.missing[c][k]) out[c].missing = true;
        if (this.missing[c][k] & 2) out[c].outside = true;
      }
    }
  }
}

// The columns of a window, each a pixel wide: its smallest and largest
// value, in the order they came, so that a spike is never hidden. A column
// whose time has passed is worked out once and kept, until the column's
// width or the store it is read from changes.
export class Columns {
  constructor() {
    this.colS = 0;
    this.source = null;
    this.kept = new Map();
    this.scratch = [new Extreme(), new Extreme()];
  }

  // The window from `left` to `right` (server seconds, `windowS` apart) at
  // `width` columns, of `live` ({raw, buckets, epochMs}): for each channel
  // dygraphs' rows ([Date, value or null]) and beside each row its volts
  // (at a gap, why it is one: NO_VALUE or OUTSIDE).
  of(live, windowS, left, right, width) {
    const long = windowS > FULL_RATE_WINDOW_S;
    const store = long ? live.buckets : live.raw;
    let colS = windowS / width;
    if (long && colS < BUCKET_S) colS = BUCKET_S;
    if (this.colS !== colS || this.source !== store) {
      this.colS = colS; this.source = store; this.kept.clear();
    }
    const newest = store.end();
    const c0 = Math.floor(left / colS), c1 = Math.floor(right / colS);
    for (const k of this.kept.keys()) if (k < c0) this.kept.delete(k);
    const rows = [[], []], volts = [[], []];
    for (let k = c0; k <= c1; k++)
      drawn(this.column(store, k, newest), live.epochMs + k * colS * 1000, colS, rows, volts);
    return { rows, volts };
  }

  // Column k's extremes per channel (null: no reading in it), kept once its
  // time is past the newest reading's.
  column(store, k, newest) {
    const colS = this.colS;
    let col = this.kept.get(k);
    if (col) return col;
    store.extremes(k * colS, (k + 1) * colS, this.scratch);
    col = this.scratch.map((x) => x.seen === 0 ? null
      : { some: !x.empty(), missing: x.missing, outside: x.outside, lo: x.lo, loV: x.loV, hi: x.hi, hiV: x.hiV, loFirst: x.loT <= x.hiT });
    if ((k + 1) * colS <= newest) this.kept.set(k, col);
    return col;
  }
}

// A column's points, from x0 (ms since the epoch) on: one where its
// extremes are one value, two (in the order they came) where not, and a
// gap after them where a reading in it had no value.
function drawn(col, x0, colS, rows, volts) {
  const x1 = x0 + colS * 500;
  for (let c = 0; c < 2; c++) {
    const e = col[c];
    if (!e) continue;  // no reading in this column: the line goes on across it
    if (e.some && e.lo === e.hi) {
      rows[c].push([new Date(x0), e.lo]);
      volts[c].push(e.loV);
    } else if (e.some) {
      const a = e.loFirst ? [e.lo, e.loV, e.hi, e.hiV] : [e.hi, e.hiV, e.lo, e.loV];
      rows[c].push([new Date(x0), a[0]], [new Date(x1), a[2]]);
      volts[c].push(a[1], a[3]);
    }
    if (e.missing) {  // a reading without a value here: a gap in the line
      rows[c].push([new Date(x0 + colS * 900), null]);
      volts[c].push(e.outside ? OUTSIDE : NO_VALUE);
    }
  }
}

// A steady signal's few millivolts of noise are not blown up to the
// chart's height (nor its axis labels all alike): a range of less than
// 2 % of its size (0.01 at least) is widened to that; any other is
// dygraphs' own (null).
export function valueRange(rows) {
  let lo = Infinity, hi = -Infinity;
  for (const r of rows) if (r[1] !== null) { if (r[1] < lo) lo = r[1]; if (r[1] > hi) hi = r[1]; }
  if (lo > hi) return null;
  const least = Math.max(0.01, Math.abs((lo + hi) / 2) * 0.02);
  if (hi - lo >= least) return null;
  const mid = (lo + hi) / 2;
  return [mid - least, mid + least];
}
