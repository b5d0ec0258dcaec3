// End-to-end checks of the foundation, run inside the real web view by the e2e test build.
// The script is injected at document start in the top frame; it reports one JSON result through
// smoke_ok ("e2e:" + JSON), which prints it and ends the process.
(function () {
  'use strict';
  if (window.top !== window.self) return;
  var ipc = window.__VANTORELLE_IPC__;
  var PHASE_KEY = 'vantorelle-e2e-phase';
  var RESULTS_KEY = 'vantorelle-e2e-results';

  function report(results) {
    ipc.invoke('smoke_ok', { kind: 'e2e:' + JSON.stringify(results) });
  }

  function rejection(promise) {
    return promise.then(function (v) { return { resolved: v }; }, function (e) { return { rejected: e }; });
  }

  function configSnapshot() {
    var c = window.__VANTORELLE_CONFIG__;
    var d = Object.getOwnPropertyDescriptor(window, '__VANTORELLE_CONFIG__');
    return {
      type: typeof c,
      keys: c ? Object.keys(c) : [],
      frozen: c ? Object.isFrozen(c) : false,
      writable: d ? d.writable : null,
      configurable: d ? d.configurable : null,
      localRuns: c ? c.localRuns : 'missing',
      json: JSON.stringify(c)
    };
  }

  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  // A wait for an answer or a frame guards against a hang; it is no measure of speed.
  var PATIENCE = 120000;

  function channelBurst(count) {
    return new Promise(function (resolve, reject) {
      var expected = 0;
      var ordered = true;
      var id = ipc.registerChannel(function (message, index) {
        if (message.i !== expected || index !== expected) ordered = false;
        expected++;
        if (expected === count) {
          ipc.unregisterChannel(id);
          resolve({ received: expected, ordered: ordered });
        }
      });
      ipc.invoke('e2e_channel_burst', { count: count, onMessage: '__CHANNEL__:' + id }).catch(reject);
      setTimeout(function () { resolve({ received: expected, ordered: ordered, timedOut: true }); }, PATIENCE);
    });
  }

  function exactBytes(bytes, size) {
    if (!(bytes instanceof Uint8Array) || bytes.length !== size) return false;
    for (var i = 0; i < size; i++) if (bytes[i] !== ((i * 31 + 7) & 255)) return false;
    return true;
  }

  // By the message handler (the transport's choice for small JSON arguments), or with extra
  // headers, which take the custom scheme.
  function bytesExact(size, byScheme) {
    var call = byScheme ? ipc.invoke('e2e_bytes', { size: size }, { headers: {} }) : ipc.invoke('e2e_bytes', { size: size });
    return call.then(function (bytes) { return exactBytes(bytes, size); });
  }

  // Large answers travel through the web process extension's shared memory; the sizes around
  // the point where answers leave the message or the custom scheme, around the size of one slot
  // of the shared region (1 MiB: one piece, one more byte, several), and the largest the commands give.
  var SHARED_SIZES = [0, 1, 64 * 1024 - 1, 64 * 1024, 1024 * 1024 - 1, 1024 * 1024, 1024 * 1024 + 1,
    3 * 1024 * 1024 + 512 * 1024 + 7, 64 * 1024 * 1024];
  async function sharedBytes() {
    var exact = {}, byScheme = {};
    for (var i = 0; i < SHARED_SIZES.length; i++) {
      exact[SHARED_SIZES[i]] = await bytesExact(SHARED_SIZES[i], false);
      byScheme[SHARED_SIZES[i]] = await bytesExact(SHARED_SIZES[i], true);
    }
    return { delivery: ipc.deliveryPath ? ipc.deliveryPath() : null, exact: exact, byScheme: byScheme };
  }

  // Byte frames on a channel (each starting with its index), checked as they come.
  function channelBytes(size, count) {
    return new Promise(function (resolve) {
      var got = 0, ok = true;
      var id = ipc.registerChannel(function (message, index) {
        var head = message instanceof Uint8Array && message.length === size
          ? (message[0] | (message[1] << 8) | (message[2] << 16) | (message[3] << 24)) >>> 0 : -1;
        if (head !== index || index !== got || message[size - 1] !== 0x62) ok = false;
        if (++got === count) {
          ipc.unregisterChannel(id);
          resolve({ received: got, ordered: ok });
        }
      });
      ipc.invoke('e2e_channel_bytes', { size: size, count: count, onMessage: '__CHANNEL__:' + id })
        .catch(function (e) { resolve({ error: String(e) }); });
      setTimeout(function () { resolve({ received: got, ordered: ok, timedOut: true }); }, PATIENCE);
    });
  }

  // Answers and channel frames at once share the slots of the shared region: every answer is
  // byte-exact, every channel in order; frames larger than a slot go their own way. The page
  // reads batches as parts of larger arrays, a batch of more than half of one (5 MiB) in one of
  // its own.
  async function sharedTogether() {
    var answers = [];
    for (var i = 0; i < 6; i++) answers.push(bytesExact(3 * 1024 * 1024 + i, i % 2 === 1));
    var results = await Promise.all([channelBytes(64 * 1024, 400), channelBytes(1536 * 1024, 3),
      channelBytes(100, 2000), channelBytes(5 * 1024 * 1024, 3)].concat(answers));
    return { channels: results.slice(0, 4), answers: results.slice(4) };
  }

  // A thousand answers of 1 MiB, then what the web process still maps or holds open.
  async function sharedLeaks() {
    for (var i = 0; i < 1000; i++) {
      var bytes = await ipc.invoke('e2e_bytes', { size: 1024 * 1024 });
      if (!(bytes instanceof Uint8Array) || bytes.length !== 1024 * 1024) return { error: 'answer ' + i + ' is wrong' };
    }
    await sleep(200);
    return ipc.invoke('e2e_memory_files', {});
  }

  // Frames below the top frame, of the embedded origin and of none, see nothing of the extension.
  function subFrames() {
    var script = document.querySelector('script[src]');
    var sources = [script ? script.src : 'vantorelle://localhost/missing.js', 'about:blank'];
    return Promise.all(sources.map(function (src) {
      return new Promise(function (resolve) {
        var frame = document.createElement('iframe');
        frame.onload = function () {
          var w = frame.contentWindow;
          var seen = { src: src, uri: String(w.location.href), own: [], native: typeof w.__VANTORELLE_NATIVE__,
                       parentNative: typeof w.parent.__VANTORELLE_NATIVE__ };
          try { seen.own = Object.getOwnPropertyNames(w).filter(function (n) { return /VANTORELLE/i.test(n); }); }
          catch (e) { seen.own = ['unreadable: ' + e]; }
          frame.remove();
          resolve(seen);
        };
        frame.src = src;
        document.body.appendChild(frame);
        setTimeout(function () { resolve({ src: src, timedOut: true }); }, PATIENCE);
      });
    })).then(function (frames) {
      return { frames: frames, topHasNative: '__VANTORELLE_NATIVE__' in window };
    });
  }

  function eventRoundTrip() {
    return new Promise(function (resolve) {
      var got = [];
      var id = ipc.registerChannel(function (message) { got.push(message); });
      ipc.invoke('plugin:event|listen', { event: 'vantorelle://e2e', handler: '__CHANNEL__:' + id })
        .then(function (eventId) {
          return ipc.invoke('e2e_emit', { event: 'vantorelle://e2e', payload: { hello: 'world' } })
            .then(function () { return sleep(300); })
            .then(function () { return ipc.invoke('plugin:event|unlisten', { event: 'vantorelle://e2e', eventId: eventId }); })
            .then(function () { return ipc.invoke('e2e_emit', { event: 'vantorelle://e2e', payload: { after: true } }); })
            .then(function () { return sleep(300); })
            .then(function () { resolve({ eventId: eventId, got: got }); });
        }, function (e) { resolve({ error: e }); });
    });
  }

  function rawWithoutKey(command) {
    return fetch('ipc://localhost/' + encodeURIComponent(command), { method: 'POST', body: '{}' })
      .then(function (r) { return r.text().then(function (t) { return { status: r.status, body: JSON.parse(t) }; }); });
  }

  function settled(promise) {
    return promise.then(function (v) { return { resolved: v }; }, function (e) { return { rejected: String(e) }; });
  }

  // The bridge's message handler is offered to sub-frames too: a sub-frame has no transport and no
  // key, and what it posts to the handler, shaped like the bridge's own messages, is refused; so is
  // a message the top frame's page posts past the transport without the key.
  async function subFrame() {
    var frame = document.createElement('iframe');
    document.body.appendChild(frame);
    var inner = frame.contentWindow;
    var handlers = inner.webkit && inner.webkit.messageHandlers;
    var handler = handlers && handlers.vantorelle_ipc;
    var r = { transport: inner.__VANTORELLE_IPC__ === undefined ? 'absent' : 'present', handler: handler ? 'offered' : 'absent' };
    if (handler) {
      r.noKey = await settled(handler.postMessage('\n{}\nupdate_pending'));
      r.wrongKey = await settled(handler.postMessage(new Array(65).join('0') + '\n{}\nupdate_pending'));
      r.notText = await settled(handler.postMessage({ command: 'update_pending' }));
    }
    frame.remove();
    var own = window.webkit.messageHandlers.vantorelle_ipc;
    r.topWithoutKey = await settled(own.postMessage('\n{}\nupdate_pending'));
    return r;
  }

  async function phaseOne() {
    var r = {};
    r.config = configSnapshot();
    try { window.__VANTORELLE_CONFIG__ = { replaced: true }; } catch (e) { /* strict assignment may throw */ }
    try { window.__VANTORELLE_CONFIG__.environment = 'staging'; } catch (e) { /* frozen */ }
    r.configAfterWrite = configSnapshot().json;
    r.notFound = await rejection(ipc.invoke('x', {}));
    r.capitalised = await rejection(ipc.invoke('Update_pending', {}));
    r.noKey = await rawWithoutKey('update_pending');
    r.notGranted = await rejection(ipc.invoke('plugin:window|close', {}));
    r.subFrame = await subFrame();
    r.missingUrl = await rejection(ipc.invoke('open_external', {}));
    r.numberUrl = await rejection(ipc.invoke('open_external', { url: 5 }));
    r.ftpUrl = await rejection(ipc.invoke('open_external', { url: 'ftp://example.com/file' }));
    r.notAUrl = await rejection(ipc.invoke('open_external', { url: 'not a url' }));
    r.httpsUrl = await rejection(ipc.invoke('open_external', { url: 'HTTPS://Example.com/opened' }));
    r.updatePending = await rejection(ipc.invoke('update_pending', {}));
    r.authState = await rejection(ipc.invoke('auth_state', {}));
    r.theme = await rejection(ipc.invoke('plugin:window|set_theme', { value: 'dark' }));
    r.themeReset = await rejection(ipc.invoke('plugin:window|set_theme', { value: null }));
    r.notification = await rejection(ipc.invoke('plugin:notification|is_permission_granted', {}));
    r.channel = await channelBurst(10000);
    r.bytes = await bytesExact(1024 * 1024 + 3);
    r.emptyBytes = await bytesExact(0);
    r.events = await eventRoundTrip();
    r.shared = await sharedBytes();
    r.sharedTogether = await sharedTogether();
    r.sharedLeaks = await sharedLeaks();
    r.subFrames = await subFrames();
    // Navigation away is refused (an https address goes to the system browser instead).
    var marker = String(Math.random());
    window.name = marker;
    location.href = 'https://example.com/navigated';
    await sleep(500);
    var link = document.createElement('a');
    link.href = 'mailto:someone@example.com';
    document.body.appendChild(link);
    link.click();
    await sleep(300);
    r.stayed = window.name === marker && location.protocol === 'vantorelle:';
    r.windowOpen = window.open('https://example.com/new-window') === null;
    await sleep(300);
    localStorage.setItem(RESULTS_KEY, JSON.stringify(r));
    // The next load gets no shared region.
    r.refuseRegion = await rejection(ipc.invoke('e2e_shared_region', { available: false }));
    localStorage.setItem(RESULTS_KEY, JSON.stringify(r));
    localStorage.setItem(PHASE_KEY, 'no-region');
    location.reload();
  }

  // A load without its shared region (its memory file could not be made or mapped): bulk bytes
  // take memory files of their own. Frames larger than a slot, up to the largest runtime line,
  // go first; the small frames of other channels queued behind them still arrive, every channel
  // in order; answers arrive byte-exact.
  async function phaseNoRegion() {
    var r = JSON.parse(localStorage.getItem(RESULTS_KEY) || '{}');
    var files = await ipc.invoke('e2e_memory_files', {});
    var large = [channelBytes(16 * 1024 * 1024, 2), channelBytes(3 * 1024 * 1024, 3), channelBytes(1536 * 1024, 3)];
    await sleep(0);
    var small = [channelBytes(100, 2000), channelBytes(64 * 1024, 20)];
    var answers = [bytesExact(3 * 1024 * 1024 + 512 * 1024 + 7, false), bytesExact(64 * 1024, true)];
    var results = await Promise.all(large.concat(small, answers));
    r.noRegion = { delivery: ipc.deliveryPath ? ipc.deliveryPath() : null, ringMapped: files.ringMapped,
                   channels: results.slice(0, 5), answers: results.slice(5) };
    r.allowRegion = await rejection(ipc.invoke('e2e_shared_region', { available: true }));
    localStorage.setItem(RESULTS_KEY, JSON.stringify(r));
    localStorage.setItem(PHASE_KEY, '2');
    location.reload();
  }

  // Every command of the host is answered, one way or the other, within a few seconds
  // (local_folder_pick answers when the user closes its dialog, so it is left out here).
  var COMMANDS = ['smoke_ok', 'notify_run', 'open_external', 'update_pending', 'update_apply', 'set_environment',
    'auth_state', 'auth_sign_in', 'auth_sign_out', 'api_fetch', 'api_abort', 'sentry_envelope', 'local_folders_list',
    'local_folder_forget', 'local_folder_reveal', 'local_folder_set_approval',
    'local_runtime_open', 'local_runtime_send', 'local_runtime_close', 'local_workspace_open', 'local_fs_tree',
    'local_fs_read', 'local_fs_write', 'local_fs_mkdir', 'local_fs_rename', 'local_fs_remove', 'local_fs_upload',
    'local_fs_download', 'local_watch_start', 'local_watch_stop', 'local_terminal_list', 'local_terminal_open',
    'local_terminal_input', 'local_terminal_resize', 'local_terminal_ack', 'local_terminal_detach',
    'local_terminal_close', 'local_mcp_config_open', 'local_mcp_config_read', 'local_mcp_config_write',
    'oauth_return_listen'];

  function answeredWithin(command, ms) {
    return Promise.race([
      ipc.invoke(command, {}).then(function () { return { answer: 'resolved' }; }, function (e) { return { answer: 'rejected', error: e }; }),
      sleep(ms).then(function () { return { answer: 'hung' }; })
    ]);
  }

  async function phaseTwo() {
    var r = JSON.parse(localStorage.getItem(RESULTS_KEY) || '{}');
    r.afterReload = configSnapshot();
    // Commands work on the new load (its own key).
    r.afterReloadCall = await rejection(ipc.invoke('update_pending', {}));
    // The new load has a shared region of its own.
    r.afterReloadShared = { delivery: ipc.deliveryPath ? ipc.deliveryPath() : null,
                            exact: await bytesExact(5 * 1024 * 1024 + 3, false) };
    r.afterReloadFiles = await ipc.invoke('e2e_memory_files', {});
    r.unanswered = [];
    r.rejections = {};
    var answers = await Promise.all(COMMANDS.map(function (c) { return answeredWithin(c, PATIENCE); }));
    answers.forEach(function (a, i) {
      if (a.answer === 'hung') r.unanswered.push(COMMANDS[i]);
      if (a.answer === 'rejected') r.rejections[COMMANDS[i]] = a.error;
    });
    r.commandsTried = COMMANDS.length;
    r.unknownEnvironment = await rejection(ipc.invoke('set_environment', { environment: 'prod' }));
    r.sameEnvironment = await rejection(ipc.invoke('set_environment', { environment: 'production' }));
    await sleep(300);
    r.stillSameWindow = window.__VANTORELLE_CONFIG__.environment;
    localStorage.setItem(RESULTS_KEY, JSON.stringify(r));
    localStorage.setItem(PHASE_KEY, '3');
    // The switch destroys this window and opens the page anew in staging.
    r.switchCall = await rejection(ipc.invoke('set_environment', { environment: 'staging' }));
    localStorage.setItem(RESULTS_KEY, JSON.stringify(r));
  }

  async function phaseThree() {
    var r = JSON.parse(localStorage.getItem(RESULTS_KEY) || '{}');
    r.afterSwitch = configSnapshot();
    localStorage.removeItem(PHASE_KEY);
    localStorage.removeItem(RESULTS_KEY);
    report(r);
  }

  function start() {
    var phase = localStorage.getItem(PHASE_KEY);
    var run = phase === '3' ? phaseThree : phase === '2' ? phaseTwo : phase === 'no-region' ? phaseNoRegion : phaseOne;
    run().catch(function (e) { report({ fatal: String(e) + ' at ' + (e && e.stack) }); });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
