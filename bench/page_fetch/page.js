// Page script of the page-fetch benchmark, run inside the real web view by its host: downloads a
// large body from the dev service through the page's fetch (the host's fetch proxy, the body in
// chunks over a bridge channel), and, in alternating runs, the same web view's channel carrying
// 64 MiB in 64 KiB frames (the rate this web view can take). Reports every run as one JSON result.
(function () {
  'use strict';
  if (window.top !== window.self) return;
  var ipc = window.__VANTORELLE_IPC__;
  var MIB = 1048576;
  var PIECE = 65536; // the channel's frames
  // The dev service writes the body in pieces of this size: with 64 KiB writes a Node server gives
  // about 1 GB/s on loopback, less than this path carries (run.mjs measures the server alone).
  // libcurl hands the proxy at most 16 KiB at a time whatever the server writes.
  var BODY_PIECE = 262144;
  var BODY_PIECES = 360; // 90 MiB
  var CHANNEL_FRAMES = 1024; // 64 MiB
  var STEP_TIMEOUT_MS = 120000;

  function report(result) { ipc.invoke('smoke_ok', { kind: 'e2e:' + JSON.stringify(result) }); }
  function wait(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }

  function withTimeout(promise, what) {
    return new Promise(function (resolve, reject) {
      var timer = setTimeout(function () { reject(new Error(what + ' timed out')); }, STEP_TIMEOUT_MS);
      promise.then(function (v) { clearTimeout(timer); resolve(v); }, function (e) { clearTimeout(timer); reject(e); });
    });
  }

  // The body read as a page reads a stream, each chunk looked at and let go: the time to the head,
  // then every read, and the time spent waiting for the next chunk.
  async function download(pieces) {
    var url = window.__VANTORELLE_CONFIG__.apiBaseUrl + 'stream?chunks=' + pieces + '&size=' + BODY_PIECE;
    var t0 = performance.now();
    var answer = await window.fetch(url, { cache: 'no-store' });
    var head = performance.now() - t0;
    var reader = answer.body.getReader();
    var total = 0, reads = 0, waiting = 0, largest = 0;
    for (;;) {
      var r0 = performance.now();
      var step = await reader.read();
      waiting += performance.now() - r0;
      if (step.done) break;
      var chunk = step.value;
      // Piece i of the body is all the letter 'a' + i % 26.
      var first = 0x61 + (Math.floor(total / BODY_PIECE) % 26);
      var last = 0x61 + (Math.floor((total + chunk.length - 1) / BODY_PIECE) % 26);
      if (chunk[0] !== first || chunk[chunk.length - 1] !== last) throw new Error('the body differs at byte ' + total);
      reads++;
      total += chunk.length;
      if (chunk.length > largest) largest = chunk.length;
    }
    var ms = performance.now() - t0;
    if (answer.status !== 200 || total !== pieces * BODY_PIECE)
      throw new Error('status ' + answer.status + ', ' + total + ' bytes of ' + pieces * BODY_PIECE);
    return { ms: ms, head_ms: head, reads: reads, read_wait_ms: waiting, largest_chunk: largest, bytes: total };
  }

  // CHANNEL_FRAMES frames of PIECE bytes from a host thread, each starting with its index.
  function channel() {
    return withTimeout(new Promise(function (resolve, reject) {
      var got = 0, t0 = 0;
      var id = ipc.registerChannel(function (message, index) {
        if (!(message instanceof Uint8Array) || message.length !== PIECE || index !== got ||
            ((message[0] | (message[1] << 8) | (message[2] << 16)) >>> 0) !== index) {
          ipc.unregisterChannel(id);
          reject(new Error('channel message ' + index + ' is wrong'));
          return;
        }
        if (++got === CHANNEL_FRAMES) {
          ipc.unregisterChannel(id);
          resolve({ ms: performance.now() - t0, bytes: CHANNEL_FRAMES * PIECE });
        }
      });
      t0 = performance.now();
      ipc.invoke('e2e_channel_bytes', { size: PIECE, count: CHANNEL_FRAMES, onMessage: '__CHANNEL__:' + id })
        .catch(function (e) { reject(new Error('e2e_channel_bytes: ' + JSON.stringify(e))); });
    }), 'the channel');
  }

  async function run() {
    // The page's fetch goes through the host once the root module has put its wrappers in place.
    var started = Date.now();
    while (!window.__merrowfeldCodeAgentFetchCredentialsInstalled) {
      if (Date.now() - started > 60000) throw new Error('the page never installed its fetch');
      await wait(50);
    }
    await download(4); // warm-up: the connection and the code paths
    await channel();
    // Five alternating runs each; three by the custom-scheme path (without the extension), which is
    // slow enough that five would not fit the host's smoke-test watchdog.
    var runs = ipc.deliveryPath && ipc.deliveryPath() === 'poll' ? 3 : 5;
    var fetches = [], channels = [];
    var staged = async function (run) {
      var before = await ipc.invoke('e2e_bridge_stats', {});
      var result = await run();
      result.stages = { before: before, after: await ipc.invoke('e2e_bridge_stats', {}) };
      return result;
    };
    for (var i = 0; i < runs; i++) {
      fetches.push(await staged(function () { return withTimeout(download(BODY_PIECES), 'the download'); }));
      channels.push(await staged(channel));
    }
    report({ mib: BODY_PIECES * BODY_PIECE / MIB, body_piece: BODY_PIECE, body_pieces: BODY_PIECES, channel_mib: CHANNEL_FRAMES * PIECE / MIB, fetches: fetches,
             channels: channels, delivery: ipc.deliveryPath ? ipc.deliveryPath() : 'poll' });
  }

  function start() { run().catch(function (e) { report({ fatal: String(e && e.message || e) }); }); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
