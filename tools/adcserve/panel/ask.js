// Asking the server. Every request the page makes by itself has a time
// bound, and the next of its kind is asked only once the last has ended: a
// server that is slow to answer (all its connections busy) is never sent a
// pile of requests. The server answers the state and the list at once,
// whatever the card does; a start or a stop waits up to 10 s for the run
// (its file opened, its reading under way ended).
export const ASK_WITHIN_MS = 4000, CONTROL_WITHIN_MS = 15000;

// work(signal)'s result, or an error once `ms` have passed (the request
// is then given up: `signal` aborts it).
export async function within(ms, work) {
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

// The server's reason for a refusal: its JSON's error, else its body, else
// the status.
async function errorText(r) {
  try {
    const body = await r.text();
    try { return JSON.parse(body).error || body; } catch (e) { return body || r.status + ' ' + r.statusText; }
  } catch (e) { return r.status + ' ' + r.statusText; }
}

// A JSON answer's body (null for 204); an error with the server's reason
// for a refusal.
export async function answerOf(r) {
  if (!r.ok) throw new Error(await errorText(r));
  return r.status === 204 ? null : r.json();
}

export function askJson(path) {
  return within(ASK_WITHIN_MS, (signal) => fetch(path, { cache: 'no-store', signal }).then(answerOf));
}
