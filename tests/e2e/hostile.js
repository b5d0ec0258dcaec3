// Hostile calls of every host command from a page script in the real host, in a loop for a set
// time: wrong types, missing arguments, huge strings, deep nesting, NUL bytes, odd Unicode, paths
// that climb out, are absolute or very long, huge and negative numbers, unknown channels, bodies
// of the wrong kind. Every call must settle, with a result or a clear error value, and the host
// must stay alive. The report counts the outcomes per command and names every call that did not
// settle or settled with something that is no clear error.
//
// The runner (tests/gui/e2e_hostile.sh) links one folder before the start and says, through the
// test-only command e2e_hostile_plan, how long to run and whether the folder dialog is answered.
(function () {
  'use strict';
  if (window.top !== window.self) return;
  var ipc = window.__VANTORELLE_IPC__;
  if (!ipc) return;
  var STARTED_KEY = 'vantorelle-e2e-hostile-started';

  function report(results) {
    return ipc.invoke('e2e_report', { line: JSON.stringify(results) });
  }

  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

  // A small seeded generator, so that a run can be repeated from its seed.
  function generator(seed) {
    var s = seed >>> 0;
    return function () {
      s = (s + 0x6d2b79f5) >>> 0;
      var t = s;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }
  var random = Math.random;
  function pick(list) { return list[Math.floor(random() * list.length)]; }
  function chance(p) { return random() < p; }

  // ---------------------------------------------------------------------------------------------
  // Values

  var MISSING = { missing: true };
  // Raw JSON text in place of a value: what JSON.stringify cannot write (deep nesting, numbers
  // past a double, escapes of lone surrogates written by hand).
  function Raw(text, label) { this.text = text; this.label = label; }
  function raw(text, label) { return new Raw(text, label); }

  var cache = {};
  function once(name, make) {
    if (!(name in cache)) cache[name] = make();
    return cache[name];
  }
  function repeat(text, n) { return new Array(n + 1).join(text); }
  function deepArray(n) { return once('deepArray' + n, function () { return raw(repeat('[', n) + repeat(']', n), n + ' nested arrays'); }); }
  function deepObject(n) {
    return once('deepObject' + n, function () { return raw(repeat('{"a":', n) + '1' + repeat('}', n), n + ' nested objects'); });
  }
  function big(name, n, unit) { return once(name + n, function () { return repeat(unit, n); }); }

  var MIB = 1024 * 1024;
  var DEPTHS = [64, 511, 512, 513, 100000, 1000000];

  // Values of any type, for any argument.
  function anyValue() {
    var r = random();
    if (r < 0.1) return pick(DEPTHS.map(function (d) { return chance(0.5) ? deepArray(d) : deepObject(d); }));
    if (r < 0.15) return pick([big('A', MIB, 'A'), big('A', 8 * MIB, 'A'), big('nul', 65536, '\u0000')]);
    return pick([
      MISSING, null, true, false, 0, -1, 1.5, -0.5, 1e308, -1e308, 4294967296, 18446744073709551616,
      Number.MAX_SAFE_INTEGER, -Number.MAX_SAFE_INTEGER, NaN, Infinity,
      raw('1e400', '1e400'), raw('-1e400', '-1e400'), raw('18446744073709551616', '2^64'),
      raw('-9223372036854775809', '-2^63-1'), raw('123456789012345678901234567890123', 'a long integer'),
      raw('"\\ud800"', 'a lone high surrogate'), raw('"\\udc00x"', 'a lone low surrogate'),
      raw('"\\u0000"', 'an escaped NUL'), raw('"a\\u0000b"', 'NUL inside'),
      [], {}, [1, 'a', null], { a: { b: { c: [] } } }, [[[[[]]]]],
      '', ' ', 'a', '\u0000', 'a\u0000b', '\ud800', '\udfffx', '\u202eevil.txt', '\ufeff', '\uffff', '\u2028',
      'e\u0301', big('emoji', 1000, '\ud83d\ude00'), big('combining', 1000, 'e\u0301'), '%00', '%zz', '\r\n', '\\',
      '__CHANNEL__:', '__CHANNEL__:0', '__CHANNEL__:4294967296', '__CHANNEL__:99999'
    ]);
  }

  // Paths below the folder and others: relative, climbing out, absolute elsewhere, long, deep.
  var PATHS = function () {
    return (chance(0.5) ? root + '/' : '') + pick([
      '', '.', './', '..', '../', '../..', '../x', 'a/../../b', 'a/./b', 'a//b', '/', '//', '/etc/passwd',
      '/proc/self/environ', '/dev/zero', '~', '~/x', '$HOME', '${HOME}/x', '\\..\\..\\x', 'C:\\Windows', 'a\u0000b',
      '\u0000', 'a\nb', '.git', '.git/config', '.git/HEAD', 'x\\y', '%2e%2e/x', '\u202eexe.txt', 'e\u0301.txt',
      '\ud83d\ude00/\ud83d\ude00.txt', 'con', 'aux.txt', ' ', 'x ', 'x.', '-rf', '*', '?', '[a]',
      big('updots', 1000, '../') + 'etc/passwd',
      once('long-name', function () { return repeat('n', 300); }),
      once('past-path-max', function () { return repeat(repeat('p', 250) + '/', 20) + 'x'; }),
      once('deep-5000', function () { return repeat('d/', 5000) + 'x'; }),
      once('deep-20000', function () { return repeat('e/', 20000) + 'x'; }),
      'hostile/a.txt', 'hostile/b.txt', 'hostile/dir', 'hostile'
    ]);
  };
  var NUMBERS = function () {
    return pick([0, -1, 1, 65535, 65536, 4294967295, 4294967296, Number.MAX_SAFE_INTEGER, -Number.MAX_SAFE_INTEGER,
      1e308, -1e308, 1.5, '80', raw('18446744073709551615', '2^64-1'), raw('18446744073709551616', '2^64'),
      raw('-9223372036854775808', '-2^63'), raw('1e400', '1e400')]);
  };

  // Plausible values of each kind of argument, so that hostile ones meet the code past the
  // argument readers; and hostile values of that kind.
  var root = null;
  var lastRevision = '';
  var channels = [];
  function channel() {
    if (channels.length < 8 || chance(0.05)) {
      var id = ipc.registerChannel(function () {});
      channels.push(id);
      if (channels.length > 64) ipc.unregisterChannel(channels.shift());
    }
    return '__CHANNEL__:' + pick(channels);
  }
  var KINDS = {
    text: { good: function () { return 'hello'; }, bad: function () { return pick([big('A', MIB, 'A'), big('A', 16 * MIB + 1, 'A'), '\u0000\u0001\u0002', '\ud800']); } },
    root: { good: function () { return root; }, bad: function () {
      return pick([root + '/..', root + '/', root + '/.', root + '/hostile', root + '\u0000', root + '/../' + root.split('/').pop(),
        root.toUpperCase(), '/', '', '.', 'relative', '/etc', '/proc/self/cwd', '/tmp', root + '/' + repeat('../', 50)]);
    } },
    path: { good: function () { return root + '/' + pick(['hostile/a.txt', 'hostile/b.txt', 'hostile/dir/c.txt', 'hostile']); }, bad: PATHS },
    folder: { good: function () { return root; }, bad: function () {
      return pick(['/', '', '/etc', root + '/..', root + '/hostile/..', root + '/hostile', big('A', MIB, 'A'), '\u0000']);
    } },
    // A folder to forget: never the linked one, whose loss would leave the rest of the run refused.
    otherFolder: { good: function () { return root + '/hostile'; }, bad: function () {
      return pick(['/', '', '/etc', root + '/..', root + 'x', root.toUpperCase(), big('A', MIB, 'A'), '\u0000', root + '\u0000']);
    } },
    id: { good: function () { return pick(['hostile-1', 'hostile-2', 'hostile-3']); }, bad: function () {
      return pick(['', '\u0000', big('A', MIB, 'A'), '../x', 'local-', '__CHANNEL__:1']);
    } },
    // The runtimes "hostile-1" and "-2" live from one tidy to the next for the lines sent to them;
    // closes go to "hostile-3".
    closeId: { good: function () { return 'hostile-3'; }, bad: function () { return KINDS.id.bad(); } },
    channel: { good: channel, bad: function () {
      return pick(['__CHANNEL__:', '__CHANNEL__:0', '__CHANNEL__:-1', '__CHANNEL__:1e3', '__CHANNEL__:4294967295',
        '__CHANNEL__:4294967296', '__CHANNEL__:' + repeat('9', 50), '__CHANNEL__:99999', '__CHANNEL__: 1', 'x',
        '__channel__:1']);
    } },
    request: { good: function () {
      return { method: 'GET', url: 'http://127.0.0.1:8787/vantorelle-api/hostile', headers: [['accept', '*/*']], body: null };
    }, bad: function () {
      return pick([
        { method: 'GET\r\nX-Injected: 1', url: 'http://127.0.0.1:8787/vantorelle-api/x' },
        { method: 'GET', url: 'file:///etc/passwd' },
        { method: 'GET', url: 'http://169.254.169.254/latest/meta-data/' },
        { method: 'GET', url: 'http://user:pass@127.0.0.1:8787/vantorelle-api/x' },
        { method: 'GET', url: 'http://127.0.0.1:8787@evil.example/vantorelle-api/x' },
        { method: 'POST', url: 'http://127.0.0.1:8787/vantorelle-api/x', body: 'not base64 !!' },
        { method: 'POST', url: 'http://127.0.0.1:8787/vantorelle-api/x', body: big('b64', 2 * MIB, 'QUFB') },
        { method: 'GET', url: 'http://127.0.0.1:8787/vantorelle-api/x', headers: [['a']] },
        { method: 'GET', url: 'http://127.0.0.1:8787/vantorelle-api/x', headers: [['a\r\nb', 'c'], ['host', 'evil']] },
        { method: 'GET', url: 'http://127.0.0.1:8787/vantorelle-api/x', headers: once('many-headers', function () {
          var h = []; for (var i = 0; i < 100000; i++) h.push(['x-h' + i, 'v']); return h;
        }) },
        { method: '', url: '' }, { url: 'http://127.0.0.1:8787/' }, { method: 'GET' }, { method: 5, url: [] },
        { method: 'GET', url: 'http://127.0.0.1:8787/' + big('A', MIB, 'A') }
      ]);
    } },
    notice: { good: function () { return { kind: 'run-finished', threadId: 'local-hostile', title: 'Hostile', detail: 'detail' }; },
      bad: function () {
        return pick([{ kind: 'nope', threadId: 'x' }, { kind: 'run-failed' }, { threadId: 'x' },
          { kind: 'approval-needed', threadId: big('A', MIB, 'A'), title: big('tags', 10000, '<b>x</b>'), detail: '\u0000' },
          { kind: 'run-finished', threadId: 'local-x', title: 5, detail: [] }]);
      } },
    url: { good: function () { return 'https://example.com/hostile'; }, bad: function () {
      return pick(['javascript:alert(1)', 'file:///etc/passwd', 'http://', 'https://', 'https://' + big('host', 100000, 'a') + '.com',
        'https://user:pass@example.com/', 'HTTPS://EXAMPLE.COM', 'https://[::1]/', 'https://exa\u0000mple.com', 'data:text/html,x',
        'vantorelle://localhost/', 'https://example.com/' + big('pct', 10000, '%'), 'mailto:a@b', '//example.com', 'https:example.com']);
    } },
    environment: { good: function () { return 'production'; }, bad: function () {
      return pick(['prod', 'production ', 'PRODUCTION', 'staging\u0000', '', 'Staging', big('A', MIB, 'A')]);
    } },
    mode: { good: function () { return pick(['manual', 'auto']); }, bad: function () { return pick(['AUTO', '', 'x', '\u0000manual']); } },
    line: { good: function () {
      return pick([
        JSON.stringify({ t: 'open', id: 1, init: { local: { cwd: root, platform: 'Desktop' }, mcpServers: {} } }),
        JSON.stringify({ t: 'call', id: 2, handle: 'handle-1', method: 'listThreads', args: [] }),
        JSON.stringify({ t: 'call', id: 3, handle: 'handle-1', method: 'getThread', args: ['local-none'] })]);
    }, bad: function () {
      return pick(['not json', '{', '{"t":"open"}', '{"t":"open","folder":"/"}', '{"id":1e400,"t":"x"}',
        JSON.stringify({ t: 'open', id: 1, init: { local: { cwd: '/', platform: 'Desktop' }, mcpServers: {} } }),
        JSON.stringify({ t: 'open', id: 1, init: { local: { cwd: root, store: { kind: 'sqlite', path: '/etc/x.db' } } } }),
        JSON.stringify({ t: 'host.token', id: 1, token: 'x' }), JSON.stringify({ t: 'host.page-closed' }),
        JSON.stringify({ t: 'call', id: 4, handle: 'handle-1', method: 'createThread', args: [{ cwd: '/etc' }] }),
        JSON.stringify({ t: 'call', id: 5, handle: 'handle-1', method: 'nope', args: [] }),
        JSON.stringify({ t: 'call', id: 6, handle: 'handle-1', method: 'getThread', args: [big('A', MIB, 'A')] }),
        JSON.stringify({ t: 'call', id: 1e21, handle: 5, method: [], args: {} }),
        '{"t":"call","id":7,"handle":"handle-1","method":"getThread","args":' + repeat('[', 600) + repeat(']', 600) + '}',
        once('deep-line', function () { return repeat('[', 200000) + repeat(']', 200000); }), big('A', 16 * MIB + 1, 'A'),
        '{"t":"token"}', '\u0000', '{"id":1,"t":"ping"}\n{"id":2,"t":"ping"}']);
    } },
    depth: { good: function () { return 1; }, bad: NUMBERS },
    size: { good: function () { return 80; }, bad: NUMBERS },
    count: { good: function () { return 10; }, bad: NUMBERS },
    cursor: { good: function () { return null; }, bad: function () { return pick(['', 'x', big('A', MIB, 'A'), '../..', '\u0000']); } },
    etag: { good: function () { return null; }, bad: function () { return pick(['', '"1-1"', '"' + big('A', 100000, '9') + '"', '\u0000']); } },
    bool: { good: function () { return false; }, bad: function () { return pick([true, 'true', 1, 0, 'false']); } },
    name: { good: function () { return 'hostile'; }, bad: function () {
      return pick(['', '../x', '/', big('A', MIB, 'A'), '\u0000', 'a/b', '\ud800']);
    } },
    optionalRoot: { good: function () { return chance(0.5) ? root : MISSING; }, bad: function () { return KINDS.root.bad(); } },
    optionalName: { good: function () { return chance(0.5) ? 'hostile' : null; }, bad: function () { return KINDS.name.bad(); } },
    optionalPath: { good: function () { return null; }, bad: PATHS },
    mcpText: { good: function () { return '{"mcpServers":{}}'; }, bad: function () {
      return pick(['{', '', 'null', '[]', '{"mcpServers":' + repeat('[', 100000) + '}',
        '{"mcpServers":{"x":{"command":"' + big('A', MIB, 'A') + '"}}}', big('A', 16 * MIB + 1, 'A'), '\ud800']);
    } },
    // The revision a read of the file gave last, or that of no file.
    revision: { good: function () { return chance(0.8) ? lastRevision : ''; }, bad: function () { return pick(['x', big('A', MIB, 'A'), '\u0000']); } }
  };

  // The host's commands (manifest/commands.json) and the kind of each argument; the framework's
  // own commands that a page may call are tried the same way.
  var COMMANDS = {
    smoke_ok: { kind: 'text' },
    notify_run: { notice: 'notice' },
    open_external: { url: 'url' },
    update_pending: {},
    update_apply: {},
    set_environment: { environment: 'environment' },
    auth_state: {},
    auth_sign_in: {},
    auth_sign_out: {},
    api_fetch: { id: 'id', request: 'request', onBody: 'channel' },
    api_abort: { id: 'id' },
    sentry_envelope: { body: 'text' },
    local_folders_list: {},
    local_folder_pick: {},
    local_folder_forget: { path: 'otherFolder' },
    local_folder_reveal: { path: 'folder' },
    local_folder_set_approval: { path: 'folder', mode: 'mode' },
    local_runtime_open: { id: 'id', onMessage: 'channel' },
    local_runtime_send: { id: 'id', line: 'line' },
    local_runtime_close: { id: 'closeId' },
    local_workspace_open: { root: 'root' },
    local_fs_tree: { root: 'root', path: 'path', depth: 'depth', cursor: 'cursor' },
    local_fs_read: { root: 'root', path: 'path' },
    local_fs_write: { root: 'root', path: 'path', text: 'text', etag: 'etag' },
    local_fs_mkdir: { root: 'root', path: 'path' },
    local_fs_rename: { root: 'root', from: 'path', to: 'path', overwrite: 'bool' },
    local_fs_remove: { root: 'root', path: 'path', recursive: 'bool' },
    local_fs_upload: 'upload',
    local_fs_download: { root: 'root', path: 'path' },
    local_watch_start: { id: 'id', root: 'root', onEvent: 'channel' },
    local_watch_stop: { id: 'id' },
    local_terminal_list: { root: 'root' },
    local_terminal_open: { root: 'root', name: 'optionalName', cwd: 'optionalPath', cols: 'size', rows: 'size', viewId: 'id', onOutput: 'channel' },
    local_terminal_input: { root: 'root', name: 'name', data: 'text' },
    local_terminal_resize: { root: 'root', name: 'name', cols: 'size', rows: 'size' },
    local_terminal_ack: { root: 'root', name: 'name', viewId: 'id', bytes: 'count' },
    local_terminal_detach: { root: 'root', name: 'name', viewId: 'id' },
    local_terminal_close: { root: 'root', name: 'name' },
    local_mcp_config_open: { folder: 'optionalRoot' },
    local_mcp_config_read: { folder: 'optionalRoot' },
    local_mcp_config_write: { folder: 'optionalRoot', text: 'mcpText', revision: 'revision' },
    oauth_return_listen: {},
    'plugin:event|listen': { event: 'text', handler: 'channel' },
    'plugin:event|unlisten': { event: 'text', eventId: 'count' },
    'plugin:window|set_theme': { value: 'mode' },
    'plugin:notification|is_permission_granted': {}
  };
  var NAMES = Object.keys(COMMANDS);
  var RARE = ['auth_sign_out'];

  // ---------------------------------------------------------------------------------------------
  // Calls

  function describe(value) {
    if (value === MISSING) return 'missing';
    if (value instanceof Raw) return 'raw ' + value.label;
    if (typeof value === 'string') {
      var shown = value.length > 40 ? JSON.stringify(value.slice(0, 40)) + '… (' + value.length + ' chars)' : JSON.stringify(value);
      return shown;
    }
    var text;
    try { text = JSON.stringify(value); } catch (e) { text = String(value); }
    if (text === undefined) text = String(value);
    return text.length > 60 ? text.slice(0, 60) + '… (' + text.length + ' chars)' : text;
  }

  // JSON text of the arguments with raw values spliced in.
  function argsText(args) {
    var raws = [];
    var text = JSON.stringify(args, function (key, value) {
      if (value instanceof Raw) {
        raws.push(value.text);
        return '\u0001RAW' + (raws.length - 1) + '\u0001';
      }
      return value;
    });
    if (!raws.length) return { text: text, raw: false };
    return { text: text.replace(/"\\u0001RAW(\d+)\\u0001"/g, function (_, i) { return raws[Number(i)]; }), raw: true };
  }

  var encoder = new TextEncoder();

  // One call: its command, its arguments, and how they travel. Returns the label and the promise.
  function makeCall(name) {
    var spec = COMMANDS[name];
    if (spec === 'upload') return makeUpload();
    var args = {};
    var labels = [];
    var keys = Object.keys(spec);
    // Now and then the arguments are no object at all, or carry keys of no command.
    if (chance(0.04)) {
      var whole = pick([[1, 2], 'text', 5, null, true, deepArray(100000), deepObject(1000000), raw('[', 'cut JSON')]);
      return send(name, whole, 'arguments ' + describe(whole));
    }
    // Mostly one argument is hostile and the others plausible, so that it meets the code past the
    // readers of the others; now and then all are plausible, or each is drawn on its own.
    var r = random();
    var target = r < 0.6 ? pick(keys) : null;
    var allGood = r >= 0.6 && r < 0.8;
    keys.forEach(function (key) {
      var kind = KINDS[spec[key]];
      var value;
      if (allGood) value = kind.good();
      else if (target !== null) value = key !== target ? kind.good() : chance(0.75) ? kind.bad() : anyValue();
      else value = chance(0.4) ? kind.good() : chance(0.6) ? kind.bad() : anyValue();
      if (value !== MISSING) args[key] = value;
      labels.push(key + '=' + describe(value));
    });
    if (chance(0.05)) {
      var extra = pick(['__proto__', 'constructor', 'x', '', '\u0000']);
      Object.defineProperty(args, extra, { value: anyValue(), enumerable: true, configurable: true, writable: true });
      labels.push('extra key ' + JSON.stringify(extra) + '=' + describe(args[extra]));
    }
    return send(name, args, labels.join(', '));
  }

  function send(name, args, label) {
    var how = random();
    var promise;
    var spliced = args instanceof Raw ? { text: args.text, raw: true }
      : args && typeof args === 'object' && !Array.isArray(args) ? argsText(args) : { raw: false };
    if (spliced.raw) {
      var body = spliced.text;
      promise = ipc.invoke(name, encoder.encode(body), { headers: { 'Content-Type': 'application/json' } });
      label += ' (raw JSON text)';
    } else if (how < 0.05) {
      // Bytes where JSON is expected.
      promise = ipc.invoke(name, encoder.encode(JSON.stringify(args)));
      label += ' (as bytes)';
    } else if (how < 0.25) {
      promise = ipc.invoke(name, args, { headers: {} });
      label += ' (custom scheme)';
    } else {
      promise = ipc.invoke(name, args);
    }
    return { name: name, label: label, promise: promise };
  }

  function makeUpload() {
    var headers = {};
    var labels = [];
    var r = random();
    var rootValue = r < 0.5 ? root : KINDS.root.bad();
    var pathValue = chance(0.5) ? KINDS.path.good() : PATHS();
    if (chance(0.9)) headers['x-vantorelle-root'] = chance(0.9) ? encodeURIComponent(rootValue) : pick(['%', '%zz', '%00', '%C0%AE%C0%AE', '%ff%fe']);
    if (chance(0.9)) headers['x-vantorelle-path'] = chance(0.9) ? encodeURIComponent(pathValue) : pick(['%', '%zz', '%00x', '%C0%AE%C0%AE/x', '%2e%2e%2fx']);
    labels.push('root=' + describe(headers['x-vantorelle-root'] === undefined ? MISSING : headers['x-vantorelle-root']));
    labels.push('path=' + describe(headers['x-vantorelle-path'] === undefined ? MISSING : headers['x-vantorelle-path']));
    var size = pick([0, 1, 1000, MIB, 8 * MIB]);
    var body = once('upload' + size, function () { return new Uint8Array(size); });
    labels.push(size + ' bytes');
    if (chance(0.1)) {
      headers['Content-Type'] = 'application/json';
      labels.push('sent as JSON');
    }
    return { name: 'local_fs_upload', label: labels.join(', '), promise: ipc.invoke('local_fs_upload', body, { headers: headers }) };
  }

  // ---------------------------------------------------------------------------------------------
  // Outcomes

  // A clear error: a non-empty text, an error record with its message (a LocalError), or a
  // configuration file's error of a known kind. An answer guard's rejection (the command's body
  // ended without answering) and lost bytes are no clear errors: something inside failed.
  var CONFIG_KINDS = ['conflict', 'invalid', 'io'];
  function clearError(e) {
    if (typeof e === 'string') return e.length > 0 && !/ended without an answer/.test(e);
    if (e instanceof Error) return e.message.length > 0 && !/were lost/.test(e.message);
    if (e && typeof e === 'object') {
      if (typeof e.message === 'string' && e.message.length > 0) return true;
      return CONFIG_KINDS.indexOf(e.kind) >= 0;
    }
    return false;
  }
  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e instanceof Error) return e.message;
    if (e && typeof e.message === 'string') return (e.code ? e.code + ': ' : '') + e.message;
    return describe(e);
  }

  var GUARD_MS = 120000;
  var stats = {};
  var hung = [];
  var unclear = [];
  var internal = [];
  var pageErrors = [];
  var calls = 0;
  var pickOpen = false;
  var recent = [];  // the calls settled last
  var lost = null;  // when the linked folder went: the calls settled just before

  function count(name, outcome) {
    var s = stats[name] || (stats[name] = { resolved: 0, rejected: 0, pageError: 0, hung: 0, unclear: 0 });
    s[outcome]++;
  }

  // A few of each command's error texts, shortened (what the rejections were about), and the
  // longest, which may echo a large input back.
  var samples = {};
  var longest = {};
  function sample(name, e) {
    var text = errorText(e);
    var shown = text.length > 100 ? text.slice(0, 100) + '… (' + text.length + ' chars)' : text;
    var list = samples[name] || (samples[name] = []);
    if (list.length < 6 && list.indexOf(shown) < 0) list.push(shown);
    if (!longest[name] || text.length > longest[name]) longest[name] = text.length;
  }

  function keep(list, item) { if (list.length < 40) list.push(item); }

  function settle(call) {
    calls++;
    var guard;
    var timedOut = new Promise(function (resolve) { guard = setTimeout(function () { resolve('hung'); }, GUARD_MS); });
    var outcome = call.promise.then(function (value) {
      if (value && typeof value === 'object' && typeof value.revision === 'string') lastRevision = value.revision;
      return 'resolved';
    }, function (e) {
      if (e && typeof e === 'object' && e.current && typeof e.current.revision === 'string') lastRevision = e.current.revision;
      if (e instanceof TypeError) {
        // The page's own fetch refused the request before it left (a header it cannot send).
        keep(pageErrors, { command: call.name, args: call.label, error: String(e) });
        return 'pageError';
      }
      if (!clearError(e)) {
        keep(unclear, { command: call.name, args: call.label, error: describe(e instanceof Error ? String(e) : e) });
        return 'unclear';
      }
      if (e && typeof e === 'object' && e.code === 'internal') keep(internal, { command: call.name, args: call.label, error: errorText(e) });
      sample(call.name, e);
      return 'rejected';
    });
    return Promise.race([outcome, timedOut]).then(function (o) {
      clearTimeout(guard);
      recent.push(o + ' ' + call.name + ' ' + call.label.slice(0, 300));
      if (recent.length > 40) recent.shift();
      if (o === 'hung') keep(hung, { command: call.name, args: call.label });
      count(call.name, o);
    });
  }

  // What the runtimes opened by the tidy wrote last.
  var runtimeLines = [];
  var runtimeChannel = '__CHANNEL__:' + ipc.registerChannel(function (line) {
    runtimeLines.push(String(line).slice(0, 300));
    if (runtimeLines.length > 30) runtimeLines.shift();
  });

  async function stillLinked() {
    return ipc.invoke('local_folders_list', {}).then(function (list) {
      return Array.isArray(list) && list.some(function (f) { return f && f.path === root; });
    }, function () { return false; });
  }

  // Stops what the plausible calls started, so that a long run holds no more than a few of each;
  // notes the calls before the linked folder went, if it did.
  async function tidy(finishing) {
    if (!lost && !(await stillLinked())) lost = { afterCalls: calls, recent: recent.slice() };
    try {
      var list = await ipc.invoke('local_terminal_list', { root: root });
      var names = Array.isArray(list) ? list.map(function (t) { return t && t.name; }) : [];
      for (var i = 0; i < names.length; i++) {
        if (typeof names[i] === 'string') await ipc.invoke('local_terminal_close', { root: root, name: names[i] }).catch(function () {});
      }
    } catch (e) { /* counted by the calls themselves */ }
    for (var id of ['hostile-1', 'hostile-2', 'hostile-3']) await ipc.invoke('local_watch_stop', { id: id }).catch(function () {});
    for (var a of ['hostile-1', 'hostile-2', 'hostile-3']) {
      await ipc.invoke('api_abort', { id: a }).catch(function () {});
      // A runtime under each id, started afresh, for the lines sent until the next tidy.
      if (!finishing) await ipc.invoke('local_runtime_open', { id: a, onMessage: runtimeChannel }).catch(function () {});
      else await ipc.invoke('local_runtime_close', { id: a }).catch(function () {});
    }
    // And a terminal of the plausible name, for the input, resizes and acknowledgements sent to it.
    if (!finishing) {
      await ipc.invoke('local_terminal_open', { root: root, name: 'hostile', cwd: null, cols: 80, rows: 24, viewId: 'hostile-1',
                                                onOutput: channel() }).catch(function () {});
    }
  }

  function track(list, promise) {
    list.push(promise);
    promise.then(function () { list.splice(list.indexOf(promise), 1); });
  }

  async function run() {
    var plan = await ipc.invoke('e2e_hostile_plan', {});
    random = generator(plan.seed);
    var folders = await ipc.invoke('local_folders_list', {});
    root = folders && folders[0] && folders[0].path;
    if (typeof root !== 'string') return report({ fatal: 'no linked folder: ' + JSON.stringify(folders) });
    await ipc.invoke('local_fs_mkdir', { root: root, path: root + '/hostile/dir' }).catch(function () {});
    // The runtime beside the host answers: what the hostile lines meet is a running runtime.
    var probeLines = [];
    var probeChannel = ipc.registerChannel(function (line) { probeLines.push(String(line).slice(0, 200)); });
    var probe = {};
    probe.open = await ipc.invoke('local_runtime_open', { id: 'hostile-probe', onMessage: '__CHANNEL__:' + probeChannel })
      .then(function () { return 'resolved'; }, errorText);
    probe.send = await ipc.invoke('local_runtime_send', { id: 'hostile-probe', line: JSON.stringify({ t: 'open', id: 1, init: { local: { cwd: root, platform: 'Desktop' }, mcpServers: {} } }) })
      .then(function () { return 'resolved'; }, errorText);
    await sleep(1000);
    probe.lines = probeLines;
    await ipc.invoke('local_runtime_close', { id: 'hostile-probe' }).catch(function () {});
    await tidy(false);
    var started = Date.now();
    var deadline = started + plan.seconds * 1000;
    var inFlight = [];
    var names = NAMES.filter(function (n) { return n !== 'local_folder_pick' || plan.dialogsAnswered; });
    var turn = 0;
    var sinceTidy = 0;
    // At least one pass over the table, then on until the time is up.
    while (turn < names.length || Date.now() < deadline) {
      var name = names[turn % names.length];
      var pass = Math.floor(turn / names.length);
      turn++;
      // A sign-out stops every runtime, terminal and watcher (as it should): it comes every tenth
      // pass, so that the calls between meet them running.
      if (RARE.indexOf(name) >= 0 && pass % 10 !== 0) continue;
      if (name === 'local_folder_pick') {
        // One dialog at a time: the runner answers it.
        if (pickOpen) continue;
        pickOpen = true;
      }
      var call;
      try {
        call = makeCall(name);
      } catch (e) {
        // The page could not even make the call (an argument its own functions refuse).
        calls++;
        count(name, 'pageError');
        keep(pageErrors, { command: name, error: String(e) });
        if (name === 'local_folder_pick') pickOpen = false;
        continue;
      }
      var done = settle(call).then(function (n) { if (n === 'local_folder_pick') pickOpen = false; }.bind(null, name));
      track(inFlight, done);
      if (inFlight.length >= 8) await Promise.race(inFlight);
      if (++sinceTidy >= 100) {
        sinceTidy = 0;
        await Promise.all(inFlight);
        await tidy();
      }
    }
    await Promise.all(inFlight);
    await tidy(true);
    var alive = await ipc.invoke('auth_state', {}).then(function (s) { return s; }, function (e) { return { error: e }; });
    var linked = await stillLinked();
    return report({
      seed: plan.seed, seconds: plan.seconds, elapsedMs: Date.now() - started, calls: calls,
      commands: stats, samples: samples, longestError: longest, hung: hung, unclear: unclear, internal: internal,
      pageErrors: pageErrors,
      dialogsAnswered: plan.dialogsAnswered, alive: alive, linkedAtEnd: linked, lost: lost, runtimeProbe: probe, runtimeLines: runtimeLines, channels: channels.length
    });
  }

  function start() {
    if (localStorage.getItem(STARTED_KEY)) {
      // The page was loaded again in the middle of the run: its web process crashed, or a call
      // navigated it.
      report({ fatal: 'the page was loaded again during the run' });
      return;
    }
    localStorage.setItem(STARTED_KEY, '1');
    run().catch(function (e) { report({ fatal: String(e) + ' at ' + (e && e.stack) }); });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
