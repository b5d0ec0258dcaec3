// Page script of the page-fetch benchmark, run inside the real web view by its host: downloads a
// large body from the dev service through the page's fetch (the host's fetch proxy, the body in
// chunks over a bridge channel) and reports the times of each run as one JSON result.
(function () {
  'use strict';
  if (window.top !== window.self) return;
  var ipc = window.__VANTORELLE_IPC__;
  var PIECE = 65536;
  var PIECES = 1440; // 90 MiB
  var RUNS = 3;

  function report(result) { ipc.invoke('smoke_ok', { kind: 'e2e:' + JSON.stringify(result) }); }
  function wait(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }

  async function download(pieces) {
    var url = window.__VANTORELLE_CONFIG__.apiBaseUrl + 'stream?chunks=' + pieces + '&size=' + PIECE;
    var t0 = performance.now();
    var answer = await window.fetch(url, { cache: 'no-store' });
    var bytes = new Uint8Array(await answer.arrayBuffer());
    var ms = performance.now() - t0;
    if (answer.status !== 200 || bytes.length !== pieces * PIECE)
      throw new Error('status ' + answer.status + ', ' + bytes.length + ' bytes of ' + pieces * PIECE);
    return ms;
  }

  async function run() {
    // The page's fetch goes through the host once the root module has put its wrappers in place.
    var started = Date.now();
    while (!window.__merrowfeldCodeAgentFetchCredentialsInstalled) {
      if (Date.now() - started > 60000) throw new Error('the page never installed its fetch');
      await wait(50);
    }
    await download(16); // warm-up: the connection and the code paths
    var runs = [];
    for (var i = 0; i < RUNS; i++) runs.push(await download(PIECES));
    report({
      mib: PIECES * PIECE / 1048576,
      runs: runs,
      delivery: ipc.deliveryPath ? ipc.deliveryPath() : 'poll'
    });
  }

  function start() { run().catch(function (e) { report({ fatal: String(e && e.message || e) }); }); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
