// End-to-end checks of linked folders and workspace files, run inside the real web view by the
// workspace e2e host, whose build links one folder at start-up. Reports one JSON result.
(function () {
  'use strict';
  if (window.top !== window.self) return;
  var ipc = window.__VANTORELLE_IPC__;

  function settle(promise) {
    return promise.then(function (v) { return { resolved: v }; }, function (e) { return { rejected: e }; });
  }
  function pattern(n) {
    var b = new Uint8Array(n);
    for (var i = 0; i < n; i++) b[i] = (i * 7 + 3) & 255;
    return b;
  }
  function same(a, b) {
    if (!(a instanceof Uint8Array) || a.length !== b.length) return false;
    for (var i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }

  async function run() {
    var r = {};
    r.folders = await settle(ipc.invoke('local_folders_list', {}));
    var root = r.folders.resolved && r.folders.resolved[0] && r.folders.resolved[0].path;
    r.open = await settle(ipc.invoke('local_workspace_open', { root: root }));
    r.outside = await settle(ipc.invoke('local_workspace_open', { root: '/' }));
    r.missing = await settle(ipc.invoke('local_workspace_open', { root: root + '/nope' }));
    r.approval = await settle(ipc.invoke('local_folder_set_approval', { path: root, mode: 'auto' }));
    r.badMode = await settle(ipc.invoke('local_folder_set_approval', { path: root, mode: 'sometimes' }));
    r.unknownFolder = await settle(ipc.invoke('local_folder_set_approval', { path: '/', mode: 'auto' }));
    r.mkdir = await settle(ipc.invoke('local_fs_mkdir', { root: root, path: root + '/notes' }));
    r.write = await settle(ipc.invoke('local_fs_write', { root: root, path: root + '/notes/a.txt', text: 'héllo', etag: null }));
    r.read = await settle(ipc.invoke('local_fs_read', { root: root, path: root + '/notes/a.txt' }));
    r.staleWrite = await settle(ipc.invoke('local_fs_write', { root: root, path: root + '/notes/a.txt', text: 'x', etag: '"1-1"' }));
    r.escape = await settle(ipc.invoke('local_fs_read', { root: root, path: root + '/../outside.txt' }));
    r.tree = await settle(ipc.invoke('local_fs_tree', { root: root, path: root, depth: 2, cursor: null }));
    // The transfer limit exactly, then one byte over it.
    var big = pattern(94371840);
    r.upload = await settle(ipc.invoke('local_fs_upload', big, {
      headers: { 'x-vantorelle-root': encodeURIComponent(root), 'x-vantorelle-path': encodeURIComponent(root + '/notes/big.bin') }
    }));
    var t0 = performance.now();
    var down = await settle(ipc.invoke('local_fs_download', { root: root, path: root + '/notes/big.bin' }));
    // A figure for the log, not a check: how long the page waited for the 90 MiB.
    r.downloadMs = performance.now() - t0;
    r.delivery = ipc.deliveryPath ? ipc.deliveryPath() : 'poll';
    r.downloadExact = same(down.resolved, big);
    down = null;
    r.uploadTooLarge = await settle(ipc.invoke('local_fs_upload', pattern(94371841), {
      headers: { 'x-vantorelle-root': encodeURIComponent(root), 'x-vantorelle-path': encodeURIComponent(root + '/notes/huge.bin') }
    }));
    r.rename = await settle(ipc.invoke('local_fs_rename', { root: root, from: root + '/notes/a.txt', to: root + '/notes/big.bin', overwrite: false }));
    r.remove = await settle(ipc.invoke('local_fs_remove', { root: root, path: root + '/notes', recursive: false }));
    r.removeAll = await settle(ipc.invoke('local_fs_remove', { root: root, path: root + '/notes', recursive: true }));
    r.forgetOther = await settle(ipc.invoke('local_folder_forget', { path: '/' }));
    ipc.invoke('smoke_ok', { kind: 'e2e:' + JSON.stringify(r) });
  }

  function start() { run().catch(function (e) { ipc.invoke('smoke_ok', { kind: 'e2e:' + JSON.stringify({ fatal: String(e) }) }); }); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
