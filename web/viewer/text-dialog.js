// The text dialog: a text typed into the remote window, refused here when the host would.

import { S } from './state.js';
import { $, closeDialog } from './dom.js';
import { lt } from './i18n.js';
import { send } from './sending.js';
import { releaseInput, shownPicture } from './input.js';

const TEXT_MAX_CHARS = 2000;
const TEXT_MAX_BYTES = 6000;
const TEXT_TOO_LONG = ['最多 2000 字 / 6000 UTF-8 字节（表情符号可能占更多字节）',
  'At most 2000 characters / 6000 UTF-8 bytes (emoji may use more bytes)'];
// The host's own refusal of a text; the page refuses it first instead of losing the session.
const TEXT_REFUSED_BY_HOST = '文本最多 2000 字 / 6000 UTF-8 字节，且不能含空字符';

// Lone surrogates become U+FFFD, so the bytes counted are the bytes the host gets.
function wellFormed(text) {
  if (typeof text.toWellFormed === 'function') return text.toWellFormed();
  return text.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD');
}

export function openTextDialog() {
  if (!S.controlling) return;
  closeDialog('settingsDialog');
  releaseInput();
  const d = $('textDialog');
  if (!d.open) d.showModal();
  $('textInput').focus();
}

export function submitText(event) {
  if (event.submitter !== $('sendText')) return; // the other submitters are the form's
  event.preventDefault();
  const text = wellFormed($('textInput').value);
  let chars = 0;
  for (const _ of text) chars += 1;
  if (chars > TEXT_MAX_CHARS || new TextEncoder().encode(text).length > TEXT_MAX_BYTES) {
    $('textError').textContent = lt(TEXT_TOO_LONG);
    return;
  }
  if (text.includes('\u0000')) {
    $('textError').textContent = lt(TEXT_REFUSED_BY_HOST);
    return;
  }
  if (text !== '' && S.controlling) send({ type: 'text', text: text });
  $('textInput').value = '';
  $('textError').textContent = '';
  closeDialog('textDialog');
  const picture = shownPicture();
  if (picture) picture.focus({ preventScroll: true });
}
