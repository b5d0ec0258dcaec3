// The menu and notification GUI test's page script, injected into the real page by the test
// host. It takes its orders line by line from the test (e2e_next), tells it what happened
// (e2e_step), and reports everything it saw through smoke_ok at the end.
(function () {
  'use strict';
  if (window.top !== window.self) return;
  var ipc = window.__VANTORELLE_IPC__;
  var LOADS_KEY = 'vantorelle-e2e-menus-loads';
  var RESULTS_KEY = 'vantorelle-e2e-menus-results';

  function step(name) { return ipc.invoke('e2e_step', { name: name }); }
  function next() { return ipc.invoke('e2e_next', {}); }
  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  function settle(promise) {
    return promise.then(function (v) { return { resolved: v }; }, function (e) { return { rejected: e }; });
  }
  // Events arrive as { event, id, payload }.
  function listen(event, handler) {
    var id = ipc.registerChannel(function (message) { handler(message.payload); });
    return ipc.invoke('plugin:event|listen', { event: event, handler: '__CHANNEL__:' + id });
  }

  var results = { menuCommands: [], openThreads: [], copies: 0 };

  // Two text fields above the page, for the clipboard keys.
  function fields() {
    var box = document.createElement('div');
    box.style.cssText = 'position:fixed;right:8px;bottom:8px;z-index:2147483647;background:#222;padding:6px';
    var source = document.createElement('input');
    source.value = 'copied text 42';
    var target = document.createElement('input');
    box.appendChild(source);
    box.appendChild(target);
    document.body.appendChild(box);
    source.addEventListener('copy', function () { results.copies++; step('copied'); });
    return { source: source, target: target };
  }

  async function notices() {
    var long = new Array(122).join('x');  // 121 characters
    var sent = [
      { kind: 'approval-needed', threadId: 'thread-7', title: '\u00a0 Fix the login bug\u3000', detail: null },
      { kind: 'run-finished', threadId: 'thread-7', title: long, detail: 'not shown' },
      { kind: 'run-failed', threadId: 'thread/7', title: 'discarded', detail: 'bad id' },
      { kind: 'run-done', threadId: 'thread-7' },
    ];
    var answers = [];
    for (var i = 0; i < sent.length; i++) answers.push(await settle(ipc.invoke('notify_run', { notice: sent[i] })));
    return answers;
  }

  async function main() {
    var loads = Number(localStorage.getItem(LOADS_KEY) || '0') + 1;
    localStorage.setItem(LOADS_KEY, String(loads));
    // What the page saw before a reload.
    results.beforeReload = JSON.parse(localStorage.getItem(RESULTS_KEY) || 'null');
    await listen('vantorelle://menu-command', function (id) { results.menuCommands.push(id); step('menu-command ' + id); });
    await listen('vantorelle://open-thread', function (id) { results.openThreads.push(id); step('open-thread ' + id); });
    var f = fields();
    results.menu = await ipc.invoke('e2e_menu', {});
    results.loads = loads;
    await step('ready ' + loads);
    for (;;) {
      var order = await next();
      if (order === 'focus-source') {
        f.source.focus();
        f.source.select();
        await step('source-focused');
      } else if (order === 'focus-target') {
        f.target.focus();
        await step('target-focused');
      } else if (order === 'read-target') {
        // The paste arrives when the clipboard answers; the wait guards against a hang.
        for (var end = Date.now() + 120000; Date.now() < end && !f.target.value;) await sleep(100);
        results.pasted = f.target.value;
        await step('pasted ' + f.target.value);
      } else if (order === 'notify') {
        results.notices = await notices();
        results.windowWhileNotified = await ipc.invoke('e2e_window', {});
        await step('notified');
      } else if (order === 'window') {
        results.windowAfterFocus = await ipc.invoke('e2e_window', {});
        await step('window');
      } else if (order === 'arm-reload') {
        // The next load takes the orders from here on; this one stops reading them.
        localStorage.setItem(RESULTS_KEY, JSON.stringify(results));
        await step('reload-armed');
        return;
      } else if (order === 'finish') {
        localStorage.removeItem(LOADS_KEY);
        localStorage.removeItem(RESULTS_KEY);
        ipc.invoke('smoke_ok', { kind: 'e2e:' + JSON.stringify(results) });
        return;
      } else {
        await step('unknown order ' + order);
      }
    }
  }

  function start() { main().catch(function (e) { step('fatal ' + String(e)); }); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
