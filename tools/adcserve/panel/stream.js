// The readings as they come (/api/stream): kept for the charts (`live`),
// the latest shown in large figures, the rate counted.
import { $ } from './dom.js';
import { Readings, Buckets, BUCKET_S, NO_VALUE, OUTSIDE } from './decimation.js';
import { channelUnit, scaled, outsideText } from './channels.js';
import { voltsText, valueText } from './texts.js';

// What tests and a curious user can read (window.adcservePanel):
// firstPointMs, when the first point was drawn, in ms from the page's
// opening; latest, a copy of the newest reading's channels. The page keeps
// its own state apart: nothing it shows is read back from here.
export const stats = { events: 0, readings: 0, lost: 0, frames: 0, framesPerSecond: 0, frameMs: 0, firstPointMs: null, dropped: '', latest: [null, null] };

// What the charts draw from: the readings at full rate and in buckets,
// the server's time zero (ms since 1970) and its clock's offset from
// performance.now() (s; null until the first readings).
export const live = { raw: null, buckets: null, epochMs: 0, offsetS: null };

const SECONDS_KEPT = 65, BUCKETS_KEPT_S = 3700, TRY_AGAIN_MS = 3000;
let expected = null;  // the index the next event's first reading should have

// Each channel of a reading as the page shows it: its value drawn (NaN:
// none), its volts (NaN: none) and why it has no value (0: it has one).
function channelsOf(d, i) {
  return [0, 1].map((c) => {
    const v = d.volts[c][i], y = (d.values[c] || d.volts[c])[i];
    return { v: v === null ? NaN : v, y: typeof y === 'number' ? y : NaN, flag: v === null ? NO_VALUE : typeof y === 'number' ? 0 : OUTSIDE };
  });
}

function ingest(e) {
  const d = JSON.parse(e.data);
  stats.events++;
  if (expected !== null && d.first !== expected) stats.lost += d.first - expected;
  expected = d.first + d.t.length;
  stats.readings += d.t.length;
  if (!d.t.length) return;
  let r = null;
  for (let i = 0; i < d.t.length; i++) {
    r = channelsOf(d, i);
    live.raw.push(d.t[i], r[0].y, r[0].v, r[1].y, r[1].v);
    live.buckets.add(d.t[i], r[0].y, r[0].v, r[1].y, r[1].v);
  }
  stats.latest = r.map((x) => ({ ...x }));
  // The largest offset is the one least delayed on the way; it follows a
  // slower clock down slowly.
  const candidate = d.t[d.t.length - 1] - performance.now() / 1000;
  const o = live.offsetS;
  live.offsetS = o === null || candidate > o ? candidate : o + (candidate - o) * 0.02;
  showLatest(r);
}

// The newest reading in large figures, each channel in its unit.
function showLatest(latest) {
  for (let c = 0; c < 2; c++) {
    const r = latest[c];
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
export function showRate() {
  const raw = live.raw;
  if (!raw || live.offsetS === null) return;
  const now = performance.now() / 1000 + live.offsetS;
  // The second up to the newest reading while readings come (those of the
  // last few tens of milliseconds are still on their way, and a second up
  // to now would miss them: 96 to 98 at 100 a second); once they stop
  // coming, the second up to now, which falls to 0.
  const newest = raw.newest();
  const end = now - newest < 0.5 ? newest : now;
  $('rate').textContent = String(raw.n - raw.lowerBound(end - 1 + 1e-9));
}

// The stream's first event: where its readings begin, at what rate.
function hello(e) {
  const h = JSON.parse(e.data);
  // A server started again has a time zero of its own: what the page
  // holds is of the one before, on another clock. New rings are new
  // stores, which the charts' columns are not kept across.
  if (live.raw && h.epoch_ms !== live.epochMs) {
    live.raw = null;
    live.offsetS = null;
  }
  live.epochMs = h.epoch_ms;
  expected = h.first;
  if (!live.raw) {
    live.raw = new Readings(Math.ceil(h.rate * SECONDS_KEPT) + 100);
    live.buckets = new Buckets(Math.ceil(BUCKETS_KEPT_S / BUCKET_S));
  }
  $('connection').textContent = 'live';
  $('connection').className = '';
}

function said(text) {
  $('connection').textContent = text;
  $('connection').className = 'bad';
}

export function connect() {
  const source = new EventSource('/api/stream');
  source.addEventListener('hello', hello);
  source.addEventListener('readings', ingest);
  source.addEventListener('dropped', (e) => {
    stats.dropped = JSON.parse(e.data).why;
    said('the server dropped this page: ' + stats.dropped);
    source.close();
    setTimeout(connect, TRY_AGAIN_MS);
  });
  source.onerror = () => {
    if (source.readyState !== EventSource.CLOSED) {
      said('the connection to adcserve is lost; trying again');
      return;
    }
    // An answer that is not a stream (503: as many pages stream as the
    // server allows) closes it for good: the browser does not try again.
    said('adcserve did not stream the readings (as many pages as it allows may be open); trying again in 3 s');
    setTimeout(connect, TRY_AGAIN_MS);
  };
}
