// The screen tour of scripts/screenshots.sh, the start-up and the terminal benchmarks, run inside the real host's
// web view (injected at document start in the top frame, on every load). It asks the dev service
// what to do (/_test/screens/plan), walks the steps below and, at each `t.shot(name)`, waits until
// the driver outside has photographed the screen. A step that reloads the page is resumed after
// the reload from the step index kept in session storage.
//
// Adding a screen: append a step to STEPS with a `name` (the PNG's file name) and a `run` that
// brings the screen up with the helpers of `t` and ends with `await t.shot(name)`. Steps run in
// order, signed in from "task-list-dark" on; leave the app as you found it (dark theme, sidebar
// expanded, on /agent/chat) unless your step says otherwise.
(function () {
  'use strict';
  if (window.top !== window.self) return;

  var NEXT_KEY = 'vantorelle-screens-next';
  var SERVICE = (window.__VANTORELLE_CONFIG__ && window.__VANTORELLE_CONFIG__.serverUrl || '').replace(/\/$/, '');

  // ---------------------------------------------------------------- helpers

  var sleep = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
  // A wait for the page to become ready guards against a hang; it is no measure of speed.
  var PATIENCE = 120000;
  var frame = function () { return new Promise(function (r) { requestAnimationFrame(function () { r(); }); }); };

  function visible(el) {
    if (!el || !el.isConnected) return false;
    var rect = el.getBoundingClientRect();
    return rect.width > 0 && rect.height > 0;
  }
  function nameOf(el) {
    return (el.getAttribute('aria-label') || el.textContent || '').replace(/\s+/g, ' ').trim();
  }

  var t = {
    sleep: sleep,
    /** Resolves with the first truthy value of `check`, polling; fails after `ms`. */
    until: async function (check, what, ms) {
      var end = Date.now() + (ms || PATIENCE);
      for (;;) {
        var value = check();
        if (value) return value;
        if (Date.now() > end) {
          var shown = (document.body.innerText || '').replace(/\s+/g, ' ').slice(0, 400);
          throw new Error('timed out waiting for ' + what + ' at ' + location.pathname + ' showing: ' + shown);
        }
        await sleep(50);
      }
    },
    /** The visible element matching `selector` whose accessible name or text is `name` (a string or RegExp). */
    find: function (selector, name, root) {
      var all = (root || document).querySelectorAll(selector);
      for (var i = 0; i < all.length; i++) {
        var n = nameOf(all[i]);
        var match = name === undefined || (name instanceof RegExp ? name.test(n) : n === name);
        if (match && visible(all[i])) return all[i];
      }
      return null;
    },
    button: function (name) { return t.find('button, [role="button"], [role="menuitem"], [role="menuitemradio"], a', name); },
    heading: function (name) { return t.find('h1, h2, h3', name); },
    waitButton: function (name) { return t.until(function () { return t.button(name); }, 'the button ' + name); },
    /** A user's click: pointer down and up, then click (menus open on pointer down). */
    press: function (el) {
      var box = el.getBoundingClientRect();
      var at = { bubbles: true, cancelable: true, composed: true, button: 0, buttons: 1, pointerType: 'mouse', pointerId: 1, isPrimary: true,
        clientX: box.left + box.width / 2, clientY: box.top + box.height / 2 };
      el.dispatchEvent(new PointerEvent('pointerdown', at));
      el.dispatchEvent(new MouseEvent('mousedown', at));
      el.dispatchEvent(new PointerEvent('pointerup', Object.assign({}, at, { buttons: 0 })));
      el.dispatchEvent(new MouseEvent('mouseup', Object.assign({}, at, { buttons: 0 })));
      el.click();
    },
    click: async function (name) { t.press(await t.waitButton(name)); await frame(); },
    /** A key press on the focused element (or the window), e.g. t.key('b', { ctrlKey: true }). */
    key: function (key, modifiers) {
      var target = document.activeElement || document.body;
      target.dispatchEvent(new KeyboardEvent('keydown', Object.assign({ key: key, bubbles: true, cancelable: true }, modifiers || {})));
      target.dispatchEvent(new KeyboardEvent('keyup', Object.assign({ key: key, bubbles: true, cancelable: true }, modifiers || {})));
    },
    /** Client-side navigation, as a link inside the app does it. */
    navigate: function (path) {
      history.pushState({}, '', path);
      window.dispatchEvent(new PopStateEvent('popstate', { state: {} }));
    },
    /** Chooses a theme through the user menu. */
    theme: async function (label) {
      await t.click('Open user profile menu');
      await t.click(label);
      await t.until(function () { return !document.querySelector('[role="menu"]'); }, 'the menu to close');
      t.blur();
    },
    /** Takes the focus off whatever has it, as a click elsewhere would. */
    blur: function () {
      if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
    },
    rows: function () { return document.querySelectorAll('[data-task-id]'); },
    /** Fonts loaded, layout settled, nothing animating in. */
    settle: async function () {
      if (document.fonts) await document.fonts.ready;
      await frame();
      // Entrance animations play to their end (endless ones, like a running task's dot, are left).
      var finite = document.getAnimations().filter(function (a) { return a.effect && a.effect.getTiming().iterations !== Infinity; });
      await Promise.all(finite.map(function (a) { return a.finished.catch(function () {}); }));
      await frame();
      await frame();
      await sleep(250);
    },
    /** Waits until the driver has photographed the screen as `name`.png. */
    shot: async function (name) {
      await t.settle();
      await post('/_test/screens/events', { type: 'shot', name: name });
      shots.push(name);
    },
    /** A line for the driver's output. */
    log: function (text) {
      post('/_test/screens/events', { type: 'log', text: String(text) }).catch(function () {});
    },
    reload: function (nextStep) {
      sessionStorage.setItem(NEXT_KEY, String(nextStep));
      location.reload();
      return new Promise(function () {});
    },
    /** Opens the local task's panel on `tab` (the panel may still be open from before a reload). */
    localTaskPanel: async function (tab) {
      var row = await t.until(function () { return document.querySelector('[data-task-id^="local-"]'); }, 'the local task');
      t.press(row.querySelector('button'));
      if (!t.button('Close panel')) await t.click('Open workspace');
      await t.click(tab);
    },
  };

  // The terminal screens of the Terminal tab, driven as a user types: text through the emulator's
  // input element, Enter and control keys as key presses.
  var term = {
    /** The shown terminal's screen element. */
    screen: function () {
      var all = document.querySelectorAll('[data-testid="terminal-screen"]');
      for (var i = 0; i < all.length; i++) if (visible(all[i])) return all[i];
      return null;
    },
    /** The shown screen's rows, read through its probe whichever renderer draws them. */
    lines: function (screen) {
      var probe = (screen || term.screen() || {}).terminalProbe;
      return probe ? probe.lines() : [];
    },
    /** The shown screen's rows as text, one line each. */
    text: function (screen) { return term.lines(screen).join('\n'); },
    /** The text of the row holding the cursor. */
    cursorLine: function (screen) {
      var probe = (screen || term.screen() || {}).terminalProbe;
      return probe ? probe.cursorLine() : '';
    },
    /**
     * Waits until the shown terminal's shell has written something: its view is attached (what
     * is typed before would be lost) and the shell is reading. Nothing is assumed about what it
     * wrote: a prompt's text, length and wrapping are the user's.
     */
    started: function (ms) {
      return t.until(function () { return term.screen() && /\S/.test(term.text()); }, 'the shell to start', ms || PATIENCE);
    },
    /**
     * Waits until the screen matches `pattern` and the shell has written something after the
     * match: the command's output is there and the shell is back (its prompt, whatever it looks
     * like), so that a picture shows both.
     */
    answered: function (pattern, what, ms) {
      return t.until(function () {
        var text = term.text();
        var match = pattern.exec(text);
        return match && /\S/.test(text.slice(match.index + match[0].length));
      }, what || String(pattern), ms || PATIENCE);
    },
    input: function () {
      var area = term.screen().querySelector('textarea');
      if (document.activeElement !== area) area.focus();
      return area;
    },
    /** A key press with its legacy key code, which the emulator reads. */
    key: function (key, keyCode, modifiers) {
      var area = term.input();
      ['keydown', 'keyup'].forEach(function (type) {
        var e = new KeyboardEvent(type, Object.assign({ key: key, code: key.length === 1 ? 'Key' + key.toUpperCase() : key, keyCode: keyCode, which: keyCode, bubbles: true, cancelable: true }, modifiers || {}));
        if (e.keyCode !== keyCode) Object.defineProperty(e, 'keyCode', { get: function () { return keyCode; } });
        area.dispatchEvent(e);
      });
    },
    /** Types `text`; each "\r" is a press of Enter. */
    type: function (text) {
      var parts = text.split('\r');
      parts.forEach(function (part, i) {
        if (part) {
          term.input();
          document.execCommand('insertText', false, part);
        }
        if (i < parts.length - 1) term.key('Enter', 13);
      });
    },
    /** Waits until the shown screen's text matches `pattern`. */
    shows: function (pattern, what, ms) {
      return t.until(function () { return pattern.test(term.text()); }, what || String(pattern), ms || PATIENCE);
    },
    /** The tab panel that holds the shown screen. */
    panel: function () { return term.screen().closest('[role="tabpanel"]'); },
  };
  t.term = term;

  var shots = [];
  function post(path, body) {
    return fetch(SERVICE + path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) }).then(function (r) {
      if (!r.ok) throw new Error(path + ' answered ' + r.status);
      return r.json();
    });
  }

  /**
   * A cloud task titled `title` whose run, played by the gateway script `script` (`steps`), waits
   * for the approval of its command; it is shown once its conversation is, then `text` starts it.
   */
  async function cloudTaskAtApproval(title, script, steps, text) {
    var scripts = {};
    scripts[script] = steps;
    await post('/_test/gateway/scripts', scripts);
    var thread = await post('/vantorelle-api/v1/threads', { repos: [{ url: 'https://git.test/merrowfeld/web.git' }], title: title, approvals: 'commands' });
    t.navigate('/agent/chat?threadId=' + encodeURIComponent(thread.id));
    await t.until(function () { return t.heading(title); }, 'the conversation');
    await t.sleep(500);
    await post('/vantorelle-api/v1/threads/' + encodeURIComponent(thread.id) + '/runs', { text: 'SCRIPT:' + script + ' ' + text });
    await t.until(function () { return t.find('[role="group"]', 'Approve: run_command'); }, 'the approval');
  }

  // ------------------------------------------------------------------ steps

  var STEPS = [
    {
      name: 'sign-in',
      run: async function () {
        await t.until(function () { return t.heading('Welcome to Vantorelle'); }, 'the sign-in screen');
        await t.shot('sign-in');
      },
    },
    {
      name: 'task-list-dark',
      run: async function () {
        await t.click(/^Sign in/);
        await t.until(function () { return t.rows().length > 0; }, 'the task list');
        await t.shot('task-list-dark');
      },
    },
    {
      name: 'task-list-light',
      run: async function () {
        await t.theme('Light');
        await t.until(function () { return document.documentElement.classList.contains('light'); }, 'the light theme');
        await t.shot('task-list-light');
        await t.theme('Dark');
      },
    },
    {
      name: 'user-menu',
      run: async function () {
        await t.click('Open user profile menu');
        await t.until(function () { return document.querySelector('[role="menu"]'); }, 'the user menu');
        await t.shot('user-menu');
        t.key('Escape');
        await t.until(function () { return !document.querySelector('[role="menu"]'); }, 'the menu to close');
        t.blur();
      },
    },
    {
      name: 'delete-task',
      run: async function () {
        var title = t.rows()[0].querySelector('button').textContent.trim();
        await t.click('Actions for ' + title);
        await t.click('Delete…');
        await t.until(function () { return t.heading('Delete task?'); }, 'the delete dialog');
        await t.shot('delete-task');
        await t.click('Cancel');
        await t.until(function () { return !t.heading('Delete task?'); }, 'the dialog to close');
        t.blur();
      },
    },
    {
      name: 'sidebar-collapsed',
      run: async function () {
        t.key('b', { ctrlKey: true });
        await t.waitButton('Expand sidebar');
        await t.shot('sidebar-collapsed');
        t.key('b', { ctrlKey: true });
        await t.waitButton('Collapse sidebar');
      },
    },
    {
      // A local task on a real git repository: edit and save through the host, then another
      // program changes the file and the watcher's report raises the banner over the draft.
      name: 'files-editor',
      run: async function () {
        await t.localTaskPanel('Files');
        await t.until(function () { return document.querySelector('[role="tree"][aria-label="Workspace files"]'); }, 'the explorer');
        t.press(await t.until(function () { return t.find('[role="treeitem"]', 'src'); }, 'the src folder'));
        t.press(await t.until(function () { return t.find('[role="treeitem"]', 'server.ts'); }, 'server.ts'));
        var lines = function () { return document.querySelector('.monaco-editor .view-lines'); };
        await t.until(function () { return lines() && lines().textContent.indexOf('createServer') >= 0; }, 'the editor');
        var type = function (text) {
          var area = document.querySelector('.monaco-editor textarea');
          area.focus();
          document.execCommand('insertText', false, text);
        };
        var unsaved = function () { return document.querySelector('[data-testid="unsaved"]'); };
        // Save only once the edit counts: on a busy machine the editor may still be taking the
        // file it just loaded, which replaces a line typed meanwhile; it is typed again then.
        for (var attempt = 1; ; attempt++) {
          type('// Retries: three attempts, then the provider resends.\n');
          try {
            await t.until(unsaved, 'the edit to count', attempt < 3 ? 10000 : PATIENCE);
            break;
          } catch (error) {
            if (attempt === 3) throw error;
          }
        }
        // Saved once the editor shows the edit with no unsaved mark (a tab that is opening again
        // has no mark either). On a busy machine the task's files may open again meanwhile (its
        // workspace connected again): the draft comes back unsaved, and Save is pressed again.
        var saved = function () { return !unsaved() && lines() && lines().textContent.indexOf('Retries:') >= 0; };
        for (var press = 1; ; press++) {
          await t.click('Save');
          try {
            await t.until(saved, 'the save', press < 3 ? 10000 : PATIENCE);
            break;
          } catch (error) {
            if (press === 3) throw error;
          }
        }
        await post('/_test/screens/events', { type: 'workspace', action: 'expect-saved', name: 'src/server.ts', contains: '// Retries: three attempts' });
        type('// TODO: log the attempt number\n');
        await t.until(function () { return document.querySelector('[data-testid="unsaved"]'); }, 'the draft');
        await post('/_test/screens/events', { type: 'workspace', action: 'write', name: 'src/server.ts', text: "import { createServer } from 'node:http';\n// Changed by another program.\n" });
        var banner = await t.until(function () { return t.find('[role="alert"]', /server\.ts changed on disk\. Your unsaved edits are kept\./); }, 'the changed-on-disk banner');
        // Beside the chat the editor is narrow: the text keeps the banner's width, the actions go below it.
        var said = banner.querySelector('span');
        var lines = Math.round(said.getBoundingClientRect().height / parseFloat(getComputedStyle(said).lineHeight));
        if (lines > 2) throw new Error('the changed-on-disk banner\'s text wraps into ' + lines + ' lines');
        await t.shot('files-editor');
        await t.click('Reload');
      },
    },
    {
      // The page's storage is full: a draft typed now cannot be kept for a restart, and the editor
      // says it is held in memory only. The storage is freed and the draft discarded after.
      name: 'files-draft-in-memory',
      run: async function () {
        var lines = function () { return document.querySelector('.monaco-editor .view-lines'); };
        await t.until(function () { return lines() && lines().textContent.indexOf('createServer') >= 0; }, 'the editor');
        // The last step's reload ends its draft; its kept entry goes a moment later, and the room
        // it frees would take the draft typed below.
        await t.until(function () { return Object.keys(localStorage).every(function (k) { return k.indexOf('vantorelle-editor-draft:') !== 0; }); }, 'the last draft to be cleared');
        var filler = [];
        [262144, 4096, 64].forEach(function (size) {
          var chunk = new Array(size + 1).join('x');
          try {
            for (var i = 0; i < 100000; i++) {
              var key = 'screens-filler-' + size + '-' + i;
              localStorage.setItem(key, chunk);
              filler.push(key);
            }
          } catch (full) {
            // Full at this size: the next, smaller one fills what is left.
          }
        });
        t.log('files-draft-in-memory: ' + filler.length + ' filler entries');
        // The editor may still be taking the file the last step reloaded, which replaces a line
        // typed meanwhile: the line is typed again until the edit counts.
        for (var attempt = 1; ; attempt++) {
          var area = document.querySelector('.monaco-editor textarea');
          area.focus();
          document.execCommand('insertText', false, '// Typed while the storage is full.\n');
          try {
            await t.until(function () { return document.querySelector('[data-testid="unsaved"]'); }, 'the edit to count', attempt < 3 ? 10000 : PATIENCE);
            break;
          } catch (error) {
            if (attempt === 3) throw error;
          }
        }
        // The file the last step reloaded may still be reported changed on disk (its writer's
        // last write came after the reload): that banner comes first, and "Keep mine" answers it
        // as a user would, after which the editor says the draft is held in memory only.
        var note = function () { return t.find('[role="alert"]', /server\.ts has unsaved edits held in memory only\. Save to keep them\./); };
        var changed = function () { return t.find('[role="alert"]', /server\.ts changed on disk\. Your unsaved edits are kept\./); };
        for (var look = 1; ; look++) {
          var shown = await t.until(function () { return note() || changed(); }, 'the in-memory note');
          if (shown === changed()) {
            await t.click('Keep mine');
            continue;
          }
          // A report that comes a moment later would put its banner first again.
          await t.sleep(1000);
          if (note() || look === 3) break;
        }
        await t.until(note, 'the in-memory note');
        t.blur();
        await t.shot('files-draft-in-memory');
        filler.forEach(function (key) { localStorage.removeItem(key); });
        await t.click(/^Close server\.ts/);
        await t.click('Discard');
        await t.until(function () { return !t.find('[role="tab"]', /server\.ts/); }, 'the draft discarded');
      },
    },
    {
      // The agent's edit of README.md in the Changes tab, as a diff.
      name: 'changes-panel',
      run: async function () {
        await t.click('Changes');
        t.press(await t.until(function () { return t.find('[role="tree"][aria-label="Changed files"] [role="treeitem"]', /README\.md/); }, 'the changed README.md'));
        await t.until(function () { return document.querySelector('.monaco-diff-editor .line-insert, .monaco-diff-editor .char-insert'); }, 'the diff');
        await t.shot('changes-panel');
        await t.click('Close panel');
        t.navigate('/agent/chat');
      },
    },
    {
      // The local task's first terminal, a real login shell on the host's pseudo-terminal: what
      // is typed reaches the shell and its answer comes back.
      name: 'terminal-echo',
      run: async function () {
        await t.localTaskPanel('Terminal');
        await t.until(function () { return term.screen(); }, 'the terminal screen');
        await term.started();
        term.type('echo "answer: $((6 * 7))"\r');
        await term.shows(/^answer: 42$/m, 'the shell\'s answer');
        return t.reload(stepIndex('terminal-backlog'));
      },
    },
    {
      // After a reload the page attaches to the same shell again and gets its recent output back.
      name: 'terminal-backlog',
      run: async function () {
        await t.until(function () { return t.rows().length > 0; }, 'the task list');
        await t.localTaskPanel('Terminal');
        await t.until(function () { return term.screen(); }, 'the terminal screen');
        await term.shows(/^answer: 42$/m, 'the backlog after the reload');
        if (t.find('[role="tab"]', /^Terminal 2/)) throw new Error('the reload opened a second terminal');
      },
    },
    {
      name: 'terminal-tabs',
      run: async function () {
        await t.click('New terminal');
        await t.until(function () { var tab = t.find('[role="tab"]', 'Terminal 2'); return tab && tab.getAttribute('aria-selected') === 'true'; }, 'Terminal 2 active');
        await term.started();
        term.type('git log --oneline && git status --short\r');
        await term.answered(/Billing webhooks[\s\S]*M README\.md/, 'the repository\'s log and status, then the shell');
        t.blur();
        await t.shot('terminal-tabs');
      },
    },
    {
      // The same screen in the light theme: the emulator takes the page's colours at once.
      name: 'terminal-light',
      run: async function () {
        await t.theme('Light');
        await t.until(function () { return document.documentElement.classList.contains('light'); }, 'the light theme');
        await t.shot('terminal-light');
        await t.theme('Dark');
      },
    },
    {
      // A local workspace has at most six terminals: the seventh says so and offers no reconnect.
      name: 'terminal-limit',
      run: async function () {
        for (var n = 3; n <= 7; n++) {
          await t.click('New terminal');
          var name = 'Terminal ' + n;
          await t.until(function () { var tab = t.find('[role="tab"]', name); return tab && tab.getAttribute('aria-selected') === 'true' && term.screen(); }, name + ' active');
          if (n < 7) await term.started();
        }
        var limit = 'A workspace can have at most 6 terminals. Close one to open another.';
        var notice = await t.until(function () { return term.panel().querySelector('[role="status"]'); }, 'the seventh terminal\'s notice');
        await t.until(function () { return notice.textContent.trim() === limit; }, 'the limit text');
        if (term.panel().querySelector('button') && /Reconnect/.test(term.panel().textContent)) throw new Error('the limit offers a reconnect');
        t.blur();
        await t.shot('terminal-limit');
        for (var m = 7; m >= 2; m--) await t.click('Close Terminal ' + m);
        await t.until(function () { return !t.find('[role="tab"]', /^Terminal 2/); }, 'the extra terminals to close');
        await t.click('Close panel');
        t.navigate('/agent/chat');
      },
    },
    {
      // A cloud task whose run waits for an approval, then the same task once allowed.
      name: 'task-approval',
      run: async function () {
        await cloudTaskAtApproval('Build the web app', 'screens-build', [
          { tool: 'run_command', args: { command: 'npm run build' } },
          { text: 'The build passed: **42 modules** bundled, no warnings.' },
        ], 'Build the web app and tell me how it went.');
        await t.shot('task-approval');
        await t.click('Allow');
        await t.until(function () { return t.find('p, li, div', /The build passed/); }, 'the answer');
        await t.shot('task-conversation');
        t.navigate('/agent/chat');
      },
    },
    {
      // A cloud task stopped while its command waits for an approval: the reply streamed so far
      // stays, and the command that never ran reads as stopped.
      name: 'task-stopped',
      run: async function () {
        await cloudTaskAtApproval('Run the migrations', 'screens-stop', [
          { text: 'I will run the migrations first, then the tests.', tool: 'run_command', args: { command: 'npm run migrate' } },
          { text: 'The migrations ran.' },
        ], 'Run the migrations and the tests.');
        await t.click('Stop response');
        await t.until(function () { return t.find('span, div, p', /Stopped before it finished/) && !t.button('Stop response'); }, 'the stopped step');
        await t.until(function () { return t.find('p, li, div', /run the migrations first/); }, 'the reply streamed before the Stop');
        await t.click(/Stopped before it finished/);
        await t.until(function () { return t.find('span, div', /npm run migrate/); }, 'the stopped command');
        await t.shot('task-stopped');
        t.navigate('/agent/chat');
      },
    },
  ];

  // The chat page: the home on this computer before a folder is linked, a cloud composer holding
  // attachments with a picker open, and a long conversation in both themes.
  var composerBox = function () { return document.querySelector('[data-testid="composer-box"]'); };
  /** Gives the composer's file field files, as a user's choice would. */
  async function attachFiles() {
    var canvas = document.createElement('canvas');
    canvas.width = 480;
    canvas.height = 300;
    var g = canvas.getContext('2d');
    var sky = g.createLinearGradient(0, 0, 480, 300);
    sky.addColorStop(0, '#ff7a3d');
    sky.addColorStop(1, '#283a5e');
    g.fillStyle = sky;
    g.fillRect(0, 0, 480, 300);
    g.fillStyle = 'rgba(255,255,255,0.85)';
    g.fillRect(40, 40, 400, 36);
    g.fillRect(40, 100, 260, 18);
    g.fillRect(40, 130, 320, 18);
    var image = await new Promise(function (r) { canvas.toBlob(r, 'image/png'); });
    var transfer = new DataTransfer();
    transfer.items.add(new File([image], 'checkout-error.png', { type: 'image/png' }));
    transfer.items.add(new File(['export function total(items) {\n  return items.reduce((s, i) => s + i.price, 0);\n}\n'], 'cart.ts', { type: 'video/mp2t' }));
    transfer.items.add(new File(['{"level":"error","msg":"payment declined"}\n'], 'checkout.log', { type: 'text/plain' }));
    var input = document.querySelector('[data-testid="composer-files"]');
    input.files = transfer.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    await t.until(function () { return document.querySelectorAll('[data-testid="attachment"][data-status="ready"]').length === 3; }, 'the attachments');
  }
  function typeMessage(text) {
    var area = document.querySelector('[aria-label="Message Vantorelle"]');
    var setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
    setter.call(area, text);
    area.dispatchEvent(new Event('input', { bubbles: true }));
  }
  async function runToEnd(threadId, text) {
    await post('/vantorelle-api/v1/threads/' + encodeURIComponent(threadId) + '/runs', { text: text });
    var end = Date.now() + PATIENCE;
    while (Date.now() < end) {
      var thread = await fetch(SERVICE + '/vantorelle-api/v1/threads/' + encodeURIComponent(threadId)).then(function (r) { return r.json(); });
      if (!thread.activeRun) return;
      await t.sleep(150);
    }
    throw new Error('the run of ' + text + ' did not end in ' + PATIENCE / 1000 + ' s');
  }
  STEPS.push(
    {
      name: 'chat-home',
      run: async function () {
        t.navigate('/agent/chat');
        await t.click('New task');
        await t.until(function () { return t.heading('What should we build next?') && t.find('h2, section', 'Recent'); }, 'the home');
        await t.until(function () { return t.button(/^Model: /) && (t.button('Choose folder…') || t.find('button', /e2e-screens-workspace/)); }, 'the chat configuration');
        t.blur();
        await t.shot('chat-home');
      },
    },
    {
      name: 'composer-attachments',
      run: async function () {
        await t.click('Cloud');
        await t.until(function () { return t.button(/^Repository or environment/); }, 'the cloud pickers');
        await attachFiles();
        typeMessage('Checkout fails for carts with a discount: the total is off by the coupon. Find the cause and fix it.');
        await t.click(/^Model: /);
        await t.until(function () { return document.querySelector('[role="listbox"]'); }, 'the model picker');
        await t.shot('composer-attachments');
        t.key('Escape');
        await t.until(function () { return !document.querySelector('[role="listbox"]'); }, 'the picker to close');
        t.blur();
      },
    },
    {
      name: 'transcript-long-dark',
      run: async function () {
        await post('/_test/gateway/scripts', {
          'screens-plan': [
            { tools: [{ name: 'read_file', args: { path: 'src/cart/total.ts' } }, { name: 'grep', args: { pattern: 'applyCoupon', path: 'src' } }] },
            { text: '## What happens\n\nThe coupon is applied **twice**: once in `applyCoupon()` and again when the total is rounded.\n\n| Step | Total |\n|---|---|\n| Items | 120.00 |\n| Coupon (10%) | 108.00 |\n| Rounded again | 97.20 |\n\nI will remove the second discount and add a test for carts with coupons.' },
          ],
          'screens-fix': [
            { tool: 'edit_file', args: { path: 'src/cart/total.ts', old_string: 'applyCoupon(rounded)', new_string: 'rounded' } },
            { tool: 'run_command', args: { command: 'npm test -- cart' } },
            { text: 'Fixed. The total now applies the coupon once:\n\n```ts\nexport function total(items: Item[], coupon?: Coupon): number {\n  const sum = items.reduce((s, i) => s + i.price * i.quantity, 0);\n  return round(coupon ? applyCoupon(sum, coupon) : sum);\n}\n```\n\n- `total.test.ts`: **14 passed**, including three new coupon cases\n- No other callers of `applyCoupon()` relied on the double discount' },
          ],
          'screens-pr': [
            { text: 'I opened the pull request **Fix double coupon discount at checkout** with the change and its tests. The total is now\n\n$$\nt = \\Big(\\sum_i p_i\\,q_i\\Big)(1 - c)\n$$\n\nwith the coupon rate $c$ applied once, not \\((1 - c)^2\\). Anything else you want me to look at?' },
          ],
        });
        var thread = await post('/vantorelle-api/v1/threads', { repos: [{ url: 'https://github.com/acme/web.git', branch: 'main' }], title: 'Fix the checkout total for coupons' });
        await runToEnd(thread.id, 'SCRIPT:screens-plan Checkout totals are wrong when a coupon is used. Find out why.');
        await runToEnd(thread.id, 'SCRIPT:screens-fix Go ahead and fix it, with tests.');
        await runToEnd(thread.id, 'SCRIPT:screens-pr Open a pull request for it.');
        t.navigate('/agent/chat?threadId=' + encodeURIComponent(thread.id));
        // The answer's formulas are typeset once the math chunk has loaded.
        await t.until(function () { return t.heading('Fix the checkout total for coupons') && t.find('p', /^I opened the pull request/) && document.querySelectorAll('.ac-math .katex').length === 3; }, 'the conversation');
        await t.sleep(400);
        t.blur();
        await t.shot('transcript-long-dark');
      },
    },
    {
      name: 'transcript-long-light',
      run: async function () {
        await t.theme('Light');
        await t.until(function () { return document.documentElement.classList.contains('light'); }, 'the light theme');
        await t.shot('transcript-long-light');
        await t.theme('Dark');
        t.navigate('/agent/chat');
      },
    },
  );

  // The configuration screens: each opened by its address, photographed once its content is in.
  var shows = function (text) { return function () { return document.body.textContent.indexOf(text) >= 0; }; };
  [
    { name: 'integrations', path: '/agent/integrations', ready: function () { return t.button('Connect GitLab') && shows('GitHub app · acme')(); } },
    { name: 'environments', path: '/agent/environments', ready: shows('Python 3.12') },
    { name: 'environment-build', path: '/agent/environments/env-py', ready: shows('Setup command 2 failed · exited with code 127') },
    { name: 'environment-editor', path: '/agent/environments/env-node/edit', ready: function () { return t.heading('Edit environment') && shows('GitHub · github.com')(); } },
    { name: 'automations', path: '/agent/automations', ready: shows('When something happens') },
    { name: 'automation-builder', path: '/agent/automations/auto-review', ready: function () { return shows('is opened or is updated')() && t.button('Pull request opened'); } },
    { name: 'marketplace', path: '/agent/customize', ready: function () { return t.heading(/^Marketplace · /) && t.heading('For your organization'); } },
    { name: 'plugin', path: '/agent/customize/plugins/linear', ready: function () { return t.heading('Tool servers'); } },
    { name: 'local-mcp', path: '/agent/customize?tab=mcps&where=local', ready: function () { return shows('Connected · 2 tools')() && shows('Failed')(); } },
  ].forEach(function (screen) {
    STEPS.push({
      name: screen.name,
      run: async function () {
        t.navigate(screen.path);
        await t.until(screen.ready, 'the ' + screen.name + ' screen');
        await t.shot(screen.name);
      },
    });
  });
  STEPS.push({
    name: 'plugin-sign-in',
    run: async function () {
      // A second tool server that takes a sign-in, beside Linear's. Linear's sign-in waits (the
      // driver's browser only records the address); the other server's Connect says why it does
      // nothing, with the waiting sign-in's Cancel.
      await post('/_test/plugins', { setup: { 'sentry-tools:mcp:crashes': 'connect' } });
      await post('/vantorelle-api/v1/plugins/installs', { pluginId: 'sentry-tools', scope: 'user' });
      // The installed list is read again when the screen is entered anew.
      t.navigate('/agent/integrations');
      await t.until(function () { return t.heading('Integrations'); }, 'the integrations screen');
      t.navigate('/agent/customize');
      var connects = function () { return [].filter.call(document.querySelectorAll('button'), function (b) { return nameOf(b) === 'Connect' && visible(b); }); };
      await t.until(function () { return connects().length === 2; }, 'the two Connects');
      t.press(connects()[0]);
      await t.waitButton('Waiting for sign-in…');
      t.press(connects()[0]);
      await t.until(shows('is still waiting. Cancel it to connect another server.'), 'why the second Connect does nothing');
      await t.shot('plugin-sign-in');
      await t.click('Cancel');
      await t.until(function () { return connects().length === 2; }, 'both Connects again');
    },
  });
  STEPS.push({
    name: 'back-to-chat',
    run: async function () {
      t.navigate('/agent/chat');
      await t.until(function () { return t.rows().length > 0; }, 'the task list');
    },
  });

  function stepIndex(name) {
    for (var i = 0; i < STEPS.length; i++) if (STEPS[i].name === name) return i;
    throw new Error('no step ' + name);
  }

  // ----------------------------------------------------------------- runner

  async function tour(plan) {
    var from = Number(sessionStorage.getItem(NEXT_KEY) || 0);
    if (!sessionStorage.getItem(NEXT_KEY) && plan.from) {
      // Straight to one step (SCREENS_FROM of the driver), signed in first.
      await STEPS[stepIndex('task-list-dark')].run(t);
      from = stepIndex(plan.from);
    }
    sessionStorage.removeItem(NEXT_KEY);
    for (var i = from; i < STEPS.length; i++) {
      sessionStorage.setItem(NEXT_KEY, String(i + 1));
      await STEPS[i].run(t);
    }
    sessionStorage.removeItem(NEXT_KEY);
    await post('/_test/screens/events', { type: 'done', shots: shots });
  }

  // Start-up figures: when this document's sign-in screen and task list were painted with their
  // fonts (wall-clock milliseconds, like the driver's process start), then the same for a reload
  // while signed in. The watches start with the document, before anything else this script waits
  // for. bench/startup/bare_window.cpp takes its baseline's paint the same way.
  // The stages go with the figures: the page's first render into #root, the screen in the
  // document, its fonts ready.
  var stages = {};
  function paintedWhen(check, name) {
    return new Promise(function (resolve) {
      var observer = new MutationObserver(test);
      function test() {
        var root = document.getElementById('root');
        // The page's own first render; the first screens index.html holds come before it.
        if (!stages.firstRender && root && root.firstChild && !root.querySelector('[data-boot-screen]')) stages.firstRender = Date.now();
        if (!check()) return false;
        observer.disconnect();
        stages[name + 'InDocument'] = Date.now();
        // A frame first, so that the fonts the screen uses have begun loading.
        requestAnimationFrame(function () {
          document.fonts.ready.then(function () {
            stages[name + 'FontsReady'] = Date.now();
            requestAnimationFrame(function () { requestAnimationFrame(function () { resolve(Date.now()); }); });
          });
        });
        return true;
      }
      if (!test()) observer.observe(document.documentElement, { childList: true, subtree: true, characterData: true });
    });
  }
  var signInPainted = paintedWhen(function () { return t.heading('Welcome to Vantorelle'); }, 'signIn');
  var listPainted = paintedWhen(function () { return t.rows().length > 0; }, 'list');

  async function startup() {
    var phase = sessionStorage.getItem(NEXT_KEY) || 'cold';
    var within = function (promise, what) {
      return Promise.race([promise, sleep(PATIENCE).then(function () { throw new Error('timed out waiting for ' + what); })]);
    };
    var origin = performance.timeOrigin;
    if (phase === 'cold') {
      var signIn = await within(signInPainted, 'the sign-in screen');
      var clicked = Date.now();
      t.press(await t.waitButton(/^Sign in/));
      var list = await within(listPainted, 'the task list');
      performance.getEntriesByType('mark').forEach(function (m) {
        if (m.name.indexOf('vantorelle:') === 0) stages[m.name.slice('vantorelle:'.length)] = origin + m.startTime;
      });
      await post('/_test/screens/events', { type: 'timing', phase: 'cold', documentStart: origin, signInPainted: signIn, signInClicked: clicked, listPainted: list, stages: stages });
      // The signed-in reload stands for a new start: nothing of this load stays in the web view's cache.
      await window.__VANTORELLE_IPC__.invoke('e2e_clear_web_cache', {});
      return t.reload('warm');
    }
    var warm = await within(listPainted, 'the task list');
    sessionStorage.removeItem(NEXT_KEY);
    // The page's own start-up marks (shell/startupMarks.ts), as wall-clock times like the rest.
    performance.getEntriesByType('mark').forEach(function (m) {
      if (m.name.indexOf('vantorelle:') === 0) stages[m.name.slice('vantorelle:'.length)] = origin + m.startTime;
    });
    await post('/_test/screens/events', { type: 'timing', phase: 'warm', documentStart: origin, listPainted: warm, stages: stages });
    await post('/_test/screens/events', { type: 'done' });
  }

  // Terminal figures (bench/terminal): keystroke → echo on the screen, `cat` of a big file into
  // the shown terminal beside the same bytes written straight into the same emulator (its own
  // rate), each with the times of its stages, and the page's responsiveness meanwhile. The
  // screen's probe (web/workspace/terminal/probe.ts) reads its rows and says when they are drawn,
  // whichever renderer draws them. Times are the page's clock.
  var consoleFaults = 0;
  ['error', 'warn'].forEach(function (level) {
    var original = console[level];
    console[level] = function () {
      var text = Array.prototype.map.call(arguments, function (a) { return a && a.message || String(a); }).join(' ');
      if (/discarded|listener failed/.test(text)) consoleFaults++;
      return original.apply(console, arguments);
    };
  });

  function screenProbe() {
    var probe = term.screen() && term.screen().terminalProbe;
    if (!probe) throw new Error('the terminal screen has no probe');
    return probe;
  }

  /** Resolves with performance.now() at the first drawing of the shown screen after which `check` holds. */
  function whenDrawn(check, what, ms) {
    var probe = screenProbe();
    return new Promise(function (resolve, reject) {
      var done = false;
      var off = probe.onRender(function () {
        if (done || !check()) return;
        done = true;
        off();
        clearTimeout(timer);
        resolve(performance.now());
      });
      var timer = setTimeout(function () {
        off();
        if (!done) reject(new Error('timed out waiting for ' + what + '; the screen shows: ' + term.text().slice(-400)));
      }, ms || PATIENCE);
    });
  }

  var PROMPT = 'READY>';
  /**
   * Keystroke → echo drawn, with the time the echo reached the screen and the wait from there to
   * the next animation frame. A key is pressed as a keyboard's key reaches the page (a keydown,
   * which the emulator takes and cancels), not inserted as an input method inserts text.
   */
  async function echoSamples(count) {
    var trips = [];
    var arrivals = [];
    var frameWaits = [];
    var typed = 0;
    var timing = screenProbe().time();
    for (var i = 0; i < count; i++) {
      if (typed === 20) {
        var cleared = whenDrawn(function () { return term.cursorLine() === PROMPT; }, 'the cleared line');
        term.key('u', 85, { ctrlKey: true });
        await cleared;
        typed = 0;
      }
      var expected = PROMPT + ' ' + 'k'.repeat(typed + 1);
      var shown = whenDrawn(function () { return term.cursorLine() === expected; }, 'the echo of k');
      var sent = performance.now();
      term.key('k', 75);
      var at = await shown;
      trips.push(at - sent);
      var arrival = timing.read().arrival;
      var last = arrival.last;
      arrivals.push(last !== null && last >= sent ? last - sent : NaN);
      frameWaits.push(last !== null && last >= sent && arrival.lastFrameWait !== null ? arrival.lastFrameWait : NaN);
      typed++;
      // Keys come at any moment of a frame, as a typist's do: the same pause after each drawing
      // would press every key at the same moment of the frame and time only that moment.
      await sleep(10 + Math.random() * 17);
    }
    timing.stop();
    var done = whenDrawn(function () { return term.cursorLine() === PROMPT; }, 'the cleared line');
    term.key('u', 85, { ctrlKey: true });
    await done;
    return { trips: trips, arrivals: arrivals, frameWaits: frameWaits };
  }

  /** Gaps between animation frames from now until the returned function is called. */
  function frameGaps() {
    var gaps = [];
    var last = performance.now();
    var live = true;
    var tick = function (now) {
      if (!live) return;
      gaps.push(now - last);
      last = now;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    return function () { live = false; return gaps; };
  }

  /**
   * Gives the shown shell the bench's own prompt, whatever prompt it started with: the figures
   * read the cursor's row. The typed line holds the prompt split in two quoted halves, so that
   * only the new prompt reads as it; a right-hand prompt (zsh) or a prompt command (bash) of the
   * user's start files is switched off.
   */
  async function readyShell() {
    await term.started();
    var half = PROMPT.length >> 1;
    term.type("PROMPT_COMMAND= RPROMPT= PS1='" + PROMPT.slice(0, half) + "''" + PROMPT.slice(half) + " '\r");
    await t.until(function () { return term.cursorLine() === PROMPT; }, 'the bench prompt');
  }

  async function selectTerminal(name) {
    t.press(await t.until(function () { return t.find('[role="tab"]', name); }, name));
    await t.until(function () { var tab = t.find('[role="tab"]', name); return tab.getAttribute('aria-selected') === 'true' && term.screen(); }, name + ' shown');
  }

  /** What this web view offers of WebGL, asked the way the emulator's WebGL renderer asks. */
  function webglInfo() {
    var info = { webgl2: false, webgl: false, renderer: null };
    try {
      var gl = document.createElement('canvas').getContext('webgl2');
      info.webgl2 = !!gl;
      var any = gl || document.createElement('canvas').getContext('webgl');
      info.webgl = !!any;
      if (any) {
        var debug = any.getExtension('WEBGL_debug_renderer_info');
        info.renderer = String(any.getParameter(debug ? debug.UNMASKED_RENDERER_WEBGL : any.RENDERER));
        var lose = any.getExtension('WEBGL_lose_context');
        if (lose) lose.loseContext();
      }
    } catch (error) {
      info.error = String(error && error.message || error);
    }
    return info;
  }

  /** The bytes the shell's terminal hands the screen for `cat` of the bench file ("\n" becomes "\r\n"), then `marker`. */
  function catBytes(plan, marker) {
    var encoder = new TextEncoder();
    var line = encoder.encode('00000000' + plan.filler + '\r\n');
    var tail = encoder.encode(plan.lastLine + '\r\n' + marker + '\r\n');
    var bytes = new Uint8Array(plan.lines * line.length + tail.length);
    for (var n = 0, at = 0; n < plan.lines; n++, at += line.length) {
      bytes.set(line, at);
      for (var d = 7, v = n; d >= 0 && v > 0; d--, v = Math.floor(v / 10)) bytes[at + d] = 48 + v % 10;
    }
    bytes.set(tail, plan.lines * line.length);
    return bytes;
  }

  /** Sums of a run's stage times, small enough to post. */
  function stageSummary(stages) {
    var renders = stages.renders.slice().sort(function (a, b) { return a - b; });
    var pick = function (p) { return renders.length ? renders[Math.min(renders.length - 1, Math.ceil(p * renders.length) - 1)] : 0; };
    return {
      arrivedBytes: stages.arrival.bytes, messages: stages.arrival.messages, idleMs: stages.pacer && stages.pacer.idleMs, peakQueued: stages.pacer && stages.pacer.peakQueued,
      arrivalSpanMs: stages.arrival.first === null ? 0 : stages.arrival.last - stages.arrival.first,
      parsedBytes: stages.parsedBytes, parseMs: stages.parseMs,
      renders: renders.length, renderMs: renders.reduce(function (a, b) { return a + b; }, 0), renderP50: pick(0.5), renderP95: pick(0.95),
    };
  }

  /** Lets the driver note the processor time of the host's processes at `name` (it answers once it has). */
  function cpuMark(name) { return post('/_test/screens/events', { type: 'cpu', name: name, hold: true }); }

  /** `cat` of the bench file in the shown terminal, until the line the shell prints after it is drawn. */
  async function catRun(plan, n) {
    var marker = 'END-' + (1000 + n);
    await cpuMark(marker + ':start');
    var timing = screenProbe().time();
    var ended = whenDrawn(function () { return term.lines().indexOf(marker) >= 0; }, 'the end of the cat', plan.timeoutMs);
    var stopFrames = frameGaps();
    var started = performance.now();
    term.type('cat ' + plan.file + '; echo "END-$((1000 + ' + n + '))"\r');
    var at = await ended;
    var run = { ms: at - started, frames: stopFrames(), stages: stageSummary(timing.stop()), lastLineShown: term.text().indexOf(plan.lastLine) >= 0, cpu: marker };
    await cpuMark(marker + ':end');
    await t.until(function () { return term.cursorLine() === PROMPT; }, 'the prompt after the cat');
    return run;
  }

  /**
   * The same bytes written straight into the shown screen's emulator, at its own pace: up to the
   * terminal's window (1 MiB) waiting in it, in pieces of one terminal read (64 KiB).
   */
  async function directRun(plan, bytes, n) {
    var marker = 'DIRECT-' + (1000 + n);
    bytes.set(new TextEncoder().encode(marker), bytes.length - marker.length - 2);
    var probe = screenProbe();
    await cpuMark(marker + ':start');
    var timing = probe.time();
    var ended = whenDrawn(function () { return term.lines().indexOf(marker) >= 0; }, 'the end of the direct write', plan.timeoutMs);
    var stopFrames = frameGaps();
    var started = performance.now();
    var offset = 0;
    var waiting = 0;
    var pump = function () {
      while (waiting < 1048576 && offset < bytes.length) {
        var piece = bytes.subarray(offset, Math.min(bytes.length, offset + 65536));
        offset += piece.length;
        waiting += piece.length;
        probe.write(piece, (function (size) { return function () { waiting -= size; pump(); }; })(piece.length));
      }
    };
    pump();
    var at = await ended;
    var run = { ms: at - started, frames: stopFrames(), stages: stageSummary(timing.stop()), cpu: marker };
    await cpuMark(marker + ':end');
    // The shell's prompt again, below what the shell did not write.
    term.type('\r');
    await t.until(function () { return term.cursorLine() === PROMPT; }, 'the prompt after the direct write');
    return run;
  }

  async function terminalBench(plan) {
    t.press(await t.waitButton(/^Sign in/));
    await t.until(function () { return t.rows().length > 0; }, 'the task list');
    await t.localTaskPanel('Terminal');
    await t.until(function () { return term.screen(); }, 'the terminal screen');
    await readyShell();
    var result = { type: 'timing', phase: 'terminal', webgl: webglInfo(), initialRenderer: screenProbe().renderer, renderers: {} };

    // The page at rest: what it costs while nothing happens but its animations (a running task's
    // dot, the cursor).
    result.idle = { ms: 5000, animations: document.getAnimations().length };
    await cpuMark('idle:start');
    await sleep(result.idle.ms);
    await cpuMark('idle:end');

    // Each renderer the plan names and this web view offers, the screen's own first: idle echo,
    // then `cat` and the direct write alternating.
    var order = [result.initialRenderer].concat(plan.renderers.filter(function (r) { return r !== result.initialRenderer; }));
    var bytes = null;
    for (var r = 0; r < order.length; r++) {
      var renderer = order[r];
      if (plan.renderers.indexOf(renderer) < 0) continue;
      if (!(await screenProbe().useRenderer(renderer))) {
        result.renderers[renderer] = { unavailable: true };
        continue;
      }
      await frame();
      var figures = { echo: await echoSamples(plan.keys), cat: [], direct: [] };
      for (var n = 0; n < plan.runs; n++) {
        figures.cat.push(await catRun(plan, r * 100 + n));
        bytes = bytes || catBytes(plan, 'DIRECT-0000');
        figures.direct.push(await directRun(plan, bytes, r * 100 + n));
      }
      result.renderers[renderer] = figures;
    }
    bytes = null;
    await screenProbe().useRenderer(result.initialRenderer);

    // Typing in a second terminal while the first one floods out of sight.
    await t.click('New terminal');
    await selectTerminal('Terminal 2');
    await readyShell();
    await selectTerminal('Terminal 1');
    term.type('cat ' + plan.file + ' ' + plan.file + ' ' + plan.file + '; echo "END-$((40 + 3))"\r');
    await sleep(300);
    await selectTerminal('Terminal 2');
    var stopFrames = frameGaps();
    result.floodEcho = (await echoSamples(plan.keys)).trips;
    result.floodFrames = stopFrames();
    await selectTerminal('Terminal 1');
    term.key('c', 67, { ctrlKey: true });
    await t.until(function () { return term.cursorLine() === PROMPT; }, 'the prompt after Ctrl+C', plan.timeoutMs);
    // The flood was still running when the samples ended unless the shell got to the marker.
    result.floodOutlastedSamples = !/^END-43$/m.test(term.text());
    result.consoleFaults = consoleFaults;
    await post('/_test/screens/events', result);
    await post('/_test/screens/events', { type: 'done' });
  }

  // The task notice flow of tests/gui/e2e_task_notice.sh: signs in, opens the local task the
  // driver names in the plan, allows its approval when the plan says so, and reports each step as
  // a "step" event. The driver keeps the window in the background around the notices.
  async function planned(key) {
    for (;;) {
      var plan = await fetch(SERVICE + '/_test/screens/plan').then(function (r) { return r.json(); });
      if (plan[key]) return plan;
      await sleep(200);
    }
  }
  async function taskNotice() {
    var step = function (name) { return post('/_test/screens/events', { type: 'step', name: name }); };
    await t.until(function () { return t.heading('Welcome to Vantorelle'); }, 'the sign-in screen');
    await t.click(/^Sign in/);
    await t.until(function () { return t.rows().length > 0; }, 'the task list');
    await step('signed-in');
    var task = await planned('threadId');
    t.navigate('/agent/chat?threadId=' + encodeURIComponent(task.threadId));
    await t.until(function () { return t.heading(task.title); }, 'the conversation');
    await step('opened');
    await t.until(function () { return t.find('[role="group"]', 'Approve: write_file'); }, 'the approval');
    await step('approval-shown');
    await planned('allow');
    // In a minimised window no animation frame comes: press without waiting for one.
    t.press(await t.waitButton('Allow'));
    await step('allowed');
    await t.until(function () { return t.find('p, li, div', /NOTES\.md is written/); }, 'the answer');
    await step('answered');
    await post('/_test/screens/events', { type: 'done' });
  }

  // The local MCP servers flow of tests/gui/local_mcp.mjs: a stdio server added in the dialog and
  // listed connected, then mcp.json edited in the sheet while the driver changes the file on disk
  // (the plan's "changed" and "changedAgain"): the conflict reloaded once, overwritten once.
  async function localMcp(plan) {
    var step = function (name, data) { return post('/_test/screens/events', Object.assign({ type: 'step', name: name }, data || {})); };
    var dialog = function () { return document.querySelector('[role="dialog"]'); };
    var inDialog = function (selector, name) { return dialog() && t.find(selector, name, dialog()); };
    var field = function (label) {
      var l = inDialog('label', label);
      return l && document.getElementById(l.htmlFor);
    };
    var type = function (el, value) {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    };
    var press = async function (name) { t.press(await t.until(function () { var b = inDialog('button', name); return b && !b.disabled && b; }, 'the button ' + name)); };
    var editorText = function () { var lines = dialog() && dialog().querySelector('.monaco-editor .view-lines'); return lines ? lines.textContent : ''; };
    var saveOn = function () { var b = inDialog('button', 'Save'); return !!b && !b.disabled; };
    var conflict = function () { return inDialog('[role="alert"]', /changed outside the app/); };
    // A space where the cursor stands, between tokens: an edit that keeps the file valid.
    var edit = async function () {
      var area = await t.until(function () { return dialog() && dialog().querySelector('.monaco-editor textarea'); }, 'the editor');
      // On a busy machine the editor may still be taking the file it just loaded, which replaces
      // an edit typed meanwhile: the space is typed again until the edit counts.
      for (var attempt = 1; ; attempt++) {
        area = dialog() && dialog().querySelector('.monaco-editor textarea') || area;
        area.focus();
        document.execCommand('insertText', false, ' ');
        try {
          // Ten seconds before typing again; the last try waits as long as any wait.
          await t.until(saveOn, 'Save to be on after the edit', attempt < 3 ? 10000 : PATIENCE);
          return;
        } catch (error) {
          if (attempt === 3) throw error;
        }
      }
    };

    await t.click(/^Sign in/);
    await t.until(function () { return t.rows().length > 0; }, 'the task list');
    t.navigate('/agent/customize?tab=mcps&where=local');
    await t.until(function () { return t.find('p, h2, h3, div', /^No MCP servers on this computer yet/); }, 'the empty list');

    await t.click('Add server');
    await t.until(function () { return inDialog('h2', 'Add MCP server'); }, 'the server dialog');
    type(field('Name'), 'notes');
    type(field('Description'), 'Echo and add, from the dev service');
    type(field('Command'), plan.commandLine);
    await press('Add server');
    var row = function () { return document.querySelector('[data-testid="mcp-server-notes"]'); };
    // The notice shows for a few seconds, which a busy machine can spend connecting the server:
    // it is read while it shows.
    var notice = null;
    await t.until(function () {
      var status = !dialog() && document.querySelector('[role="status"]');
      if (notice === null && status && status.textContent) notice = status.textContent;
      return !dialog() && row() && /Connected · 2 tools/.test(row().textContent);
    }, 'notes listed connected');
    await step('added', { row: row().textContent, notice: notice });

    await t.click('Edit mcp.json');
    await t.until(function () { return inDialog('h2', 'mcp.json · Global') && /"notes"/.test(editorText()); }, 'the file in the editor');
    await edit();
    await step('edited');
    await planned('changed');
    await press('Save');
    var banner = await t.until(conflict, 'the conflict');
    await step('conflict', { message: banner.textContent, reload: !!inDialog('button', 'Reload (lose my changes)'), overwrite: !!inDialog('button', 'Overwrite') });

    await press('Reload (lose my changes)');
    await t.until(function () { return !conflict() && /"outside"/.test(editorText()) && !saveOn(); }, 'the outside file in the editor');
    await step('reloaded');

    await edit();
    await step('edited-again');
    await planned('changedAgain');
    await press('Save');
    await t.until(conflict, 'the second conflict');
    await press('Overwrite');
    var saved = await t.until(function () { return !conflict() && !saveOn() && t.find('[role="status"]', /^Saved .*mcp\.json\. Changes reach new local tasks\.$/); }, 'the overwrite');
    await step('overwritten', { notice: saved.textContent });
    await press('Close');
    await t.until(function () { return !dialog(); }, 'the sheet to close');
    await post('/_test/screens/events', { type: 'done' });
  }

  // The tour's terminal steps under prompts of many lengths (tests/gui/terminal_prompts.mjs): for
  // each length, the driver writes the prompt that the shells' start files read, a new terminal
  // starts a shell, and the steps run in it as the tour runs them. The first shell tells how wide
  // the panel is; "edges" are the lengths around its width and twice its width, "all" every
  // length from 1 to twice the width.
  function promptLengths(which, cols) {
    var lengths = [];
    if (which === 'all') {
      for (var n = 1; n <= 2 * cols; n++) lengths.push(n);
      return lengths;
    }
    [1, 2, 3, cols - 2, cols - 1, cols, cols + 1, cols + 2, 2 * cols - 2, 2 * cols - 1, 2 * cols].forEach(function (n) {
      if (n >= 1 && lengths.indexOf(n) < 0) lengths.push(n);
    });
    return lengths;
  }

  /** The terminal tabs' names, and the selected one's. */
  function terminalTabs() {
    var names = [];
    var selected = null;
    document.querySelectorAll('[role="tab"]').forEach(function (tab) {
      var name = nameOf(tab);
      if (!/^Terminal \d+$/.test(name) || !visible(tab)) return;
      names.push(name);
      if (tab.getAttribute('aria-selected') === 'true') selected = name;
    });
    return { names: names, selected: selected };
  }

  async function terminalPrompts(plan) {
    var step = function (name, data) { return post('/_test/screens/events', Object.assign({ type: 'step', name: name }, data || {})); };
    t.press(await t.waitButton(/^Sign in/));
    await t.until(function () { return t.rows().length > 0; }, 'the task list');
    await t.localTaskPanel('Terminal');
    await t.until(function () { return term.screen(); }, 'the terminal screen');
    await term.started();
    // The panel may still be settling into its width: the size counts once two answers a moment
    // apart agree.
    var size = null;
    for (var k = 1; ; k++) {
      term.type('echo "size ' + k + ':" $(stty size)\r');
      var pattern = new RegExp('^size ' + k + ': (\\d+) (\\d+)$', 'm');
      var now = await t.until(function () { return pattern.exec(term.text()); }, 'the terminal size');
      if (size && now[1] === size[1] && now[2] === size[2]) break;
      if (k === 20) throw new Error('the terminal size does not settle');
      size = now;
      await sleep(1000);
    }
    var cols = Number(size[2]);
    var lengths = promptLengths(plan.lengths, cols);
    await step('size', { cols: cols, rows: Number(size[1]), lengths: lengths });
    for (var i = 0; i < lengths.length; i++) {
      var length = lengths[i];
      // Held until the driver has written the prompt for the next shell.
      await post('/_test/screens/events', { type: 'prompt', length: length, hold: true });
      var before = terminalTabs().names;
      await t.click('New terminal');
      var name = await t.until(function () {
        var tabs = terminalTabs();
        return tabs.selected && before.indexOf(tabs.selected) < 0 && term.screen() && tabs.selected;
      }, 'a new terminal for the prompt of ' + length);
      // The tour's terminal step, as it runs there.
      await term.started();
      term.type('echo "answer: $((6 * 7))"\r');
      await term.answered(/^answer: 42$/m, 'the shell\'s answer under the prompt of ' + length);
      // The shell did start with the driver's prompt (its length as the shell counts it), in a
      // panel as wide as the first one.
      term.type('echo "prompt length:" ${#PS1} "size:" $(stty size)\r');
      var got = await t.until(function () { return /^prompt length: (\d+) size: \d+ (\d+)$/m.exec(term.text()); }, 'the prompt\'s length');
      if (Number(got[1]) !== length) throw new Error('the shell of ' + name + ' has a prompt of ' + got[1] + ' characters, not ' + length);
      if (Number(got[2]) !== cols) throw new Error(name + ' is ' + got[2] + ' columns wide, the first terminal ' + cols);
      await step('prompt', { length: length, cols: cols });
      await t.click('Close ' + name);
      await t.until(function () { return terminalTabs().names.indexOf(name) < 0; }, name + ' to close');
    }
    await post('/_test/screens/events', { type: 'done' });
  }

  // The drafts flow of tests/gui/drafts.mjs: a draft typed in the local task's Files tab and left
  // unsaved, then (the plan's "phase", set by the driver before it presses Ctrl+R, kills the web
  // process, or closes the window and starts the host again) the same tab found again with its text
  // and unsaved mark; last the draft saved, and after the next Ctrl+R no draft comes back.
  async function drafts(plan) {
    var step = function (name, data) { return post('/_test/screens/events', Object.assign({ type: 'step', name: name }, data || {})); };
    var lines = function () { return document.querySelector('.monaco-editor .view-lines'); };
    var tab = function () { return t.find('[role="tab"]', /server\.ts/); };
    t.log('drafts: ' + plan.phase + ', kept: ' + Object.keys(localStorage).filter(function (k) { return k.indexOf('vantorelle-editor-draft:') === 0; }).length);
    if (plan.phase === 'type' || plan.phase === 'restart') {
      await t.until(function () { return t.heading('Welcome to Vantorelle'); }, 'the sign-in screen');
      await t.click(/^Sign in/);
    }
    await t.until(function () { return t.rows().length > 0; }, 'the task list');
    await t.localTaskPanel('Files');
    await t.until(function () { return document.querySelector('[role="tree"][aria-label="Workspace files"]'); }, 'the explorer');
    if (plan.phase === 'type') {
      t.press(await t.until(function () { return t.find('[role="treeitem"]', 'src'); }, 'the src folder'));
      t.press(await t.until(function () { return t.find('[role="treeitem"]', 'server.ts'); }, 'server.ts'));
      await t.until(function () { return lines() && lines().textContent.indexOf('createServer') >= 0; }, 'the editor');
      var area = document.querySelector('.monaco-editor textarea');
      area.focus();
      document.execCommand('insertText', false, plan.draft + '\n');
      await t.until(function () { return tab() && tab().querySelector('[data-testid="unsaved"]'); }, 'the unsaved mark');
      t.blur();
      await step('typed');
      return;
    }
    // The editor draws spaces as no-break spaces.
    var shown = function () { return lines() ? lines().textContent.replace(/\u00a0/g, ' ') : ''; };
    var restored = await t.until(function () { return tab() && shown().indexOf(plan.draft) >= 0 && (plan.phase !== 'restart' || shown().indexOf(plan.more) >= 0) && tab(); }, 'the draft again');
    await t.shot('files-draft-' + plan.phase);
    var seen = { unsaved: !!restored.querySelector('[data-testid="unsaved"]'), selected: restored.getAttribute('aria-selected') === 'true' };
    if (plan.phase === 'reload') {
      // A last line typed just before the window closes.
      var editor = document.querySelector('.monaco-editor textarea');
      editor.focus();
      document.execCommand('insertText', false, plan.more + '\n');
      t.blur();
    }
    // After the new start the driver looks at the file on disk before the save below: held until it has.
    await step('restored', Object.assign({ hold: plan.phase === 'restart' }, seen));
    if (plan.phase !== 'restart') return;
    await t.click('Save');
    await t.until(function () { return tab() && !tab().querySelector('[data-testid="unsaved"]'); }, 'the save');
    await step('saved');
  }

  // After the save and a reload: no draft comes back, and the file opens as saved.
  async function draftsAfterSave(plan) {
    var step = function (name, data) { return post('/_test/screens/events', Object.assign({ type: 'step', name: name }, data || {})); };
    var lines = function () { return document.querySelector('.monaco-editor .view-lines'); };
    var shown = function () { return lines() ? lines().textContent.replace(/\u00a0/g, ' ') : ''; };
    await t.until(function () { return t.rows().length > 0; }, 'the task list');
    await t.localTaskPanel('Files');
    await t.until(function () { return document.querySelector('[role="tree"][aria-label="Workspace files"]'); }, 'the explorer');
    // Kept drafts open their tabs as the Files tab shows: none may be there.
    var tabBack = !!t.find('[role="tab"]', /server\.ts/);
    var kept = Object.keys(localStorage).filter(function (k) { return k.indexOf('vantorelle-editor-draft:') === 0; }).length;
    t.press(await t.until(function () { return t.find('[role="treeitem"]', 'src'); }, 'the src folder'));
    t.press(await t.until(function () { return t.find('[role="treeitem"]', 'server.ts'); }, 'server.ts'));
    await t.until(function () { return shown().indexOf(plan.draft) >= 0; }, 'the saved text');
    var opened = t.find('[role="tab"]', /server\.ts/);
    await step('clean', { tabBack: tabBack, kept: kept, unsaved: !!(opened && opened.querySelector('[data-testid="unsaved"]')) });
    await post('/_test/screens/events', { type: 'done' });
  }

  async function main() {
    var plan = await fetch(SERVICE + '/_test/screens/plan').then(function (r) { return r.json(); });
    if (plan.mode === 'startup') return startup();
    if (plan.mode === 'shots') return tour(plan);
    if (plan.mode === 'terminal-bench') return terminalBench(plan);
    if (plan.mode === 'task-notice') return taskNotice();
    if (plan.mode === 'local-mcp') return localMcp(plan);
    if (plan.mode === 'terminal-prompts') return terminalPrompts(plan);
    if (plan.mode === 'drafts') return plan.phase === 'saved' ? draftsAfterSave(plan) : drafts(plan);
  }

  window.addEventListener('error', function (e) {
    post('/_test/screens/events', { type: 'error', message: 'page error: ' + e.message }).catch(function () {});
  });
  document.addEventListener('DOMContentLoaded', function () {
    main().catch(function (error) {
      post('/_test/screens/events', { type: 'error', message: String(error && error.message || error) }).catch(function () {});
    });
  });
})();
