// The update GUI test's page script, injected into the real page by the test host. Orders come
// line by line from the test (e2e_next) as "<kind>:<label>"; each is answered with the step
// "<kind>:<label> <JSON>" (e2e_step).
(function () {
  'use strict';
  if (window.top !== window.self) return;
  var ipc = window.__VANTORELLE_IPC__;

  function step(name) { return ipc.invoke('e2e_step', { name: name }); }
  function settle(promise) {
    return promise.then(function (v) { return { resolved: v }; }, function (e) { return { rejected: e }; });
  }

  async function answer(kind) {
    if (kind === 'dialogs') return ipc.invoke('e2e_dialogs', {});
    if (kind === 'state') {
      var menu = await ipc.invoke('e2e_menu', {});
      var help = menu.filter(function (m) { return m.title === 'Help'; })[0];
      return { help: help ? help.items : null, pending: await settle(ipc.invoke('update_pending', {})) };
    }
    if (kind === 'apply') return settle(ipc.invoke('update_apply', {}));
    return { unknown: kind };
  }

  async function main() {
    var id = ipc.registerChannel(function (message) { step('update-available ' + message.payload); });
    await ipc.invoke('plugin:event|listen', { event: 'vantorelle://update-available', handler: '__CHANNEL__:' + id });
    await step('ready');
    for (;;) {
      var order = await ipc.invoke('e2e_next', {});
      var value = await answer(order.split(':')[0]);
      await step(order + ' ' + JSON.stringify(value));
    }
  }

  function start() { main().catch(function (e) { step('fatal ' + String(e)); }); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
