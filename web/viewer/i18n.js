// Renders a text pair or a host message in the page's language.

import { S } from './state.js';
import { SERVER_EN } from './texts.js';

export function t(zh, en) { return S.lang === 'en' ? en : zh; }

// A pair is ours; a plain string is the host's message, translated when we know it.
export function lt(text) {
  if (Array.isArray(text)) return t(text[0], text[1]);
  if (typeof text !== 'string') return '';
  if (S.lang === 'en' && SERVER_EN.has(text)) return SERVER_EN.get(text);
  return text;
}
