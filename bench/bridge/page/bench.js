// The bridge measured from the page: every figure is taken with performance.now() around the
// bridge's own page calls (window.__VANTORELLE_IPC__), and the results go back with bench_report.
(function () {
  'use strict';
  var ipc = window.__VANTORELLE_IPC__;
  var MIB = 1024 * 1024;
  var median = window.__benchCommon.median;
  var roundTrips = window.__benchCommon.roundTrips;
  var BYTES = 64 * MIB;
  var SMALL_MESSAGES = 100000;
  var ALTERNATING_RUNS = 5;
  var STEP_TIMEOUT_MS = 120000;  // a guard against a hang, not a measure

  // The host fills byte i of every bytes answer with (i * 131 + 7) & 255.
  function expected(i) { return ((i & 255) * 131 + 7) & 255; }

  function mbps(bytes, ms) { return bytes / 1e6 / (ms / 1000); }

  // Sampled check of a bytes answer that starts at pattern offset `from`.
  function checkPattern(bytes, from, length) {
    if (bytes.length !== length) throw new Error('length ' + bytes.length + ', expected ' + length);
    for (var i = 0; i < length; i += 4093) {
      if (bytes[i] !== expected(from + i)) throw new Error('byte ' + i + ' differs');
    }
    if (length && bytes[length - 1] !== expected(from + length - 1)) throw new Error('last byte differs');
  }

  function withTimeout(promise, what) {
    return new Promise(function (resolve, reject) {
      var timer = setTimeout(function () { reject(new Error(what + ' timed out')); }, STEP_TIMEOUT_MS);
      promise.then(function (v) { clearTimeout(timer); resolve(v); },
                   function (e) { clearTimeout(timer); reject(e); });
    });
  }

  function echo(i) { return ipc.invoke('bench_echo', { n: i }); }

  // The bare paths the host added beside the bridge in this same web view: the script message
  // handler with reply and a custom-scheme POST, each answering the JSON it is given.
  var bareHandler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.bare;
  async function bareMessage(n) {
    return JSON.parse(await bareHandler.postMessage(JSON.stringify({ n: n })));
  }
  async function bareScheme(n) {
    var response = await fetch('bare://localhost/echo',
      { method: 'POST', body: JSON.stringify({ n: n }), headers: { 'Content-Type': 'application/json' } });
    return JSON.parse(await response.text());
  }

  // Large JSON both ways, by the transport's own choice (answers by the message handler, requests
  // this large by the custom scheme) and by the custom scheme throughout (the path the transport
  // takes when a call carries extra headers).
  async function largeJson() {
    var SIZE = 4 * MIB, RUNS = 5;
    var pad = new Array(SIZE + 1).join('a');
    var ways = { framework: undefined, scheme: { headers: {} } };
    var out = {};
    for (var name in ways) {
      var answers = [], requests = [];
      for (var k = 0; k < RUNS; k++) {
        var t0 = performance.now();
        var answer = await ipc.invoke('bench_text', { size: SIZE }, ways[name]);
        answers.push(performance.now() - t0);
        if (!answer || typeof answer.text !== 'string' || answer.text.length !== SIZE) throw new Error('bench_text answered badly');
        var t1 = performance.now();
        var echoed = await ipc.invoke('bench_echo', { n: k, pad: pad }, ways[name]);
        requests.push(performance.now() - t1);
        if (!echoed || echoed.n !== k) throw new Error('bench_echo with a pad answered ' + JSON.stringify(echoed));
      }
      out[name] = { bytes: SIZE, answer_mb_per_s: mbps(SIZE, median(answers)), request_mb_per_s: mbps(SIZE, median(requests)) };
    }
    return out;
  }

  // Bytes answers of growing size (one each), for the shape of the curve.
  async function bytesSweep() {
    var warm = await ipc.invoke('bench_bytes', { size: MIB });
    checkPattern(warm, 0, MIB);
    var sweep = [];
    for (var size = 4 * MIB; size < BYTES; size *= 2) {
      var s0 = performance.now();
      var part = await ipc.invoke('bench_bytes', { size: size });
      var sms = performance.now() - s0;
      checkPattern(part, 0, size);
      sweep.push({ bytes: size, ms: sms, mb_per_s: mbps(size, sms) });
    }
    return sweep;
  }

  async function frameworkBytes() {
    var t0 = performance.now();
    var bytes = await ipc.invoke('bench_bytes', { size: BYTES });
    var ms = performance.now() - t0;
    if (!(bytes instanceof Uint8Array)) throw new Error('bench_bytes did not answer bytes');
    checkPattern(bytes, 0, BYTES);
    return { ms: ms, mb_per_s: mbps(BYTES, ms) };
  }

  // The same bytes answered from an open file, as a download is: the web process reads them.
  async function fileBytes() {
    var t0 = performance.now();
    var bytes = await ipc.invoke('bench_file', { size: BYTES });
    var ms = performance.now() - t0;
    checkPattern(bytes, 0, BYTES);
    return { ms: ms, mb_per_s: mbps(BYTES, ms) };
  }

  // The bare custom scheme the host added to this same web view, answering the same bytes.
  async function bareBytes() {
    var t0 = performance.now();
    var response = await fetch('bare://localhost/bytes',
      { method: 'POST', body: JSON.stringify({ size: BYTES }), headers: { 'Content-Type': 'application/json' } });
    var bytes = new Uint8Array(await response.arrayBuffer());
    var ms = performance.now() - t0;
    checkPattern(bytes, 0, BYTES);
    return { ms: ms, mb_per_s: mbps(BYTES, ms) };
  }

  // The host's figures of its deliveries around one run: what changed is that run's stages.
  async function withStages(run) {
    var before = await ipc.invoke('bench_stats', {});
    var result = await run();
    var after = await ipc.invoke('bench_stats', {});
    result.stages = { before: before, after: after };
    return result;
  }

  // The 64 MiB bytes answer, the bare scheme's answer of the same bytes, the channel carrying them
  // in 64 KiB frames and the answer from a file, in alternating runs, so that a machine that gets
  // busier weighs on all.
  async function alternating() {
    var out = { framework: [], bare: [], channel: [], file: [] };
    for (var k = 0; k < ALTERNATING_RUNS; k++) {
      out.framework.push(await withStages(frameworkBytes));
      out.bare.push(await bareBytes());
      out.channel.push(await withStages(function () { return channelBytes(64 * 1024, BYTES / (64 * 1024)); }));
      out.file.push(await withStages(fileBytes));
    }
    return out;
  }

  // `count` byte messages of `size` on one channel, sent by a host thread. Each message starts
  // with its index (u32 little-endian) followed by the pattern from offset 4.
  function channelBytes(size, count) {
    return withTimeout(new Promise(function (resolve, reject) {
      var got = 0, total = 0, problem = null, t0 = 0;
      var id = ipc.registerChannel(function (message, index) {
        if (problem) return;
        if (!(message instanceof Uint8Array)) problem = 'message ' + index + ' is not bytes';
        else if (message.length !== size) problem = 'message ' + index + ' has ' + message.length + ' bytes';
        else if (index !== got) problem = 'index ' + index + ' arrived as message ' + got;
        else {
          var head = (message[0] | (message[1] << 8) | (message[2] << 16) | (message[3] << 24)) >>> 0;
          if (head !== index) problem = 'message ' + index + ' carries index ' + head;
          else if (message[size - 1] !== expected(size - 1)) problem = 'message ' + index + ' last byte differs';
        }
        got++;
        total += message.length || 0;
        if (problem) { ipc.unregisterChannel(id); reject(new Error(problem)); return; }
        if (got === count) {
          var ms = performance.now() - t0;
          ipc.unregisterChannel(id);
          resolve({ message_bytes: size, messages: count, total_bytes: total, ms: ms, mb_per_s: mbps(total, ms),
                    messages_per_s: count / (ms / 1000) });
        }
      });
      t0 = performance.now();
      ipc.invoke('bench_stream', { channel: '__CHANNEL__:' + id, size: size, count: count }).catch(function (e) {
        reject(new Error('bench_stream: ' + JSON.stringify(e)));
      });
    }), 'channel ' + size);
  }

  function channelSmall(count) {
    return withTimeout(new Promise(function (resolve, reject) {
      var got = 0, problem = null, t0 = 0;
      var id = ipc.registerChannel(function (message, index) {
        if (problem) return;
        if (index !== got || !message || message.i !== index) {
          problem = 'message ' + got + ' arrived as ' + index + ': ' + JSON.stringify(message);
          ipc.unregisterChannel(id);
          reject(new Error(problem));
          return;
        }
        got++;
        if (got === count) {
          var ms = performance.now() - t0;
          ipc.unregisterChannel(id);
          resolve({ messages: count, ms: ms, messages_per_s: count / (ms / 1000) });
        }
      });
      t0 = performance.now();
      ipc.invoke('bench_small', { channel: '__CHANNEL__:' + id, count: count }).catch(function (e) {
        reject(new Error('bench_small: ' + JSON.stringify(e)));
      });
    }), 'small messages');
  }

  async function main() {
    var results = {};
    var status = document.getElementById('status');
    var step = function (name) { if (status) status.textContent = name; };
    try {
      // How channel frames and large answers reach this page (the web process extension or not).
      results.delivery = ipc.deliveryPath ? ipc.deliveryPath() : 'poll';
      step('round trip');
      if (!bareHandler) throw new Error('the bare message handler is missing');
      var trips = await roundTrips({ framework: echo, message: bareMessage, scheme: bareScheme });
      results.round_trip = trips.framework;
      results.same_view_message_round_trip = trips.message;
      results.same_view_scheme_round_trip = trips.scheme;
      step('large JSON');
      results.large_json = await largeJson();
      step('bytes by size');
      results.bytes_sweep = await bytesSweep();
      step('64 MiB: bytes answer, bare scheme, channel');
      results.alternating = await alternating();
      step('channel 4 KiB');
      results.channel_4k = await channelBytes(4 * 1024, BYTES / (4 * 1024));
      step('small messages');
      results.small_messages = await channelSmall(SMALL_MESSAGES);
    } catch (e) {
      results.error = String((e && e.stack) || e);
    }
    await ipc.invoke('bench_report', results);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', main);
  else main();
})();
