// The page scripts in the real program: a link to a file in the site becomes a download into
// the download folder with its toasts, and the application keys zoom and reload the page, the
// zoom staying with the site across documents.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { Session, reportScript, waitFor } from './harness.mjs';

// Every report carries the document's own id, so reports of a reloaded page are told apart.
const page = (onLoad) => `<!doctype html><html><head><meta charset="utf-8">${reportScript}</head>
<body><a id="pdf" href="/files/report.pdf">report</a>
<script>
  const doc = Math.random().toString(36).slice(2);
  const toasts = [];
  new MutationObserver(() => {
    for (const div of document.body.querySelectorAll(':scope > div:not(#wevo-top-dom)'))
      if (!toasts.includes(div.textContent)) toasts.push(div.textContent);
    report({ doc, toasts: [...toasts] });
  }).observe(document.body, { childList: true });
  let last;
  setInterval(() => {
    const zoom = localStorage.getItem('htmlZoom');
    if (zoom !== last) { last = zoom; report({ doc, zoom, css: document.documentElement.style.zoom }); }
  }, 50);
  window.addEventListener('load', () => { report({ doc, ready: true }); ${onLoad} });
</script></body></html>`;

const s = await Session.start('page_scripts', {
  pages: { '/files/report.pdf': { body: '%PDF-1.4 test\n', type: 'application/pdf' } },
});
after(() => s.close());

// Ctrl held while the key goes down and up, as a person presses it: `xdotool key ctrl+x` lets go
// of Ctrl before the key, and the application keys act on the key's release.
const withCtrl = (key) => s.x('xdotool', ['keydown', 'ctrl', 'key', key, 'keyup', 'ctrl']);

test('a click on a link to a file in the site saves it with its two toasts', async () => {
  s.pages['/'] = page("document.getElementById('pdf').click();");
  const app = s.launch({ env: { LANG: 'en_US.UTF-8' } });
  const target = path.join(s.dirs.downloadDir, 'report.pdf');
  await waitFor(() => existsSync(target), { what: 'report.pdf in the download folder' });
  const { body } = await s.waitForReport((r) => (r.body.toasts || []).length >= 2);
  assert.deepEqual(body.toasts.slice(0, 2),
                   ['Start downloading~', 'Download successful, saved to download directory~']);
  assert.equal(readFileSync(target, 'utf8'), '%PDF-1.4 test\n');
  await app.stop();
});

test('Ctrl+= and Ctrl+- zoom the page, Ctrl+R reloads it at the zoom kept for the site', async () => {
  s.pages['/'] = page('');
  s.dirs = s.freshDirs();
  const mark = s.reports.length;  // reports of this run only
  const app = s.launch();
  const doc = (await waitFor(() => s.reports.slice(mark).find((r) => r.body.ready),
                             { what: 'the page' })).body.doc;
  const zoomOf = (want) => s.waitForReport((r) => r.body.doc === doc && r.body.zoom === want);
  await withCtrl('equal');
  await zoomOf('110%');
  await withCtrl('equal');
  await zoomOf('120%');
  await withCtrl('minus');
  const reported = s.reports.length;
  await waitFor(() => s.reports.slice(reported - 1).some((r) => r.body.doc === doc && r.body.zoom === '110%'),
                { what: 'zoom back at 110%' });
  await withCtrl('r');
  const fresh = (await waitFor(() => s.reports.slice(mark).find((r) => r.body.ready && r.body.doc !== doc),
                               { what: 'the reloaded page' })).body.doc;
  await s.waitForReport((r) => r.body.doc === fresh && r.body.zoom === '110%' && r.body.css === '110%');
  await app.stop();
});

// Every document the window loads gets the application's scripts, frames of this site and of
// other hosts alike; the shell's page API object, whose calls the host answers for the top
// document's page only, stays out of frames, so a frame's links and keys are the web view's own.
test('frames get the application\'s scripts but not the page API object', async () => {
  const port = new URL(s.origin).port;
  const seen = `
    <div class="copyright">c</div>
    <script>
      const where = window === top ? 'top' : location.hostname;
      const api = typeof window.__ORSEL__;
      const config = typeof wevoConfig === 'object' ? wevoConfig.url : null;
      const globals = typeof shortcuts + ' ' + typeof getFilenameFromUrl;
      window.addEventListener('load', () => report({ where, api, config, globals,
        toast: typeof wevoToast, strip: !!document.getElementById('wevo-top-dom'),
        styled: getComputedStyle(document.querySelector('.copyright')).display }));
    </script>`;
  s.pages['/'] = `<!doctype html><html><head>${reportScript}</head><body>${seen}
    <iframe src="/inner"></iframe><iframe src="http://127.0.0.1:${port}/inner"></iframe></body></html>`;
  s.pages['/inner'] = `<!doctype html><html><head>${reportScript}</head><body>${seen}</body></html>`;
  s.dirs = s.freshDirs();
  const mark = s.reports.length;
  const app = s.launch();
  const reports = await waitFor(() => {
    const found = s.reports.slice(mark).filter((r) => r.body.where);
    return found.length >= 3 && found;
  }, { what: 'the reports of the page and its two frames' });
  const config = `http://localhost:${port}/`;
  const expected = (where, api, strip) => ({ where, api, config,
    globals: 'object function', toast: 'function', strip, styled: 'none' });
  assert.deepEqual(reports.map((r) => r.body).sort((a, b) => a.where.localeCompare(b.where)), [
    expected('127.0.0.1', 'undefined', false),
    expected('localhost', 'undefined', false),
    expected('top', 'object', true),
  ]);
  await app.stop();
});
