// The viewer's clipboard controller: a user who has control reads the host's clipboard
// into this device's clipboard or into the send box, and writes text or a PNG to the
// host's clipboard. Every transfer starts from a button; nothing is polled, logged or
// pasted on its own, and nothing of the content outlives the control that fetched it.
(function () {
  'use strict';

  const TEXT_LIMIT = 1048576;
  const IMAGE_LIMIT = 4194304;
  const ERROR_BODY_LIMIT = 16384;
  const ERROR_MESSAGE_LIMIT = 1024;
  const TRANSFER_TIMEOUT_MS = 12000;
  const TOAST_MS = 4000;
  const DOWNLOAD_RELEASE_MS = 1000;
  const SEND_BOX_CHARS = 2000;
  const SEND_BOX_BYTES = 6000;
  const DOWNLOAD_NAME = 'quorvel-clipboard.png';

  const LABELS = [
    ['clipboardButton', '获取剪贴板', 'Get clipboard'],
    ['readRemoteClipboard', '读取远程剪贴板', 'Read remote clipboard'],
    ['sendTextClipboard', '写入远程剪贴板', 'Copy to remote clipboard'],
    ['clipboardChooseImage', '选择 PNG', 'Choose PNG'],
    ['clipboardDialogTitle', '远程剪贴板', 'Remote clipboard'],
    ['clipboardDialogLead', '浏览器未能自动写入本机剪贴板。请点“重试复制”，或在文本框内复制文字；图片可下载 PNG。',
      'The browser could not write to the local clipboard. Retry, copy the text manually, or download the PNG.'],
    ['clipboardRetry', '重试复制', 'Retry copy'],
    ['clipboardDownload', '下载 PNG', 'Download PNG'],
    ['clipboardClose', '关闭', 'Close'],
  ];
  const TRANSFER_BUTTONS = ['clipboardButton', 'readRemoteClipboard', 'sendTextClipboard', 'clipboardChooseImage'];

  const TEXT = {
    stopped: ['控制已停止，请重试', 'Control stopped; try again'],
    timedOut: ['剪贴板请求超时，请重试', 'Clipboard request timed out; try again'],
    failed: ['剪贴板请求失败', 'Clipboard request failed'],
    hostFailed: ['剪贴板请求失败，请确认控制已开启', 'Clipboard request failed; check that control is enabled'],
    unsupported: ['远程剪贴板返回了不支持的格式', 'Unsupported remote clipboard format'],
    tooLarge: ['剪贴板内容超出大小限制', 'Clipboard content exceeds the size limit'],
    copied: ['已复制到本机剪贴板', "Copied to this device's clipboard"],
    imageInBox: ['远程剪贴板中是图片，请使用“获取剪贴板”复制或下载',
      'The remote clipboard contains an image. Use Get clipboard to copy or download it'],
    boxLimit: ['文字超过发送框的 2000 字 / 6000 字节限制，请使用“获取剪贴板”', 'Text exceeds the send box limit; use Get clipboard'],
    invalidText: ['剪贴板文字无效或超过 1 MiB', 'Invalid clipboard text or text exceeds 1 MiB'],
    written: ['已写入远程剪贴板，请在远程电脑上粘贴', 'Copied to the remote clipboard; paste on the remote computer'],
    chooseImage: ['请选择不超过 4 MiB 的 PNG 图片', 'Choose a PNG image up to 4 MiB'],
    imageChosen: ['已选择 PNG，点击“写入远程剪贴板”发送', 'PNG selected; choose Copy to remote clipboard to send'],
    stillDenied: ['浏览器仍拒绝写入，请手动复制文字或下载 PNG',
      'The browser still denies clipboard access; copy text manually or download the PNG'],
  };

  function utf8Length(text) {
    let bytes = 0;
    for (const ch of text) {
      const cp = ch.codePointAt(0);
      bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    }
    return bytes;
  }

  function codePoints(text) {
    let count = 0;
    for (const _ of text) count += 1;
    return count;
  }

  function concat(chunks, total) {
    const out = new Uint8Array(total);
    let at = 0;
    for (const chunk of chunks) {
      out.set(chunk, at);
      at += chunk.byteLength;
    }
    return out;
  }

  function create(options) {
    const opts = options || {};
    const doc = opts.document || document;
    const getState = opts.getState;
    const extraHeaders = typeof opts.headers === 'function' ? opts.headers : () => ({});
    const translate = typeof opts.translate === 'function' ? opts.translate : (zh) => zh;
    const release = typeof opts.release === 'function' ? opts.release : () => {};
    const fetchFn = typeof opts.fetch === 'function' ? opts.fetch : (...args) => window.fetch(...args);
    const endpoint = typeof opts.endpoint === 'string' ? opts.endpoint : '/api/clipboard';
    const $ = (id) => doc.getElementById(id);
    const say = (pair) => translate(pair[0], pair[1]);
    const fail = (pair) => new Error(say(pair));

    let busy = false;
    let transfer = null;      // the running transfer's abort controller
    let leaseKey = null;      // remembered at the last refresh
    let wasAllowed = true;    // so that the first refresh starts from a clean slate
    let capture = null;       // shown in the fallback dialog: {mime, text} or {mime, blob}
    let previewUrl = null;
    let pendingImage = null;  // a PNG file chosen for upload
    let hostText = false;     // the text box holds the host's text
    let toastTimer = null;

    function state() {
      const s = getState ? getState() : null;
      return s && typeof s === 'object' ? s : {};
    }

    function allowedIn(s) {
      const clip = s.clipboard && typeof s.clipboard === 'object' ? s.clipboard : {};
      return s.connected === true && s.controlling === true && s.hasFrame === true && s.inputGranted === true &&
        clip.read === true && clip.write === true && doc.visibilityState === 'visible';
    }

    function keyOf(s) {
      return String(s.epoch) + ':' + (typeof s.session === 'string' ? s.session : '');
    }

    function allowed() { return allowedIn(state()); }
    function currentKey() { return keyOf(state()); }

    function setText(el, text) {
      if (el && el.textContent !== text) el.textContent = text;
    }

    // ---- Wiping shown content ----------------------------------------------------------

    function clearCapture() {
      capture = null;
      if (previewUrl) {
        URL.revokeObjectURL(previewUrl);
        previewUrl = null;
      }
      const image = $('clipboardImage');
      image.removeAttribute('src');
      image.classList.add('hidden');
      const text = $('clipboardText');
      text.value = '';
      text.classList.add('hidden');
      $('clipboardDownload').classList.add('hidden');
    }

    function dropPendingImage() {
      pendingImage = null;
      setText($('clipboardSelection'), '');
      $('clipboardFile').value = '';
    }

    function closeClipboardDialog() {
      const dialog = $('clipboardDialog');
      if (dialog.open) dialog.close();
      clearCapture();
    }

    function wipe() {
      if (transfer) transfer.abort();
      transfer = null;
      busy = false;
      clearCapture();
      dropPendingImage();
      if (hostText) {
        $('textInput').value = '';
        hostText = false;
      }
      closeClipboardDialog();
      setText($('textError'), '');
    }

    // ---- Refresh -----------------------------------------------------------------------

    function refresh() {
      const s = state();
      const ok = allowedIn(s);
      const key = keyOf(s);
      // Content exists only while allowed, so losing it is what wipes; wiping again on
      // every later refresh would erase the send box's own errors while control stays on.
      if ((!ok && wasAllowed) || key !== leaseKey) wipe();
      wasAllowed = ok;
      leaseKey = key;
      for (const id of TRANSFER_BUTTONS) $(id).disabled = !(ok && !busy);
      $('clipboardRetry').disabled = !(ok && capture);
      for (const [id, zh, en] of LABELS) setText($(id), translate(zh, en));
      if (pendingImage) setText($('clipboardSelection'), say(TEXT.imageChosen));
    }

    // ---- Messages ------------------------------------------------------------------------

    function toast(message) {
      const el = $('appToast');
      el.textContent = message;
      el.classList.remove('hidden');
      clearTimeout(toastTimer);
      toastTimer = setTimeout(() => {
        toastTimer = null;
        el.classList.add('hidden');
      }, TOAST_MS);
    }

    function report(message) {
      setText($('textError'), message);
      toast(message);
    }

    // ---- The transfer frame ----------------------------------------------------------------

    async function run(work) {
      if (busy || !allowed()) return;
      release();
      busy = true;
      const controller = new AbortController();
      transfer = controller;
      const key = currentKey();
      leaseKey = key;
      let timedOut = false;
      const timer = setTimeout(() => {
        timedOut = true;
        controller.abort();
      }, TRANSFER_TIMEOUT_MS);
      refresh();
      const check = () => {
        if (transfer !== controller || controller.signal.aborted || !allowed() || currentKey() !== key) {
          throw fail(TEXT.stopped);
        }
      };
      try {
        await work(controller.signal, check);
      } catch (err) {
        if (transfer === controller && allowed()) {
          report(timedOut ? say(TEXT.timedOut) : (err && err.message) || say(TEXT.failed));
        }
      } finally {
        clearTimeout(timer);
        if (transfer === controller) {
          transfer = null;
          busy = false;
          refresh();
        }
      }
    }

    // ---- Answers -------------------------------------------------------------------------

    // Reads at most `limit` bytes; `over` says whether more would have followed.
    async function readBody(response, limit, check) {
      const chunks = [];
      let total = 0;
      if (!response.body) return { bytes: new Uint8Array(0), over: false };
      const reader = response.body.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        check();
        if (done) break;
        if (total + value.byteLength > limit) {
          chunks.push(value.subarray(0, limit - total));
          total = limit;
          reader.cancel().catch(() => {});
          return { bytes: concat(chunks, total), over: true };
        }
        chunks.push(value);
        total += value.byteLength;
      }
      return { bytes: concat(chunks, total), over: false };
    }

    // The host's own message for a failure status, shown as sent.
    async function hostMessage(response, check) {
      let message = null;
      try {
        const { bytes } = await readBody(response, ERROR_BODY_LIMIT, () => {});
        const body = JSON.parse(new TextDecoder('utf-8').decode(bytes));
        if (body && typeof body.error === 'string') message = Array.from(body.error).slice(0, ERROR_MESSAGE_LIMIT).join('');
      } catch (_) {
        message = null;
      }
      check();
      return message || say(TEXT.hostFailed);
    }

    async function readAnswer(response, check) {
      if (!response.ok) throw new Error(await hostMessage(response, check));
      const type = (response.headers.get('content-type') || '').split(';')[0].trim().toLowerCase();
      if (type !== 'text/plain' && type !== 'image/png') {
        if (response.body) response.body.cancel().catch(() => {});
        throw fail(TEXT.unsupported);
      }
      const limit = type === 'text/plain' ? TEXT_LIMIT : IMAGE_LIMIT;
      const length = response.headers.get('content-length');
      if (length !== null && Number(length) > limit) {
        if (response.body) response.body.cancel().catch(() => {});
        throw fail(TEXT.tooLarge);
      }
      const { bytes, over } = await readBody(response, limit, check);
      if (over) throw fail(TEXT.tooLarge);
      if (type === 'text/plain') return { mime: type, text: new TextDecoder('utf-8').decode(bytes) };
      return { mime: type, blob: new Blob([bytes], { type: 'image/png' }) };
    }

    function readRemote(signal) {
      return fetchFn(endpoint, { method: 'GET', cache: 'no-store', headers: extraHeaders(), signal: signal });
    }

    // ---- This device's clipboard -------------------------------------------------------------

    async function copyLocal(payload) {
      try {
        const clip = navigator.clipboard;
        if (!clip) return false;
        if (payload.mime === 'text/plain') {
          await clip.writeText(payload.text);
        } else {
          if (typeof ClipboardItem !== 'function') return false;
          await clip.write([new ClipboardItem({ 'image/png': payload.blob })]);
        }
        return true;
      } catch (_) {
        return false;
      }
    }

    function showFallback(payload) {
      const dialog = $('clipboardDialog');
      clearCapture();
      capture = payload;
      setText($('clipboardError'), '');
      const text = $('clipboardText');
      if (payload.mime === 'text/plain') {
        text.value = payload.text;
        text.classList.remove('hidden');
      } else {
        previewUrl = URL.createObjectURL(payload.blob);
        const image = $('clipboardImage');
        image.src = previewUrl;
        image.classList.remove('hidden');
        $('clipboardDownload').classList.remove('hidden');
      }
      if (!dialog.open) dialog.showModal();
      if (payload.mime === 'text/plain') {
        text.focus();
        text.select();
      }
    }

    // ---- The three flows -------------------------------------------------------------------

    function getRemote(intoSendBox) {
      const toBox = intoSendBox === true;
      return run(async (signal, check) => {
        const response = await readRemote(signal);
        check();
        const payload = await readAnswer(response, check);
        if (toBox) {
          if (payload.mime !== 'text/plain') throw fail(TEXT.imageInBox);
          if (codePoints(payload.text) > SEND_BOX_CHARS || utf8Length(payload.text) > SEND_BOX_BYTES) {
            throw fail(TEXT.boxLimit);
          }
          dropPendingImage();
          $('textInput').value = payload.text;
          hostText = true;
          setText($('textError'), '');
          return;
        }
        const copied = await copyLocal(payload);
        check();
        if (copied) toast(say(TEXT.copied));
        else showFallback(payload);
      });
    }

    function putRemote() {
      return run(async (signal, check) => {
        let body;
        let type;
        if (pendingImage) {
          body = pendingImage;
          type = 'image/png';
        } else {
          body = $('textInput').value;
          type = 'text/plain';
          if (body.includes('\u0000') || utf8Length(body) > TEXT_LIMIT) throw fail(TEXT.invalidText);
        }
        const headers = Object.assign({}, extraHeaders(), { 'Content-Type': type });
        const response = await fetchFn(endpoint, { method: 'PUT', cache: 'no-store', headers: headers, body: body, signal: signal });
        check();
        if (!response.ok) throw new Error(await hostMessage(response, check));
        if (response.body) response.body.cancel().catch(() => {});
        dropPendingImage();
        setText($('textError'), '');
        toast(say(TEXT.written));
      });
    }

    // ---- Choosing an image -------------------------------------------------------------------

    function acceptImage(file) {
      if (!allowed() || !file || file.type !== 'image/png' || file.size > IMAGE_LIMIT) {
        setText($('textError'), say(TEXT.chooseImage));
        return;
      }
      pendingImage = file;
      setText($('clipboardSelection'), say(TEXT.imageChosen));
      setText($('textError'), '');
    }

    function pastedPng(event) {
      const items = event.clipboardData ? Array.from(event.clipboardData.items || []) : [];
      const item = items.find((i) => i.kind === 'file' && i.type === 'image/png');
      return item ? item.getAsFile() : null;
    }

    // ---- Fallback dialog buttons ------------------------------------------------------------

    async function retryCopy() {
      if (!allowed() || !capture) return;
      const shown = capture;
      const key = currentKey();
      const copied = await copyLocal(shown);
      if (!allowed() || currentKey() !== key || capture !== shown) return;
      if (copied) {
        closeClipboardDialog();
        toast(say(TEXT.copied));
      } else {
        setText($('clipboardError'), say(TEXT.stillDenied));
      }
      refresh();
    }

    function download() {
      if (!allowed() || !capture || !capture.blob) return;
      const url = URL.createObjectURL(capture.blob);
      const link = doc.createElement('a');
      link.href = url;
      link.download = DOWNLOAD_NAME;
      link.click();
      setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_RELEASE_MS);
    }

    // ---- Wiring ------------------------------------------------------------------------------

    $('clipboardButton').addEventListener('click', () => { getRemote(false); });
    $('readRemoteClipboard').addEventListener('click', () => { getRemote(true); });
    $('sendTextClipboard').addEventListener('click', () => { putRemote(); });
    $('clipboardChooseImage').addEventListener('click', () => {
      if (allowed()) $('clipboardFile').click();
    });
    $('clipboardFile').addEventListener('change', (event) => {
      const files = event.target.files;
      const file = files && files.length ? files[0] : null;
      if (!file) return;
      acceptImage(file);
      if (pendingImage !== file) $('clipboardFile').value = '';
    });
    $('textInput').addEventListener('paste', (event) => {
      if (!allowed()) return;
      const file = pastedPng(event);
      if (!file) return;
      event.preventDefault();
      acceptImage(file);
    });
    $('textInput').addEventListener('input', () => {
      if (pendingImage) dropPendingImage();
      hostText = false;
    });
    $('textDialog').addEventListener('close', () => { if (pendingImage) dropPendingImage(); });
    $('clipboardRetry').addEventListener('click', () => { retryCopy(); });
    $('clipboardDownload').addEventListener('click', download);
    $('clipboardClose').addEventListener('click', closeClipboardDialog);
    // Escape closes the modal dialog without our button: the shown content goes with it.
    $('clipboardDialog').addEventListener('close', () => {
      if (!$('clipboardDialog').open && capture) {
        clearCapture();
        refresh();
      }
    });
    doc.addEventListener('visibilitychange', refresh);

    refresh();
    return Object.freeze({ refresh: refresh, getRemote: getRemote, putRemote: putRemote });
  }

  window.QvrClipboard = Object.freeze({ create: create });
})();
