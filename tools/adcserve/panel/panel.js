// The panel's page: both channels live from /api/stream (stream.js,
// charts.js), the server's state from /api/state (here), and the
// recordings on the server (recordings.js). No framework; the chart is
// dygraphs, served by adcserve itself. panel.cpp's first comment has the
// formats this reads.
import { $ } from './dom.js';
import { askJson } from './ask.js';
import { channelName, channelUnit, takeState } from './channels.js';
import { chooseWindow, frame, labelCharts, makeCharts, togglePause } from './charts.js';
import { pollRecordings, showArguments, showTokenState, start, stop, takeTokenFromAddress } from './recordings.js';
import { connect, stats } from './stream.js';
import { zoneText } from './texts.js';

const STATE_EVERY_MS = 2000;
let recordingsPolled = false;  // the list's polling begun, after the first state

window.adcservePanel = stats;

function showState(s) {
  takeState(s);
  $('version').textContent = 'adcserve ' + s.version;
  $('simulated').hidden = !s.simulated;
  const card = $('card-state');
  card.textContent = s.card + (s.holder ? ' (' + s.holder + ')' : '');
  card.className = s.card === 'answering' ? '' : 'bad';
  $('card-why').textContent = s.card_why ? ': ' + s.card_why : '';
  for (let c = 0; c < 2; c++)
    document.querySelector('#now-' + c + ' .name').textContent = channelName(c) + ' (' + channelUnit(c) + ')';
  $('recordings').hidden = !s.recordings;
  labelCharts();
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
