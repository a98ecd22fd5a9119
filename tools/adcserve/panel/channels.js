// The server's state (/api/state) as the page last had it: the channels'
// names, units and scales, and whether it offers recordings. Before the
// first answer, each channel is "ch0"/"ch1" in volts.
let state = null;

export function serverState() { return state; }
export function takeState(s) { state = s; }

export function channelUnit(c) { return state ? state.channels[c].unit : 'V'; }
export function channelName(c) { return state ? state.channels[c].name : 'ch' + c; }
export function scaled(c) { return !!(state && state.channels[c].scale); }
export function outsideText(c) {
  return state && state.channels[c].scale === 'table' ? 'outside the table' : 'outside the scale';
}
