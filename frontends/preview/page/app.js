// The preview page: controls built from the effect's own definitions, the
// picture rendered by the program through the effect, an eyedropper on the
// original, and the views. Every request carries the run's token as the
// cookie the page's address was exchanged for.
'use strict';

const $ = (id) => document.getElementById(id);

// A request that cannot reach the program (it has stopped, or the network
// failed) rejects with a sentence the page can show.
async function api(path, options = {}) {
  try {
    return await fetch(path, Object.assign({}, options, { credentials: 'same-origin', cache: 'no-store' }));
  } catch (error) {
    throw new Error('huevane does not answer (has the preview stopped?): ' + error.message);
  }
}
function postJson(path, body) {
  return api(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
}

// Shared with the tests and the benchmark through window.huevane.
const state = {
  session: null,
  passes: [],          // [{values, enabled}], in the order they run
  current: 0,          // the pass the controls show
  passesFrom: 'previous',
  values: {},          // the current pass's values (state.passes[state.current].values)
  invalid: {},         // word -> the command line's message for a value typed that it refuses
  playing: false,
  view: 'result',      // result, matte, original, split
  zoom: 'fit',         // fit, or pixels of the screen per pixel of the picture
  frame: 0,
  divider: 0.5,        // split position, a fraction of the width
  scale: 1, tx: 0, ty: 0,
  original: null,      // RGBA of the original at full resolution
  result: null,        // RGBA of the last full-resolution render
  resultExact: false,  // the result canvas holds the full-resolution render
  requested: 0,        // sequence number of the newest render asked for
  shown: 0,            // sequence number of the render on the canvas
  pending: 0,          // renders asked for and not answered yet
  timings: [],         // one entry per render shown
  error: '',
  composite: { region: null, 'region-feather': 0, feather: 0, mask: false, 'invert-mask': false },
  shownAt: {},         // word -> a keyed value's value at the frame shown
};
window.huevane = state;
state.idle = () => state.pending === 0 && state.resultExact && state.shown === state.requested;

function showError(message) {
  state.error = message || '';
  $('error').textContent = state.error;
}

const hex2 = (n) => n.toString(16).padStart(2, '0');
const hexOf = (r, g, b) => '#' + hex2(r) + hex2(g) + hex2(b);

// ---- controls -------------------------------------------------------------

function controlById(word) {
  return state.session.controls.find((c) => c.word === word);
}

// ---- keys over a clip -----------------------------------------------------

// A value written as keys, "F=V;F=V" (no plain value holds an "=").
const isKeyed = (value) => typeof value === 'string' && value.includes('=');
function keysOf(text) {
  return text.split(';').filter(Boolean).map((key) => {
    const at = key.indexOf('=');
    return { frame: Number(key.slice(0, at)), value: key.slice(at + 1) };
  });
}
const keysText = (keys) => keys.sort((a, b) => a.frame - b.frame).map((k) => k.frame + '=' + k.value).join(';');
const plainOf = (control, text) => (control.type === 'slider' ? Number(text) : text);

// The keys with `value` as the key at `frame`, added or replacing its own.
function withKey(text, frame, value) {
  const keys = keysOf(text).filter((key) => key.frame !== frame);
  keys.push({ frame, value: String(value) });
  return keysText(keys);
}

// A keyed control shows its value at the frame shown, as the program reads
// it, with its keys listed; the others their value.
async function showKeyed(control) {
  const text = state.values[control.word];
  const list = $('keys-' + control.word);
  const button = $('key-' + control.word);
  if (button) button.classList.toggle('on', isKeyed(text) && keysOf(text).some((k) => k.frame === state.frame));
  if (!list) return;
  list.textContent = '';
  if (!isKeyed(text)) { delete state.shownAt[control.word]; return; }
  for (const key of keysOf(text)) {
    const go = document.createElement('button');
    go.type = 'button';
    go.textContent = key.frame;
    go.title = `Frame ${key.frame}: ${key.value}`;
    go.addEventListener('click', () => goToFrame(key.frame, false));
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.textContent = '\u00d7';
    remove.title = 'Remove the key at frame ' + key.frame;
    remove.setAttribute('aria-label', remove.title);
    remove.addEventListener('click', () => removeKey(control, key.frame));
    const item = document.createElement('span');
    item.className = 'key-item';
    item.dataset.frame = key.frame;
    item.append(go, remove);
    list.append(item);
  }
  const frame = state.frame;
  state.pending++;  // the page is not idle until the value shown is the frame's
  try {
    const response = await postJson('/api/value', { word: control.word, text, frame });
    if (!response.ok || state.values[control.word] !== text || state.frame !== frame) return;
    const at = (await response.json()).at;
    state.shownAt[control.word] = at;
    showWidget(control, at);
  } finally {
    state.pending--;
  }
}

function removeKey(control, frame) {
  const keys = keysOf(state.values[control.word]);
  const removed = keys.find((key) => key.frame === frame);
  if (!removed) return;
  const rest = keys.filter((key) => key.frame !== frame);
  state.values[control.word] = rest.length ? keysText(rest) : plainOf(control, removed.value);
  if (!rest.length) showWidget(control, state.values[control.word]);
  showKeyed(control);
  updateCommand();
  requestRender(false);
}

// The key button: a key at the frame shown is set (from the value shown),
// or removed when there is one.
function toggleKey(control) {
  const value = state.values[control.word];
  if (isKeyed(value) && keysOf(value).some((key) => key.frame === state.frame)) return removeKey(control, state.frame);
  const shown = isKeyed(value) ? state.shownAt[control.word] : value;
  if (shown === undefined) return;
  state.values[control.word] = isKeyed(value) ? withKey(value, state.frame, shown) : state.frame + '=' + String(shown);
  showKeyed(control);
  updateCommand();
  requestRender(false);
}

function refreshKeys() {
  if (!state.session.clip) return;
  for (const control of state.session.controls) showKeyed(control);
}

function setControlValue(control, value) {
  // A change to a keyed control sets its key at the frame shown.
  const old = state.values[control.word];
  if (isKeyed(old) && !isKeyed(value)) value = withKey(old, state.frame, value);
  state.values[control.word] = value;
  markInvalid(control, '');
  if (state.session.clip) showKeyed(control);
  if (!isKeyed(value)) showWidget(control, value);
  updateCommand();
}

function showWidget(control, value) {
  const input = $('control-' + control.word);
  if (!input) return;
  switch (control.type) {
    case 'colour':
      if (/^#[0-9a-f]{6}$/.test(value)) input.value = value;
      $('control-' + control.word + '-hex').value = value;
      break;
    case 'slider':
      input.value = value;
      $('control-' + control.word + '-number').value = value;
      break;
    case 'checkbox':
      input.checked = value;
      break;
    default:
      input.value = value;
  }
}

function buildControls() {
  const box = $('controls');
  box.textContent = '';
  let group = '';
  for (const control of state.session.controls) {
    if (control.group !== group) {
      group = control.group;
      if (group) {
        const heading = document.createElement('div');
        heading.className = 'group';
        heading.textContent = group;
        box.append(heading);
      }
    }
    const wrap = document.createElement('div');
    wrap.className = 'control';
    wrap.dataset.word = control.word;
    wrap.dataset.type = control.type;
    const id = 'control-' + control.word;
    const label = document.createElement('label');
    label.htmlFor = id;
    label.textContent = control.title || control.label || control.word;
    label.title = '--' + control.word;
    const row = document.createElement('div');
    row.className = 'row';
    if (control.type === 'colour') {
      const picker = document.createElement('input');
      picker.type = 'color';
      picker.id = id;
      const hex = document.createElement('input');
      hex.type = 'text';
      hex.className = 'hex';
      hex.id = id + '-hex';
      hex.spellcheck = false;
      picker.addEventListener('input', () => { setControlValue(control, picker.value); requestRender(true); });
      picker.addEventListener('change', () => { setControlValue(control, picker.value); requestRender(false); });
      hex.addEventListener('change', () => typedValue(control, hex.value.trim(), hex));
      row.append(picker, hex);
      wrap.append(label, row, messageOf(control));
    } else if (control.type === 'popup') {
      const select = document.createElement('select');
      select.id = id;
      for (const choice of control.choices) {
        const option = document.createElement('option');
        option.value = choice.word;
        option.textContent = choice.text;
        select.append(option);
      }
      select.addEventListener('change', () => { setControlValue(control, select.value); requestRender(false); });
      row.append(select);
      wrap.append(label, row);
    } else if (control.type === 'slider') {
      const range = document.createElement('input');
      range.type = 'range';
      range.id = id;
      range.min = control.sliderMin;
      range.max = control.sliderMax;
      range.step = control.step;
      const number = document.createElement('input');
      number.type = 'number';
      number.id = id + '-number';
      number.min = control.min;
      number.max = control.max;
      number.step = control.step;
      range.addEventListener('input', () => {
        const old = state.values[control.word];
        state.values[control.word] = isKeyed(old) ? withKey(old, state.frame, Number(range.value)) : Number(range.value);
        markInvalid(control, '');
        number.value = range.value;
        updateCommand();
        requestRender(true);
      });
      range.addEventListener('change', () => { setControlValue(control, Number(range.value)); requestRender(false); });
      number.addEventListener('change', () => typedValue(control, number.value.trim(), number));
      fineSlider(control, range);
      row.append(range, number);
      wrap.append(label, row, messageOf(control));
    } else if (control.word === 'matte') {
      // The Matte view is this control: one control for one thing.
      const view = document.querySelector('[data-view="matte"]');
      view.title = control.label + ' (--' + control.word + ')';
      view.dataset.word = control.word;
      continue;
    } else if (control.type === 'checkbox') {
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.id = id;
      const text = document.createElement('label');
      text.htmlFor = id;
      text.textContent = control.label;
      box.addEventListener('change', () => { setControlValue(control, box.checked); requestRender(false); });
      row.append(box, text);
      wrap.append(row);
    } else {
      continue;
    }
    if (state.session.clip && control.type !== 'checkbox') {
      // A key at the frame shown, and the control's keys.
      const key = document.createElement('button');
      key.type = 'button';
      key.id = 'key-' + control.word;
      key.className = 'key';
      key.textContent = '\u25c6';
      key.title = 'Set a key at the frame shown, or remove the key there';
      key.setAttribute('aria-label', 'Key ' + (control.title || control.word));
      key.addEventListener('click', () => toggleKey(control));
      row.append(key);
      const keys = document.createElement('div');
      keys.className = 'keys';
      keys.id = 'keys-' + control.word;
      wrap.append(keys);
    }
    box.append(wrap);
  }
  showPass();
  const reset = document.createElement('button');
  reset.type = 'button';
  reset.id = 'defaults';
  reset.textContent = 'Defaults';
  reset.addEventListener('click', () => {
    for (const control of state.session.controls) {
      if (control.word === 'matte') continue;
      delete state.values[control.word];  // keys too
      setControlValue(control, control.default);
    }
    requestRender(false);
  });
  box.append(reset);
}


// The line under a field that says why the command line refuses its value.
function messageOf(control) {
  const message = document.createElement('div');
  message.className = 'message';
  message.id = 'control-' + control.word + '-message';
  message.setAttribute('role', 'alert');
  return message;
}

function markInvalid(control, message) {
  if (message) state.invalid[control.word] = message;
  else delete state.invalid[control.word];
  const line = $('control-' + control.word + '-message');
  if (line) line.textContent = message;
  for (const id of ['-hex', '-number']) {
    const field = $('control-' + control.word + id);
    if (field) field.classList.toggle('invalid', Boolean(message));
  }
}

// A value typed in a field, read by the program as the command line reads
// its option: "blue" or "#00F" become #0000ff; a value it refuses stays in
// the field, marked with the command line's message, and is not rendered.
async function typedValue(control, text, field) {
  try {
    const response = await postJson('/api/value', { word: control.word, text });
    const answer = await response.json();
    if (!response.ok) {
      field.value = text;
      markInvalid(control, answer.error);
      return;
    }
    setControlValue(control, answer.value);
    requestRender(false);
  } catch (error) {
    markInvalid(control, error.message);
  }
}

// Sliders with fine control: the arrow keys move a hundredth of the
// slider's span (Shift: a thousandth, PageUp/PageDown a tenth), and a drag
// with Shift held moves ten times slower than the pointer.
function fineSlider(control, range) {
  const span = control.sliderMax - control.sliderMin;
  const set = (value, reduced) => {
    const clamped = Math.min(control.sliderMax, Math.max(control.sliderMin, value));
    const rounded = Math.round(clamped / control.step) * control.step;
    setControlValue(control, Number(rounded.toFixed(3)));
    requestRender(reduced);
  };
  range.addEventListener('keydown', (event) => {
    const keys = { ArrowRight: 1, ArrowUp: 1, ArrowLeft: -1, ArrowDown: -1, PageUp: 10, PageDown: -10 };
    if (!(event.key in keys)) return;
    event.preventDefault();
    set(Number(range.value) + keys[event.key] * span / (event.shiftKey ? 1000 : 100), false);
  });
  let drag = null;
  range.addEventListener('pointerdown', (event) => {
    if (!event.shiftKey) return;
    event.preventDefault();
    range.setPointerCapture(event.pointerId);
    drag = { x: event.clientX, value: Number(range.value), width: range.getBoundingClientRect().width };
  });
  range.addEventListener('pointermove', (event) => {
    if (!drag) return;
    set(drag.value + (event.clientX - drag.x) / drag.width * span / 10, true);
  });
  range.addEventListener('pointerup', () => {
    if (!drag) return;
    drag = null;
    requestRender(false);
  });
}

// ---- passes ---------------------------------------------------------------

function defaultValues() {
  const values = {};
  for (const control of state.session.controls) values[control.word] = control.default;
  return values;
}

// Shows the current pass in the controls, and the list of passes.
function showPass() {
  state.values = state.passes[state.current].values;
  for (const control of state.session.controls) {
    if (!(control.word in state.values)) state.values[control.word] = control.default;
    setControlValue(control, state.values[control.word]);
  }
  const list = $('pass-list');
  list.textContent = '';
  state.passes.forEach((pass, index) => {
    const item = document.createElement('li');
    item.className = index === state.current ? 'on' : '';
    item.dataset.index = index;
    const enabled = document.createElement('input');
    enabled.type = 'checkbox';
    enabled.checked = pass.enabled;
    enabled.title = 'Run this pass';
    enabled.setAttribute('aria-label', 'Run pass ' + (index + 1));
    enabled.addEventListener('change', () => { pass.enabled = enabled.checked; updateCommand(); requestRender(false); });
    const name = document.createElement('button');
    name.type = 'button';
    name.className = 'pass-name';
    // The colours are set through the element's style object: the page's
    // policy refuses inline style attributes.
    const swatch = (word) => {
      const box = document.createElement('span');
      box.className = 'swatch';
      box.dataset.word = word;
      box.style.background = /^#[0-9a-f]{6}$/.test(pass.values[word]) ? pass.values[word] : 'transparent';
      return box;
    };
    name.append(`Pass ${index + 1} `, swatch('from'), '\u2192', swatch('to'));
    name.addEventListener('click', () => { state.current = index; showPass(); });
    item.append(enabled, name);
    list.append(item);
  });
  $('pass-up').disabled = state.current === 0;
  $('pass-down').disabled = state.current === state.passes.length - 1;
  $('pass-remove').disabled = state.passes.length === 1;
  $('passes-from').value = state.passesFrom;
  updateCommand();
}

function wirePasses() {
  $('pass-add').addEventListener('click', () => {
    state.passes.splice(state.current + 1, 0, { values: defaultValues(), enabled: true });
    state.current++;
    showPass();
    requestRender(false);
  });
  $('pass-remove').addEventListener('click', () => {
    if (state.passes.length === 1) return;
    state.passes.splice(state.current, 1);
    state.current = Math.min(state.current, state.passes.length - 1);
    showPass();
    requestRender(false);
  });
  const move = (by) => {
    const to = state.current + by;
    if (to < 0 || to >= state.passes.length) return;
    const [pass] = state.passes.splice(state.current, 1);
    state.passes.splice(to, 0, pass);
    state.current = to;
    showPass();
    requestRender(false);
  };
  $('pass-up').addEventListener('click', () => move(-1));
  $('pass-down').addEventListener('click', () => move(1));
  $('passes-from').addEventListener('change', () => {
    state.passesFrom = $('passes-from').value;
    updateCommand();
    requestRender(false);
  });
}

// The passes as the program takes them: the Matte view is the matte
// control of the last pass that runs.
function passesBody() {
  const last = state.passes.map((p) => p.enabled).lastIndexOf(true);
  const passes = state.passes.map((pass, index) => {
    const values = Object.assign({}, pass.values);
    if (controlById('matte')) values.matte = index === last && state.view === 'matte';
    return { values, enabled: pass.enabled };
  });
  return { passes, 'passes-from': state.passesFrom, composite: state.composite };
}

// The region, the feathers and the mask as the command line takes them.
function compositeWords() {
  const c = state.composite, words = [];
  if (c.mask) words.push('--mask', state.session.maskFile);
  if (c.mask && c['invert-mask']) words.push('--invert-mask');
  if (c.region) words.push('--region', c.region);
  if (c.region && c['region-feather'] > 0) words.push('--region-feather', String(c['region-feather']));
  if (c.feather > 0) words.push('--feather', String(c.feather));
  return words;
}

// ---- the command line -----------------------------------------------------

function shellQuote(text) {
  return /^[A-Za-z0-9_\-.,/:=+@%]+$/.test(text) ? text : "'" + text.replace(/'/g, "'\\''") + "'";
}

// The `huevane render` command for the current settings: the controls that
// differ from their defaults, each as the command line types it.
function commandWords() {
  const words = state.session.command.concat(['render', state.session.input, $('out-path').value || 'OUT'],
                                             state.session.inputArguments || []);
  const running = state.passes.filter((p) => p.enabled);
  if (running.length !== 1 || state.passesFrom !== 'previous') {
    // Several passes are a settings file: the one "Save settings" writes.
    words.push('--settings', $('settings-path').value || 'SETTINGS');
    return words;
  }
  const values = passesBody().passes.find((p) => p.enabled).values;
  words.push(...compositeWords());
  for (const control of state.session.controls) {
    const value = values[control.word];
    if (value === control.default) continue;
    if (control.type === 'checkbox') {
      if (value) words.push('--' + control.word);
      continue;
    }
    words.push('--' + control.word, String(value));
  }
  return words;
}

function updateCommand() {
  if (!state.session || !state.passes.length) return;
  $('command').value = commandWords().map(shellQuote).join(' ');
  const many = state.passes.filter((p) => p.enabled).length !== 1 || state.passesFrom !== 'previous';
  $('command-note').textContent = many ? 'Several passes: save the settings file it names first.' : '';
}

// ---- rendering ------------------------------------------------------------

function putPixels(canvas, rgba, width, height) {
  const context = canvas.getContext('2d', { willReadFrequently: true });
  const image = new ImageData(new Uint8ClampedArray(rgba), width, height);
  if (width === canvas.width && height === canvas.height) {
    context.putImageData(image, 0, 0);
    return image.data;
  }
  // A reduced copy, drawn over the whole canvas.
  const small = document.createElement('canvas');
  small.width = width;
  small.height = height;
  small.getContext('2d').putImageData(image, 0, 0);
  context.imageSmoothingEnabled = false;
  context.drawImage(small, 0, 0, canvas.width, canvas.height);
  return null;
}

// Asks the program for a render of the current settings. While a slider is
// dragged (reduced) the program may render a smaller copy; a render is shown
// only if no newer one is on the canvas already.
async function requestRender(reduced) {
  const sequence = ++state.requested;
  const started = performance.now();
  state.pending++;
  try {
    if (Object.keys(state.invalid).length) return;  // a field the command line refuses is marked
    const view = state.view === 'matte' ? 'matte' : 'result';
    const response = await postJson('/api/render', Object.assign(passesBody(), { view, reduced, frame: state.frame }));
    if (response.status === 409) return;  // a newer request overtook it
    if (!response.ok) {
      if (sequence >= state.shown) showError((await response.json()).error);
      return;
    }
    const headersAt = performance.now();
    const pixels = await response.arrayBuffer();
    const receivedAt = performance.now();
    if (sequence < state.shown) return;  // older than what is shown
    const width = Number(response.headers.get('X-Width'));
    const height = Number(response.headers.get('X-Height'));
    const data = putPixels($('result-canvas'), pixels, width, height);
    const drawnAt = performance.now();
    state.shown = sequence;
    state.resultExact = data !== null;
    if (data) state.result = data;
    showError('');
    const render = Number(response.headers.get('X-Render-Ms'));
    const encode = Number(response.headers.get('X-Encode-Ms'));
    const timing = {
      sequence, reduced: data === null, width, height, total: drawnAt - started, render, encode,
      transfer: receivedAt - started - render - encode, firstByte: headersAt - started, decode: drawnAt - receivedAt,
    };
    state.timings.push(timing);
    if (state.timings.length > 1000) state.timings.shift();
    $('timing').textContent = (timing.reduced ? 'reduced ' : '') + width + 'x' + height + ': render ' +
      render.toFixed(0) + ' ms, encode ' + encode.toFixed(0) + ' ms, transfer ' + timing.transfer.toFixed(0) +
      ' ms, draw ' + timing.decode.toFixed(0) + ' ms';
  } catch (error) {
    showError(error.message);
  } finally {
    state.pending--;
  }
}

async function loadOriginal() {
  const frame = state.frame;
  let response;
  try {
    response = await api('/api/original?frame=' + frame);
  } catch (error) {
    showError(error.message);
    return;
  }
  if (response.status === 409) return;
  if (!response.ok) { showError((await response.json()).error); return; }
  const pixels = await response.arrayBuffer();
  if (frame !== state.frame) return;
  state.original = putPixels($('original-canvas'), pixels, state.session.width, state.session.height);
}

// ---- views, zoom and panning ---------------------------------------------

const ZOOMS = [1, 2, 4, 8, 16];

function layout() {
  const stage = $('stage');
  const { width, height } = state.session;
  if (state.zoom === 'fit') {
    state.scale = Math.min(stage.clientWidth / width, stage.clientHeight / height);
    state.tx = (stage.clientWidth - width * state.scale) / 2;
    state.ty = (stage.clientHeight - height * state.scale) / 2;
  }
  $('layer').style.transform = `translate(${state.tx}px, ${state.ty}px) scale(${state.scale})`;
  const result = $('result-canvas');
  const split = state.view === 'split';
  result.hidden = state.view === 'original';
  $('original-canvas').hidden = !(state.view === 'original' || split);
  result.style.clipPath = split ? `inset(0 0 0 ${state.divider * width}px)` : 'none';
  const divider = $('divider');
  divider.hidden = !split;
  const at = state.tx + state.divider * width * state.scale;
  divider.style.left = at + 'px';
  $('split-left').hidden = $('split-right').hidden = !split;
  $('split-left').style.right = (stage.clientWidth - at + 8) + 'px';
  $('split-right').style.left = (at + 8) + 'px';
  $('zoom-level').textContent = state.scale >= 1 ? Math.round(state.scale * 100) / 100 + ':1'
    : '1:' + Math.round(100 / state.scale) / 100;
}

function setView(view) {
  const wasMatte = state.view === 'matte';
  state.view = view;
  for (const button of document.querySelectorAll('[data-view]')) button.classList.toggle('on', button.dataset.view === view);
  layout();
  updateCommand();
  if (wasMatte !== (view === 'matte')) requestRender(false);
}

// Zooms to `scale` keeping the picture's point under (x, y) of the stage
// where it is (the stage's centre when not given).
function zoomTo(scale, x, y) {
  const stage = $('stage');
  scale = Math.min(16, Math.max(1 / 64, scale));
  if (x === undefined) { x = stage.clientWidth / 2; y = stage.clientHeight / 2; }
  const px = (x - state.tx) / state.scale, py = (y - state.ty) / state.scale;
  state.zoom = String(scale);
  state.scale = scale;
  state.tx = x - px * scale;
  state.ty = y - py * scale;
  for (const button of document.querySelectorAll('[data-zoom]')) button.classList.toggle('on', Number(button.dataset.zoom) === scale);
  layout();
}

function setZoom(zoom) {
  const stage = $('stage');
  if (zoom === 'fit') {
    state.zoom = 'fit';
    for (const button of document.querySelectorAll('[data-zoom]')) button.classList.toggle('on', button.dataset.zoom === 'fit');
    layout();
    return;
  }
  // A fixed zoom from its buttons: the picture's centre in the stage's.
  const scale = Number(zoom);
  state.tx = (stage.clientWidth - state.session.width * scale) / 2;
  state.ty = (stage.clientHeight - state.session.height * scale) / 2;
  state.scale = scale;
  zoomTo(scale, stage.clientWidth / 2, stage.clientHeight / 2);
}

// The next zoom step in or out from the scale shown.
function stepZoom(direction, x, y) {
  const steps = [1 / 8, 1 / 4, 1 / 2].concat(ZOOMS);
  const next = direction > 0 ? steps.find((z) => z > state.scale * 1.001) : steps.slice().reverse().find((z) => z < state.scale / 1.001);
  if (next !== undefined) zoomTo(next, x, y);
}

// The image pixel under a point of the page, or null outside the image.
function pixelAt(clientX, clientY) {
  const rect = $('stage').getBoundingClientRect();
  const x = Math.floor((clientX - rect.left - state.tx) / state.scale);
  const y = Math.floor((clientY - rect.top - state.ty) / state.scale);
  if (x < 0 || y < 0 || x >= state.session.width || y >= state.session.height) return null;
  return { x, y };
}

function clampedPixel(clientX, clientY) {
  const rect = $('stage').getBoundingClientRect();
  const clamp = (v, n) => Math.max(0, Math.min(n - 1, Math.floor(v)));
  return { x: clamp((clientX - rect.left - state.tx) / state.scale, state.session.width),
           y: clamp((clientY - rect.top - state.ty) / state.scale, state.session.height) };
}

function colourAt(pixels, x, y) {
  if (!pixels) return null;
  const i = (y * state.session.width + x) * 4;
  return { r: pixels[i], g: pixels[i + 1], b: pixels[i + 2], a: pixels[i + 3] };
}

// The input's own values (floats for a float file), as the program reads them.
function describeSamples(samples) {
  if (!samples) return 'rendering...';
  const values = samples.values.map((v) => samples.type === 'float' ? Number(v).toFixed(4) : String(v));
  const names = samples.channels || ['R', 'G', 'B', 'A'];
  return values.map((v, i) => names[i] + ' ' + v).join(' ');
}

let readoutAsked = null, readoutBusy = false;
async function showReadout(point) {
  if (!point) { $('readout').innerHTML = '&nbsp;'; readoutAsked = null; return; }
  readoutAsked = point;
  if (readoutBusy) return;
  readoutBusy = true;
  try {
    while (readoutAsked) {
      const at = readoutAsked, frame = state.frame;
      const response = await api(`/api/samples?x=${at.x}&y=${at.y}&frame=${frame}`);
      if (response.ok && readoutAsked === at) {
        const samples = await response.json();
        const result = state.resultExact ? samples.result : null;
        $('readout').textContent = `x ${at.x}, y ${at.y}   original ${describeSamples(samples.original)}   ` +
          `${state.view === 'matte' ? 'matte' : 'result'} ${describeSamples(result)}`;
        $('readout').dataset.type = samples.original ? samples.original.type : '';
        readoutAsked = null;
      } else if (!response.ok) {
        readoutAsked = null;
      }
    }
  } catch (error) {
    showError(error.message);
  } finally {
    readoutBusy = false;
  }
}

// The eyedropper: From (or To) becomes the original's pixel, never the
// rendered one. A grey has no hue: the effect reads its hue as 0, red's.
function pick(point, target) {
  const colour = colourAt(state.original, point.x, point.y);
  if (!colour) return;
  const control = controlById(target);
  if (!control) return;
  const hex = hexOf(colour.r, colour.g, colour.b);
  setControlValue(control, hex);
  const picked = $('picked');
  picked.textContent = '';
  const swatch = document.createElement('span');
  swatch.className = 'swatch';
  swatch.style.background = hex;
  picked.append(swatch, ` ${control.title || target} = ${hex} from x ${point.x}, y ${point.y}`);
  picked.dataset.x = point.x;
  picked.dataset.y = point.y;
  picked.dataset.colour = hex;
  const grey = Math.max(colour.r, colour.g, colour.b) - Math.min(colour.r, colour.g, colour.b) <= 2;
  picked.dataset.grey = grey;
  $('grey-note').hidden = !grey;
  requestRender(false);
}

// ---- region, mask and box -------------------------------------------------

const dragTool = () => document.querySelector('[name="drag-tool"]:checked').value;

// The outline of a region ("rect:X,Y,W,H", "ellipse:CX,CY,RX,RY") or of a
// box being dragged, in the picture's pixels.
function showShape(shape) {
  const outline = $('shape');
  const match = shape && /^(rect|ellipse):([^,]+),([^,]+),([^,]+),([^,]+)$/.exec(shape);
  outline.hidden = !match;
  if (!match) return;
  const [a, b, c, d] = match.slice(2).map(Number);
  const rect = match[1] === 'rect';
  outline.classList.toggle('ellipse', !rect);
  outline.style.left = (rect ? a : a - c) + 'px';
  outline.style.top = (rect ? b : b - d) + 'px';
  outline.style.width = (rect ? c : 2 * c) + 'px';
  outline.style.height = (rect ? d : 2 * d) + 'px';
}

// The box from one pixel to another, both inside it.
function boxOf(from, to) {
  const x = Math.min(from.x, to.x), y = Math.min(from.y, to.y);
  return { x, y, width: Math.abs(to.x - from.x) + 1, height: Math.abs(to.y - from.y) + 1 };
}
function shapeOf(tool, box) {
  if (tool === 'ellipse')
    return `ellipse:${box.x + box.width / 2},${box.y + box.height / 2},${box.width / 2},${box.height / 2}`;
  return `rect:${box.x},${box.y},${box.width},${box.height}`;
}

function setRegion(region) {
  state.composite.region = region || null;
  $('region-text').value = region || '';
  showShape(state.composite.region);
  updateCommand();
  requestRender(false);
}

async function loadMask() {
  const canvas = $('mask-canvas');
  canvas.hidden = !$('mask-show').checked;
  if (canvas.hidden) return;
  const response = await api(`/api/mask?frame=${state.frame}&invert=${state.composite['invert-mask']}`);
  if (!response.ok) { showError((await response.json()).error); return; }
  canvas.width = state.session.width;
  canvas.height = state.session.height;
  putPixels(canvas, await response.arrayBuffer(), Number(response.headers.get('X-Width')),
            Number(response.headers.get('X-Height')));
  canvas.dataset.frame = state.frame;
}

// A box dragged for From: its median colour and, when asked, the
// tolerances fitted to it, as --from-region and --fit-tolerance find them.
async function pickBox(box) {
  const text = `${box.x},${box.y},${box.width},${box.height}`;
  const fit = $('box-fit').checked;
  $('selection-status').textContent = 'Fitting to the box ' + text + '...';
  const response = await postJson('/api/pick', { values: state.values, box: text, fit, frame: state.frame });
  const answer = await response.json();
  if (!response.ok) { $('selection-status').textContent = answer.error; showError(answer.error); return; }
  for (const [word, value] of Object.entries(answer.values)) {
    const control = controlById(word);
    if (control) setControlValue(control, value);
  }
  const words = Object.entries(answer.values).map(([word, value]) => word + ' ' + value).join(', ');
  $('selection-status').textContent = `From the box ${text}: ${words}` +
    (fit ? ` (${Math.round(answer.share * 100)}% of the box)` : '');
  $('selection-status').dataset.box = text;
  showPass();
  requestRender(false);
}

function wireSelection() {
  const c = state.session.composite || {};
  Object.assign(state.composite, c);
  $('region-text').value = state.composite.region || '';
  $('region-feather').value = state.composite['region-feather'] || 0;
  $('feather').value = state.composite.feather || 0;
  $('mask-row').hidden = !state.session.maskFile;
  $('mask-use').checked = !!state.composite.mask;
  $('mask-invert').checked = !!state.composite['invert-mask'];
  showShape(state.composite.region);
  $('region-text').addEventListener('change', () => setRegion($('region-text').value.trim()));
  $('region-clear').addEventListener('click', () => setRegion(null));
  for (const [id, key] of [['region-feather', 'region-feather'], ['feather', 'feather']])
    $(id).addEventListener('change', () => {
      state.composite[key] = Number($(id).value) || 0;
      updateCommand();
      requestRender(false);
    });
  $('mask-use').addEventListener('change', () => { state.composite.mask = $('mask-use').checked; updateCommand(); requestRender(false); });
  $('mask-invert').addEventListener('change', () => {
    state.composite['invert-mask'] = $('mask-invert').checked;
    updateCommand();
    loadMask();
    requestRender(false);
  });
  $('mask-show').addEventListener('change', loadMask);
}

function wireViewer() {
  const stage = $('stage');
  let press = null;
  stage.addEventListener('pointerdown', (event) => {
    stage.setPointerCapture(event.pointerId);
    press = { x: event.clientX, y: event.clientY, tx: state.tx, ty: state.ty, moved: false,
              divider: event.target === $('divider') };
    // A drawing tool draws from the pixel pressed, kept inside the picture.
    const tool = dragTool();
    if (tool !== 'pan' && !press.divider) { press.tool = tool; press.start = clampedPixel(event.clientX, event.clientY); }
  });
  stage.addEventListener('pointermove', (event) => {
    showReadout(pixelAt(event.clientX, event.clientY));
    if (!press) return;
    const dx = event.clientX - press.x, dy = event.clientY - press.y;
    if (Math.abs(dx) + Math.abs(dy) > 3) press.moved = true;
    if (press.divider) {
      const rect = stage.getBoundingClientRect();
      state.divider = Math.min(1, Math.max(0, (event.clientX - rect.left - state.tx) / (state.session.width * state.scale)));
      layout();
    } else if (press.tool) {
      if (press.moved) showShape(shapeOf(press.tool, boxOf(press.start, clampedPixel(event.clientX, event.clientY))));
    } else if (press.moved && state.zoom !== 'fit') {
      stage.classList.add('panning');
      state.tx = press.tx + dx;
      state.ty = press.ty + dy;
      layout();
    }
  });
  stage.addEventListener('pointerup', (event) => {
    stage.classList.remove('panning');
    const was = press;
    press = null;
    if (was && was.tool && was.moved) {
      const box = boxOf(was.start, clampedPixel(event.clientX, event.clientY));
      if (was.tool === 'box') { showShape(state.composite.region); pickBox(box); } else setRegion(shapeOf(was.tool, box));
      return;
    }
    if (!was || was.moved || was.divider) return;
    const point = pixelAt(event.clientX, event.clientY);
    if (!point) return;
    const toTarget = event.shiftKey || event.altKey || document.querySelector('[name="pick-target"]:checked').value === 'to';
    pick(point, toTarget ? 'to' : 'from');
  });
  stage.addEventListener('pointerleave', () => showReadout(null));
  // The wheel zooms in and out about the point under the cursor.
  stage.addEventListener('wheel', (event) => {
    event.preventDefault();
    const rect = stage.getBoundingClientRect();
    stepZoom(event.deltaY < 0 ? 1 : -1, event.clientX - rect.left, event.clientY - rect.top);
  }, { passive: false });
  for (const button of document.querySelectorAll('[data-view]')) button.addEventListener('click', () => setView(button.dataset.view));
  for (const button of document.querySelectorAll('[data-zoom]')) button.addEventListener('click', () => setZoom(button.dataset.zoom));
  window.addEventListener('resize', layout);
  // The view keys, listed on the page.
  document.addEventListener('keydown', (event) => {
    const target = event.target;
    if (target.closest && target.closest('input, textarea, select, dialog')) return;
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    const actions = {
      r: () => setView('result'), m: () => setView('matte'), o: () => setView('original'), s: () => setView('split'),
      f: () => setZoom('fit'), 1: () => setZoom('1'), 2: () => setZoom('2'), 4: () => setZoom('4'),
      8: () => setZoom('8'), '+': () => stepZoom(1), '=': () => stepZoom(1), '-': () => stepZoom(-1),
      ' ': () => state.session.clip && togglePlay(), ',': () => stepFrame(-1), '.': () => stepFrame(1),
    };
    const action = actions[event.key];
    if (!action) return;
    event.preventDefault();
    action();
  });
}

// ---- clips ----------------------------------------------------------------

const rate = () => (state.session.rate && state.session.rate[0] > 0 ? state.session.rate[0] / state.session.rate[1] : 25);
const lastFrame = () => (state.session.frames > 0 ? state.session.frames - 1 : Infinity);

// HH:MM:SS:FF at the clip's rate (rounded up to whole frames a second).
function timecode(frame) {
  const fps = Math.round(rate());
  const seconds = Math.floor(frame / fps);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(Math.floor(seconds / 3600))}:${two(Math.floor(seconds / 60) % 60)}:${two(seconds % 60)}:${two(frame % fps)}`;
}

function showFrame() {
  $('frame').value = state.frame;
  $('frame-number').textContent = state.frame;
  $('frame-time').textContent = (state.frame / rate()).toFixed(3) + ' s';
  $('frame-timecode').textContent = timecode(state.frame);
}

async function goToFrame(frame, reduced) {
  state.frame = Math.max(0, Math.min(lastFrame(), frame));
  showFrame();
  if (!reduced) refreshKeys();
  if ($('mask-show').checked) loadMask();
  const original = loadOriginal();
  await requestRender(reduced);
  await original;
}

function stepFrame(by) {
  if (!state.session.clip) return;
  state.playing = false;
  showPlaying();
  goToFrame(state.frame + by, false);
}

function showPlaying() {
  $('play').textContent = state.playing ? 'Pause' : 'Play';
  $('play').classList.toggle('on', state.playing);
}

// Plays at the clip's rate: each frame a reduced render, a frame that
// takes longer than its time skipped, but never the last one, where the
// playing stops; the full render when it stops.
async function togglePlay() {
  if (state.playing) { state.playing = false; showPlaying(); return; }
  if (state.frame >= lastFrame()) state.frame = 0;
  state.playing = true;
  showPlaying();
  const started = performance.now(), first = state.frame;
  state.playFrames = [];
  while (state.playing && state.frame < lastFrame()) {
    const due = first + Math.floor((performance.now() - started) / 1000 * rate());
    const frame = Math.min(lastFrame(), Math.max(due, state.frame + 1));
    const asked = performance.now();
    await goToFrame(frame, true);
    state.playFrames.push({ frame, ms: performance.now() - asked });
    const wait = (frame + 1 - first) / rate() * 1000 - (performance.now() - started);
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
    if (state.error && /has no frame/.test(state.error)) break;
  }
  state.playing = false;
  showPlaying();
  await requestRender(false);
}

function wireClip() {
  if (!state.session.clip) return;
  $('clip').hidden = false;
  const frame = $('frame');
  // A clip that does not say how many frames it has: the program says
  // which frame is past its end.
  frame.max = state.session.frames > 0 ? state.session.frames - 1 : 9999;
  frame.addEventListener('input', () => { $('frame-number').textContent = frame.value; });
  frame.addEventListener('change', () => { state.playing = false; showPlaying(); goToFrame(Number(frame.value), false); });
  $('play').addEventListener('click', togglePlay);
  $('frame-back').addEventListener('click', () => stepFrame(-1));
  $('frame-next').addEventListener('click', () => stepFrame(1));
  $('clip-rate').textContent = rate().toFixed(3).replace(/\.?0+$/, '') + ' fps';
  showFrame();
}

// ---- saving and the full render -------------------------------------------

// NAME-recoloured.EXT in the folder the program was started in: the input's
// own folder may not be writable.
function defaultOutPath(input) {
  const name = input.slice(input.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) + '-recoloured' + name.slice(dot) : name + '-recoloured';
}

// Asks the question the program answered with (409): true to go on.
function ask(question) {
  const dialog = $('ask');
  $('ask-text').textContent = question;
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'replace'), { once: true });
  });
}

// Posts a save or a full render; a file that exists (above all the input)
// is replaced only once the user says so.
async function postAsking(path, body) {
  let response = await postJson(path, body);
  if (response.status === 409) {
    const answer = await response.json();
    if (!answer.exists || !(await ask(answer.error))) return { response: null, answer: { error: 'Not replaced.' } };
    response = await postJson(path, Object.assign({}, body, { overwrite: true }));
  }
  return { response, answer: await response.json() };
}

function wireOutputs() {
  $('out-path').value = defaultOutPath(state.session.input);
  $('out-path').addEventListener('input', updateCommand);
  $('settings-path').addEventListener('input', updateCommand);
  $('copy-command').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText($('command').value);
    } catch (error) {
      $('command').select();
      document.execCommand('copy');
    }
  });
  $('save-settings').addEventListener('click', async () => {
    const status = $('save-status');
    try {
      const { response, answer } = await postAsking('/api/save', Object.assign(passesBody(), { path: $('settings-path').value }));
      status.textContent = response && response.ok ? 'Saved ' + answer.saved : answer.error;
      status.dataset.ok = Boolean(response && response.ok);
    } catch (error) {
      status.textContent = error.message;
      status.dataset.ok = false;
    }
  });
  $('export').addEventListener('click', async () => {
    const status = $('export-status');
    try {
      const { response, answer } = await postAsking('/api/export', Object.assign(passesBody(), { path: $('out-path').value }));
      if (!response || !response.ok) { status.textContent = answer.error; status.dataset.state = 'refused'; return; }
      await followExport();
    } catch (error) {
      status.textContent = error.message;
      status.dataset.state = 'failed';
    }
  });
}

async function followExport() {
  const progress = $('export-progress');
  progress.hidden = false;
  for (;;) {
    const status = await (await api('/api/export')).json();
    progress.value = status.percent;
    $('export-status').dataset.state = status.state;
    if (status.state === 'running') {
      $('export-status').textContent = `Rendering ${status.out}: ${status.percent}%`;
      await new Promise((resolve) => setTimeout(resolve, 200));
      continue;
    }
    $('export-status').textContent = status.state === 'done'
      ? 'Wrote ' + status.out : `Failed (exit ${status.exitCode}): ${status.message}`;
    return;
  }
}

async function start() {
  let response;
  try {
    response = await api('/api/session');
  } catch (error) {
    showError(error.message);
    return;
  }
  if (!response.ok) { showError('The page cannot reach huevane: open the address it printed.'); return; }
  state.session = await response.json();
  const s = state.session;
  const title = s.about.split('\n')[0];
  $('title').textContent = title;
  document.title = title + ' preview';
  $('about-text').textContent = s.about;
  $('input-name').textContent = `${s.input.split('/').pop()}  ${s.width}x${s.height}, ${s.depth}-bit${s.clip ? ', clip' : ''}`;
  $('input-name').title = s.input;
  for (const canvas of [$('result-canvas'), $('original-canvas')]) {
    canvas.width = s.width;
    canvas.height = s.height;
  }
  state.passes = s.passes.map((pass) => ({ values: Object.assign({}, pass.values), enabled: pass.enabled !== false }));
  state.passesFrom = s.passesFrom || 'previous';
  const matteOn = state.passes.length && state.passes[state.passes.length - 1].values.matte === true;
  for (const pass of state.passes) if ('matte' in pass.values) pass.values.matte = false;
  buildControls();
  wirePasses();
  wireViewer();
  wireSelection();
  wireClip();
  wireOutputs();
  updateCommand();
  if (matteOn) setView('matte');
  layout();
  await loadOriginal();
  await requestRender(false);
  document.body.dataset.ready = 'true';
}

start();
