// The recordings on the server: the list, and the form that starts one
// (adcread's arguments), Stop and delete, which need the panel's token.
import { $ } from './dom.js';
import { answerOf, askJson, within, CONTROL_WITHIN_MS } from './ask.js';
import { serverState } from './channels.js';
import { bytesText, localStamp } from './texts.js';

const TOKEN_KEY = 'adcserve-token', LIST_EVERY_MS = 2000;
function token() { return sessionStorage.getItem(TOKEN_KEY) || ''; }

export function takeTokenFromAddress() {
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

export function showArguments() {
  $('arguments').textContent = argumentsOfForm().map((w) => /^[\w.+-]+$/.test(w) ? w : "'" + w + "'").join(' ');
  $('start-form').elements.span_value.disabled = $('start-form').elements.span.value === '--continuous';
}

export function showTokenState() {
  const without = !token();
  $('token-note').hidden = !without;
  for (const b of [$('start'), $('stop')]) b.disabled = without;
}

// A recording's row: name, start, readings, size, state, and its download
// and delete.
function rowOf(x) {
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
    document.querySelector('#recording-list tbody').replaceChildren(...list.recordings.map(rowOf));
  } catch (e) {
    say('The recordings could not be listed: ' + e.message, true);
  }
}

export async function start(ev) {
  ev.preventDefault();
  try {
    const r = await control('POST', '/api/recordings', { arguments: argumentsOfForm() });
    say('Recording ' + r.name + ' started.');
  } catch (e) { say(e.message, true); }
  refreshRecordings();
}

export async function stop() {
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
export async function pollRecordings() {
  const state = serverState();
  if (!state || state.recordings) await refreshRecordings();
  setTimeout(pollRecordings, LIST_EVERY_MS);
}
