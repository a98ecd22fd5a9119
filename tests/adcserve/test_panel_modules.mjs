// The panel's ring of readings and its per-pixel decimation, without a
// browser, and how it writes a reading: node --test over the cases of
// tests/data/panel_cases.json and display_digits.json.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import { TimeRing } from '../../tools/adcserve/panel/ring.js';
import { Buckets, Columns, Readings, valueRange } from '../../tools/adcserve/panel/decimation.js';
import { valueText, voltsText } from '../../tools/adcserve/panel/texts.js';

const cases = JSON.parse(readFileSync(new URL('../data/panel_cases.json', import.meta.url), 'utf8'));
const none = (x) => (x === null ? NaN : x);
const LOTS = 1000;

// Times worked out in floating point (a bucket's 3 * 0.1) are compared to
// the table's within a nanosecond; values are exact.
function near(got, want, what) {
  assert.ok(Math.abs(got - want) < 1e-9, `${what}: ${got}, not ${want}`);
}

function stores(row) {
  const live = { raw: new Readings(row.capacity ?? LOTS), buckets: new Buckets(LOTS), epochMs: row.epoch_ms ?? 0 };
  for (const [t, y0, v0, y1, v1] of row.readings) {
    live.raw.push(t, none(y0), none(v0), none(y1), none(v1));
    live.buckets.add(t, none(y0), none(v0), none(y1), none(v1));
  }
  return live;
}

for (const row of cases.ring) {
  test(`ring: ${row.why}`, () => {
    const ring = new TimeRing(row.capacity);
    for (const t of row.times) ring.slot(t);
    assert.deepEqual(Array.from({ length: ring.n }, (_, i) => ring.t[ring.at(i)]), row.order);
    assert.equal(ring.newest(), row.newest ?? -Infinity);
    for (const [t, index] of row.lower_bound) assert.equal(ring.lowerBound(t), index, `lowerBound(${t})`);
  });
}

for (const row of cases.buckets) {
  test(`buckets: ${row.why}`, () => {
    const { buckets } = stores(row);
    assert.equal(buckets.n, row.closed.length);
    row.closed.forEach((want, i) => {
      const k = buckets.at(i);
      near(buckets.t[k], want.t, `bucket ${i}'s time`);
      for (const field of ['lo', 'hi']) {
        assert.deepEqual([0, 1].map((c) => buckets[field][c][k]), want[field], `bucket ${i}'s ${field}`);
        assert.deepEqual([0, 1].map((c) => buckets[field + 'V'][c][k]), want[field + '_v'], `bucket ${i}'s ${field} volts`);
      }
      assert.deepEqual([0, 1].map((c) => buckets.loFirst[c][k]), want.lo_first, `bucket ${i}: lowest first`);
      assert.deepEqual([0, 1].map((c) => buckets.missing[c][k]), want.missing, `bucket ${i}: missing`);
    });
  });
}

function assertDrawn(got, row) {
  for (let c = 0; c < 2; c++) {
    const rows = got.rows[c].map(([x, y]) => [x.getTime(), y]);
    assert.equal(rows.length, row.rows[c].length, `channel ${c}'s rows: ${JSON.stringify(rows)}`);
    rows.forEach(([x, y], i) => {
      near(x, row.rows[c][i][0], `channel ${c} row ${i}'s time`);
      assert.equal(y, row.rows[c][i][1], `channel ${c} row ${i}'s value: ${JSON.stringify(rows)}`);
    });
    assert.deepEqual(got.volts[c], row.volts[c], `channel ${c}'s volts`);
  }
}

for (const row of cases.columns) {
  test(`columns: ${row.why}`, () => {
    const live = stores(row);
    assertDrawn(new Columns().of(live, row.window_s, row.left, row.right, row.width), row);
  });
}

for (const row of cases.value_range) {
  test(`value range: ${row.why}`, () => {
    const got = valueRange(row.values.map((y, i) => [new Date(i), y]));
    if (row.range === null) assert.equal(got, null);
    else row.range.forEach((want, i) => near(got[i], want, `range[${i}]`));
  });
}

// A column whose time has passed is kept; the one still filling is worked
// out again at each frame, and none is kept across another store (the
// rings a server started again brings) or another column width.
test('columns: a passed column is kept, the newest is not, and neither outlives its store', () => {
  const columns = new Columns();
  const live = stores({ readings: [[0.5, 1, 1, 1, 1], [1.2, 2, 2, 2, 2]] });
  const first = columns.of(live, 10, 0, 1.9, 10);
  assert.deepEqual(first.rows[0].map(([x, y]) => [x.getTime(), y]), [[0, 1], [1000, 2]]);
  live.raw.push(1.4, 6, 6, 6, 6);
  const again = columns.of(live, 10, 0, 1.9, 10);
  assert.deepEqual(again.rows[0].map(([x, y]) => [x.getTime(), y]), [[0, 1], [1000, 2], [1500, 6]],
    'the newest column with its new reading');
  assert.ok(columns.kept.has(0) && !columns.kept.has(1), 'only the passed column kept');

  const restarted = stores({ readings: [[0.5, 9, 9, 9, 9]] });
  const after = columns.of(restarted, 10, 0, 1.9, 10);
  assert.deepEqual(after.rows[0].map(([x, y]) => [x.getTime(), y]), [[0, 9]], 'nothing of the store before');
  const wider = columns.of(restarted, 10, 0, 1.9, 5);
  assert.deepEqual(wider.rows[0].map(([x, y]) => [x.getTime(), y]), [[0, 9]], 'columns of 2 s');
});

// How the page writes a reading, by the table the Python live view follows too.
const digits = JSON.parse(readFileSync(new URL('../data/display_digits.json', import.meta.url), 'utf8'));
for (const [table, write] of [['volts', voltsText], ['values', valueText]]) {
  for (const row of digits[table]) {
    test(`${table}: ${row.why} (${row.x})`, () => assert.equal(write(row.x), row.text));
  }
}
