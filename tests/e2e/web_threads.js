// End-to-end check of the page's service traffic: the real page, run by the real host, signs in and
// lists the dev service's tasks through the page's fetch replacement and the host's fetch proxy.
(function () {
  'use strict';
  if (window.top !== window.self) return;
  var ipc = window.__VANTORELLE_IPC__;
  var started = Date.now();
  function report(result) { ipc.invoke('smoke_ok', { kind: 'e2e:' + JSON.stringify(result) }); }
  var signedIn = false;
  function check() {
    // The page starts signed out: sign in once (the e2e host follows the sign-in address itself).
    var button = !signedIn && Array.prototype.find.call(document.querySelectorAll('button'), function (b) {
      return /^Sign in/.test(b.textContent.trim());
    });
    if (button) {
      signedIn = true;
      button.click();
    }
    var rows = document.querySelectorAll('[data-task-id]');
    var failure = document.querySelector('[role="alert"]');
    if (rows.length > 0 || failure || Date.now() - started > 120000) {  // a guard against a hang
      report({
        ids: Array.prototype.map.call(rows, function (r) { return r.getAttribute('data-task-id'); }),
        error: failure ? failure.textContent : null,
        apiBaseUrl: window.__VANTORELLE_CONFIG__ && window.__VANTORELLE_CONFIG__.apiBaseUrl
      });
      return;
    }
    setTimeout(check, 100);
  }
  window.addEventListener('error', function (e) { report({ error: 'page error: ' + e.message }); });
  document.addEventListener('DOMContentLoaded', check);
})();
