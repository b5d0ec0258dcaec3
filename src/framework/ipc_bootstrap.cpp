/*
 * Builds the script that gives a page its side of the command bridge. Small JSON calls leave
 * through the WebKit message handler; raw bytes, calls with extra headers and large JSON go as
 * POST requests to the custom scheme. Channel messages come back as batches of frames, pushed by
 * the web process extension when the host accepts it and otherwise fetched by one poll at a time.
 * Both routes meet in the same dispatch code, which holds a message that arrives early until those
 * with lower indexes have been delivered.
 */
#include "framework/ipc_bootstrap.h"

#include "framework/webview_ipc.h"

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
      native.take(key, answer.ref, answer.length, function (bytes) {
        if (bytes instanceof Uint8Array && bytes.length === answer.length) resolve(bytes);
        else reject(new Error('the bytes of the answer were lost'));
      });
    });
  }

  // Commands go by the message handler; bodies of raw bytes, bytes answers and the poll by the
  // custom scheme. Both are captured here, before any page script can replace them.
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.__HANDLER__;
  var post = handler ? handler.postMessage.bind(handler) : null;

  function read(response) {
    var type = response.headers.get('Content-Type') || '';
    if (response.status === 200 && native && type.indexOf(sharedBytes) === 0) return response.json().then(takeShared);
    var value = type.indexOf('application/octet-stream') === 0
      ? response.arrayBuffer().then(function (b) { return new Uint8Array(b); })
      : response.text().then(function (t) { return t.length ? JSON.parse(t) : null; });
    return value.then(function (v) {
      if (response.status === 200) return v;
      throw v;
    });
  }

  function request(path, body, headers) {
    headers['X-Vantorelle-Key'] = key;
    return fetch(base + path, { method: 'POST', body: body, headers: headers }).then(read);
  }

  // A reply is "r" + JSON answer, "e" + JSON error value, "s" + the JSON naming a bytes answer the
  // extension has, or "b" + the ticket of a bytes answer to collect by the custom scheme.
  function settle(reply) {
    var tag = reply.charAt(0);
    if (tag === 'b') return request('.bytes/' + reply.slice(1), undefined, {});
    if (tag === 's' && native) return takeShared(JSON.parse(reply.slice(1)));
    var value = reply.length > 1 ? JSON.parse(reply.slice(1)) : null;
    if (tag === 'r') return value;
    throw value;
  }

  // Past this many characters of JSON a call goes by the custom scheme, which takes large bodies
  // faster than a message (bench/bridge).
  var largeJson = 64 * 1024;

  function invoke(command, args, options) {
    var raw = args instanceof Uint8Array || args instanceof ArrayBuffer;
    var extra = options && options.headers;
    var text = raw ? undefined : JSON.stringify(args === undefined ? {} : args);
    if (text === undefined) text = '';
    if (post && !raw && !extra && text.length <= largeJson) {
      // The key only meets string concatenation on its way out: nothing the page could replace.
      return post(key + '\n' + text + '\n' + command).then(settle);
    }
    var headers = { 'Content-Type': raw ? 'application/octet-stream' : 'application/json' };
    if (extra) {
      for (var name in extra) headers[name] = extra[name];
    }
    return request(encodeURIComponent(command), raw ? args : text, headers);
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

  // The frames of a batch: `size` bytes of `buffer` from `start` (a view's part of it, or all).
  function dispatch(buffer, start, size) {
    var view = new DataView(buffer);
    var offset = start;
    var end = start + size;
    while (offset + 13 <= end) {
      var id = view.getUint32(offset, true);
      var index = view.getUint32(offset + 4, true);
      var kind = view.getUint8(offset + 8);
      var length = view.getUint32(offset + 9, true);
      offset += 13;
      if (length > end - offset) return;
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
        dispatch(buffer, 0, buffer.byteLength);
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
    native.open(key, function (batch) { dispatch(batch.buffer, batch.byteOffset, batch.byteLength); }, function (accepted) {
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

// The key goes out with every call: in the X-Vantorelle-Key header of a request, or as the first
// line of a message. invoke('x', {a: 1}) posts the key, {"a":1} and x, separated by newlines.
// JSON.stringify escapes newlines inside strings, so the second newline always ends the arguments,
// and the command stands last, where its own characters cannot shift the other parts. Whoever
// parses these messages has to keep to that order.
std::string ipc_bootstrap_script(std::string_view key) {
    // The frame layout in this text has to match what the host sends: channel id (4 bytes), index
    // (4), kind (1) and length (4), all little-endian, then the payload. The JSON message 5 as the
    // first on channel 1 is 14 bytes: 1, 0, a kind other than 1, length 1, and the digit. A frame
    // longer than the rest of its batch ends the batch.
    std::string script(kBootstrap);
    const std::string_view placeholder = "__HANDLER__";
    // The placeholder has to stay in the script exactly once: only the first match is replaced,
    // and with no match `replace` throws std::out_of_range. It stands after a dot, so the
    // handler's name must be a valid JavaScript identifier.
    script.replace(script.find(placeholder), placeholder.size(), kIpcMessageHandler);
    // The raw text ends with the opening parenthesis of the function's call, so what is appended
    // here is its argument: ('<key>');
    script += "'";
    // Nothing is escaped here, so a quote, backslash or newline in the key would break the string
    // literal and with it the whole script.
    script += key;  // hex digits only
    script += "');";
    // Run in a subframe, or a second time in the same window, the script stops before it defines
    // anything, but by then it has already removed the extension's functions from the window.
    return script;
}

}  // namespace vantorelle::framework
