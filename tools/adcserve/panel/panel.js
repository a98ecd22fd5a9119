// The panel's page: both channels live from /api/stream, the server's state
// from /api/state, and the recordings on the server. No framework; the chart
// is dygraphs, served by adcserve itself. panel.cpp's first comment has the
// formats this reads.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);

  // ---- Texts ----------------------------------------------------------------------

  // Digits that keep their places from one reading to the next, as the
  // Python live view writes them: volts to a tenth of a millivolt (the card
  // resolves 2.5 mV), a value to four significant digits with its zeros.
  function voltsText(v) {
    return (v >= 0 ? '+' : '') + v.toFixed(4) + ' V';
  }
  function valueText(x) {
    let s = x.toPrecision(4).replace(/e([+-])(\d)$/, 'e$10$2');
    if (s.indexOf('.') < 0 && s.indexOf('e') < 0 && s.length - (x < 0 ? 1 : 0) === 4) s += '.';
    return (x >= 0 ? '+' : '') + s;
  }
  function escapeHtml(s) {
    return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
  }
  function bytesText(n) {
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
  function clockText(ms) {
    const d = new Date(ms);
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds()) + '.' + String(d.getMilliseconds()).padStart(3, '0');
  }
  // "2026-12-13T21:45:12" in local time from the server's UTC
  // "2026-12-13T20:45:12Z"; anything else as it is.
  function localStamp(utc) {
    const d = new Date(utc);
    if (typeof utc !== 'string' || !/Z$/.test(utc) || isNaN(d.getTime())) return utc;
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + 'T' +
      two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }
  // "UTC+05:30 (Asia/Kolkata)": the local time's offset now (it changes
  // with summer time), and the zone's name where the browser tells it.
  function zoneText() {
    const east = -new Date().getTimezoneOffset();
    const offset = 'UTC' + (east < 0 ? '\u2212' : '+') + two(Math.floor(Math.abs(east) / 60)) + ':' + two(Math.abs(east) % 60);
    let name = '';
    try { name = Intl.DateTimeFormat().resolvedOptions().timeZone || ''; } catch (e) { /* no Intl: the offset alone */ }
    return offset + (name ? ' (' + name + ')' : '');
  }

  // What tests and a curious user can read: window.adcservePanel (firstPointMs:
  // when the first point was drawn, in ms from the page's opening).
  const stats = { events: 0, readings: 0, lost: 0, frames: 0, framesPerSecond: 0, frameMs: 0, firstPointMs: null, dropped: '', latest: [null, null] };
  window.adcservePanel = stats;

  // ---- The server's state ---------------------------------------------------------

  let state = null;
  const NO_VALUE = 1, OUTSIDE = 2;

  function channelUnit(c) { return state ? state.channels[c].unit : 'V'; }
  function channelName(c) { return state ? state.channels[c].name : 'ch' + c; }
  function scaled(c) { return !!(state && state.channels[c].scale); }
  function outsideText(c) {
    return state && state.channels[c].scale === 'table' ? 'outside the table' : 'outside the scale';
  }

  // ---- Asking the server ---------------------------------------------------------
  // Every request the page makes by itself has a time bound, and the next
  // of its kind is asked only once the last has ended: a server that is slow
  // to answer (all its connections busy) is never sent a pile of requests.
  // The server answers the state and the list at once, whatever the card
  // does; a start or a stop waits up to 10 s for the run (its file opened,
  // its reading under way ended).
  const STATE_EVERY_MS = 2000, ASK_WITHIN_MS = 4000, CONTROL_WITHIN_MS = 15000;

  // work(signal)'s result, or an error once `ms` have passed (the request
  // is then given up: `signal` aborts it).
  async function within(ms, work) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), ms);
    try {
      return await work(abort.signal);
    } catch (e) {
      throw abort.signal.aborted ? new Error('no answer within ' + ms / 1000 + ' s') : e;
    } finally {
      clearTimeout(timer);
    }
  }
  // A JSON answer's body (null for 204); an error with the server's reason
  // for a refusal.
  async function answerOf(r) {
    if (!r.ok) throw new Error(await errorText(r));
    return r.status === 204 ? null : r.json();
  }
  function askJson(path) {
    return within(ASK_WITHIN_MS, (signal) => fetch(path, { cache: 'no-store', signal }).then(answerOf));
  }

  // The state: once at the start, then every 2 s after the last answer (or
  // its failure). Nothing on the page waits for it: the charts, their
  // controls and the recordings (with Stop) are there from the start; the
  // state names the channels and says whether the server offers recordings.
  async function refreshState() {
    try {
      showState(await askJson('/api/state'));
    } catch (e) {
      $('card-state').textContent = 'the server does not answer (' + e.message + ')';
      $('card-state').className = 'bad';
      $('card-why').textContent = '';
    }
    $('zone').textContent = zoneText();
    if (!recordingsPolled) {  // after the first state, which may say there are none
      recordingsPolled = true;
      pollRecordings();
    }
    setTimeout(refreshState, STATE_EVERY_MS);
  }
  let recordingsPolled = false;

  function showState(s) {
    state = s;
    $('version').textContent = 'adcserve ' + state.version;
    $('simulated').hidden = !state.simulated;
    const card = $('card-state');
    card.textContent = state.card + (state.holder ? ' (' + state.holder + ')' : '');
    card.className = state.card === 'answering' ? '' : 'bad';
    $('card-why').textContent = state.card_why ? ': ' + state.card_why : '';
    for (let c = 0; c < 2; c++)
      document.querySelector('#now-' + c + ' .name').textContent = channelName(c) + ' (' + channelUnit(c) + ')';
    $('recordings').hidden = !state.recordings;
    labelCharts();
  }

  // ---- The readings kept in the page ---------------------------------------------
  // The last 65 s at full rate, for windows up to a minute; and for longer
  // windows, each tenth of a second's smallest and largest value per channel
  // (an hour and a bit), so that an hour's window holds every spike in
  // bounded memory: at 10,000 readings a second, about 17 MB and 1 MB.

  // A ring of times, oldest first: past its capacity, each new entry takes
  // the oldest one's place. What each entry holds beside its time is the
  // holder's (Readings, Buckets), at the ring's index of it.
  class TimeRing {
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
    at(i) { return (this.start + i) % this.cap; }
    newest() { return this.n ? this.t[this.at(this.n - 1)] : -Infinity; }
    // The first entry at or after time `t`.
    lowerBound(t) {
      let lo = 0, hi = this.n;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (this.t[this.at(mid)] < t) lo = mid + 1; else hi = mid;
      }
      return lo;
    }
  }

  class Readings extends TimeRing {
    constructor(capacity) {
      super(capacity);
      this.y = [new Float32Array(capacity), new Float32Array(capacity)];  // drawn: the value, or volts without a scale; NaN none
      this.v = [new Float32Array(capacity), new Float32Array(capacity)];  // volts; NaN none
    }
    push(t, y0, v0, y1, v1) {
      const k = this.slot(t);
      this.y[0][k] = y0; this.v[0][k] = v0; this.y[1][k] = y1; this.v[1][k] = v1;
    }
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

  const BUCKET_S = 0.1;
  class Buckets extends TimeRing {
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
    extremes(t0, t1, out) {
      const j = this.lowerBound(t1);
      for (let c = 0; c < 2; c++) out[c].clear();
      for (let i = this.lowerBound(t0); i < j; i++) {
        const k = this.at(i), t = this.t[k];
        for (let c = 0; c < 2; c++) {
          const first = this.loFirst[c][k];
          out[c].take(first ? t : t + BUCKET_S / 2, this.lo[c][k], this.loV[c][k], NaN, NaN);
          out[c].take(first ? t + BUCKET_S / 2 : t, this.hi[c][k], this.hiV[c][k], NaN, NaN);
          if (this.missing[c][k]) out[c].missing = true;
          if (this.missing[c][k] & 2) out[c].outside = true;
        }
      }
    }
  }

  // The smallest and largest value of a column, with their volts and times.
  // `seen`: readings it covers; `missing`: whether any of them had no value
  // (or none in the scale: `outside`), which breaks the line there.
  class Extreme {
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

  let raw = null, buckets = null;
  let expected = null;       // the index the next event's first reading should have
  let epochMs = 0;
  let offsetS = null;        // server time minus performance.now(), in s
  let newestAt = 0;          // performance.now() when the last event came

  function ingest(e) {
    const d = JSON.parse(e.data);
    stats.events++;
    if (expected !== null && d.first !== expected) stats.lost += d.first - expected;
    expected = d.first + d.t.length;
    const ys = [0, 1].map((c) => d.values[c] || d.volts[c]);
    for (let i = 0; i < d.t.length; i++) {
      const r = [0, 1].map((c) => {
        const v = d.volts[c][i], y = ys[c][i];
        return { v: v === null ? NaN : v, y: typeof y === 'number' ? y : NaN, flag: v === null ? NO_VALUE : typeof y === 'number' ? 0 : OUTSIDE };
      });
      raw.push(d.t[i], r[0].y, r[0].v, r[1].y, r[1].v);
      buckets.add(d.t[i], r[0].y, r[0].v, r[1].y, r[1].v);
      if (i === d.t.length - 1) stats.latest = r;
    }
    stats.readings += d.t.length;
    if (d.t.length) {
      const now = performance.now();
      const candidate = d.t[d.t.length - 1] - now / 1000;
      // The largest offset is the one least delayed on the way; it follows a
      // slower clock down slowly.
      offsetS = offsetS === null || candidate > offsetS ? candidate : offsetS + (candidate - offsetS) * 0.02;
      newestAt = now;
      showLatest();
    }
  }

  function showLatest() {
    for (let c = 0; c < 2; c++) {
      const r = stats.latest[c];
      const box = $('now-' + c);
      const value = box.querySelector('.value'), volts = box.querySelector('.volts');
      if (r.flag === NO_VALUE) {
        value.textContent = 'no value';
        volts.textContent = 'the card gave no reading';
      } else if (r.flag === OUTSIDE) {
        value.textContent = outsideText(c);
        volts.textContent = voltsText(r.v);
      } else if (scaled(c)) {
        value.textContent = valueText(r.y) + ' ' + channelUnit(c);
        volts.textContent = voltsText(r.v);
      } else {
        value.textContent = voltsText(r.v);
        volts.textContent = '';
      }
      value.classList.toggle('missing', r.flag !== 0);
    }
  }

  // Readings a second: those of the last second, by the server's clock
  // (a card that has stopped answering gives few, late).
  function showRate() {
    if (!raw || offsetS === null) return;
    const now = performance.now() / 1000 + offsetS;
    // The second up to the newest reading while readings come (those of the
    // last few tens of milliseconds are still on their way, and a second up
    // to now would miss them: 96 to 98 at 100 a second); once they stop
    // coming, the second up to now, which falls to 0.
    const newest = raw.newest();
    const end = now - newest < 0.5 ? newest : now;
    $('rate').textContent = String(raw.n - raw.lowerBound(end - 1 + 1e-9));
  }

  // ---- The stream ---------------------------------------------------------------

  let source = null;
  function connect() {
    source = new EventSource('/api/stream');
    source.addEventListener('hello', (e) => {
      const h = JSON.parse(e.data);
      // A server started again has a time zero of its own: what the page
      // holds is of the one before, on another clock.
      if (raw && h.epoch_ms !== epochMs) {
        raw = null;
        offsetS = null;
        cache.columns.clear();
      }
      epochMs = h.epoch_ms;
      expected = h.first;
      if (!raw) {
        raw = new Readings(Math.ceil(h.rate * 65) + 100);
        buckets = new Buckets(Math.ceil(3700 / BUCKET_S));
      }
      $('connection').textContent = 'live';
      $('connection').className = '';
    });
    source.addEventListener('readings', ingest);
    source.addEventListener('dropped', (e) => {
      stats.dropped = JSON.parse(e.data).why;
      $('connection').textContent = 'the server dropped this page: ' + stats.dropped;
      $('connection').className = 'bad';
      source.close();
      setTimeout(connect, 3000);
    });
    source.onerror = () => {
      $('connection').className = 'bad';
      if (source.readyState !== EventSource.CLOSED) {
        $('connection').textContent = 'the connection to adcserve is lost; trying again';
        return;
      }
      // An answer that is not a stream (503: as many pages stream as the
      // server allows) closes it for good: the browser does not try again.
      $('connection').textContent = 'adcserve did not stream the readings (as many pages as it allows may be open); trying again in 3 s';
      setTimeout(connect, 3000);
    };
  }

  // ---- The charts ---------------------------------------------------------------

  let windowS = 10, paused = false, pausedAt = 0;
  const charts = [null, null];
  const cache = { colS: 0, source: null, columns: new Map() };
  const scratch = [new Extreme(), new Extreme()];

  // dygraphs' own legend sets inline styles at every draw, which the
  // server's Content-Security-Policy refuses: the page writes its own, as
  // text, on hover.
  let labelled = '';
  function makeCharts() {
    if (typeof Dygraph === 'undefined') {
      $('chart-note').textContent = 'The chart library (dygraph.min.js) did not load: on the server, install libjs-dygraphs.';
      $('chart-note').className = 'bad';
      return;
    }
    Dygraph.PLUGINS = Dygraph.PLUGINS.filter((p) => p !== Dygraph.Plugins.Legend);
    for (let c = 0; c < 2; c++) {
      const g = new Dygraph($('chart-' + c), [[new Date(), null]], {
        labels: ['time', channelName(c)],
        ylabel: escapeHtml(channelUnit(c)),
        colors: [c ? '#c2410c' : '#1d4ed8'],
        connectSeparatedPoints: false,
        interactionModel: {},
        highlightCallback: (e, x, points, row) => legend(c, x, points[0] ? points[0].yval : NaN, row),
        unhighlightCallback: () => legend(c),
        axes: { x: { valueFormatter: (ms) => clockText(ms), axisLabelWidth: 80 } },
      });
      charts[c] = g;
      legend(c);
    }
    labelled = JSON.stringify([0, 1].map((c) => [channelName(c), channelUnit(c)]));
  }
  // The charts' names and units, as the state gives them once it comes.
  function labelCharts() {
    const now = JSON.stringify([0, 1].map((c) => [channelName(c), channelUnit(c)]));
    if (!charts[0] || now === labelled) return;
    labelled = now;
    for (let c = 0; c < 2; c++) {
      charts[c].updateOptions({ labels: ['time', channelName(c)], ylabel: escapeHtml(channelUnit(c)) });
      legend(c);
    }
  }

  // The legend: the channel and unit; on hover, the time, the value and its
  // volts. voltsOfRow: each drawn point's volts; at a gap, why it is one.
  const voltsOfRow = [[], []];
  function legend(c, x, y, row) {
    let text = channelName(c) + ' (' + channelUnit(c) + ')';
    if (x !== undefined) {
      const v = voltsOfRow[c][row];
      text += ' · ' + clockText(x) + ': ';
      if (typeof y !== 'number' || isNaN(y)) text += v === OUTSIDE ? outsideText(c) : 'no value';
      else text += scaled(c) ? valueText(y) + ' ' + channelUnit(c) + ' (' + voltsText(v) + ')' : voltsText(v);
    }
    $('legend-' + c).textContent = text;
  }

  // The columns of the window from `left` to `right` (server seconds), each
  // a pixel wide: its smallest and largest value, in the order they came,
  // so that a spike is never hidden. A column whose time has passed is
  // worked out once and kept.
  function columns(left, right, width) {
    const long = windowS > 60;
    const store = long ? buckets : raw;
    let colS = windowS / width;
    if (long && colS < BUCKET_S) colS = BUCKET_S;
    if (cache.colS !== colS || cache.source !== store) {
      cache.colS = colS; cache.source = store; cache.columns.clear();
    }
    const newest = store === raw ? raw.newest() : buckets.n ? buckets.t[buckets.at(buckets.n - 1)] + BUCKET_S : -Infinity;
    const c0 = Math.floor(left / colS), c1 = Math.floor(right / colS);
    for (const k of cache.columns.keys()) if (k < c0) cache.columns.delete(k);
    const rows = [[], []], volts = [[], []];
    for (let k = c0; k <= c1; k++) {
      let col = cache.columns.get(k);
      if (!col) {
        store.extremes(k * colS, (k + 1) * colS, scratch);
        col = scratch.map((x) => x.seen === 0 ? null
          : { some: !x.empty(), missing: x.missing, outside: x.outside, lo: x.lo, loV: x.loV, hi: x.hi, hiV: x.hiV, loFirst: x.loT <= x.hiT });
        if ((k + 1) * colS <= newest) cache.columns.set(k, col);
      }
      const x0 = epochMs + k * colS * 1000, x1 = x0 + colS * 500;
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
    return { rows, volts };
  }

  let framesThisSecond = 0, secondStarted = performance.now();
  function frame(now) {
    requestAnimationFrame(frame);
    if (now - secondStarted >= 1000) {
      showRate();
      stats.framesPerSecond = framesThisSecond;
      framesThisSecond = 0;
      secondStarted = now;
    }
    if (!paused) draw(now);
  }

  // The charts as at `now` (performance.now()).
  function draw(now) {
    if (!raw || !charts[0] || offsetS === null) return;
    // The right edge follows the server's clock between events (two
    // events' time behind it, so that the newest readings are there).
    const right = now / 1000 + offsetS - 0.08;
    const left = right - windowS;
    const width = Math.max(100, charts[0].getArea().w || $('chart-0').clientWidth);
    const began = performance.now();
    const { rows, volts } = columns(left, right, width);
    for (let c = 0; c < 2; c++) {
      voltsOfRow[c] = volts[c];
      charts[c].updateOptions({ file: rows[c].length ? rows[c] : [[new Date(epochMs + right * 1000), null]],
        dateWindow: [epochMs + left * 1000, epochMs + right * 1000], valueRange: valueRange(rows[c]) });
    }
    // The time a frame's drawing takes, averaged over the last few dozen.
    stats.frameMs += (performance.now() - began - stats.frameMs) * 0.05;
    if (stats.firstPointMs === null && (rows[0].length || rows[1].length)) stats.firstPointMs = performance.now();
    stats.frames++;
    framesThisSecond++;
  }

  // A steady signal's few millivolts of noise are not blown up to the
  // chart's height (nor its axis labels all alike): a range of less than
  // 2 % of its size (0.01 at least) is widened to that; any other is
  // dygraphs' own.
  function valueRange(rows) {
    let lo = Infinity, hi = -Infinity;
    for (const r of rows) if (r[1] !== null) { if (r[1] < lo) lo = r[1]; if (r[1] > hi) hi = r[1]; }
    if (lo > hi) return null;
    const least = Math.max(0.01, Math.abs((lo + hi) / 2) * 0.02);
    if (hi - lo >= least) return null;
    const mid = (lo + hi) / 2;
    return [mid - least, mid + least];
  }

  function chooseWindow(seconds) {
    windowS = seconds;
    for (const b of document.querySelectorAll('[data-window]')) b.classList.toggle('chosen', Number(b.dataset.window) === seconds);
    if (paused) draw(pausedAt);  // a frozen view drawn once more in its new window
  }

  function togglePause() {
    paused = !paused;
    pausedAt = performance.now();
    $('pause').textContent = paused ? 'Resume' : 'Pause';
    $('chart-note').textContent = paused ? 'Paused: the readings keep coming, the view stands still.' : '';
    $('chart-note').className = 'note';
  }

  // ---- The recordings -----------------------------------------------------------

  const TOKEN_KEY = 'adcserve-token';
  function token() { return sessionStorage.getItem(TOKEN_KEY) || ''; }
  function takeTokenFromAddress() {
    // All of it, as --http-token-file may give any visible character: up to
    // the next '&', with what the browser or the user wrote as %XX decoded.
    const m = /(?:^#|&)token=([^&]+)/.exec(location.hash);
    if (m) {
      let given = m[1];
      try { given = decodeURIComponent(given); } catch (e) { /* a lone '%': kept as written */ }
      sessionStorage.setItem(TOKEN_KEY, given);
      // Out of the address bar, so that a copied address does not carry it.
      history.replaceState(null, '', location.pathname + location.search);
    }
  }

  async function errorText(r) {
    try {
      const body = await r.text();
      try { return JSON.parse(body).error || body; } catch (e) { return body || r.status + ' ' + r.statusText; }
    } catch (e) { return r.status + ' ' + r.statusText; }
  }

  async function control(method, path, body) {
    const headers = { 'X-Adcserve-Token': token() };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    return within(CONTROL_WITHIN_MS, (signal) => fetch(path, {
      method, headers, body: body === undefined ? undefined : JSON.stringify(body), cache: 'no-store', signal }).then(answerOf));
  }

  function say(text, bad) {
    $('recordings-message').textContent = text;
    $('recordings-message').className = 'message' + (bad ? ' bad' : '');
  }

  // adcread's arguments, from the form.
  function argumentsOfForm() {
    const f = $('start-form').elements;
    const a = [f.pace.value, f.pace_value.value.trim()];
    if (f.span.value === '--continuous') a.push('--continuous');
    else a.push(f.span.value, f.span_value.value.trim());
    if (f.channel.value !== 'both') a.push('--channel', f.channel.value);
    if (f.count.value.trim()) a.push('--count', f.count.value.trim());
    a.push('--format', f.format.value);
    if (f.split.value.trim()) a.push('--split-every', f.split.value.trim());
    if (f.trigger.value.trim()) a.push('--trigger', f.trigger.value.trim());
    if (f.pre_trigger.value.trim()) a.push('--pre-trigger', f.pre_trigger.value.trim());
    if (f.trigger_timeout.value.trim()) a.push('--trigger-timeout', f.trigger_timeout.value.trim());
    return a;
  }
  function showArguments() {
    $('arguments').textContent = argumentsOfForm().map((w) => /^[\w.+-]+$/.test(w) ? w : "'" + w + "'").join(' ');
    $('start-form').elements.span_value.disabled = $('start-form').elements.span.value === '--continuous';
  }

  function showTokenState() {
    const without = !token();
    $('token-note').hidden = !without;
    for (const b of [$('start'), $('stop')]) b.disabled = without;
  }

  let shownList = '';
  async function refreshRecordings() {
    try {
      const list = await askJson('/api/recordings');
      // Each start in this PC's time, as the charts give theirs.
      for (const x of list.recordings) x.started = localStamp(x.started);
      // Drawn again only where it changed, so that a button under the
      // pointer stays the same button.
      const seen = JSON.stringify(list) + token();
      if (seen === shownList) return;
      shownList = seen;
      $('folder').textContent = list.folder;
      const body = document.querySelector('#recording-list tbody');
      const rows = list.recordings.map((x) => {
        const tr = document.createElement('tr');
        // null: the server cannot say without reading the whole file.
        const unknown = x.readings === null;
        const cells = [x.name, x.started.replace('T', ' ').replace('Z', ''), unknown ? '—' : String(x.readings), bytesText(x.bytes), x.running ? 'running' : 'done'];
        cells.forEach((text, i) => {
          const td = document.createElement('td');
          td.textContent = text;
          if (i === 2 || i === 3) td.className = 'number';
          if (i === 2 && unknown) td.title = 'Not known without reading the whole file: it has no summary of its own rows (a part of a split run, or a file put in the folder by hand)';
          tr.appendChild(td);
        });
        const actions = document.createElement('td');
        const a = document.createElement('a');
        a.href = '/recordings/' + encodeURIComponent(x.name);
        a.download = x.name;
        a.textContent = 'download';
        const del = document.createElement('button');
        del.type = 'button';
        del.textContent = 'delete';
        del.disabled = x.running || !token();
        del.title = x.running ? 'Stop it first' : '';
        del.addEventListener('click', () => remove(x.name));
        actions.append(a, ' ', del);
        tr.appendChild(actions);
        return tr;
      });
      body.replaceChildren(...rows);
    } catch (e) {
      say('The recordings could not be listed: ' + e.message, true);
    }
  }

  async function start(ev) {
    ev.preventDefault();
    try {
      const r = await control('POST', '/api/recordings', { arguments: argumentsOfForm() });
      say('Recording ' + r.name + ' started.');
    } catch (e) { say(e.message, true); }
    refreshRecordings();
  }
  async function stop() {
    try {
      const r = await control('POST', '/api/recordings/stop');
      say(r.ending ? 'Recording ' + r.name + ' is stopping: it ends after the reading under way (the card is slow to answer).'
                   : 'Recording ' + r.name + ' stopped.');
    } catch (e) { say(e.message, true); }
    refreshRecordings();
  }
  async function remove(name) {
    if (!confirm('Delete the recording ' + name + ' from the server? It cannot be brought back.')) return;
    try {
      await control('DELETE', '/api/recordings/' + encodeURIComponent(name));
      say(name + ' deleted.');
    } catch (e) { say(e.message, true); }
    refreshRecordings();
  }

  // The list every 2 s after the last, while the server offers recordings
  // (or has not said yet whether it does).
  async function pollRecordings() {
    if (!state || state.recordings) await refreshRecordings();
    setTimeout(pollRecordings, 2000);
  }

  // ---- Start ----------------------------------------------------------------------

  function init() {
    takeTokenFromAddress();
    for (const b of document.querySelectorAll('[data-window]')) b.addEventListener('click', () => chooseWindow(Number(b.dataset.window)));
    $('pause').addEventListener('click', togglePause);
    $('start-form').addEventListener('submit', start);
    $('start-form').addEventListener('input', showArguments);
    $('start-form').addEventListener('change', showArguments);
    $('stop').addEventListener('click', stop);
    chooseWindow(10);
    showArguments();
    showTokenState();
    $('zone').textContent = zoneText();
    makeCharts();
    refreshState();
    connect();
    requestAnimationFrame(frame);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
