// Requests to the host's HTTP API with the session token and a timeout.

import { S } from './state.js';

const SESSION_TIMEOUT_MS = 8000;

export function authHeaders() {
  return S.sessionToken ? { Authorization: 'Bearer ' + S.sessionToken } : {};
}

export async function request(path, options, timeoutMs) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  try {
    return await fetch(path, Object.assign({ cache: 'no-store', signal: abort.signal }, options));
  } finally {
    clearTimeout(timer);
  }
}

export function sessionCheck() {
  return request('/api/session', { headers: authHeaders() }, SESSION_TIMEOUT_MS);
}
