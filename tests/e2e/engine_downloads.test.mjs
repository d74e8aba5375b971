// Every download on one path, in the real program: the download helpers that real sites use
// (file-saver 2 and 1.3, downloadjs, js-file-download, JSZip with file-saver), the web engine's
// own downloads (attachment answers, octet-stream, a login-protected file, an error status) and a
// table of link kinds. Each click saves at most one file, under a free name, with the start and
// the closing toast, and a file already in the folder is never touched.
//
// One program run serves all cases: the page asks the test server for the next case (a script),
// runs it, and reports every toast it shows; the test waits for the files and the toasts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import JSZip from 'jszip';
import {
  Session, caseQueue, caseRunnerScript, installOpenRecorder, networkProcesses, programPid,
  reportScript, sleep, waitFor,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, 'node_modules');
const START = 'Start downloading~';
const DONE = 'Download successful, saved to download directory~';
const FAILED = 'Download failed, please check your network connection~';

const script = (file, wrap = (text) => text) => ({
  body: wrap(readFileSync(path.join(modules, file), 'utf8')), type: 'text/javascript',
});

// file-saver 1.3 takes a global saveAs that is already there, so it goes first and hands its own
// over before file-saver 2 comes in; js-file-download is a CommonJS module.
const page = `<!doctype html><html><head>${reportScript}
<script src="/lib/file-saver-1.js"></script>
<script>window.saveAs13 = saveAs; saveAs = undefined;</script>
<script src="/lib/file-saver-2.js"></script>
<script src="/lib/download.js"></script>
<script src="/lib/js-file-download.js"></script>
<script src="/lib/jszip.js"></script>
${caseRunnerScript}
</head><body><h1>downloads</h1></body></html>`;

// The test hands the page its next case through a held /next request.
const { route: nextCase, send } = caseQueue();

const pdf = '%PDF-1.4 report body';

// Large answers, just above the size from which the program fetches a static file again itself.
const LARGE = 16 * 1024 * 1024 + 4096;
const large = Buffer.alloc(LARGE);
for (let i = 0; i < LARGE; i += 1) large[i] = (i * 7 + (i >> 12)) & 255;
// How each large route answers: `ranges` sends Accept-Ranges: bytes; `again` is how it answers
// every request after its first ('404', 'reset' halfway through the body).
const largeAnswer = ({ ranges = true, name = 'attachment', again } = {}) => {
  let seen = 0;
  return (req, res) => {
    seen += 1;
    if (seen > 1 && again === '404') {
      res.writeHead(404, { 'content-type': 'text/html' });
      res.end('<h1>gone</h1>');
      return;
    }
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': LARGE,
      ...(ranges ? { 'accept-ranges': 'bytes' } : {}),
      ...(name === 'attachment' ? { 'content-disposition': `attachment; filename="${path.basename(req.url.split('?')[0])}"` } : {}) });
    if (seen > 1 && again === 'reset') {
      res.write(large.subarray(0, LARGE / 2), () => res.destroy());
      return;
    }
    // The engine's request is dropped once the program takes the answer over.
    res.on('error', () => {});
    res.end(large);
  };
};
const largeRoutes = {
  '/large/static.bin': largeAnswer(),
  '/large/by-address.bin': largeAnswer({ name: 'none' }),
  '/large/named.bin': largeAnswer({ name: 'none' }),
  '/large/dynamic.bin': largeAnswer({ ranges: false }),
  '/large/dynamic-by-address.bin': largeAnswer({ ranges: false, name: 'none' }),
  '/large/posted.bin': largeAnswer(),
  '/large/missing.bin': largeAnswer({ again: '404' }),
  '/large/reset.bin': largeAnswer({ again: 'reset' }),
};
const s = await Session.start('engine_downloads', {
  pages: {
    '/': page,
    '/next': nextCase,
    '/lib/file-saver-1.js': script('file-saver-1/FileSaver.js'),
    '/lib/file-saver-2.js': script('file-saver/dist/FileSaver.js'),
    '/lib/download.js': script('downloadjs/download.js'),
    '/lib/js-file-download.js': script('js-file-download/file-download.js',
      (text) => `(function (module) { ${text}\nwindow.fileDownload = module.exports; })({ exports: {} });`),
    '/lib/jszip.js': script('jszip/dist/jszip.min.js'),
    // The other host (the same server under 127.0.0.1) answers its file as an attachment, as file
    // hosts do: a link there that the web view follows saves it rather than showing it.
    '/files/t.txt': (req, res) => {
      const other = req.headers.host?.startsWith('127.0.0.1');
      res.writeHead(200, { 'content-type': 'text/plain',
        ...(other ? { 'content-disposition': 'attachment; filename="t.txt"' } : {}) });
      res.end('t body');
    },
    '/files/report.pdf': (req, res) => {
      // A site's "?dl=1" asks for the file as an attachment.
      const attachment = req.url.includes('dl=1') ? { 'content-disposition': 'attachment' } : {};
      res.writeHead(200, { 'content-type': 'application/pdf', ...attachment });
      res.end(pdf);
    },
    '/download': (req, res) => {
      const file = `${new URL(req.url, 'http://x').searchParams.get('name')}.pdf`;
      res.writeHead(200, { 'content-type': 'application/pdf',
        'content-disposition': `attachment; filename="${file}"` });
      res.end(`${file} body`);
    },
    '/star': { body: 'euro body', type: 'text/plain', headers: {
      'content-disposition': `attachment; filename="fallback.txt"; filename*=UTF-8''%E2%82%AC%20rates.txt` } },
    '/frame': '<a id="f" href="/files/t.txt" download="framed.txt">in a frame</a>',
    '/raw': { body: Buffer.from([0, 1, 2, 255]), type: 'application/octet-stream' },
    '/statement': (req, res) => {
      // Behind the site's login: without its cookie the answer is the login page.
      if (!/(^|; )session=open/.test(req.headers.cookie ?? '')) {
        res.writeHead(200, { 'content-type': 'text/html' });
        res.end('<h1>Log in</h1>');
        return;
      }
      res.writeHead(200, { 'content-type': 'text/plain',
        'content-disposition': 'attachment; filename="statement.txt"' });
      res.end('the real statement');
    },
    // An answer that never ends: a download still running when the program ends.
    '/slow': (req, res) => {
      res.writeHead(200, { 'content-type': 'application/octet-stream',
        'content-disposition': 'attachment; filename="slow.bin"' });
      res.write(Buffer.alloc(64 * 1024, 's'));
    },
    // Half the announced body, then the connection reset, once the program has chosen where the
    // file goes (its staging folder is there).
    '/cut': async (req, res) => {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': 131072,
        'content-disposition': 'attachment; filename="cut.bin"' });
      res.write(Buffer.alloc(65536, 'c'));
      await waitFor(() => readdirSync(folder()).some((n) => n.startsWith('.orsel-staging-')),
        { what: 'the staging folder' });
      res.socket.resetAndDestroy();
    },
    '/gone': { body: 'not found page', type: 'text/html', status: 404,
      headers: { 'content-disposition': 'attachment; filename="gone.txt"' } },
    ...largeRoutes,
  },
});
after(() => s.close());

let app;
let opened;
before(async () => {
  opened = await installOpenRecorder(s);
  app = s.launch({ env: { LANG: 'C' } });
  await s.waitForReport((r) => r.body.ready, { timeout: 60000 });
});
after(() => app?.stop());

const folder = () => s.dirs.downloadDir;
// The files shown in the folder (hidden entries are the program's staging, seen by hidden()).
function files() {
  return Object.fromEntries(readdirSync(folder()).filter((n) => !n.startsWith('.')).sort()
    .map((name) => [name, readFileSync(path.join(folder(), name)).toString('latin1')]));
}
const toastReports = () => s.reports.filter((r) => r.body.toast);
const toasts = () => toastReports().map((r) => r.body.toast);
// Each report is a request of its own, so two toasts' reports may reach the server in either
// order: the page numbers them as it shows them (anew in each document).
const inShownOrder = (reports) =>
  [...reports].sort((a, b) => a.body.shown - b.body.shown).map((r) => r.body.toast);
const errors = () => s.reports.filter((r) => r.body.error).map((r) => r.body.error);

// Runs one case in the page: `code` is the body of an async function; `before` (optional) acts
// once it is sent. Waits until `toastCount` more toasts have shown ('any': two toasts or one
// address opened outside), then gives what changed.
async function run(code, { toastCount = 2, plant = {}, before: act } = {}) {
  for (const [name, text] of Object.entries(plant)) writeFileSync(path.join(folder(), name), text);
  const before = { files: files(), toasts: toasts().length, opened: opened().length,
    errors: errors().length };
  send(code);
  if (act) await act();
  if (toastCount === 'any') {
    // Either two toasts or an address handed to the browser; neither within the time: nothing.
    await waitFor(() => toasts().length >= before.toasts + 2 || opened().length > before.opened,
      { what: 'an outcome', timeout: 15000 }).catch(() => {});
  } else {
    await waitFor(() => toasts().length >= before.toasts + toastCount, { what: `toasts of ${code}` });
  }
  // A second save, toast or open of the same click would show by now.
  await sleep(1500);
  const after = files();
  const added = Object.fromEntries(Object.entries(after).filter(([n]) => !(n in before.files)));
  const kept = Object.entries(before.files).every(([n, text]) => after[n] === text);
  return { added, kept, toasts: inShownOrder(toastReports().slice(before.toasts)),
    opened: opened().slice(before.opened),
    errors: errors().slice(before.errors) };
}

const saved = (added) => ({ added, kept: true, toasts: [START, DONE], opened: [], errors: [] });

test('download helpers save one file each beside a planted one of the same name', async () => {
  const cases = [
    ['file-saver 2', `saveAs(new Blob(['fs2 \\u00e9 bytes']), 'fs2.txt');`, 'fs2.txt', 'fs2 \u00c3\u00a9 bytes'],
    ['file-saver 1.3', `saveAs13(new Blob(['fs13 bytes'], { type: 'text/plain' }), 'fs13.txt', true);`,
      'fs13.txt', 'fs13 bytes'],
    ['downloadjs', `download('dl bytes', 'dl.txt', 'text/plain');`, 'dl.txt', 'dl bytes'],
    ['js-file-download', `fileDownload('jfd bytes', 'jfd.txt');`, 'jfd.txt', 'jfd bytes'],
  ];
  for (const [what, code, name, bytes] of cases) {
    const stem = name.replace(/\.[^.]*$/, ''), ext = name.slice(stem.length);
    assert.deepEqual([what, await run(code, { plant: { [name]: 'planted' } })],
      [what, saved({ [`${stem}-1${ext}`]: bytes })]);
  }
});

test('a zip made by JSZip and saved by file-saver holds what the page put in', async () => {
  const outcome = await run(`
    const zip = new JSZip();
    zip.file('inside.txt', 'zipped text');
    saveAs(await zip.generateAsync({ type: 'blob' }), 'bundle.zip');`);
  assert.deepEqual(Object.keys(outcome.added), ['bundle.zip']);
  const zip = await JSZip.loadAsync(readFileSync(path.join(folder(), 'bundle.zip')));
  assert.equal(await zip.file('inside.txt').async('string'), 'zipped text');
  assert.deepEqual(outcome.toasts, [START, DONE]);
});

// Links whose answers the web engine downloads itself, clicked as the page's markup.
const clickMarkup = (href, attrs = '') => `
  document.body.insertAdjacentHTML('beforeend', '<a id="l" href="${href}" ${attrs}>l</a>');
  const link = document.getElementById('l');
  link.click();
  link.remove();`;

test('answers and addresses saved once, named by the answer, else by the address', async () => {
  const cases = [
    ['filename* before filename', clickMarkup('/star'), {}, { '\u20ac rates.txt': 'euro body' }],
    ['filename only, a planted file kept', clickMarkup('/download?name=x'), { 'x.pdf': 'planted' },
      { 'x-1.pdf': 'x.pdf body' }],
    ['octet-stream without a name', clickMarkup('/raw'), {}, { raw: '\x00\x01\x02\xff' }],
    // An address ending in a listed file type is the program's to fetch; the page names it by the
    // address's last segment, which gives way to the answer's name.
    ['program fetch named by the answer', clickMarkup('/download?name=q&f=q.pdf'), {},
      { 'q.pdf': 'q.pdf body' }],
    ['attachment without a name', clickMarkup('/files/report.pdf?dl=1'), {}, { 'report.pdf': pdf }],
    ['base64 data address, the page sends the bytes', `
      const a = document.createElement('a');
      a.href = 'data:text/plain;base64,aGVsbG8gYnl0ZXM=';
      a.download = 'b64.txt';
      a.click();`, {}, { 'b64.txt': 'hello bytes' }],
    ['non-base64 data address', `
      const a = document.createElement('a');
      a.href = 'data:text/plain,hello%20world';
      a.download = 'hello.txt';
      a.click();`, {}, { 'hello.txt': 'hello world' }],
    // The application's scripts run in the top document only: a frame's link is the engine's.
    ['link in a frame', `
      const frame = document.createElement('iframe');
      frame.src = '/frame';
      await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
      frame.contentDocument.getElementById('f').click();`, {}, { 'framed.txt': 't body' }],
    ['blob link in the markup', `
      const url = URL.createObjectURL(new Blob(['markup blob']));
      ${clickMarkup("' + url + '", 'download="mb.txt"')}`, {}, { 'mb.txt': 'markup blob' }],
  ];
  for (const [what, code, plant, added] of cases) {
    assert.deepEqual([what, await run(code, { plant })], [what, saved(added)]);
  }
});

test('the engine\'s downloads carry the page\'s login; an error status saves nothing', async () => {
  const login = await run(`document.cookie = 'session=open; path=/'; ${clickMarkup('/statement')}`);
  assert.deepEqual(login, saved({ 'statement.txt': 'the real statement' }));

  const missing = await run(clickMarkup('/gone'));
  assert.deepEqual(missing, { added: {}, kept: true, toasts: [START, FAILED], opened: [], errors: [] });
  assert.deepEqual(readdirSync(folder()).filter((n) => n.startsWith('.')), []);
});

test('three saves of one name give the name, name-1 and name-2', async () => {
  const added = {};
  for (const text of ['one', 'two', 'three']) {
    Object.assign(added, (await run(`saveAs(new Blob(['${text}']), 'same.txt');`)).added);
  }
  assert.deepEqual(added, { 'same.txt': 'one', 'same-1.txt': 'two', 'same-2.txt': 'three' });
});

// Runs `code` inside the user's own click: a cover over the whole page takes a real click of the
// pointer, as a site's download button would.
const underClick = (code) => `
  const cover = document.createElement('button');
  cover.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:2147483647;opacity:0';
  cover.addEventListener('click', () => { cover.remove(); ${code} });
  document.body.appendChild(cover);
  report({ cover: true });`;

async function clickCover(mark) {
  await s.waitForReport((r) => r.body.cover && s.reports.indexOf(r) >= mark);
  const g = await s.geometry(await s.waitForWindow('Orsel'));
  await s.x('xdotool', ['mousemove', String(g.x + Math.round(g.width / 2)),
    String(g.y + Math.round(g.height / 2)), 'click', '1']);
}

// The link kinds, each clicked in the user's click on the page (a script runs the link's
// click() then): placed in the markup, or made by a script and clicked without being placed (as
// download helpers do). Every link names t.txt for download.
test('each link kind has one outcome', async () => {
  const same = `${s.origin}/files/t.txt`;
  const other = `http://127.0.0.1:${new URL(s.origin).port}/files/t.txt`;
  const make = {
    markup: (href, target) => clickMarkup(href, `download="t.txt" ${target ? `target="${target}"` : ''}`),
    createElement: (href, target) => `const a = document.createElement('a');
      a.href = '${href}'; a.download = 't.txt'; ${target ? `a.target = '${target}';` : ''} a.click();`,
    'createElement, placed': (href, target) => `const a = document.createElement('a');
      a.href = '${href}'; a.download = 't.txt'; ${target ? `a.target = '${target}';` : ''}
      document.body.appendChild(a); a.click(); a.remove();`,
    createElementNS: (href, target) => `const a = document.createElementNS('http://www.w3.org/1999/xhtml', 'a');
      a.href = '${href}'; a.download = 't.txt'; ${target ? `a.target = '${target}';` : ''} a.click();`,
    innerHTML: (href, target) => `const box = document.createElement('div');
      box.innerHTML = '<a href="${href}" download="t.txt" ${target ? `target="${target}"` : ''}>x</a>';
      box.firstChild.click();`,
  };
  const SAVED = 'saved', OPENED = 'opened outside', NOTHING = 'nothing';
  const rows = [
    // kind, host, target, outcome[, 'script': clicked by a script alone, with no click of the user]
    ['markup', 'same', '', SAVED],
    ['markup', 'same', '_blank', SAVED],
    ['markup', 'other', '', SAVED],
    ['markup', 'other', '_blank', OPENED],
    ['createElement', 'same', '', OPENED],
    ['createElement', 'same', '_blank', OPENED],
    ['createElement', 'other', '', OPENED],
    ['createElement', 'other', '_blank', OPENED],
    ['createElement', 'other', '_blank', OPENED, 'script'],
    // Placed in the page, the document's listener takes the click first; the link's own one then
    // leaves it alone.
    ['createElement, placed', 'same', '', SAVED],
    ['createElement, placed', 'other', '_blank', OPENED],
    ['createElementNS', 'same', '', SAVED],
    ['createElementNS', 'same', '_blank', SAVED],
    ['createElementNS', 'other', '', SAVED],
    // The web view ignores a download name of another origin and asks for a new window, which
    // the program never makes: the address opens outside, as another site's new-window link does,
    // but only for the user's own click; a script alone opens nothing.
    ['createElementNS', 'other', '_blank', OPENED],
    ['createElementNS', 'other', '_blank', NOTHING, 'script'],
    ['innerHTML', 'same', '', SAVED],
    ['innerHTML', 'same', '_blank', SAVED],
    ['innerHTML', 'other', '', SAVED],
    ['innerHTML', 'other', '_blank', OPENED],
    ['innerHTML', 'other', '_blank', NOTHING, 'script'],
  ];
  const seen = [];
  for (const [kind, host, target, , by] of rows) {
    const href = host === 'same' ? same : other;
    const code = make[kind](href, target);
    const mark = s.reports.length;
    const outcome = by === 'script' ? await run(code, { toastCount: 'any' })
      : await run(underClick(code), { toastCount: 'any', before: () => clickCover(mark) });
    const savedNow = Object.entries(outcome.added);
    let result = NOTHING;
    if (savedNow.length === 1 && savedNow[0][1] === 't body' && outcome.toasts.join() === [START, DONE].join() &&
        outcome.opened.length === 0) result = SAVED;
    else if (savedNow.length === 0 && outcome.toasts.length === 0 && outcome.opened.join() === href) result = OPENED;
    else if (savedNow.length || outcome.toasts.length || outcome.opened.length) result = JSON.stringify(outcome);
    seen.push([kind, host, target, result, ...(by ? [by] : [])]);
  }
  assert.deepEqual(seen, rows);
});

const hidden = () => readdirSync(folder()).filter((n) => n.startsWith('.')).sort();

test('an answer cut off half way saves nothing and reports the engine\'s reason', async () => {
  const cut = await run(clickMarkup('/cut'));
  assert.deepEqual(cut, { added: {}, kept: true, toasts: [START, FAILED], opened: [], errors: [] });
  assert.deepEqual(hidden(), []);
  // The engine's own reason: the engine removes its part file, so taken for a success the
  // download would fail only later, for a file that is not there.
  assert.match(app.stderr, /^Download of "cut\.bin" failed: .*connection/im);
});

// A large static file (Accept-Ranges: bytes) is fetched a second time by the program's own
// downloader, with the page's cookie, user agent and referrer; an answer without Accept-Ranges
// and the answer to a POST are the web engine's to save. Either way one file under a free name.
test('large static files are fetched again with the page\'s cookie; other answers stay the engine\'s', async () => {
  const requestsOf = (route) => s.server.requests.filter((r) => r.path === route);
  const post = (route) => `const form = document.createElement('form');
    form.method = 'post'; form.action = '${route}'; document.body.appendChild(form);
    form.submit(); form.remove();`;
  const body = large.toString('latin1');
  const rows = [
    // route, how the page asks for it, a planted file, the file it lands as, requests the server sees
    ['/large/static.bin', clickMarkup, 'static.bin', 'static-1.bin', 2],
    ['/large/by-address.bin', clickMarkup, null, 'by-address.bin', 2],
    ['/large/dynamic.bin', clickMarkup, 'dynamic.bin', 'dynamic-1.bin', 1],
    ['/large/dynamic-by-address.bin', clickMarkup, null, 'dynamic-by-address.bin', 1],
    ['/large/posted.bin', post, 'posted.bin', 'posted-1.bin', 1],
    // The web view downloads a link with a download name without asking about the answer.
    ['/large/named.bin', (route) => `const box = document.createElement('div');
      box.innerHTML = '<a href="${route}" download="chosen.bin">x</a>'; box.firstChild.click();`,
    null, 'chosen.bin', 1],
  ];
  await run(`document.cookie = 'large=page; path=/'; report({ cookie: true });`, { toastCount: 0 });
  const referer = `${s.origin}/`;
  const seen = [];
  for (const [route, ask, planted, lands] of rows) {
    const outcome = await run(ask(route), { plant: planted ? { [planted]: 'planted' } : {} });
    const [engine, again, ...more] = requestsOf(route);
    // What the second request carried, against the page's own request.
    const carried = again && { cookie: /(^|; )large=page(;|$)/.test(again.headers.cookie ?? ''),
      sameUserAgent: again.headers['user-agent'] === engine.headers['user-agent'],
      referer: again.headers.referer };
    seen.push([route, Object.keys(outcome.added), outcome.added[lands] === body, outcome.kept,
      outcome.toasts, [engine, again, ...more].filter(Boolean).map((r) => r.method), carried]);
    for (const name of [lands, planted]) if (name) rmSync(path.join(folder(), name), { force: true });
  }
  assert.deepEqual(seen, rows.map(([route, ask, , lands, requests]) => [route, [lands], true, true,
    [START, DONE], Array(requests).fill(ask === post ? 'POST' : 'GET'),
    requests === 2 ? { cookie: true, sameUserAgent: true, referer } : undefined]));
  assert.deepEqual(hidden(), []);
});

test('a second request that fails saves nothing and says why on standard error', async () => {
  for (const [route, why] of [['/large/missing.bin', /HTTP status 404/], ['/large/reset.bin', /Network Error/]]) {
    const outcome = await run(clickMarkup(route));
    const added = Object.keys(outcome.added);
    for (const name of added) rmSync(path.join(folder(), name));
    assert.deepEqual([route, { ...outcome, added }], [route, { added: [], kept: true,
      toasts: [START, FAILED], opened: [], errors: [] }]);
    assert.equal(s.server.requests.filter((r) => r.path === route).length, 2, route);
    const line = app.stderr.split('\n').find((l) => l.includes(`"${path.basename(route)}"`));
    assert.match(line ?? '', why, route);
  }
  assert.deepEqual(hidden(), []);
});

// Last: it ends the program and starts it again.
test('a download running at the end leaves nothing; one a crash abandoned goes at the next', async () => {
  const mark = toasts().length;
  send(clickMarkup('/slow'));
  await waitFor(() => toasts().length > mark && hidden().length, { what: 'the running download' });
  assert.deepEqual(toasts().slice(mark), [START]);
  // The program alone is told to end, as a log-out tells it, and given the time it takes.
  process.kill(programPid(app), 'SIGTERM');
  assert.equal((await s.waitExit(app)).code, 0);
  assert.deepEqual([hidden(), Object.keys(files()).includes('slow.bin')], [[], false]);

  // What a crashed run leaves: its staging folder, with the engine's part file, and a staged file;
  // beside them a folder of this name made just now, as a living program's might be.
  const old = Date.now() / 1000 - 3600;
  mkdirSync(path.join(folder(), '.orsel-staging-crashd'));
  writeFileSync(path.join(folder(), '.orsel-staging-crashd', 'big.bin'), 'part');
  utimesSync(path.join(folder(), '.orsel-staging-crashd'), old, old);
  writeFileSync(path.join(folder(), '.orsel-download-crashed12345'), 'part');
  utimesSync(path.join(folder(), '.orsel-download-crashed12345'), old, old);
  mkdirSync(path.join(folder(), '.orsel-staging-youngr'));
  const ready = s.reports.length;
  app = s.launch({ env: { LANG: 'C' } });
  await waitFor(() => s.reports.slice(ready).some((r) => r.body.ready), { timeout: 60000, what: 'the page' });
  assert.deepEqual((await run(clickMarkup('/download?name=after'))).added, { 'after.pdf': 'after.pdf body' });
  assert.deepEqual(hidden(), ['.orsel-staging-youngr']);
});

// The network process stopped in the middle of a download, as a machine under load may hold it:
// the program is told to end and does, with the download's staging folder gone, though the
// engine never reports the download's end.
test('a download whose engine stopped answering leaves nothing at the end', async () => {
  const mark = toasts().length;
  const before = hidden();
  send(clickMarkup('/slow'));
  await waitFor(() => toasts().length > mark && hidden().length > before.length,
    { what: 'the running download' });
  const pid = programPid(app);
  const network = networkProcesses(pid);
  assert.ok(network.length > 0, 'no network process');
  for (const each of network) process.kill(each, 'SIGSTOP');
  try {
    process.kill(pid, 'SIGTERM');
    // The stopped process still holds the program's output open: the program's own end is it.
    const done = await Promise.race([app.ended, sleep(30000).then(() => null)]);
    assert.deepEqual([done, hidden()], [{ code: 0, signal: null }, before]);
  } finally {
    for (const each of network) {
      try {
        process.kill(each, 'SIGKILL');
      } catch {
        // gone with the program
      }
    }
  }
});
