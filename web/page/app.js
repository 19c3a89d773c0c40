// SPDX-License-Identifier: GPL-3.0-or-later
// The page: opens an image, shows a preview on a reduced copy at once,
// filters the whole image in a worker on request, and offers the result as
// a PNG. The settings come from the settings table (settings.js).

const table = self.SHOCK_SETTINGS;
const $ = id => document.getElementById(id);

// Longest side of the preview's reduced copy.
const PREVIEW_SIDE = 480;
// From this many pixels on, the page says how long the whole run may take.
const LARGE_PIXELS = 4e6;

// Threads need shared memory, which a browser gives only to a page served
// with the cross-origin isolation headers.
const build = self.crossOriginIsolated ? 'threads' : 'single';
const threads =
    build === 'threads' ? Math.min(navigator.hardwareConcurrency || 2, 16) : 1;

const state = {
  name: '',
  source: null,    // ImageData of the opened image
  result: null,    // ImageData of the whole image filtered, or null
  previewMs: 0,    // the last preview's time and what it covered
  previewWork: 0,
  runId: 0,
  stop: null,      // Int32Array over shared memory while a run can be stopped
};

function setState(name) { document.body.dataset.state = name; }

function say(text, kind = '') {
  const status = $('status');
  status.textContent = text;
  status.className = kind;
}

// --- Settings, built from the table -------------------------------------

function buildForm() {
  const form = $('settings');
  for (const s of table.settings) {
    const label = document.createElement('label');
    label.textContent = s.label;
    label.htmlFor = 'setting-' + s.name;
    label.title = s.blurb;
    const slider = document.createElement('input');
    Object.assign(slider, {type: 'range', min: s.dialogMin, max: s.dialogMax,
                           step: 'any', value: s.default, title: s.blurb});
    slider.setAttribute('aria-label', s.label);
    const number = document.createElement('input');
    Object.assign(number, {type: 'number', id: 'setting-' + s.name,
                           min: s.noopBelow ? '' : s.min, max: s.max,
                           step: 'any', value: s.default, title: s.blurb});
    number.name = s.name;
    slider.addEventListener('input', () => {
      number.value = Number(slider.value).toFixed(2).replace(/\.?0+$/, '');
      settingsChanged();
    });
    number.addEventListener('input', () => {
      if (number.value !== '')
        slider.value = number.value;
      settingsChanged();
    });
    form.append(label, slider, number);
  }
  for (const s of table.switches) {
    const label = document.createElement('label');
    label.className = 'switch';
    label.title = s.blurb;
    const box = document.createElement('input');
    Object.assign(box, {type: 'checkbox', id: 'setting-' + s.name,
                        checked: s.default});
    box.name = s.name;
    box.addEventListener('change', settingsChanged);
    label.append(box, ' ' + s.label);
    form.append(label);
  }
}

// The settings as the worker takes them, or a message naming what is wrong
// and what is allowed.
function readSettings() {
  const values = {};
  for (const s of table.settings) {
    const text = $('setting-' + s.name).value;
    const v = Number(text);
    const ok = text.trim() !== '' && Number.isFinite(v) && v <= s.max &&
               (v >= s.min || s.noopBelow);
    if (!ok)
      return {error: s.label + ' is "' + text + '"; it must be a number ' +
                     (s.noopBelow ? 'at most ' + s.max + ' (' + s.min +
                                        ' or less changes nothing)'
                                  : 'from ' + s.min + ' to ' + s.max)};
    values[s.name] = v;
  }
  values.link = $('setting-link-channels').checked;
  return {values};
}

// --- Workers ------------------------------------------------------------

// A worker that runs one job at a time; a fatal error or a stop without
// shared memory ends it, and the next job starts a new one.
class FilterWorker {
  constructor(build, threads, onReady) {
    this.build = build;
    this.threads = threads;
    this.onReady = onReady;
    this.start();
  }

  start() {
    this.worker = new Worker('filter-worker.js');
    this.ready = new Promise((resolve, reject) => {
      this.wake = resolve;
      this.worker.onmessage = event => {
        const m = event.data;
        if (m.type === 'ready') {
          this.worker.onmessage = event => this.message(event.data);
          if (this.onReady)
            this.onReady(m);
          resolve();
        } else if (m.type === 'fatal')
          reject(new Error(m.message));
      };
      this.worker.onerror = event => {
        reject(new Error('The filter did not load: ' + (event.message || 'no message')));
        event.preventDefault();
      };
    });
    this.job = null;
    this.worker.postMessage({type: 'init', build: this.build, threads: this.threads});
  }

  restart() {
    const wake = this.wake;
    this.worker.terminate();
    if (this.job)
      this.job.reject(Object.assign(new Error('stopped'), {stopped: true}));
    this.start();
    // A job still waiting for the old worker moves on to the new one.
    wake();
  }

  message(m) {
    const job = this.job;
    if (!job || m.id !== job.id)
      return;
    if (m.type === 'progress')
      job.progress(m.fraction);
    else if (m.type === 'done') {
      this.job = null;
      job.resolve(m);
    } else if (m.type === 'fatal') {
      this.job = null;
      this.restart();
      job.reject(new Error(m.message));
    }
  }

  // Resolves with the worker's answer: {status, message} or the pixels.
  async filter(image, settings, progress, stop) {
    let ready;
    do {
      ready = this.ready;
      await ready;
    } while (ready !== this.ready);
    const id = ++state.runId;
    const pixels = image.data.slice().buffer;
    return new Promise((resolve, reject) => {
      this.job = {id, resolve, reject, progress};
      this.worker.onerror = event => {
        event.preventDefault();
        this.job = null;
        this.restart();
        reject(new Error('The filter failed: ' + (event.message || 'the worker ended')));
      };
      this.worker.postMessage({type: 'run', id, width: image.width,
                               height: image.height, settings, pixels,
                               stop: stop ? stop.buffer : null},
                              [pixels]);
    });
  }
}

let full = null;     // the whole image, on every thread the page may use
let preview = null;  // the reduced copy, on one thread

function describeEngine(m) {
  $('engine').textContent = m.build === 'threads'
      ? 'WebAssembly on ' + m.threads + ' threads (this page is ' +
            'cross-origin isolated).'
      : 'WebAssembly on one thread (the server does not send the ' +
            'cross-origin isolation headers that threads need).';
  $('engine').dataset.build = m.build;
}

function started() {
  setState('ready');
  if (!state.source)
    say('Open an image to begin.');
  updateButtons();
}

function failed(e) {
  setState('error');
  say(e.message, 'error');
}

function startWorkers() {
  full = new FilterWorker(build, threads, describeEngine);
  preview = new FilterWorker('single', 1, null);
  full.ready.then(started, e => {
    if (build !== 'threads')
      return failed(e);
    // A browser that isolates the page but cannot start wasm threads still
    // runs the single-thread build.
    full = new FilterWorker('single', 1, describeEngine);
    full.ready.then(started, failed);
  });
}

// --- Opening an image ---------------------------------------------------

const SIGNATURES = [
  ['PNG', [0x89, 0x50, 0x4e, 0x47]], ['JPEG', [0xff, 0xd8, 0xff]],
  ['GIF', [0x47, 0x49, 0x46, 0x38]], ['BMP', [0x42, 0x4d]],
  ['WebP', [0x52, 0x49, 0x46, 0x46]], ['TIFF', [0x49, 0x49, 0x2a, 0]],
  ['TIFF', [0x4d, 0x4d, 0, 0x2a]],
];

async function kindOf(file) {
  const head = new Uint8Array(await file.slice(0, 12).arrayBuffer());
  for (const [kind, bytes] of SIGNATURES)
    if (bytes.every((b, i) => head[i] === b))
      return kind;
  if (head[4] === 0x66 && head[5] === 0x74 && head[6] === 0x79 && head[7] === 0x70)
    return 'AVIF or HEIF';
  return null;
}

async function open(file) {
  if (!file)
    return;
  let bitmap;
  try {
    // The file's own samples: no colour conversion, no premultiplied alpha.
    bitmap = await createImageBitmap(file, {colorSpaceConversion: 'none',
                                            premultiplyAlpha: 'none'});
  } catch (e) {
    const kind = file.size ? await kindOf(file) : null;
    setState('error');
    if (!file.size)
      say('"' + file.name + '" is empty: there is no image in it.', 'error');
    else if (kind)
      say('"' + file.name + '" looks like a ' + kind + ' file, but this ' +
          'browser could not decode it: the file is damaged or cut short.',
          'error');
    else
      say('"' + file.name + '" is not an image this browser can open. ' +
          'Open a PNG, JPEG or WebP file (or GIF, BMP, AVIF where the ' +
          'browser reads them).', 'error');
    return;
  }
  let source;
  try {
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext('2d', {willReadFrequently: true});
    context.drawImage(bitmap, 0, 0);
    source = context.getImageData(0, 0, bitmap.width, bitmap.height);
  } catch (e) {
    setState('error');
    say('"' + file.name + '" (' + bitmap.width + ' x ' + bitmap.height +
        ' pixels) is too large for this browser to hold: ' + e.message, 'error');
    return;
  }
  stopFull();
  state.name = file.name.replace(/\.[^.]*$/, '') || 'image';
  state.source = source;
  state.result = null;
  state.previewMs = 0;
  for (const id of ['before', 'after']) {
    $(id).width = source.width;
    $(id).height = source.height;
  }
  $('before').getContext('2d').putImageData(source, 0, 0);
  $('after').getContext('2d').clearRect(0, 0, source.width, source.height);
  $('after-tag').textContent = '';
  $('view').hidden = false;
  $('progress').value = 0;
  const mp = source.width * source.height / 1e6;
  say('"' + file.name + '": ' + source.width + ' x ' + source.height +
      ' pixels (' + mp.toFixed(1) + ' MP). The preview follows the ' +
      'settings; "Filter the whole image" makes the full result.');
  setState('opened');
  updateButtons();
  schedulePreview();
}

// --- Preview ------------------------------------------------------------

let previewTimer = 0;
let previewBusy = false;
let previewAgain = false;

function schedulePreview() {
  clearTimeout(previewTimer);
  previewTimer = setTimeout(runPreview, 150);
}

function reduced(image) {
  const scale = Math.min(1, PREVIEW_SIDE / Math.max(image.width, image.height));
  if (scale === 1)
    return {image, scale};
  const w = Math.max(1, Math.round(image.width * scale));
  const h = Math.max(1, Math.round(image.height * scale));
  const from = new OffscreenCanvas(image.width, image.height);
  from.getContext('2d').putImageData(image, 0, 0);
  const to = new OffscreenCanvas(w, h);
  const context = to.getContext('2d', {willReadFrequently: true});
  context.imageSmoothingQuality = 'high';
  context.drawImage(from, 0, 0, w, h);
  return {image: context.getImageData(0, 0, w, h), scale};
}

async function runPreview() {
  if (!state.source || state.result)
    return;
  if (previewBusy) {
    // The running preview is out of date: end it (a long time can make
    // even a small copy slow) and start again.
    previewAgain = true;
    preview.restart();
    return;
  }
  const {values, error} = readSettings();
  if (error)
    return say(error, 'error');
  previewBusy = true;
  const {image, scale} = reduced(state.source);
  // Distances shrink with the copy: the scales and the time with it.
  const settings = {...values};
  if (scale < 1) {
    const least = name => table.settings.find(s => s.name === name).min;
    settings.sigma = Math.max(least('sigma'), values.sigma * scale);
    settings.rho = Math.max(least('rho'), values.rho * scale);
    settings.time = values.time * scale;
  }
  const source = state.source;
  try {
    const answer = await preview.filter(image, settings, () => {}, null);
    if (answer.status === 0 && source === state.source && !state.result) {
      const small = new OffscreenCanvas(answer.width, answer.height);
      small.getContext('2d').putImageData(
          new ImageData(new Uint8ClampedArray(answer.pixels), answer.width), 0, 0);
      const context = $('after').getContext('2d');
      context.imageSmoothingQuality = 'high';
      context.drawImage(small, 0, 0, source.width, source.height);
      $('after-tag').textContent = scale < 1
          ? 'preview (' + answer.width + ' x ' + answer.height + ')' : 'preview';
      state.previewMs = answer.ms;
      state.previewWork = image.width * image.height * Math.max(settings.time, 0.5);
    }
  } catch (e) {
    if (!e.stopped)
      say(e.message, 'error');
  }
  previewBusy = false;
  if (previewAgain) {
    previewAgain = false;
    runPreview();
  }
}

function settingsChanged() {
  if (!state.source)
    return;
  if (state.result) {
    state.result = null;
    say('The settings changed: "Filter the whole image" makes a new result.');
  }
  updateButtons();
  schedulePreview();
}

// --- The whole image ----------------------------------------------------

let running = false;

function updateButtons() {
  const ready = document.body.dataset.state !== 'loading' && full;
  $('go').disabled = !ready || !state.source || running;
  $('stop').disabled = !running;
  $('download').disabled = !state.result || running;
}

// How long the whole image may take, from the last preview's pace.
function estimate(values) {
  if (!state.previewMs)
    return '';
  const work = state.source.width * state.source.height * Math.max(values.time, 0.5);
  const seconds = state.previewMs / state.previewWork * work / 1000 /
                  (build === 'threads' ? Math.max(1, threads * 0.8) : 1);
  if (seconds < 2)
    return '';
  return seconds < 90 ? 'about ' + Math.round(seconds) + ' s'
                      : 'about ' + Math.round(seconds / 60) + ' min';
}

async function runFull() {
  const {values, error} = readSettings();
  if (error)
    return say(error, 'error');
  const source = state.source;
  const pixels = source.width * source.height;
  const guess = estimate(values);
  if (pixels >= LARGE_PIXELS)
    say('This image has ' + (pixels / 1e6).toFixed(1) + ' megapixels: ' +
        'filtering it here ' + (guess ? 'takes ' + guess : 'takes a while') +
        ' (the shock-filter tool is several times faster). Stop ends the ' +
        'run at any time; the preview shows what to expect.', 'notice');
  else
    say('Filtering the whole image' + (guess ? ', ' + guess : '') + '\u2026');
  running = true;
  state.stop = build === 'threads' ? new Int32Array(new SharedArrayBuffer(4)) : null;
  $('progress').value = 0;
  setState('running');
  updateButtons();
  const started = performance.now();
  try {
    const answer = await full.filter(source, values, fraction => {
      $('progress').value = fraction;
      if (fraction > 0)
        setState('progressing');
    }, state.stop);
    if (source !== state.source)
      return;
    if (answer.status === 0) {
      state.result = new ImageData(new Uint8ClampedArray(answer.pixels), answer.width);
      $('after').getContext('2d').putImageData(state.result, 0, 0);
      $('after-tag').textContent = 'after';
      const seconds = (performance.now() - started) / 1000;
      say('Done in ' + seconds.toFixed(2) + ' s. Download saves the result as a PNG.');
      setState('done');
    } else if (answer.stopped) {
      stopped();
    } else {
      say('The filter could not run on this ' + source.width + ' x ' +
          source.height + ' image: ' + answer.message +
          (pixels >= LARGE_PIXELS ? '. WebAssembly gives a page at most 4 GB ' +
                                        'of memory; shock-filter has no such limit.'
                                  : '.'), 'error');
      setState('error');
    }
  } catch (e) {
    if (e.stopped)
      stopped();
    else {
      say(e.message, 'error');
      setState('error');
    }
  } finally {
    running = false;
    state.stop = null;
    updateButtons();
  }
}

function stopped() {
  $('progress').value = 0;
  say('Stopped: the image is unchanged.');
  setState('stopped');
}

// With shared memory the run sees the request before its next step; without
// it the worker cannot hear anything until it is done, so it is ended and a
// new one started.
function stopFull() {
  if (!running)
    return;
  if (state.stop)
    Atomics.store(state.stop, 0, 1);
  else
    full.restart();
}

async function download() {
  const canvas = new OffscreenCanvas(state.result.width, state.result.height);
  canvas.getContext('2d').putImageData(state.result, 0, 0);
  const blob = await canvas.convertToBlob({type: 'image/png'});
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = state.name + '-shocked.png';
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

// --- Wiring -------------------------------------------------------------

function wire() {
  $('file').addEventListener('change', () => open($('file').files[0]));
  $('go').addEventListener('click', runFull);
  $('stop').addEventListener('click', stopFull);
  $('download').addEventListener('click', download);
  $('split').addEventListener('input', () => {
    $('after').style.clipPath = 'inset(0 0 0 ' + $('split').value + '%)';
  });
  document.addEventListener('dragover', event => {
    event.preventDefault();
    document.body.classList.add('drop');
  });
  document.addEventListener('dragleave', () => document.body.classList.remove('drop'));
  document.addEventListener('drop', event => {
    event.preventDefault();
    document.body.classList.remove('drop');
    open(event.dataTransfer.files[0]);
  });
  if ('serviceWorker' in navigator)
    navigator.serviceWorker.register('offline.js').catch(() => {});
}

buildForm();
wire();
startWorkers();
