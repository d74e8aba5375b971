// The event script in headless Chromium: application keys and zoom, the drag strip, the
// input-method guard, and the routing of link clicks, created links and window.open.
//
// Most pages load the script with a classic <script> first in the head, so that its top-level
// declarations are real page globals as in the program; the drag-strip test takes the
// init-script route. The shell's page API object is the harness's recording stand-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEFAULT_CONFIG, WINDOWS_UA, calls, launchBrowser, newContext, readScript, startServer,
} from './harness.mjs';

const MAC_UA =
  'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/108.0.0.0 Safari/537.36';
const LINUX_UA =
  'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/108.0.0.0 Safari/537.36';
const BOTH_UA = 'Mozilla/5.0 (Windows NT 10.0; Macintosh) Test/1.0';

const SCRIPT = { body: readScript('event'), type: 'text/javascript' };

// `head` runs after the event script and before the document is ready.
const html = (body, head = '') =>
  `<!doctype html><html><head><script src="/event.js"></script>${head}</head><body>${body}</body></html>`;

// The page's own click handler, last in line: it records what reached it and then keeps the page
// where it is, so one page serves a whole table of clicks.
const RECORDER = `<script>
  window.__seen = [];
  window.addEventListener('click', (e) => {
    const a = e.target.closest && e.target.closest('a');
    window.__seen.push({ id: a && a.id, cancelled: e.defaultPrevented, target: a && a.getAttribute('target') });
    e.preventDefault();
  });
</script>`;

// The file types whose same-host links are downloads, and one that is not; each is tried as a
// link in lower and in upper case.
const DOWNLOAD_EXTENSIONS = [
  '3gp', '7z', 'ai', 'apk', 'avi', 'bmp', 'csv', 'dmg', 'doc', 'docx', 'fla', 'flv',
  'gif', 'gz', 'gzip', 'ico', 'iso', 'indd', 'jar', 'jpeg', 'jpg', 'm3u8', 'mov', 'mp3',
  'mp4', 'mpa', 'mpg', 'mpeg', 'msi', 'odt', 'ogg', 'ogv', 'pdf', 'png', 'ppt', 'pptx',
  'psd', 'rar', 'raw', 'rss', 'svg', 'swf', 'tar', 'tif', 'tiff', 'ts', 'txt', 'wav',
  'webm', 'webp', 'wma', 'wmv', 'xls', 'xlsx', 'xml', 'zip', 'json', 'yaml', '7zip', 'mkv',
];
const EXTENSION_LINKS = [...DOWNLOAD_EXTENSIONS, 'exe'].flatMap((ext) =>
  [ext, ext.toUpperCase()].map((e) => ({ id: `file-${e}`, name: `f.${e}`, download: ext !== 'exe' })));

const LINKS = [
  // id, href, other attributes
  ['plain', '/page', ''],
  ['hash', '#top', ''],
  ['pdf', '/files/report.pdf', ''],
  ['upperPdf', '/files/REPORT.PDF', ''],
  ['csv', '/report.csv', ''],
  ['query', '/files/report.pdf?dl=1', ''],
  ['queryNamed', '/files/report.pdf?dl=1', 'download="r.pdf"'],
  ['fragment', '/page#x.pdf', ''],
  ['bareDownload', '/x', 'download'],
  ['named', '/x', 'download="a.txt"'],
  ['dir', '/dir/', ''],
  ['otherBlank', 'https://outside.test/page', 'target="_blank"'],
  ['otherNew', 'https://outside.test/page', 'target="_new"'],
  ['otherPdfBlank', 'https://outside.test/f.pdf', 'target="_blank"'],
  ['otherUpperBlank', 'https://outside.test/page', 'target="_BLANK"'],
  ['otherPlain', 'https://outside.test/page', ''],
  ['sameBlank', '/page', 'target="_blank"'],
  ['samePdfBlank', '/f.pdf', 'target="_blank"'],
  ['mailBlank', 'mailto:someone@example.com', 'target="_blank"'],
  ['fileBlank', 'file:///etc/hosts', 'target="_blank"'],
  ['blob', 'blob:http://localhost/0000', 'download="b.bin"'],
  ['data', 'data:text/plain;base64,aGk=', 'download="hi.txt"'],
  ['nested', '/files/nested.pdf', '', '<span id="inner">inner</span>'],
  ...EXTENSION_LINKS.map(({ id, name }) => [id, `/files/${name}`, '']),
];
const linksPage = (head = '') => html(
  LINKS.map(([id, href, attrs, inner]) =>
    `<a id="${id}" href="${href}" ${attrs} style="display:block">${inner ?? id}</a>`).join('') +
    '<p id="nolink">not a link</p>',
  RECORDER + head);

const ZOOM_PAGE = html('<p>zoom</p>');
const TALL_PAGE = html('<div style="height:5000px">tall</div>');
const IME_PAGE = html(`<input id="field"><script>
  window.__keys = [];
  field.addEventListener('keydown', (e) => __keys.push('field:' + e.keyCode));
  document.addEventListener('keydown', (e) => __keys.push('bubble:' + e.keyCode));
</script>`);
const EARLY_BLOB_PAGE = html('<p>early</p>', `<script>
  window.__early = URL.createObjectURL(new Blob(['early']));
</script>`);
// Site scripts that declare names the event script uses inside: each must run.
const NAMES_PAGE = html('<p>names</p>', `<script>const fileExtensions = ['mine']; window.__ran = ['list'];</script>
  <script>let takenClicks = 1; let isExternalLink = 2; window.__ran.push('locals');</script>`);
const STRIP_PAGE = '<!doctype html><html><body><p>strip</p></body></html>';
const OWN_STRIP_PAGE = '<!doctype html><html><body><div id="wevo-top-dom">own</div><p>x</p></body></html>';

// What the shell stand-in records for the command call and the opening call.
const invoked = (command, params) => ({ kind: 'invoke', command, args: { params } });
const opened = (url) => ({ kind: 'open', url });

let browser;
let server;
before(async () => {
  browser = await launchBrowser();
  server = await startServer({
    '/event.js': SCRIPT,
    '/': ZOOM_PAGE,
    '/a': ZOOM_PAGE,
    '/b': ZOOM_PAGE,
    '/tall': TALL_PAGE,
    '/ime': IME_PAGE,
    '/keys': html('<input id="field">'),
    '/links': linksPage(),
    '/early': EARLY_BLOB_PAGE,
    '/names': NAMES_PAGE,
    '/strip': STRIP_PAGE,
    '/own-strip': OWN_STRIP_PAGE,
    '/dir/page': ZOOM_PAGE,
    '/next': ZOOM_PAGE,
  });
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// Runs `body(page, context)` in a fresh context (its own storage) opened at `path`.
async function withPage(path, options, body) {
  const context = await newContext(browser, options);
  try {
    const page = await context.newPage();
    if (path !== null) await page.goto(server.origin + path);
    return await body(page, context);
  } finally {
    await context.close();
  }
}

// Read after the tasks already queued: the program's keys act in a task after the release.
const zoomState = (page) => page.evaluate(async () => {
  await new Promise((resolve) => setTimeout(resolve));
  return { shown: document.documentElement.style.zoom, stored: localStorage.getItem('htmlZoom') };
});

const KEY = { '=': 'Equal', '-': 'Minus', 0: 'Digit0' };

test('zoom keys step by ten within 30% and 200%, each bound only in its direction', async () => {
  const rows = [
    // stored before, key, zoom after
    [null, '=', '110%'], [null, '-', '90%'], [null, '0', '100%'],
    ['200%', '=', '200%'], ['195%', '=', '200%'], ['30%', '-', '30%'],
    ['250%', '=', '200%'], ['250%', '-', '240%'], ['20%', '-', '30%'], ['20%', '=', '30%'],
    ['105%', '=', '115%'], ['150%', '0', '100%'],
    // Not a number: counted as 100% rather than stored as "NaN%".
    ['abc', '=', '110%'], ['abc', '-', '90%'],
  ];
  await withPage('/', {}, async (page) => {
    const restored = [];
    const after = [];
    for (const [stored, key] of rows) {
      await page.evaluate((v) => {
        if (v === null) localStorage.removeItem('htmlZoom');
        else localStorage.setItem('htmlZoom', v);
      }, stored);
      await page.reload();
      restored.push((await zoomState(page)).shown);
      await page.keyboard.press(`Control+${KEY[key]}`);
      after.push(await zoomState(page));
    }
    // The stored zoom is applied at load (an invalid text shows nothing).
    assert.deepEqual(restored, rows.map(([s]) => (s === null || s === 'abc' ? '' : s)));
    assert.deepEqual(after, rows.map(([, , z]) => ({ shown: z, stored: z })));
  });
});

test('the zoom is kept per origin and comes back on the next load', async () => {
  await withPage('/', {}, async (page) => {
    await page.keyboard.press('Control+Equal');
    await page.keyboard.press('Control+Equal');
    await page.goto(server.origin.replace('localhost', '127.0.0.1') + '/');
    assert.deepEqual(await zoomState(page), { shown: '', stored: null });
    await page.keyboard.press('Control+Minus');
    await page.goto(server.origin + '/a');
    assert.deepEqual(await zoomState(page), { shown: '120%', stored: '120%' });
  });
});

test('shortcuts act once on release, with the modifier the user agent calls for', async () => {
  // Held down with repeats: nothing until the release, then one step.
  await withPage('/', {}, async (page) => {
    await page.keyboard.down('Control');
    for (let i = 0; i < 3; i += 1) await page.keyboard.down('Equal');
    assert.deepEqual(await zoomState(page), { shown: '', stored: null });
    await page.keyboard.up('Equal');
    await page.keyboard.up('Control');
    assert.deepEqual(await zoomState(page), { shown: '110%', stored: '110%' });
  });

  const rows = [
    // user agent, modifiers held, zoom after one Equal
    [WINDOWS_UA, ['Control'], '110%'],
    [WINDOWS_UA, ['Meta'], null],
    [LINUX_UA, ['Control'], '110%'],
    [MAC_UA, ['Meta'], '110%'],
    [MAC_UA, ['Control'], null],
    [BOTH_UA, ['Control'], '110%'],
    [BOTH_UA, ['Control', 'Meta'], '120%'],
    [WINDOWS_UA, [], null],
  ];
  const seen = [];
  for (const [userAgent, modifiers] of rows) {
    seen.push(await withPage('/', { userAgent }, async (page) => {
      await page.keyboard.press([...modifiers, 'Equal'].join('+'));
      return (await zoomState(page)).stored;
    }));
  }
  assert.deepEqual(seen, rows.map(([, , z]) => z));
});

test('the key value picks the action: Shift changes it, unknown keys are left alone', async () => {
  await withPage('/', {}, async (page) => {
    await page.evaluate(() => {
      window.__released = [];
      window.addEventListener('keyup', (e) => __released.push(e));
    });
    for (const key of ['Control+Shift+KeyR', 'Control+KeyX', 'Control+Shift+BracketLeft', 'Control+Shift+Equal']) {
      await page.keyboard.press(key);
    }
    const released = await page.evaluate(async () => {
      await new Promise((resolve) => setTimeout(resolve));
      return __released.filter((e) => e.key !== 'Control' && e.key !== 'Shift').map((e) => [e.key, e.defaultPrevented]);
    });
    assert.deepEqual(released, [['R', false], ['x', false], ['{', false], ['+', true]]);
    assert.equal((await zoomState(page)).stored, '110%');
  });
});

// A page that handles a key itself cancels its press or its release, from wherever it listens;
// the program's key then stays out. Each row: where the page's listener sits, the event it
// cancels, and whether it also stops the event there (an editor keeping keys to itself).
test('a key the page handled, press or release, from any listener, is the page\'s alone', async () => {
  const rows = [
    // target, phase, event, stops propagation → zoom after Ctrl+=
    ['window', 'capture', 'keydown', false, null],
    ['window', 'bubble', 'keydown', false, null],
    ['document', 'capture', 'keydown', false, null],
    ['document', 'bubble', 'keydown', false, null],
    ['field', 'capture', 'keydown', true, null],
    ['field', 'bubble', 'keydown', true, null],
    ['window', 'capture', 'keyup', false, null],
    ['window', 'bubble', 'keyup', false, null],
    ['document', 'bubble', 'keyup', false, null],
    ['field', 'bubble', 'keyup', false, null],
    // Listening without cancelling leaves the key to the program.
    ['window', 'bubble', 'keydown', false, '110%', 'listens'],
    ['field', 'bubble', 'keyup', true, null, 'stops the release before the document'],
  ];
  const seen = [];
  for (const [target, phase, type, stop, , note] of rows) {
    seen.push(await withPage('/keys', {}, async (page) => {
      await page.evaluate(([where, capture, type, stop, cancel]) => {
        const node = { window, document, field: document.getElementById('field') }[where];
        node.addEventListener(type, (e) => {
          if (e.key !== '=') return;
          if (cancel) e.preventDefault();
          if (stop) e.stopPropagation();
        }, capture === 'capture');
        document.getElementById('field').focus();
      }, [target, phase, type, stop, note !== 'listens']);
      await page.keyboard.press('Control+Equal');
      return (await zoomState(page)).stored;
    }));
  }
  assert.deepEqual(seen, rows.map((row) => row[4]));

  // A cancelled repeat of a held key counts, and the next press of that key is the program's again.
  await withPage('/keys', {}, async (page) => {
    await page.evaluate(() => {
      let n = 0;
      window.addEventListener('keydown', (e) => { if (e.key === '=' && ++n === 2) e.preventDefault(); });
    });
    await page.keyboard.down('Control');
    for (let i = 0; i < 3; i += 1) await page.keyboard.down('Equal');
    await page.keyboard.up('Equal');
    assert.equal((await zoomState(page)).stored, null);
    await page.keyboard.press('Equal');
    await page.keyboard.up('Control');
    assert.equal((await zoomState(page)).stored, '110%');
  });
});

test('history, reload and scrolling keys', async () => {
  await withPage('/a', {}, async (page) => {
    await page.goto(server.origin + '/b');
    await Promise.all([page.waitForURL('**/a'), page.keyboard.press('Control+BracketLeft')]);
    await Promise.all([page.waitForURL('**/b'), page.keyboard.press('Control+BracketRight')]);

    await page.evaluate(() => { window.__mark = 1; });
    await Promise.all([page.waitForEvent('load'), page.keyboard.press('Control+KeyR')]);
    assert.equal(await page.evaluate(() => window.__mark), undefined);

    await page.goto(server.origin + '/tall');
    await page.keyboard.press('Control+ArrowDown');
    const bottom = await page.evaluate(async () => {
      await new Promise((resolve) => setTimeout(resolve));
      return [scrollY, document.documentElement.scrollHeight - innerHeight];
    });
    assert.ok(bottom[1] > 0);
    assert.equal(bottom[0], bottom[1]);
    await page.keyboard.press('Control+ArrowUp');
    assert.equal(await page.evaluate(async () => {
      await new Promise((resolve) => setTimeout(resolve));
      return scrollY;
    }), 0);
  });
});

test('disabled_web_shortcuts turns the keys off only when exactly true', async () => {
  const rows = [
    [{ ...DEFAULT_CONFIG, disabled_web_shortcuts: true }, null],
    [{ ...DEFAULT_CONFIG, disabled_web_shortcuts: false }, '110%'],
    [{ ...DEFAULT_CONFIG, disabled_web_shortcuts: 'true' }, '110%'],
    [{ url: 'https://example.com' }, '110%'],
    [null, '110%'], // no wevoConfig at all
  ];
  const seen = [];
  for (const [config] of rows) {
    seen.push(await withPage('/', { config }, async (page) => {
      await page.keyboard.press('Control+Equal');
      return (await zoomState(page)).stored;
    }));
  }
  assert.deepEqual(seen, rows.map(([, z]) => z));
});

// Dispatches `events` ([type, init]) at the strip and returns, per event, whether its default
// action was cancelled; then lets the stub's promises settle.
const onStrip = (page, events) => page.evaluate(async (list) => {
  const strip = document.getElementById('wevo-top-dom');
  const make = { mousedown: MouseEvent, dblclick: MouseEvent, touchstart: Event };
  const cancelled = list.map(([type, init]) =>
    !strip.dispatchEvent(new make[type](type, { bubbles: true, cancelable: true, ...init })));
  await new Promise((resolve) => setTimeout(resolve));
  return cancelled;
}, events);

test('drag strip: primary single presses and touches drag, double clicks toggle full screen', async () => {
  await withPage('/strip', { scripts: ['event'] }, async (page) => {
    const strip = await page.evaluate(() => {
      const s = document.getElementById('wevo-top-dom');
      return [s.tagName, s === document.body.lastElementChild, s.childNodes.length,
        s.getAttribute('style'), s.offsetHeight];
    });
    assert.deepEqual(strip, ['DIV', true, 0, null, 0]);

    const events = [
      ['mousedown', { buttons: 1, detail: 1 }],
      ['mousedown', { buttons: 1, detail: 2 }],
      ['mousedown', { button: 2, buttons: 2, detail: 1 }],
      ['mousedown', { buttons: 3, detail: 1 }],
      ['touchstart', {}],
    ];
    assert.deepEqual(await onStrip(page, events), [true, true, true, true, false]);
    assert.deepEqual(await calls(page), [{ kind: 'startDragging' }, { kind: 'startDragging' }]);

    await page.evaluate(() => window.__calls.splice(0));
    await onStrip(page, [['dblclick', {}]]);
    await onStrip(page, [['dblclick', {}]]);
    assert.deepEqual(await calls(page), [
      { kind: 'isFullscreen' }, { kind: 'setFullscreen', on: true },
      { kind: 'isFullscreen' }, { kind: 'setFullscreen', on: false },
    ]);
  });
});

test('set-up: an existing strip is reused, and nothing is set up without the shell object', async () => {
  await withPage('/own-strip', { scripts: ['event'] }, async (page) => {
    assert.equal(await page.evaluate(() => document.querySelectorAll('#wevo-top-dom').length), 1);
    await onStrip(page, [['mousedown', { buttons: 1, detail: 1 }]]);
    assert.deepEqual(await calls(page), [{ kind: 'startDragging' }]);
  });
  await withPage('/links', { shell: false }, async (page) => {
    const state = await page.evaluate(() => [
      !!document.getElementById('wevo-top-dom'), String(document.createElement).includes('[native code]'),
      String(window.open).includes('[native code]'), 'blobToUrlCaches' in window,
    ]);
    assert.deepEqual(state, [false, true, true, false]);
  });
});

test('a key press still owned by the input method (key code 229) stops at the document', async () => {
  await withPage('/ime', {}, async (page) => {
    await page.focus('#field');
    const cdp = await page.context().newCDPSession(page);
    for (const code of [229, 65]) {
      for (const type of ['rawKeyDown', 'keyUp']) {
        const key = code === 229 ? 'Process' : 'a';
        await cdp.send('Input.dispatchKeyEvent', { type, windowsVirtualKeyCode: code, key });
      }
    }
    assert.deepEqual(await page.evaluate(() => window.__keys), ['field:65', 'bubble:65']);
  });
});

test('link clicks: same-host files are downloaded, new-window links of other hosts open outside', async () => {
  const o = server.origin;
  const download = (url, filename) => [invoked('download_file', { url, filename })];
  const open = (url) => [opened(url)];
  const webView = (url, filename) => [invoked('download_by_web_view', { url, filename })];
  const rows = [
    // id, modifiers, calls, cancelled, target afterwards
    ['plain', [], [], false, '_self'],
    ['hash', [], [], false, '_self'],
    ['pdf', [], download(`${o}/files/report.pdf`, 'report.pdf'), true, '_self'],
    ['upperPdf', [], download(`${o}/files/REPORT.PDF`, 'REPORT.PDF'), true, '_self'],
    ['csv', [], download(`${o}/report.csv`, 'report.csv'), true, '_self'],
    ['query', [], [], false, '_self'],
    ['queryNamed', [], download(`${o}/files/report.pdf?dl=1`, 'r.pdf'), true, '_self'],
    ['query', ['Control'], download(`${o}/files/report.pdf?dl=1`, 'report.pdf'), true, '_self'],
    ['query', ['Meta'], download(`${o}/files/report.pdf?dl=1`, 'report.pdf'), true, '_self'],
    ['query', ['Shift'], [], false, '_self'],
    ['query', ['Alt'], [], false, '_self'],
    ['fragment', [], download(`${o}/page#x.pdf`, 'page'), true, '_self'],
    ['bareDownload', [], [], false, '_self'],
    ['named', [], download(`${o}/x`, 'a.txt'), true, '_self'],
    ['plain', ['Control'], download(`${o}/page`, 'page'), true, '_self'],
    ['dir', ['Meta'], download(`${o}/dir/`, ''), true, '_self'],
    ['otherBlank', [], open('https://outside.test/page'), true, '_blank'],
    ['otherBlank', ['Control'], open('https://outside.test/page'), true, '_blank'],
    ['otherNew', [], open('https://outside.test/page'), true, '_new'],
    ['otherPdfBlank', [], open('https://outside.test/f.pdf'), true, '_blank'],
    ['otherUpperBlank', [], [], false, '_BLANK'],
    ['otherPlain', [], [], false, '_self'],
    ['sameBlank', [], [], false, '_blank'],
    ['samePdfBlank', [], download(`${o}/f.pdf`, 'f.pdf'), true, '_blank'],
    ['mailBlank', [], open('mailto:someone@example.com'), true, '_blank'],
    ['fileBlank', [], open('file:///etc/hosts'), true, '_blank'],
    // Blob and data links with a download name are the page's saves: the web view downloads
    // them, one request for each click.
    ['blob', [], webView('blob:http://localhost/0000', 'b.bin'), true, '_self'],
    ['data', [], webView('data:text/plain;base64,aGk=', 'hi.txt'), true, '_self'],
    ['data', ['Control'], webView('data:text/plain;base64,aGk=', 'hi.txt'), true, '_self'],
    ['inner', [], download(`${o}/files/nested.pdf`, 'nested.pdf'), true, '_self'],
    ...EXTENSION_LINKS.map(({ id, name, download: isFile }) =>
      isFile ? [id, [], download(`${o}/files/${name}`, name), true, '_self'] : [id, [], [], false, '_self']),
  ];
  await withPage('/links', {}, async (page) => {
    const seen = [];
    for (const [id, modifiers] of rows) {
      await page.evaluate(() => { window.__calls.splice(0); window.__seen.splice(0); });
      await page.click(`#${id}`, { modifiers });
      const [reached] = await page.evaluate(() => window.__seen);
      seen.push([id, modifiers, await calls(page), reached.cancelled, reached.target]);
    }
    assert.deepEqual(seen, rows);

    // A click outside any link is left alone.
    await page.evaluate(() => { window.__calls.splice(0); window.__seen.splice(0); });
    await page.click('#nolink', { modifiers: ['Control'] });
    assert.deepEqual(await calls(page), []);
    assert.equal((await page.evaluate(() => window.__seen))[0].cancelled, false);
  });

  // Without the page's recorder the plain same-host link really navigates.
  await withPage(null, {}, async (page) => {
    await page.goto(`${o}/a`);
    await page.evaluate(() => { document.body.insertAdjacentHTML('beforeend', '<a id="go" href="/b">go</a>'); });
    await Promise.all([page.waitForURL('**/b'), page.click('#go')]);
  });
});

test('the top level declares only the shortcut table and the page functions', async () => {
  await withPage('/names', {}, async (page) => {
    assert.deepEqual(await page.evaluate(() => window.__ran), ['list', 'locals']);
    // The page's own list changes nothing of the script's.
    assert.deepEqual(await page.evaluate(() => [isDownloadLink('/a.pdf'), isDownloadLink('/a.mine')]),
      [true, false]);
  });
});

// Sites the window may reach but that are not the configured one, served without any network.
async function routeOutside(context, host) {
  await context.route(`https://${host}/**`, (route) => {
    const { pathname } = new URL(route.request().url());
    if (pathname === '/event.js') return route.fulfill({ contentType: 'text/javascript', body: SCRIPT.body });
    return route.fulfill({ contentType: 'text/html', body: linksPage() });
  });
}

// The host refuses every call of these pages (they are not the configured site), so the script
// must not cancel a click there on the strength of a call.
test('host lists: links of the new-window host are left to the web view, none becomes a download on the other', async () => {
  const rows = [
    // host, id, modifiers, calls, cancelled
    ['github.com', 'plain', [], [], false],
    ['github.com', 'hash', [], [], false],
    ['github.com', 'pdf', [], [], false],
    ['github.com', 'otherUpperBlank', [], [], false],
    ['github.com', 'otherBlank', [], [], false],
    ['drive.google.com', 'pdf', [], [], false],
    ['drive.google.com', 'named', [], [], false],
    ['drive.google.com', 'plain', ['Control'], [], false],
    ['drive.google.com', 'otherBlank', [], [opened('https://outside.test/page')], true],
  ];
  const seen = [];
  for (const [host, id, modifiers] of rows) {
    seen.push(await withPage(null, {}, async (page, context) => {
      await routeOutside(context, host);
      await page.goto(`https://${host}/`);
      await page.click(`#${id}`, { modifiers });
      const [reached] = await page.evaluate(() => window.__seen);
      return [host, id, modifiers, await calls(page), reached.cancelled];
    }));
  }
  assert.deepEqual(seen, rows);
});

// On a page whose calls the host refuses, nothing is cancelled or sent: links, created links and
// window.open are the web view's. The same page let in (and one whose host has not answered yet)
// keeps the rules above.
test('a page the host refuses leaves links, created links and window.open to the web view', async () => {
  const actions = {
    otherBlank: (page) => page.click('#otherBlank'),
    pdf: (page) => page.click('#pdf'),
    ctrlPlain: (page) => page.click('#plain', { modifiers: ['Control'] }),
    created: (page) => page.evaluate(() => {
      const a = document.createElement('a');
      a.href = 'https://outside.test/f.pdf';
      a.addEventListener('click', (e) => e.preventDefault());
      a.click();
    }),
    open: (page) => page.evaluate(() => { window.open('https://outside.test/y', '_blank'); }),
  };
  const rows = [
    // the host's answer, action, calls made
    [false, 'otherBlank', []],
    [false, 'pdf', []],
    [false, 'ctrlPlain', []],
    [false, 'created', []],
    [false, 'open', []],
    [true, 'otherBlank', [opened('https://outside.test/page')]],
    [true, 'pdf', [invoked('download_file', { url: `${server.origin}/files/report.pdf`, filename: 'report.pdf' })]],
    [undefined, 'open', [opened('https://outside.test/y')]],
  ];
  const seen = [];
  for (const [letIn, action] of rows) {
    seen.push(await withPage(null, {}, async (page, context) => {
      await context.addInitScript(`window.__ORSEL__.letIn = () => ${letIn};
        window.open = () => null;`);
      await page.goto(`${server.origin}/links`);
      await actions[action](page);
      const reached = await page.evaluate(() => window.__seen);
      return [letIn, action, await calls(page), reached.some((r) => r.cancelled)];
    }));
  }
  assert.deepEqual(seen, rows.map(([letIn, action, sent]) =>
    [letIn, action, sent, sent.length > 0 && action !== 'open']));
});

// Makes a link with document.createElement, points it at `href`, optionally places it in the
// document, clicks it and returns whether the click was cancelled by the time it reached the link.
const clickCreated = (page, { href, download, place = false, tag = 'a', revoke = false, plain = false }) =>
  page.evaluate(({ href, download, place, tag, revoke, plain }) => {
    const a = document.createElement(tag);
    a.href = href === '@blob' ? window.__blobUrl : href === '@early' ? window.__early : href;
    if (download) a.download = download;
    if (place) document.body.appendChild(a);
    let cancelled = null;
    a.addEventListener('click', (e) => { cancelled = e.defaultPrevented; e.preventDefault(); });
    // A plain "click" event, as file-saver dispatches it, cannot be cancelled.
    if (plain) a.dispatchEvent(new MouseEvent('click'));
    else a.click();
    if (revoke) URL.revokeObjectURL(a.href);
    return cancelled;
  }, { href, download, place, tag, revoke, plain });

// Blob and data links are saved by the web view, which the host asks for each one: the script
// takes the click (cancels it, or, when it cannot be cancelled, keeps the web view from following
// the link), and a blob the page made goes out under an address of the script's own, so that the
// page may revoke its own at once.
test('created links: blob and data addresses go to the web view\'s download, others go outside', async () => {
  const o = server.origin;
  const saved = (url, filename) => [invoked('download_by_web_view', { url, filename })];
  const rows = [
    // link, calls, cancelled
    [{ href: '@blob', download: 'placed.bin', place: true }, saved('@own', 'placed.bin'), true],
    // Not cancelled, but taken all the same: one save, by the host's request alone.
    [{ href: '@blob', download: 'plain.bin', plain: true }, saved('@own', 'plain.bin'), false],
    // The page revokes its address right after the click (the last row with this blob).
    [{ href: '@blob', download: 'bytes.bin', revoke: true }, saved('@own', 'bytes.bin'), true],
    [{ href: 'data:image/png;base64,iVBORw0KGgo=', download: 'p.png' },
      saved('data:image/png;base64,iVBORw0KGgo=', 'p.png'), true],
    // The web view decodes a data address itself, whatever it declares or holds (blanks, escapes,
    // text that is no base64); a name is the host's.
    [{ href: 'data:text/plain,hello world' }, saved('data:text/plain,hello world', ''), true],
    [{ href: 'data:text/plain;base64,not base64!', download: 'bad.txt', plain: true },
      saved('data:text/plain;base64,not base64!', 'bad.txt'), false],
    [{ href: 'data:text/plain;base64,aG k=', download: 'blank.txt' },
      saved('data:text/plain;base64,aG k=', 'blank.txt'), true],
    [{ href: 'data:text/plain;base64,aGk%3D', download: 'encoded.txt' },
      saved('data:text/plain;base64,aGk%3D', 'encoded.txt'), true],
    [{ href: `${o}/report.csv` }, [opened(`${o}/report.csv`)], true],
    [{ href: 'https://outside.test/x' }, [opened('https://outside.test/x')], true],
    [{ href: `${o}/page` }, [], false],
    // Placed in the document, it meets the document's listener first; its own listener then
    // leaves the click that is already downloaded alone.
    [{ href: `${o}/report.csv`, place: true }, [
      invoked('download_file', { url: `${o}/report.csv`, filename: 'report.csv' })], true],
    [{ href: 'https://outside.test/x', place: true }, [opened('https://outside.test/x')], true],
    [{ href: 'javascript:window.__ran = 1', place: true }, [opened('javascript:window.__ran = 1')], true],
    [{ href: `${o}/report.csv`, tag: 'A' }, [], false],
    // A blob made before set-up is not known to the script: its own address goes to the host.
    [{ href: '@early' }, 'early', true],
  ];
  await withPage('/early', {}, async (page) => {
    await page.evaluate(() => {
      window.__blobUrl = URL.createObjectURL(new Blob([new Uint8Array([0, 1, 2, 127, 128, 255])]));
    });
    const early = await page.evaluate(() => window.__early);
    const seen = [];
    for (const [link, expected] of rows) {
      await page.evaluate(() => window.__calls.splice(0));
      const cancelled = await clickCreated(page, link);
      // A blob is saved once a byte of it is read: wait for the call, not for a time.
      if (Array.isArray(expected) && expected.length > 0) {
        await page.waitForFunction((n) => window.__calls.length >= n, expected.length);
      }
      // The script's own address for the page's blob: a blob address of this origin, not the
      // page's, and revoked once the host has answered.
      const own = await page.evaluate(async () => {
        const call = window.__calls.find((c) => c.command === 'download_by_web_view');
        const url = call?.args.params.url;
        if (!url?.startsWith('blob:') || url === window.__blobUrl || url === window.__early) return null;
        await new Promise((resolve) => setTimeout(resolve, 50));
        const gone = await fetch(url).then(() => false, () => true);
        return { url, gone };
      });
      const list = (await calls(page)).map((c) => (own && c.args?.params?.url === own.url
        ? invoked(c.command, { ...c.args.params, url: own.gone ? '@own' : 'not revoked' }) : c));
      seen.push([link, list, cancelled]);
    }
    assert.deepEqual(seen, rows.map(([l, c, x]) => [l, c === 'early'
      ? saved(early, early.slice(early.lastIndexOf('/') + 1)) : c, x]));
    assert.equal(await page.evaluate(() => window.__ran), undefined);
  });
});

// A page that makes and revokes object addresses (a chat, a gallery) keeps no blob of them.
test('the blob cache holds the addresses the page made and has not revoked', async () => {
  await withPage('/early', {}, async (page) => {
    const cache = await page.evaluate(() => {
      const kept = URL.createObjectURL(new Blob(['kept']));
      for (let i = 0; i < 40; ++i) URL.revokeObjectURL(URL.createObjectURL(new Blob([String(i)])));
      return { keys: [...window.blobToUrlCaches.keys()], kept, early: window.blobToUrlCaches.has(window.__early) };
    });
    assert.deepEqual(cache.keys, [cache.kept]);
    assert.equal(cache.early, false);
  });
});

test('window.open: sized popups navigate, others open outside, the page\'s own call always runs', async () => {
  const o = server.origin;
  // Keeps a document's calls across a navigation of the tab.
  const keepCalls = `addEventListener('pagehide', () => {
    sessionStorage.setItem('calls', JSON.stringify(window.__calls));
  });`;
  // Stands in for the page's window.open as it stood at set-up; logs into the same call list.
  const pageOpen = `window.open = function (...args) {
    window.__calls.push({ kind: 'pageOpen', args: JSON.parse(JSON.stringify(args)) });
    return 'page result';
  };`;
  const rows = [
    // arguments, calls before the page's own call, page navigated to
    [['https://sso.example/x', 'AppleAuthentication', ''], [], null],
    [['/next', 'mine', 'width=500,height=600'], [], '/next'],
    [['/next', 'mine', 'left=1,height=9'], [], '/next'],
    [['/a?b'], [opened(`${o}/a?b`)], null],
    [['a?b', '_self'], [opened(`${o}/dir/a?b`)], null],
    // The page's query and fragment are no part of the base.
    [['#f', 'x', 'noopener'], [opened(`${o}/dir/page#f`)], null],
    [['https://outside.test/y', '_blank', ''], [opened('https://outside.test/y')], null],
    // No address: only the page's own call.
    [[], [], null],
    // A window the page fills itself (blank, a print preview, a blob or data address it made):
    // only the page's own call, which gives it the window.
    [['', '_blank'], [], null],
    [['', 'preview', 'width=600,height=400'], [], null],
    [['about:blank', 'preview', 'width=600,height=400'], [], null],
    [['ABOUT:BLANK#top'], [], null],
    [['blob:http://localhost/5f1c0e2a'], [], null],
    [['data:text/html,<p>x', 'x', 'height=10'], [], null],
  ];
  const seen = [];
  for (const [args, , nav] of rows) {
    seen.push(await withPage(null, {}, async (page, context) => {
      await context.addInitScript(keepCalls + pageOpen);
      await page.goto(`${o}/dir/page?q=1#h`);
      const navigated = nav && page.waitForURL(`${o}${nav}`);
      const result = await page.evaluate((a) => window.open(...a), args);
      await navigated;
      const list = nav ? await page.evaluate(() => JSON.parse(sessionStorage.getItem('calls'))) : await calls(page);
      return [args, result, list];
    }));
  }
  const passedOn = (args) => [0, 1, 2].map((i) => args[i] ?? null);
  assert.deepEqual(seen, rows.map(([args, before]) =>
    [args, 'page result', [...before, { kind: 'pageOpen', args: passedOn(args) }]]));

  // With the page's real window.open and the name "_self", the page goes there as well.
  await withPage(null, {}, async (page, context) => {
    await context.addInitScript(keepCalls);
    await page.goto(`${o}/dir/page`);
    await Promise.all([page.waitForURL(`${o}/a?b`), page.evaluate(() => { window.open('/a?b', '_self'); })]);
    assert.deepEqual(await page.evaluate(() => JSON.parse(sessionStorage.getItem('calls'))), [opened(`${o}/a?b`)]);
  });
});
