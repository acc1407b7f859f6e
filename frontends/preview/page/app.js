// The preview page: controls built from the effect's own definitions, the
// picture rendered by the program through the effect, an eyedropper on the
// original, and the views. Every request carries the run's token as the
// cookie the page's address was exchanged for.
'use strict';

const $ = (id) => document.getElementById(id);

function api(path, options = {}) {
  return fetch(path, Object.assign({}, options, { credentials: 'same-origin', cache: 'no-store' }));
}
function postJson(path, body) {
  return api(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
}

// Shared with the tests and the benchmark through window.huevane.
const state = {
  session: null,
  values: {},
  view: 'result',      // result, matte, original, split
  zoom: 'fit',         // fit or 1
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

function setControlValue(control, value) {
  state.values[control.word] = value;
  const input = $('control-' + control.word);
  switch (control.type) {
    case 'colour':
      input.value = value;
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
  updateCommand();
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
      hex.addEventListener('change', () => {
        const text = hex.value.trim().toLowerCase();
        if (/^#[0-9a-f]{6}$/.test(text)) { setControlValue(control, text); requestRender(false); }
        else hex.value = state.values[control.word];
      });
      row.append(picker, hex);
      wrap.append(label, row);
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
        state.values[control.word] = Number(range.value);
        number.value = range.value;
        updateCommand();
        requestRender(true);
      });
      range.addEventListener('change', () => { setControlValue(control, Number(range.value)); requestRender(false); });
      number.addEventListener('change', () => {
        const value = Number(number.value);
        if (number.value === '' || !(value >= control.min && value <= control.max)) {
          number.value = state.values[control.word];
          return;
        }
        setControlValue(control, value);
        requestRender(false);
      });
      row.append(range, number);
      wrap.append(label, row);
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
    box.append(wrap);
    setControlValue(control, control.value);
  }
  const reset = document.createElement('button');
  reset.type = 'button';
  reset.id = 'defaults';
  reset.textContent = 'Defaults';
  reset.addEventListener('click', () => {
    for (const control of state.session.controls) setControlValue(control, control.default);
    requestRender(false);
  });
  box.append(reset);
}

// ---- the command line -----------------------------------------------------

function shellQuote(text) {
  return /^[A-Za-z0-9_\-.,/:=+@%]+$/.test(text) ? text : "'" + text.replace(/'/g, "'\\''") + "'";
}

// The `huevane render` command for the current settings: the controls that
// differ from their defaults, each as the command line types it.
function commandWords() {
  const words = state.session.command.concat(['render', state.session.input, $('out-path').value || 'OUT']);
  for (const control of state.session.controls) {
    const value = state.values[control.word];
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
  if (state.session) $('command').value = commandWords().map(shellQuote).join(' ');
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
    const view = state.view === 'matte' ? 'matte' : 'result';
    const response = await postJson('/api/render', { values: state.values, view, reduced, frame: state.frame });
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
    showError(String(error));
  } finally {
    state.pending--;
  }
}

async function loadOriginal() {
  const frame = state.frame;
  const response = await api('/api/original?frame=' + frame);
  if (response.status === 409) return;
  if (!response.ok) { showError((await response.json()).error); return; }
  const pixels = await response.arrayBuffer();
  if (frame !== state.frame) return;
  state.original = putPixels($('original-canvas'), pixels, state.session.width, state.session.height);
}

// ---- views, zoom and panning ---------------------------------------------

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
  divider.style.left = state.tx + state.divider * width * state.scale + 'px';
}

function setView(view) {
  const wasMatte = state.view === 'matte';
  state.view = view;
  for (const button of document.querySelectorAll('[data-view]')) button.classList.toggle('on', button.dataset.view === view);
  layout();
  if (wasMatte !== (view === 'matte')) requestRender(false);
}

function setZoom(zoom) {
  const stage = $('stage');
  state.zoom = zoom;
  if (zoom !== 'fit') {
    state.scale = Number(zoom);
    state.tx = (stage.clientWidth - state.session.width * state.scale) / 2;
    state.ty = (stage.clientHeight - state.session.height * state.scale) / 2;
  }
  for (const button of document.querySelectorAll('[data-zoom]')) button.classList.toggle('on', button.dataset.zoom === zoom);
  layout();
}

// The image pixel under a point of the page, or null outside the image.
function pixelAt(clientX, clientY) {
  const rect = $('stage').getBoundingClientRect();
  const x = Math.floor((clientX - rect.left - state.tx) / state.scale);
  const y = Math.floor((clientY - rect.top - state.ty) / state.scale);
  if (x < 0 || y < 0 || x >= state.session.width || y >= state.session.height) return null;
  return { x, y };
}

function colourAt(pixels, x, y) {
  if (!pixels) return null;
  const i = (y * state.session.width + x) * 4;
  return { r: pixels[i], g: pixels[i + 1], b: pixels[i + 2], a: pixels[i + 3] };
}

function describe(colour) {
  if (!colour) return 'rendering...';
  return `${hexOf(colour.r, colour.g, colour.b)} (${colour.r}, ${colour.g}, ${colour.b}, a ${colour.a})`;
}

function showReadout(point) {
  if (!point) { $('readout').innerHTML = '&nbsp;'; return; }
  const original = colourAt(state.original, point.x, point.y);
  const result = colourAt(state.resultExact ? state.result : null, point.x, point.y);
  $('readout').textContent = `x ${point.x}, y ${point.y}   original ${describe(original)}   ` +
    `${state.view === 'matte' ? 'matte' : 'result'} ${describe(result)}`;
}

// The eyedropper: From (or To) becomes the original's pixel, never the
// rendered one.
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
  requestRender(false);
}

function wireViewer() {
  const stage = $('stage');
  let press = null;
  stage.addEventListener('pointerdown', (event) => {
    stage.setPointerCapture(event.pointerId);
    press = { x: event.clientX, y: event.clientY, tx: state.tx, ty: state.ty, moved: false,
              divider: event.target === $('divider') };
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
    if (!was || was.moved || was.divider) return;
    const point = pixelAt(event.clientX, event.clientY);
    if (!point) return;
    const toTarget = event.shiftKey || event.altKey || document.querySelector('[name="pick-target"]:checked').value === 'to';
    pick(point, toTarget ? 'to' : 'from');
  });
  stage.addEventListener('pointerleave', () => showReadout(null));
  for (const button of document.querySelectorAll('[data-view]')) button.addEventListener('click', () => setView(button.dataset.view));
  for (const button of document.querySelectorAll('[data-zoom]')) button.addEventListener('click', () => setZoom(button.dataset.zoom));
  window.addEventListener('resize', layout);
}

// ---- clips, saving and the full render -----------------------------------

function wireClip() {
  if (!state.session.clip) return;
  $('clip').hidden = false;
  const frame = $('frame');
  // A clip that does not say how many frames it has: the program says
  // which frame is past its end.
  frame.max = state.session.frames > 0 ? state.session.frames - 1 : 9999;
  frame.addEventListener('input', () => { $('frame-number').textContent = frame.value; });
  frame.addEventListener('change', () => {
    state.frame = Number(frame.value);
    $('frame-number').textContent = frame.value;
    loadOriginal();
    requestRender(false);
  });
}

// NAME-recoloured.EXT in the folder the program was started in: the input's
// own folder may not be writable.
function defaultOutPath(input) {
  const name = input.slice(input.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) + '-recoloured' + name.slice(dot) : name + '-recoloured';
}

function wireOutputs() {
  $('out-path').value = defaultOutPath(state.session.input);
  $('out-path').addEventListener('input', updateCommand);
  $('copy-command').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText($('command').value);
    } catch (error) {
      $('command').select();
      document.execCommand('copy');
    }
  });
  $('save-settings').addEventListener('click', async () => {
    const response = await postJson('/api/save', { path: $('settings-path').value, values: state.values });
    const answer = await response.json();
    $('save-status').textContent = response.ok ? 'Saved ' + answer.saved : answer.error;
    $('save-status').dataset.ok = response.ok;
  });
  $('export').addEventListener('click', async () => {
    const response = await postJson('/api/export', { path: $('out-path').value, values: state.values });
    const answer = await response.json();
    if (!response.ok) { $('export-status').textContent = answer.error; return; }
    followExport();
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
  const response = await api('/api/session');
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
  buildControls();
  wireViewer();
  wireClip();
  wireOutputs();
  updateCommand();
  layout();
  await loadOriginal();
  await requestRender(false);
  document.body.dataset.ready = 'true';
}

start();
