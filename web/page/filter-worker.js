// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the filter off the page's thread. The page sends {type: 'init',
// build: 'single' | 'threads', threads}, then {type: 'run', ...} one at a
// time; the pixels come and go as transferred buffers.
'use strict';

let shock = null;
let threads = 1;

// What a status other than 0 means, from the core's own table.
function statusText(status) {
  return shock.UTF8ToString(shock._shock_status_message(status));
}

async function init(message) {
  threads = message.threads;
  try {
    const script = new URL('shock-' + message.build + '.js', location).href;
    importScripts(script);
    // The threads load the same script: a worker has no <script> to name it.
    shock = await ShockModule({shockThreads: threads,
                               mainScriptUrlOrBlob: script});
    postMessage({type: 'ready', build: message.build, threads});
  } catch (e) {
    postMessage({
      type: 'fatal',
      message: 'The filter could not start in this browser (' + e +
               '). It needs WebAssembly with SIMD: Chrome or Edge 91, ' +
               'Firefox 89, Safari 16.4 or later.'
    });
  }
}

function filter(message) {
  const {id, width, height, settings} = message;
  const pixels = new Uint8Array(message.pixels);
  const stop = message.stop ? new Int32Array(message.stop) : null;
  const start = performance.now();
  const where = shock._malloc(pixels.length);
  if (!where) {
    postMessage({type: 'done', id, status: -1,
                 message: 'Out of memory: the browser gave the filter no ' +
                          'room for this image (' + width + ' x ' + height +
                          ' pixels). Try a smaller image or shock-filter.'});
    return;
  }
  try {
    // The heap may grow during the run: its view is taken afresh each time.
    shock.HEAPU8.set(pixels, where);
    // Asked every few rows: the page hears of each half per cent.
    let told = -1;
    shock.goOn = fraction => {
      if (fraction - told >= 0.005 || fraction === 1) {
        told = fraction;
        postMessage({type: 'progress', id, fraction});
      }
      return !(stop && Atomics.load(stop, 0));
    };
    const status = shock._shock_web_run(where, width, height, settings.sigma,
                                        settings.rho, settings.time,
                                        settings.link ? 1 : 0, threads);
    if (status !== 0) {
      postMessage({type: 'done', id, status, message: statusText(status),
                   stopped: Boolean(stop && Atomics.load(stop, 0))});
      return;
    }
    const result = shock.HEAPU8.slice(where, where + pixels.length).buffer;
    postMessage({type: 'done', id, status, pixels: result, width, height,
                 ms: performance.now() - start}, [result]);
  } finally {
    shock.goOn = null;
    shock._free(where);
  }
}

onmessage = event => {
  const message = event.data;
  if (message.type === 'init')
    init(message);
  else if (message.type === 'run') {
    try {
      filter(message);
    } catch (e) {
      // A trap leaves the module in no state to go on: the page starts a
      // new worker.
      postMessage({type: 'fatal', id: message.id,
                   message: 'The filter failed: ' + e});
    }
  }
};
