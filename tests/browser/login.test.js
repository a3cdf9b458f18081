// Login, the session check, sign-out and the restored page, against the real host.
'use strict';
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { suite, waitForRequest, test } = require('./harness');

const PASSWORD = 'secret123';
const BEARER = /^Bearer [0-9a-f]{64}$/;

async function loginShown(page) {
  await page.locator('#loginView:not(.hidden)').waitFor();
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'password');
}

async function deskShown(page) {
  await page.locator('#deskView:not(.hidden)').waitFor();
  assert.equal(await page.isVisible('#loginView'), false);
}

// Submits one password and waits until the page has dealt with the host's answer.
async function submit(page, password) {
  await page.fill('#password', password);
  const answer = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/login');
  await page.click('#loginButton');
  await answer;
  await page.waitForFunction(() => !document.getElementById('loginButton').disabled);
}

function curlStatus(url, headers = []) {
  const args = ['-s', '-o', '/dev/null', '-w', '%{http_code}'];
  for (const h of headers) args.push('-H', h);
  return execFileSync('curl', [...args, url], { encoding: 'utf8' });
}

for (const [lang, query, wrong, limited] of [
  ['Chinese', '/', '访问密码不正确', '尝试过于频繁，请 60 秒后重试'],
  ['English', '/?lang=en', 'Incorrect access password.', 'Too many attempts. Try again in 60 seconds.'],
]) {
  suite(`wrong passwords in ${lang}`, { password: PASSWORD }, (env) => {
    test('five refusals, then the rate limit', async (t) => {
      const page = await env.open(t, query);
      await loginShown(page);
      const shown = [];
      for (let i = 0; i < 6; ++i) {
        await submit(page, 'not-the-password');
        shown.push(await page.textContent('#loginError'));
      }
      assert.deepEqual(shown, [wrong, wrong, wrong, wrong, wrong, limited]);
      assert.equal(await page.isVisible('#deskView'), false);
      assert.equal(await page.inputValue('#password'), 'not-the-password', 'a refused password stays in the field');
    });
  });
}

suite('sign in and out', { password: PASSWORD }, (env) => {
  test('a correct login opens the desk with the token in memory only; a reload comes back by cookie', async (t) => {
    const page = await env.open(t, '/');
    await loginShown(page);
    const login = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/login');
    const sessionCheck = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/session' && r.headers().authorization);
    await page.fill('#password', PASSWORD);
    await page.click('#loginButton');
    const token = (await (await login).json()).sessionToken;
    assert.match(token, /^[0-9a-f]{64}$/);
    await deskShown(page);
    assert.equal(await page.inputValue('#password'), '');
    assert.equal((await sessionCheck).headers().authorization, 'Bearer ' + token);

    const kept = await page.evaluate(() => ({
      url: location.href,
      local: JSON.stringify(Object.entries(localStorage)),
      session: JSON.stringify(Object.entries(sessionStorage)),
      cookie: document.cookie,
    }));
    for (const [where, text] of Object.entries(kept)) assert.ok(!text.includes(token), `token in ${where}`);

    const again = waitForRequest(page, '/api/session');
    await page.reload();
    assert.equal((await again).headers().authorization, undefined, 'after a reload only the cookie can carry the login');
    await deskShown(page);
  });

  test('sign-out revokes the token and shows the login view', async (t) => {
    const page = await env.open(t, '/');
    await loginShown(page);
    const sessionCheck = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/session' && r.headers().authorization);
    await page.fill('#password', PASSWORD);
    await page.click('#loginButton');
    await deskShown(page);
    const bearer = (await sessionCheck).headers().authorization;
    assert.match(bearer, BEARER);
    assert.equal(curlStatus(env.url + '/api/session', ['Authorization: ' + bearer]), '200');

    await page.click('#toolbarToggle');
    assert.equal(await page.getAttribute('#toolbarToggle', 'aria-expanded'), 'true');
    assert.equal(await page.textContent('#toolbarToggle'), '收起工具栏');
    const logout = waitForRequest(page, '/api/logout', 'POST');
    await page.click('#logoutButton');
    assert.equal((await logout).headers().authorization, bearer);
    await loginShown(page);
    assert.equal(await page.textContent('#loginError'), '已退出');
    assert.equal(curlStatus(env.url + '/api/session', ['Authorization: ' + bearer]), '401');

    // The cookie was cleared too: a reload stays at the login.
    await page.reload();
    await loginShown(page);
    assert.equal(await page.isVisible('#deskView'), false);
  });

  test('a page restored from the back-forward cache leaves the desk for the login', async (t) => {
    const page = await env.open(t, '/');
    await loginShown(page);
    await submit(page, PASSWORD);
    await deskShown(page);
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pageshow', { persisted: true })));
    await loginShown(page);
    assert.equal(await page.textContent('#loginError'), '页面已恢复，请重新连接');
    assert.equal(await page.isVisible('#deskView'), false);
  });

  test('a submit during the first session check waits for it and is then sent', async (t) => {
    let release;
    const held = new Promise((r) => { release = r; });
    const page = await env.open(t, '/', {
      before: (p) => p.route('**/api/session', async (route) => { await held; await route.continue(); }),
    });
    await page.fill('#password', PASSWORD);
    let logins = 0;
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/login') logins += 1; });
    await page.click('#loginButton');
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(logins, 0, 'no login while the first check is pending');
    release();
    await deskShown(page);
    assert.equal(logins, 1);
  });
});
