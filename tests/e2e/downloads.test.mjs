// Downloads in the real program: a page's calls of both download commands save files into the
// user's download folder, the page shows the start and closing toasts, and a Chinese LANG gives
// the Chinese toasts.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { Session, reportScript } from './harness.mjs';

const EN = ['Start downloading~', 'Download successful, saved to download directory~',
  'Download failed, please check your network connection~'];
const ZH = ['开始下载中~', '下载成功，已保存到下载目录~', '下载失败，请检查你的网络连接~'];

// The page records the text of every node the toast script adds, in order, calls the commands
// one after another, and reports the outcomes with the toasts once all eight have shown.
const recordToasts = `
  const toasts = [];
  new MutationObserver((changes) => {
    for (const change of changes)
      for (const node of change.addedNodes)
        if (node.nodeType === 1 && node.style.position === 'fixed') toasts.push(node.textContent);
  }).observe(document.documentElement, { childList: true, subtree: true });
  const outcome = (p) => p.then((ok) => ({ ok }), (err) => ({ err: String(err) }));
  const invoke = (command, params) => outcome(window.__ORSEL__.invoke(command, { params }));
  const toastsShown = async (count) => {
    while (toasts.length < count) await new Promise((resolve) => setTimeout(resolve, 50));
  };`;
const page = `<!doctype html><html><head>${reportScript}<script>${recordToasts}
  window.addEventListener('load', async () => {
    const fetched = await invoke('download_file',
      { url: location.origin + '/files/report.pdf', filename: 'report.pdf' });
    const again = await invoke('download_file',
      { url: location.origin + '/files/report.pdf', filename: 'report.pdf' });
    const bytes = await invoke('download_file_by_binary',
      { filename: 'bytes.bin', binary: [0, 1, 128, 255] });
    const relative = await invoke('download_file', { url: 'files/a.zip', filename: 'a.zip' });
    await toastsShown(8);
    report({ outcomes: { fetched, again, bytes, relative }, toasts });
  });
</script></head><body><h1>downloads</h1></body></html>`;

// Both commands save more than the disk holds.
const fullDiskPage = `<!doctype html><html><head>${reportScript}<script>${recordToasts}
  window.addEventListener('load', async () => {
    const fetched = await invoke('download_file',
      { url: location.origin + '/files/big.bin', filename: 'big.bin' });
    const bytes = await invoke('download_file_by_binary',
      { filename: 'bytes.bin', binary: new Array(200000).fill(7) });
    await toastsShown(4);
    report({ full: { fetched, bytes }, toasts });
  });
</script></head><body><h1>full disk</h1></body></html>`;

const s = await Session.start('downloads', {
  pages: {
    '/': page,
    '/files/report.pdf': { body: '%PDF report body', type: 'application/pdf' },
    '/files/big.bin': { body: Buffer.alloc(1 << 20, 1), type: 'application/octet-stream' },
  },
});
after(() => s.close());

async function runOnce(lang) {
  s.reports.length = 0;
  s.dirs = s.freshDirs();
  const app = s.launch({ env: { LANG: lang } });
  const { body } = await s.waitForReport((r) => r.body.outcomes, { timeout: 60000 });
  await app.stop();
  return body;
}

function savedFiles() {
  const dir = s.dirs.downloadDir;
  return Object.fromEntries(readdirSync(dir).sort()
    .map((name) => [name, readFileSync(path.join(dir, name)).toString('latin1')]));
}

for (const [lang, texts] of [['en_US.UTF-8', EN], ['zh_CN.UTF-8', ZH]]) {
  test(`page downloads save files and show the ${lang} toasts`, async () => {
    const { outcomes, toasts } = await runOnce(lang);
    assert.deepEqual(outcomes, {
      fetched: { ok: null },
      again: { ok: null },
      bytes: { ok: null },
      relative: { err: 'relative URL without a base' },
    });
    assert.deepEqual(toasts, [
      texts[0], texts[1], texts[0], texts[1], texts[0], texts[1], texts[0], texts[2],
    ]);
    assert.deepEqual(savedFiles(), {
      'bytes.bin': '\x00\x01\x80\xff',
      'report-1.pdf': '%PDF report body',
      'report.pdf': '%PDF report body',
    });
    // The fetch carries nothing of the web view's: no user agent, no cookies.
    const fetches = s.requests.filter((r) => r.path === '/files/report.pdf');
    assert.ok(fetches.length >= 2);
    for (const r of fetches.slice(-2)) {
      assert.equal(r.headers['user-agent'], undefined);
      assert.equal(r.headers.cookie, undefined);
      assert.equal(r.headers.accept, '*/*');
    }
  });
}

test('a full disk fails both commands with the failure toast and says why on standard error', async () => {
  s.reports.length = 0;
  s.dirs = s.freshDirs();
  s.pages['/'] = fullDiskPage;
  try {
    // The program alone sees a 64 KiB file system as its download folder.
    const app = s.launch({
      env: { LANG: 'en_US.UTF-8' },
      wrap: ['unshare', '-m', '--', 'sh', '-c',
        'mount -t tmpfs -o size=64k tmpfs "$0" && shift && exec "$@"', s.dirs.downloadDir],
    });
    const { body } = await s.waitForReport((r) => r.body.full, { timeout: 60000 });
    const stderr = app.stderr;
    await app.stop();
    const full = { err: 'No space left on device' };
    assert.deepEqual(body, { full: { fetched: full, bytes: full },
      toasts: [EN[0], EN[2], EN[0], EN[2]] });
    assert.match(stderr, /^Download of "big\.bin" failed: No space left on device$/m);
    assert.match(stderr, /^Download of "bytes\.bin" failed: No space left on device$/m);
  } finally {
    s.pages['/'] = page;
  }
});
