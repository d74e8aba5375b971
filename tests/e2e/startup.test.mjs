// Start-up of the real program: its window, the site it opens, the page scripts in every
// document, the toast, the activation shortcut, the stops and the data directory.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Session, WINDOWS_UA, programPath, readConfig, reportScript, waitFor } from './harness.mjs';

const FIELDS = ['url', 'hide_title_bar', 'fullscreen', 'width', 'height', 'resizable', 'url_type',
  'always_on_top', 'disabled_web_shortcuts', 'activation_shortcut'];

// Records what the page sees while its own first script runs and once its document is ready,
// then moves on to the second document.
const orderPage = `<!doctype html><html><head>${reportScript}<script>
  const seen = {
    page: location.pathname,
    atHead: {
      config: typeof wevoConfig === 'object' ? wevoConfig : null,
      keys: typeof wevoConfig === 'object' ? Object.keys(wevoConfig) : null,
      toast: typeof window.wevoToast,
    },
  };
  // On window: runs after every document-ready listener and after the style script's.
  window.addEventListener('DOMContentLoaded', () => {
    seen.atReady = { toast: typeof window.wevoToast, styles: document.querySelectorAll('style').length };
    report(seen).then(() => { if (location.pathname === '/') location.href = '/second'; });
  });
</script></head><body><h1>order</h1></body></html>`;

// Captures the style text exactly as the toast script sets it, then follows one box to its end.
const toastPage = `<!doctype html><html><head>${reportScript}<script>
  const cssText = Object.getOwnPropertyDescriptor(CSSStyleDeclaration.prototype, 'cssText');
  const styles = [];
  Object.defineProperty(CSSStyleDeclaration.prototype, 'cssText', {
    configurable: true,
    get() { return cssText.get.call(this); },
    set(value) { styles.push(value); cssText.set.call(this, value); },
  });
  document.addEventListener('DOMContentLoaded', () => {
    const start = performance.now();
    wevoToast('<b>saved</b> file');
    const box = document.body.lastElementChild;
    const seen = { style: styles[0], html: box.innerHTML, tag: box.tagName,
      bottom: getComputedStyle(box).bottom, right: getComputedStyle(box).right };
    const poll = setInterval(() => {
      if (box.style.opacity === '0' && seen.fadeAt === undefined) {
        seen.fadeAt = performance.now() - start;
        seen.transition = box.style.transition;
      }
      if (!box.isConnected) {
        seen.removedAt = performance.now() - start;
        clearInterval(poll);
        report(seen);
      }
    }, 20);
  });
</script></head><body><h1>toast</h1></body></html>`;

const s = await Session.start('startup', {
  pages: { '/': orderPage, '/second': orderPage, '/toast': toastPage },
});
after(() => s.close());

async function closeAndWait(app) {
  await s.x('wmctrl', ['-c', 'Orsel']);
  return s.waitExit(app);
}

test('opens the first record\'s site in a 1200x780 window titled Orsel', { timeout: 90000 }, async () => {
  const app = s.launch();
  const win = await s.waitForWindow('Orsel');
  assert.equal(await s.title(win), 'Orsel');
  const geometry = await waitFor(async () => {
    const g = await s.geometry(win);
    return g.width === 1200 && g.height === 780 ? g : null;
  }, { timeout: 10000, what: 'a 1200x780 client area' }).catch(async () => s.geometry(win));
  assert.deepEqual([geometry.width, geometry.height], [1200, 780]);

  const first = await s.waitForReport((r) => r.body.page === '/');
  const second = await s.waitForReport((r) => r.body.page === '/second');
  const request = s.requests.find((r) => r.path === '/');
  assert.equal(request.headers['user-agent'], WINDOWS_UA);

  // The same object in every document, made from the first record only, keys in record order;
  // it exists before the page's first script; the toast and the style sheet exist once the
  // document is ready but not before.
  const expected = readConfig('startup').windows[0];
  for (const { body } of [first, second]) {
    assert.deepEqual(body.atHead.config, expected);
    assert.deepEqual(body.atHead.keys, FIELDS);
    assert.equal(body.atHead.toast, 'undefined');
    assert.equal(body.atReady.toast, 'function');
    assert.ok(body.atReady.styles >= 1, 'the style script added its sheet');
  }

  const dataDir = path.join(s.dirs.dataHome, 'Orsel');
  assert.ok(statSync(dataDir).isDirectory());
  const done = await closeAndWait(app);
  assert.equal(done.code, 0, done.stderr);
});

test('wevoToast shows a box with the exact style and removes it after 3.5 s', { timeout: 90000 }, async () => {
  s.dirs = s.freshDirs();
  s.pages['/'] = toastPage;
  const app = s.launch();
  const { body } = await s.waitForReport((r) => r.body.removedAt !== undefined);
  assert.equal(body.style,
    'max-width:60%;min-width: 80px;padding:0 12px;height: 32px;color: rgb(255, 255, 255);' +
    'line-height: 32px;text-align: center;border-radius: 8px;position: fixed; bottom:24px;' +
    'right: 28px;z-index: 999999;background: rgba(0, 0, 0,.8);font-size: 13px;');
  assert.equal(body.tag, 'DIV');
  assert.equal(body.html, '<b>saved</b> file');
  assert.deepEqual([body.bottom, body.right], ['24px', '28px']);
  assert.equal(body.transition, 'transform 0.5s ease-in, opacity 0.5s ease-in');
  assert.ok(body.fadeAt >= 3000, `faded at ${body.fadeAt} ms`);
  assert.ok(body.removedAt >= 3500 && body.removedAt > body.fadeAt, `removed at ${body.removedAt} ms`);
  await app.stop();
  s.pages['/'] = orderPage;
});

test('cookies and local storage survive a restart in the data directory', { timeout: 120000 }, async () => {
  s.dirs = s.freshDirs();
  s.pages['/'] = `<!doctype html><html><head>${reportScript}<script>
    document.cookie = 'kept=1; max-age=3600; path=/';
    localStorage.setItem('kept', 'yes');
    report({ stored: true });
  </script></head><body>store</body></html>`;
  let app = s.launch();
  await s.waitForWindow('Orsel');
  await s.waitForReport((r) => r.body.stored);
  let done = await closeAndWait(app);
  assert.equal(done.code, 0, done.stderr);
  assert.ok(readdirSync(path.join(s.dirs.dataHome, 'Orsel')).length > 0, 'browsing data kept');

  s.pages['/'] = `<!doctype html><html><head>${reportScript}<script>
    report({ cookie: document.cookie, local: localStorage.getItem('kept') });
  </script></head><body>read</body></html>`;
  const before = s.requests.length;
  app = s.launch();
  const { body } = await s.waitForReport((r) => r.body.local !== undefined);
  assert.equal(body.cookie, 'kept=1');
  assert.equal(body.local, 'yes');
  assert.equal(s.requests.slice(before).find((r) => r.path === '/').headers.cookie, 'kept=1');
  done = await closeAndWait(app);
  assert.equal(done.code, 0, done.stderr);
  s.pages['/'] = orderPage;
});

test('configurations it cannot run stop with a message and exit status 101', { timeout: 120000 }, async () => {
  const root = s.freshDirs().root;
  writeFileSync(path.join(root, 'file'), 'a file where a folder would go');
  const cases = [
    { config: 'startup-no-window', message: 'At least one window configuration is required' },
    { config: 'startup-bad-type', message: 'url type can only be web or local' },
    { config: 'startup-bad-shortcut', message: /^Error registering global evoke shortcuts!: .*Nope/ },
    { config: 'startup', env: { XDG_DATA_HOME: path.join(root, 'file', 'share') },
      message: `Can't create dir ${path.join(root, 'file', 'share', 'Orsel')}` },
    { config: 'startup', env: { XDG_DATA_HOME: undefined, HOME: undefined },
      message: 'Failed to get data dirname' },
  ];
  for (const c of cases) {
    const app = s.launch({ program: programPath(c.config), env: c.env });
    const done = await s.waitExit(app);
    const lines = done.stderr.split('\n').filter(Boolean);
    assert.equal(done.code, 101, `${c.config}: ${done.stderr}`);
    if (c.message instanceof RegExp) assert.match(lines.at(-1), c.message);
    else assert.equal(lines.at(-1), c.message, c.config);
  }
});

test('a fresh account whose data folder has no parents yet starts and makes them', { timeout: 120000 }, async () => {
  const cases = [
    { name: 'no XDG_DATA_HOME and no ~/.local/share', env: () => ({ XDG_DATA_HOME: undefined }),
      data: (dirs) => path.join(dirs.home, '.local', 'share', 'Orsel') },
    { name: 'XDG_DATA_HOME not made yet', env: (dirs) => ({ XDG_DATA_HOME: path.join(dirs.root, 'new', 'share') }),
      data: (dirs) => path.join(dirs.root, 'new', 'share', 'Orsel') },
  ];
  for (const c of cases) {
    s.dirs = s.freshDirs();
    const app = s.launch({ env: c.env(s.dirs) });
    await s.waitForWindow('Orsel');
    await s.waitForReport((r) => r.time >= app.started && r.body.page === '/');
    assert.ok(statSync(c.data(s.dirs)).isDirectory(), c.name);
    const done = await closeAndWait(app);
    assert.equal(done.code, 0, `${c.name}: ${done.stderr}`);
  }
});

test('a local url opens the built-in asset page', { timeout: 90000 }, async (t) => {
  const local = await Session.start('startup-local', { port: 28101 });
  t.after(() => local.close());
  const app = local.launch();
  const { body } = await local.waitForReport((r) => r.body.page === 'asset');
  assert.equal(body.wevoConfig.url, 'index.html');
  assert.equal(body.wevoConfig.url_type, 'local');
  assert.doesNotMatch(body.href, /^(http|data|file):/);
  await app.stop();
});

test('the activation shortcut hides and shows the window', { timeout: 90000 }, async (t) => {
  const keyed = await Session.start('startup-shortcut', {
    pages: { '/': '<!doctype html><title>shortcut</title><h1>shortcut</h1>' },
  });
  t.after(() => keyed.close());
  const app = keyed.launch();
  const win = await keyed.waitForWindow('Orsel');
  const viewable = (want) => waitFor(async () => (await keyed.geometry(win)).viewable === want,
    { timeout: 10000, what: want ? 'window shown' : 'window hidden' });

  await keyed.key('ctrl+alt+k');
  await viewable(false);
  await keyed.key('ctrl+alt+k');
  await viewable(true);
  await waitFor(async () => (await keyed.x('xdotool', ['getactivewindow'])).trim() === win,
    { timeout: 10000, what: 'focus' });
  await keyed.key('ctrl+alt+k');
  await viewable(false);
  assert.equal(app.stderr.trim(), '');
});
