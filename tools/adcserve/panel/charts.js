// The two charts (dygraphs, a global of its own script): the window's
// columns drawn at each animation frame, their legends, the window chosen
// and the pause.
import { $ } from './dom.js';
import { Columns, OUTSIDE, valueRange } from './decimation.js';
import { channelName, channelUnit, scaled, outsideText } from './channels.js';
import { live, showRate, stats } from './stream.js';
import { clockText, escapeHtml, valueText, voltsText } from './texts.js';

// The right edge's lag behind the server's clock: two events' time, so
// that the newest readings are there.
const BEHIND_S = 0.08;
const charts = [null, null];
const columns = new Columns();
let windowS = 10, paused = false, pausedAt = 0;

// dygraphs' own legend sets inline styles at every draw, which the
// server's Content-Security-Policy refuses: the page writes its own, as
// text, on hover.
let labelled = '';
const labels = () => JSON.stringify([0, 1].map((c) => [channelName(c), channelUnit(c)]));

export function makeCharts() {
  if (typeof Dygraph === 'undefined') {
    $('chart-note').textContent = 'The chart library (dygraph.min.js) did not load: on the server, install libjs-dygraphs.';
    $('chart-note').className = 'bad';
    return;
  }
  Dygraph.PLUGINS = Dygraph.PLUGINS.filter((p) => p !== Dygraph.Plugins.Legend);
  for (let c = 0; c < 2; c++) {
    charts[c] = new Dygraph($('chart-' + c), [[new Date(), null]], {
      labels: ['time', channelName(c)],
      ylabel: escapeHtml(channelUnit(c)),
      colors: [c ? '#c2410c' : '#1d4ed8'],
      connectSeparatedPoints: false,
      interactionModel: {},
      highlightCallback: (e, x, points, row) => legend(c, x, points[0] ? points[0].yval : NaN, row),
      unhighlightCallback: () => legend(c),
      axes: { x: { valueFormatter: (ms) => clockText(ms), axisLabelWidth: 80 } },
    });
    legend(c);
  }
  labelled = labels();
}

// The charts' names and units, as the state gives them once it comes.
export function labelCharts() {
  const now = labels();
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

let framesThisSecond = 0, secondStarted = performance.now();
export function frame(now) {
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
  if (!live.raw || !charts[0] || live.offsetS === null) return;
  // The right edge follows the server's clock between events.
  const right = now / 1000 + live.offsetS - BEHIND_S;
  const left = right - windowS;
  const width = Math.max(100, charts[0].getArea().w || $('chart-0').clientWidth);
  const began = performance.now();
  const { rows, volts } = columns.of(live, windowS, left, right, width);
  const epochMs = live.epochMs;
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

export function chooseWindow(seconds) {
  windowS = seconds;
  for (const b of document.querySelectorAll('[data-window]')) b.classList.toggle('chosen', Number(b.dataset.window) === seconds);
  if (paused) draw(pausedAt);  // a frozen view drawn once more in its new window
}

export function togglePause() {
  paused = !paused;
  pausedAt = performance.now();
  $('pause').textContent = paused ? 'Resume' : 'Pause';
  $('chart-note').textContent = paused ? 'Paused: the readings keep coming, the view stands still.' : '';
  $('chart-note').className = 'note';
}
