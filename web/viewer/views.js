// The login card and the desk: login, sign-out and the start sequence.

import { S, hooks } from './state.js';
import { $, closeDialog } from './dom.js';
import { lt, t } from './i18n.js';
import { authHeaders, request, sessionCheck } from './http.js';
import { recoveryPending } from './control-rules.js';
import { stopTakeoverWatch } from './takeover.js';
import { connect, disposeSocket } from './connection.js';

const LOGIN_TIMEOUT_MS = 12000;
const LOGOUT_TIMEOUT_MS = 8000;
let initialAuthPending = true;
let deferredLogin = false;

function showDesk() {
  S.wanted = true;
  $('loginView').classList.add('hidden');
  $('deskView').classList.remove('hidden');
  connect();
}

export function showLogin(message) {
  closeDialog('settingsDialog');
  S.wanted = false;
  stopTakeoverWatch();
  disposeSocket();
  S.sessionToken = null;
  $('deskView').classList.add('hidden');
  $('loginView').classList.remove('hidden');
  $('loginError').textContent = message || '';
  $('password').type = 'password';
  $('showPassword').textContent = t('显示', 'Show');
  $('password').focus();
}

async function readJson(res) {
  try {
    const body = await res.json();
    return body && typeof body === 'object' ? body : {};
  } catch (_) {
    return {};
  }
}

export async function onLoginSubmit(event) {
  event.preventDefault();
  if (initialAuthPending) {
    deferredLogin = true;
    return;
  }
  if (S.wanted && $('loginView').classList.contains('hidden')) return;
  S.epoch += 1;
  const ticket = S.epoch;
  const button = $('loginButton');
  button.disabled = true;
  $('loginError').textContent = '';
  try {
    const res = await request('/api/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ password: $('password').value }),
    }, LOGIN_TIMEOUT_MS);
    const body = await readJson(res);
    if (!res.ok) throw new Error(typeof body.error === 'string' ? lt(body.error) : t('无法登录', 'Could not sign in'));
    if (ticket !== S.epoch) return;
    S.sessionToken = typeof body.sessionToken === 'string' ? body.sessionToken : null;
    $('password').value = '';
    showDesk();
  } catch (err) {
    $('loginError').textContent = (err && err.message) || t('无法登录', 'Could not sign in');
  } finally {
    button.disabled = false;
  }
}

export async function onLogout() {
  S.wanted = false;
  stopTakeoverWatch();
  disposeSocket();
  let ok = false;
  try {
    const res = await request('/api/logout', { method: 'POST', headers: authHeaders() }, LOGOUT_TIMEOUT_MS);
    ok = res.ok;
  } catch (_) {
    ok = false;
  }
  showLogin(ok ? t('已退出', 'Signed out')
    : t('已断开控制，但未能确认服务器退出。请恢复网络后重新退出，或在 App 停止共享。',
      'Control was disconnected, but the host did not confirm the sign-out. Restore the network and sign out again, or stop sharing in the host app.'));
}

export async function startSequence() {
  const ticket = S.epoch;
  try {
    const res = await sessionCheck();
    initialAuthPending = false;
    if (ticket !== S.epoch) return;
    if (res.ok || (recoveryPending() && res.status !== 401)) {
      showDesk();
      return;
    }
    showLogin();
    if (deferredLogin && $('password').value !== '') $('loginForm').requestSubmit();
  } catch (_) {
    initialAuthPending = false;
    if (ticket !== S.epoch) return;
    if (recoveryPending()) showDesk();
    else showLogin(t('无法连接服务端', 'Could not reach the host'));
  } finally {
    deferredLogin = false;
  }
}

// Called back by modules this one imports, which cannot import it in turn.
Object.assign(hooks, { showLogin });
