// Loads the WebXR view, an ES module, only when this classic script runs, so a browser or
// a network that cannot load it leaves the rest of the page working.
(function () {
  'use strict';
  function text(zh, en) {
    try {
      return window.LarkspireXR.getState().language === 'en' ? en : zh;
    } catch (_) {
      return zh;
    }
  }
  import('./webxr.js').catch(function (err) {
    const message = err && err.message ? err.message : String(err);
    const notice = document.getElementById('xrNotice');
    if (notice) {
      notice.textContent = text('WebXR 模块加载失败：' + message + '。请刷新页面重试。',
        'WebXR module failed to load: ' + message + ' Reload the page to retry.');
      notice.classList.remove('hidden');
    }
    const button = document.getElementById('xrButton');
    if (button) button.disabled = true;
    console.error('Larkspire XR module load failed', err);
  });
})();
