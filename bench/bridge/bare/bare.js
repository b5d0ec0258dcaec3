// The bare baseline: a plain web view and a plain custom scheme, no framework. The same figures
// as the bridge page, measured the same way, so the two can be set side by side.
(function () {
  'use strict';
  var MIB = 1024 * 1024;
  var median = window.__benchCommon.median;
  var roundTrips = window.__benchCommon.roundTrips;
  var BYTES = 64 * MIB;
  var PUSH_BATCH = MIB;
  var STEP_TIMEOUT_MS = 120000;  // a guard against a hang, not a measure

  function expected(i) { return ((i & 255) * 131 + 7) & 255; }

  function mbps(bytes, ms) { return bytes / 1e6 / (ms / 1000); }

  function checkPattern(bytes, from, length) {
    if (bytes.length !== length) throw new Error('length ' + bytes.length + ', expected ' + length);
    for (var i = 0; i < length; i += 4093) {
      if (bytes[i] !== expected(from + i)) throw new Error('byte ' + i + ' differs');
    }
    if (length && bytes[length - 1] !== expected(from + length - 1)) throw new Error('last byte differs');
  }

  function post(path, value) {
    return fetch(path, { method: 'POST', body: JSON.stringify(value), headers: { 'Content-Type': 'application/json' } });
  }

  async function echo(n) {
    var response = await post('/echo', { n: n });
    var text = await response.text();
    return JSON.parse(text);
  }

  // The script message handler with reply: the page posts JSON text, the host answers it as a
  // string value, the page parses it, as a command would go.
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bare;
  async function message(n) {
    var text = await handler.postMessage(JSON.stringify({ n: n }));
    return JSON.parse(text);
  }

  async function fetchBytes(size) {
    var response = await post('/bytes', { size: size });
    return new Uint8Array(await response.arrayBuffer());
  }

  async function rawBytes() {
    checkPattern(await fetchBytes(MIB), 0, MIB);
    var sweep = [];
    for (var size = 4 * MIB; size < BYTES; size *= 2) {
      var s0 = performance.now();
      var part = await fetchBytes(size);
      var sms = performance.now() - s0;
      checkPattern(part, 0, size);
      sweep.push({ bytes: size, ms: sms, mb_per_s: mbps(size, sms) });
    }
    var runs = [];
    for (var k = 0; k < 3; k++) {
      var t0 = performance.now();
      var bytes = await fetchBytes(BYTES);
      var ms = performance.now() - t0;
      checkPattern(bytes, 0, BYTES);
      runs.push({ ms: ms, mb_per_s: mbps(BYTES, ms) });
    }
    var rates = runs.map(function (r) { return r.mb_per_s; });
    return { bytes: BYTES, runs: runs, sweep: sweep, best_mb_per_s: Math.max.apply(null, rates), median_mb_per_s: median(rates) };
  }

  var decode = typeof Uint8Array.fromBase64 === 'function'
    ? function (text) { return Uint8Array.fromBase64(text); }
    : function (text) {
        var binary = atob(text);
        var out = new Uint8Array(binary.length);
        for (var i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
        return out;
      };

  // The host pushes base64 batches with webkit_web_view_evaluate_javascript; each calls this.
  var push = null;
  Object.defineProperty(window, '__barePush', {
    value: function (text, index, count) { if (push) push(text, index, count); },
    configurable: false, writable: false
  });

  function evaluatePush() {
    return new Promise(function (resolve, reject) {
      var timer = setTimeout(function () { reject(new Error('push timed out')); }, STEP_TIMEOUT_MS);
      var got = 0, total = 0, t0 = 0;
      push = function (text, index, count) {
        try {
          if (index !== got) throw new Error('batch ' + index + ' arrived as ' + got);
          var bytes = decode(text);
          checkPattern(bytes, index * PUSH_BATCH, bytes.length);
          total += bytes.length;
          got++;
          if (got === count) {
            var ms = performance.now() - t0;
            clearTimeout(timer);
            push = null;
            if (total !== BYTES) throw new Error('pushed ' + total + ' bytes');
            resolve({ batch_bytes: PUSH_BATCH, batches: count, total_bytes: total, ms: ms, mb_per_s: mbps(total, ms),
                      native_base64: typeof Uint8Array.fromBase64 === 'function' });
          }
        } catch (e) {
          clearTimeout(timer);
          push = null;
          reject(e);
        }
      };
      t0 = performance.now();
      post('/push', { total: BYTES, batch: PUSH_BATCH }).catch(reject);
    });
  }

  async function main() {
    var results = {};
    try {
      var trips = await roundTrips(handler ? { scheme: echo, message: message } : { scheme: echo });
      results.round_trip = trips.scheme;
      if (trips.message) results.message_round_trip = trips.message;
      else results.message_round_trip = { error: 'no script message handler' };
      results.raw_bytes = await rawBytes();
      results.evaluate_push = await evaluatePush();
    } catch (e) {
      results.error = String((e && e.stack) || e);
    }
    await post('/report', results);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', main);
  else main();
})();
