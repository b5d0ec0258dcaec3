// End-to-end check of the chat page in the real host: sign in, link a folder through the host's
// folder dialog (answered by the test's xdotool), start a local task in it, approve the agent's
// edit, and see the dev gateway's answer in the transcript. Reports one JSON result.
(function () {
  'use strict';
  if (window.top !== window.self) return;
  var ipc = window.__VANTORELLE_IPC__;
  var result = { steps: [] };
  function report() { ipc.invoke('smoke_ok', { kind: 'e2e:' + JSON.stringify(result) }); }
  var sleep = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
  // A wait for the page to become ready guards against a hang; it is no measure of speed.
  var PATIENCE = 120000;

  function visible(el) {
    if (!el || !el.isConnected) return false;
    var box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  }
  function named(selector, name) {
    var all = document.querySelectorAll(selector);
    for (var i = 0; i < all.length; i++) {
      var text = (all[i].getAttribute('aria-label') || all[i].textContent || '').replace(/\s+/g, ' ').trim();
      if ((name instanceof RegExp ? name.test(text) : text === name) && visible(all[i])) return all[i];
    }
    return null;
  }
  async function until(check, what, ms) {
    var end = Date.now() + (ms || PATIENCE);
    for (;;) {
      var value = check();
      if (value) return value;
      if (Date.now() > end) throw new Error('timed out waiting for ' + what + ': ' + (document.body.innerText || '').replace(/\s+/g, ' ').slice(0, 300));
      await sleep(100);
    }
  }
  function press(el) {
    var box = el.getBoundingClientRect();
    var at = { bubbles: true, cancelable: true, button: 0, buttons: 1, pointerType: 'mouse', pointerId: 1, isPrimary: true, clientX: box.left + box.width / 2, clientY: box.top + box.height / 2 };
    el.dispatchEvent(new PointerEvent('pointerdown', at));
    el.dispatchEvent(new MouseEvent('mousedown', at));
    el.dispatchEvent(new PointerEvent('pointerup', Object.assign({}, at, { buttons: 0 })));
    el.dispatchEvent(new MouseEvent('mouseup', Object.assign({}, at, { buttons: 0 })));
    el.click();
  }
  var button = function (name) { return named('button, [role="button"], [role="option"]', name); };
  function step(name) { result.steps.push(name); }

  /** Types into a React-controlled text area as a user would. */
  function typeInto(area, text) {
    var setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
    setter.call(area, text);
    area.dispatchEvent(new Event('input', { bubbles: true }));
  }

  async function run() {
    var signIn = await until(function () { return button(/^Sign in/) || document.querySelector('[aria-label="Message Vantorelle"]'); }, 'the sign-in screen or the composer');
    if (signIn.tagName === 'BUTTON') press(signIn);
    await until(function () { return document.querySelector('[aria-label="Message Vantorelle"]'); }, 'the composer');
    step('signed-in');
    result.localRuns = !!(window.__VANTORELLE_CONFIG__ && window.__VANTORELLE_CONFIG__.localRuns);

    // This computer, and a folder from the host's dialog.
    var local = await until(function () { return button('This computer'); }, 'the where toggle');
    press(local);
    press(await until(function () { return button('Choose folder…'); }, 'Choose folder…'));
    step('picker-opened');
    var folderButton = await until(function () { return button(/^Folder: /); }, 'the linked folder');
    result.folder = folderButton.getAttribute('aria-label');
    step('folder-linked');

    // The task: the scripted agent reads README.md, asks to edit it, runs cat and answers.
    var area = document.querySelector('[aria-label="Message Vantorelle"]');
    typeInto(area, 'SCRIPT:edit-readme Add the marker line to README.md');
    await until(function () { var send = button('Send message'); return send && !send.disabled; }, 'the send button');
    press(button('Send message'));
    step('sent');

    // Approve whatever the agent asks until it answers.
    var approvals = 0;
    var answer = null;
    var end = Date.now() + 90000;
    while (!answer) {
      if (Date.now() > end) throw new Error('no answer: ' + (document.body.innerText || '').replace(/\s+/g, ' ').slice(-400));
      var allow = button('Allow');
      if (allow) {
        press(allow);
        approvals += 1;
        step('approved');
        await sleep(500);
        continue;
      }
      answer = named('p, li, div', /^README\.md now ends with the line/);
      await sleep(200);
    }
    result.approvals = approvals;
    result.answer = answer.textContent.trim();
    var bar = await until(function () { return document.querySelector('h1'); }, 'the header');
    result.title = bar.textContent.trim();
    result.url = location.pathname + location.search;
    report();
  }

  window.addEventListener('error', function (e) { result.error = 'page error: ' + e.message; report(); });
  document.addEventListener('DOMContentLoaded', function () {
    run().catch(function (error) { result.error = String(error && error.message || error); report(); });
  });
})();
