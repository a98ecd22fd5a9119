// A ring of times, oldest first: past its capacity, each new entry takes
// the oldest one's place. What each entry holds beside its time is the
// holder's (decimation.js: Readings, Buckets), at the ring's index of it.
export class TimeRing {
  constructor(capacity) {
    this.cap = capacity;
    this.t = new Float64Array(capacity);
    this.start = 0;
    this.n = 0;
  }
  // The index of a new entry at time `t`.
  slot(t) {
    let k;
    if (this.n < this.cap) k = (this.start + this.n++) % this.cap;
    else { k = this.start; this.start = (this.start + 1) % this.cap; }
    this.t[k] = t;
    return k;
  }
  // The index of the i-th entry, oldest first.
  at(i) { return (this.start + i) % this.cap; }
  newest() { return this.n ? this.t[this.at(this.n - 1)] : -Infinity; }
  // The first entry at or after time `t` (n: none).
  lowerBound(t) {
    let lo = 0, hi = this.n;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.t[this.at(mid)] < t) lo = mid + 1; else hi = mid;
    }
    return lo;
  }
}
