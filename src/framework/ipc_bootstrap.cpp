#include "framework/ipc_bootstrap.h"

namespace vantorelle::framework {

namespace {
// Keep this small and free of dependencies: it runs before any page script, and the smoke and
// end-to-end scripts call it even when the page bundle is broken.
constexpr std::string_view kBootstrap = R"JS((function (key) {
  'use strict';
  // The web process extension's functions (top frame of an embedded page only): taken here, before
  // any page script runs, and kept in this closure alone.
  var native = window.__VANTORELLE_NATIVE__;
  if (native !== undefined) delete window.__VANTORELLE_NATIVE__;
  if (window.top !== window.self || window.__VANTORELLE_IPC__) return;
  var base = 'ipc://localhost/';
  var sharedBytes = 'application/x-vantorelle-shared-bytes';
  var channels = new Map();
  var nextChannel = 1;
  var polling = false;
  // 'extension' once the host accepted this load's extension; until then frames wait for it.
  var delivery = native ? 'opening' : 'poll';
  var decoder = new TextDecoder();
  var fetch = window.fetch.bind(window);

  // A large bytes answer travels in shared memory; the answer names it.
  function takeShared(answer) {
    return new Promise(function (resolve, reject) {
      native.take(key, answer.ref, function (bytes) {
        if (bytes instanceof Uint8Array && bytes.length === answer.length) resolve(bytes);
        else reject(new Error('the bytes of the answer were lost'));
      });
    });
  }

  function invoke(command, args, options) {
    var headers = { 'X-Vantorelle-Key': key };
    var body;
    if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
      body = args;
      headers['Content-Type'] = 'application/octet-stream';
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers['Content-Type'] = 'application/json';
    }
    if (options && options.headers) {
      for (var name in options.headers) headers[name] = options.headers[name];
    }
    return fetch(base + encodeURIComponent(command), { method: 'POST', body: body, headers: headers })
      .then(function (response) {
        var type = response.headers.get('Content-Type') || '';
        if (response.status === 200 && native && type.indexOf(sharedBytes) === 0) return response.json().then(takeShared);
        var read = type.indexOf('application/octet-stream') === 0
          ? response.arrayBuffer().then(function (b) { return new Uint8Array(b); })
          : response.text().then(function (t) { return t.length ? JSON.parse(t) : null; });
        return read.then(function (value) {
          if (response.status === 200) return value;
          throw value;
        });
      });
  }

  function deliver(id, index, message) {
    var ch = channels.get(id);
    if (!ch) return;
    if (index !== ch.next) { ch.pending.set(index, message); return; }
    ch.callback(message, index);
    ch.next++;
    while (ch.pending.has(ch.next)) {
      var m = ch.pending.get(ch.next);
      ch.pending.delete(ch.next);
      ch.callback(m, ch.next);
      ch.next++;
    }
  }

  function dispatch(buffer) {
    var view = new DataView(buffer);
    var offset = 0;
    while (offset + 13 <= buffer.byteLength) {
      var id = view.getUint32(offset, true);
      var index = view.getUint32(offset + 4, true);
      var kind = view.getUint8(offset + 8);
      var length = view.getUint32(offset + 9, true);
      offset += 13;
      var bytes = new Uint8Array(buffer, offset, length);
      offset += length;
      var message;
      try {
        message = kind === 1 ? bytes : JSON.parse(decoder.decode(bytes));
      } catch (e) {
        continue;
      }
      try { deliver(id, index, message); } catch (e) { setTimeout(function () { throw e; }); }
    }
  }

  function poll() {
    if (polling || delivery !== 'poll') return;
    polling = true;
    fetch(base + '.poll', { method: 'POST', headers: { 'X-Vantorelle-Key': key } })
      .then(function (r) { return r.status === 200 ? r.arrayBuffer() : null; })
      .then(function (buffer) {
        polling = false;
        if (buffer === null) return;
        dispatch(buffer);
        poll();
      }, function () { polling = false; });
  }

  function registerChannel(callback) {
    var id = nextChannel++;
    channels.set(id, { callback: callback, next: 0, pending: new Map() });
    poll();
    return id;
  }

  function unregisterChannel(id) { channels.delete(id); }

  // How host-to-page messages reach this load: 'extension', 'poll', or 'opening' while undecided.
  function deliveryPath() { return delivery; }

  if (native) {
    native.open(key, function (buffer) { dispatch(buffer); }, function (accepted) {
      delivery = accepted === true ? 'extension' : 'poll';
      if (delivery === 'poll' && channels.size > 0) poll();
    });
  }

  Object.defineProperty(window, '__VANTORELLE_IPC__', {
    value: Object.freeze({ invoke: invoke, registerChannel: registerChannel, unregisterChannel: unregisterChannel,
                           deliveryPath: deliveryPath }),
    configurable: false, writable: false, enumerable: false
  });
})()JS";
}  // namespace

std::string ipc_bootstrap_script(std::string_view key) {
    std::string script(kBootstrap);
    script += "'";
    script += key;  // hex digits only
    script += "');";
    return script;
}

}  // namespace vantorelle::framework
