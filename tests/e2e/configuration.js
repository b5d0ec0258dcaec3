// End-to-end checks of the configuration screens, run inside the real web view by the
// configuration e2e host against the dev service: a git host connected through the system
// browser (a stand-in that follows the address with plain GETs) and the host's OAuth return
// listener; an environment created with two secrets of which the service refuses one. Reports
// one JSON result.
(function () {
  'use strict';
  if (window.top !== window.self) return;
  var ipc = window.__VANTORELLE_IPC__;
  var SERVICE = (window.__VANTORELLE_CONFIG__ && window.__VANTORELLE_CONFIG__.serverUrl || '').replace(/\/$/, '');
  var API = (window.__VANTORELLE_CONFIG__ && window.__VANTORELLE_CONFIG__.apiBaseUrl || '').replace(/\/$/, '');
  var sleep = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
  // A wait for the page to become ready guards against a hang; it is no measure of speed.
  var PATIENCE = 120000;
  var text = function () { return document.body ? document.body.textContent : ''; };

  function visible(el) {
    if (!el || !el.isConnected) return false;
    var rect = el.getBoundingClientRect();
    return rect.width > 0 && rect.height > 0;
  }
  function button(name) {
    var all = document.querySelectorAll('button');
    for (var i = 0; i < all.length; i++) {
      var n = (all[i].getAttribute('aria-label') || all[i].textContent || '').replace(/\s+/g, ' ').trim();
      if ((name instanceof RegExp ? name.test(n) : n === name) && visible(all[i]) && !all[i].disabled) return all[i];
    }
    return null;
  }
  async function until(check, what, ms) {
    var end = Date.now() + (ms || PATIENCE);
    for (;;) {
      var value = check();
      if (value) return value;
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
      await sleep(50);
    }
  }
  async function click(name) { (await until(function () { return button(name); }, 'the button ' + name)).click(); }
  function type(el, value) {
    var proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }
  function navigate(path) {
    history.pushState({}, '', path);
    window.dispatchEvent(new PopStateEvent('popstate', { state: {} }));
  }
  function report(result) { ipc.invoke('smoke_ok', { kind: 'e2e:' + JSON.stringify(result) }); }

  async function run() {
    var r = {};
    await click(/^Sign in/);
    await until(function () { return document.querySelector('[data-task-id]'); }, 'the task list');

    // A git host, through the browser and the loopback return.
    navigate('/agent/integrations');
    await click('Connect GitLab');
    await click('Continue');
    r.connecting = !!(await until(function () { return button(/Connecting…/) || document.querySelector('[role="status"]'); }, 'the connection to start'));
    await until(function () { return text().indexOf('GitLab connected successfully.') >= 0; }, 'the connection');
    // A second completion of the same return would replace the notice with the service's refusal.
    await sleep(1500);
    r.connected = text().indexOf('Connected to gitlab.com as dev-user') >= 0;
    r.notice = (document.querySelector('[role="status"]') || {}).textContent || null;
    var connections = await fetch(API + '/v1/oauth/connections').then(function (x) { return x.json(); });
    r.activeGitlab = connections.result.filter(function (c) { return c.providerId === 'gitlab' && c.status === 'active'; }).length;

    // An environment with two secrets; the service refuses BAD_TOKEN.
    await fetch(SERVICE + '/_test/faults', { method: 'POST', body: JSON.stringify({ environments: { status: 500, method: 'PUT', path: '/secrets/BAD_TOKEN', body: { error: { code: 'vault', message: 'The vault is not reachable' } } } }) });
    navigate('/agent/environments/new');
    type(await until(function () { return document.getElementById('env-name'); }, 'the name field'), 'Real host secrets');
    await click('Paste .env');
    type(await until(function () { return document.querySelector('textarea[aria-label=".env text"]'); }, 'the .env box'), 'GOOD_TOKEN=g00d\nBAD_TOKEN=b4d');
    await click('Add variables');
    await click('Create environment');
    await until(function () { return text().indexOf('Saved, but some secrets were not: BAD_TOKEN: The vault is not reachable') >= 0; }, 'the partial save');
    r.editPath = location.pathname;
    var id = location.pathname.split('/')[3];
    var env = await fetch(API + '/v1/environments/' + encodeURIComponent(id)).then(function (x) { return x.json(); });
    r.secretNames = env.secretNames;
    report(r);
  }

  window.addEventListener('error', function (e) { report({ fatal: 'page error: ' + e.message }); });
  document.addEventListener('DOMContentLoaded', function () {
    run().catch(function (e) { report({ fatal: String(e && e.message || e), at: location.pathname, page: text().slice(0, 400) }); });
  });
})();
