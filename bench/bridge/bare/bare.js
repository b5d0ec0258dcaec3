// The bare baseline: a plain web view and a plain custom scheme, no framework. The same figures
// as the bridge page, measured the same way, so the two can be set side by side.
(function () {
  'use strict';
  var MIB = 1024 * 1024;
  var ROUND_TRIPS = 10000;
  var WARMUP = 500;
  var BYTES = 64 * MIB;
  var PUSH_BATCH = MIB;
  var STEP_TIMEOUT_MS = 60000;

  function expected(i) { return ((i & 255) * 131 + 7) & 255; }

  function stats(samples) {
    var sorted = Array.from(samples).sort(function (a, b) { return a - b; });
    var at = function (q) { return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]; };
    var sum = 0;
    for (var i = 0; i < sorted.length; i++) sum += sorted[i];
    return { count: sorted.length, median_ms: at(0.5), p99_ms: at(0.99), min_ms: sorted[0],
             max_ms: sorted[sorted.length - 1], mean_ms: sum / sorted.length };
  }

  function median(values) {
    var s = values.slice().sort(function (a, b) { return a - b; });
    return s[Math.floor(s.length / 2)];
  }

  // performance.now() is coarsened here (1 ms steps on a page that is not cross-origin
  // isolated), too coarse for sub-millisecond calls. Each call therefore starts right on a clock
  // step, and once it has finished the page spins to the next step: the spin count, against the
  // calibrated spins per step, gives how far into its last step the call ended.
  var clock = (function () {
    function spin() {
      var t = performance.now(), n = 0;
      while (performance.now() === t) n++;
      return n;
    }
    var steps = [], spins = [];
    spin();
    for (var k = 0; k < 41; k++) {
      var before = performance.now();
      spins.push(spin());
      steps.push(performance.now() - before);
    }
    var step = median(steps);
    var perStep = median(spins);
    var fine = step < 0.005;
    return {
      step_ms: step,
      spins_per_step: perStep,
      // Waits for a clock step and returns its time.
      edge: function () {
        if (fine) return performance.now();
        spin();
        return performance.now();
      },
      // Time since `start` (a value from edge()), ending the current step.
      since: function (start) {
        var end = performance.now();
        if (fine) return { ms: end - start, next: end };
        var left = Math.min(1, spin() / perStep);
        return { ms: end - start + step * (1 - left), next: performance.now() };
      }
    };
  })();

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

  // Round trips by each path, in alternating blocks so that a machine that gets busier during the
  // run weighs on both alike.
  async function roundTrips(paths) {
    var BLOCKS = 5;
    var perBlock = ROUND_TRIPS / BLOCKS;
    var names = Object.keys(paths);
    var times = {}, walls = {};
    names.forEach(function (name) { times[name] = new Float64Array(ROUND_TRIPS); walls[name] = 0; });
    for (var w = 0; w < WARMUP; w++) for (var k = 0; k < names.length; k++) await paths[names[k]](w);
    for (var block = 0; block < BLOCKS; block++) {
      for (var p = 0; p < names.length; p++) {
        var name = names[p], call = paths[name];
        var wall0 = performance.now();
        var start = clock.edge();
        for (var j = 0; j < perBlock; j++) {
          var i = block * perBlock + j;
          var answer = await call(i);
          var took = clock.since(start);
          times[name][i] = took.ms;
          start = took.next;
          if (!answer || answer.n !== i) throw new Error(name + ' answered ' + JSON.stringify(answer));
        }
        walls[name] += performance.now() - wall0;
      }
    }
    var out = {};
    names.forEach(function (name) {
      var result = stats(times[name]);
      result.clock_step_ms = clock.step_ms;
      result.spins_per_step = clock.spins_per_step;
      result.wall_ms = walls[name];
      out[name] = result;
    });
    return out;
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
