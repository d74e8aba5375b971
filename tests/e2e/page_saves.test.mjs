// Every save a page makes lands, in the real program: files that real web libraries make in the
// page (jsPDF's doc.save, SheetJS's writeFile, file-saver), blobs of 1 KiB, 200 MiB and 1 GiB, names
// a file cannot hold as they are, ten saves started in one task, ten saves of one name at once,
// and names from an answer's Content-Disposition in raw UTF-8. Each save gives one file with its
// exact bytes and the start and the success toast; a failure gives the failure toast and its
// reason on standard error.
//
// One program run serves all cases: the page asks the test server for the next case (a script),
// runs it and reports every toast it shows; the test waits for the toasts and reads the files.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { closeSync, openSync, readFileSync, readSync, readdirSync, rmSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import JSZip from 'jszip';
import { Session, caseQueue, caseRunnerScript, reportScript, sleep, waitFor } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, 'node_modules');
const START = 'Start downloading~';
const DONE = 'Download successful, saved to download directory~';
const FAILED = 'Download failed, please check your network connection~';
const MiB = 1024 * 1024;

const script = (file) => ({ body: readFileSync(path.join(modules, file), 'utf8'), type: 'text/javascript' });

// jsPDF and SheetJS save with their own links when no global saveAs is there: file-saver comes
// last and hands its saveAs over under another name.
const page = `<!doctype html><html><head><meta charset="utf-8">${reportScript}
<script src="/lib/jspdf.js"></script>
<script src="/lib/xlsx.js"></script>
<script src="/lib/file-saver.js"></script>
<script>window.fileSaver = saveAs; delete window.saveAs;</script>
${caseRunnerScript}
<script>
  // The test's byte pattern: each byte depends on its place and on the number of its MiB.
  window.pattern = (size) => {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; ++i) bytes[i] = (i * 7 + (i >> 20)) & 255;
    return bytes;
  };
  window.save = (blob, name, click) => {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = name;
    click(a);
    return a;
  };
</script></head><body><h1>saves</h1></body></html>`;

const { route: nextCase, send } = caseQueue();

const resume = Buffer.from('r\u00e9sum\u00e9.txt', 'utf8').toString('latin1');
const s = await Session.start('page_saves', {
  pages: {
    '/': page,
    '/next': nextCase,
    '/lib/jspdf.js': script('jspdf/dist/jspdf.umd.min.js'),
    '/lib/xlsx.js': script('xlsx/dist/xlsx.full.min.js'),
    '/lib/file-saver.js': script('file-saver/dist/FileSaver.js'),
    // A name in raw UTF-8, as many servers send it: the web view's download and the program's
    // own fetch (an address of a listed file type) alike.
    '/cv': { body: 'engine cv', type: 'application/octet-stream',
      headers: { 'content-disposition': `attachment; filename="${resume}"` } },
    '/fetched/cv.pdf': { body: 'fetched cv', type: 'application/pdf',
      headers: { 'content-disposition': `attachment; filename="${resume}"` } },
  },
});
after(() => s.close());

let app;
before(async () => {
  app = s.launch({ env: { LANG: 'C' } });
  await s.waitForReport((r) => r.body.ready, { timeout: 60000 });
});
after(() => app?.stop());

const folder = () => s.dirs.downloadDir;
const shown = () => readdirSync(folder()).filter((n) => !n.startsWith('.')).sort();
const toastReports = () => s.reports.filter((r) => r.body.toast);
const errors = () => s.reports.filter((r) => r.body.error).map((r) => r.body.error);

// Runs one case and waits for `saves` × 2 toasts; gives the names it added, the toasts in the
// order shown (start and closing toasts of saves at once interleave, so they are counted), the
// page's errors and what the program wrote to standard error meanwhile.
async function run(code, { saves = 1, timeout = 60000 } = {}) {
  const before = { files: shown(), toasts: toastReports().length, errors: errors().length,
    stderr: app.stderr.length };
  send(code);
  await waitFor(() => toastReports().length >= before.toasts + 2 * saves,
    { what: `${2 * saves} toasts of ${code.slice(0, 80)}`, timeout });
  // A second save or toast of the same click would show by now.
  await sleep(1500);
  const added = shown().filter((n) => !before.files.includes(n));
  const toasts = toastReports().slice(before.toasts).sort((a, b) => a.body.shown - b.body.shown)
    .map((r) => r.body.toast);
  const count = (text) => toasts.filter((t) => t === text).length;
  return { added, started: count(START), saved: count(DONE), failed: count(FAILED),
    errors: errors().slice(before.errors), stderr: app.stderr.slice(before.stderr) };
}

const saved = (added, n = added.length) => ({ added, started: n, saved: n, failed: 0, errors: [] });
const without = ({ stderr, ...rest }) => rest;  // eslint-disable-line no-unused-vars
const file = (name) => path.join(folder(), name);

// Compares a saved file with the page's pattern a MiB at a time (the big ones never whole in
// memory here either); `repeat` for a blob made of one MiB of the pattern many times over.
function matchesPattern(name, size, { repeat = false } = {}) {
  if (statSync(file(name)).size !== size) return `size ${statSync(file(name)).size}`;
  const expected = Buffer.alloc(MiB);
  const fd = openSync(file(name), 'r');
  try {
    const got = Buffer.alloc(MiB);
    for (let at = 0; at < size; at += MiB) {
      const n = Math.min(MiB, size - at);
      if (!repeat || at === 0) for (let i = 0; i < n; ++i) expected[i] = ((at + i) * 7 + ((at + i) >> 20)) & 255;
      readSync(fd, got, 0, n, at);
      if (!got.subarray(0, n).equals(expected.subarray(0, n))) return `differs in the MiB at ${at}`;
    }
  } finally {
    closeSync(fd);
  }
  return 'same';
}

const click = 'a => a.click()';
const dispatched = "a => a.dispatchEvent(new MouseEvent('click'))";
const cjk100 = '\u62a5'.repeat(100);

test('saves of every size and name land as one file each with both toasts', async () => {
  const rows = [
    // what, page code, the file it gives, its check
    ['1 KiB blob, click()', `save(new Blob([pattern(1024)]), 'small.bin', ${click});`,
      'small.bin', (n) => matchesPattern(n, 1024)],
    // The page revokes its address at once, as many do: the save has the blob until it ends.
    ['200 MiB blob, click(), address revoked at once',
      `const a = save(new Blob([pattern(200 * ${MiB})]), 'big.bin', ${click}); URL.revokeObjectURL(a.href);`,
      'big.bin', (n) => matchesPattern(n, 200 * MiB)],
    ['1 GiB blob by file-saver (a click that cannot be cancelled)',
      `const mib = new Blob([pattern(${MiB})]);
       fileSaver(new Blob(new Array(1024).fill(mib)), 'huge.bin');`,
      'huge.bin', (n) => matchesPattern(n, 1024 * MiB, { repeat: true })],
    ['base64 data address over 16 MiB', `
      const bytes = pattern(18 * ${MiB});
      let text = '';
      for (let i = 0; i < bytes.length; i += 3 * 4096) text += btoa(String.fromCharCode(...bytes.subarray(i, i + 3 * 4096)));
      const a = document.createElement('a');
      a.href = 'data:application/octet-stream;base64,' + text;
      a.download = 'long-data.bin';
      a.click();`, 'long-data.bin', (n) => matchesPattern(n, 18 * MiB)],
    ['plain data address', `const a = document.createElement('a');
      a.href = 'data:text/plain,hello%20w%C3%B6rld'; a.download = 'hello.txt'; a.click();`,
      'hello.txt', (n) => readFileSync(file(n), 'utf8')],
    ['jsPDF doc.save, a name with slashes', `const doc = new jspdf.jsPDF();
      doc.text('Invoice 12/05/2024', 10, 10); doc.save('invoice 12/05/2024.pdf');`,
      'invoice 12_05_2024.pdf', (n) => readFileSync(file(n)).subarray(0, 5).toString()],
    ['SheetJS writeFile, a name with colons', `const book = XLSX.utils.book_new();
      XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet([['when', 'sum'], ['now', 42]]), 'Export');
      XLSX.writeFile(book, 'export-' + new Date(0).toISOString() + '.xlsx');`,
      'export-1970-01-01T00_00_00.000Z.xlsx', async (n) => {
        const zip = await JSZip.loadAsync(readFileSync(file(n)));
        return Object.keys(zip.files).includes('xl/workbook.xml');
      }],
    ['a name of 300 bytes', `save(new Blob(['cjk']), '${cjk100}.txt', ${dispatched});`,
      `${'\u62a5'.repeat(83)}.txt`, (n) => readFileSync(file(n), 'utf8')],
    ['raw UTF-8 Content-Disposition, the web view\'s download', `
      const a = document.createElement('a'); a.href = '/cv'; document.body.appendChild(a); a.click(); a.remove();`,
      'r\u00e9sum\u00e9.txt', (n) => readFileSync(file(n), 'utf8')],
    ['raw UTF-8 Content-Disposition, the program\'s fetch', `
      const a = document.createElement('a'); a.href = '/fetched/cv.pdf'; document.body.appendChild(a); a.click(); a.remove();`,
      'r\u00e9sum\u00e9-1.txt', (n) => readFileSync(file(n), 'utf8')],
  ];
  const checks = {
    'small.bin': 'same', 'big.bin': 'same', 'huge.bin': 'same', 'long-data.bin': 'same',
    'hello.txt': 'hello w\u00f6rld', 'invoice 12_05_2024.pdf': '%PDF-',
    'export-1970-01-01T00_00_00.000Z.xlsx': true, [`${'\u62a5'.repeat(83)}.txt`]: 'cjk',
    'r\u00e9sum\u00e9.txt': 'engine cv', 'r\u00e9sum\u00e9-1.txt': 'fetched cv',
  };
  for (const [what, code, name, check] of rows) {
    const outcome = await run(code, { timeout: 180000 });
    assert.deepEqual([what, without(outcome)], [what, saved([name])]);
    assert.deepEqual([what, await check(name)], [what, checks[name]]);
    // The big ones go once checked, so that the run stays lean on disk.
    if (statSync(file(name)).size > 100 * MiB) rmSync(file(name));
  }
});

test('ten saves started in one task give ten files and twenty toasts, whichever way the page clicks', async () => {
  const ways = [
    ['click()', click],
    ['a dispatched click that cannot be cancelled', dispatched],
    ['a cancellable dispatched click', "a => a.dispatchEvent(new MouseEvent('click', { cancelable: true }))"],
    ['a link placed in the page', 'a => { document.body.appendChild(a); a.click(); a.remove(); }'],
  ];
  for (const [i, [what, how]] of ways.entries()) {
    const outcome = await run(`for (let n = 0; n < 10; ++n) save(new Blob(['save ' + n]), 'ten-${i}-' + n + '.txt', ${how});`,
      { saves: 10 });
    const names = Array.from({ length: 10 }, (_, n) => `ten-${i}-${n}.txt`).sort();
    assert.deepEqual([what, without(outcome)], [what, saved(names)]);
    for (const [n, name] of names.entries()) assert.equal(readFileSync(file(name), 'utf8'), `save ${n}`);
  }
  // The same with base64 data addresses, saved by file-saver: ten in one task.
  const data = await run(`for (let n = 0; n < 10; ++n) fileSaver('data:text/plain;base64,' + btoa('data ' + n), 'data-' + n + '.txt');`,
    { saves: 10 });
  assert.deepEqual(without(data), saved(Array.from({ length: 10 }, (_, n) => `data-${n}.txt`).sort()));
});

test('ten saves of one name at once give the name and nine free ones', async () => {
  const outcome = await run(`for (let n = 0; n < 10; ++n) save(new Blob(['one ' + n]), 'one.txt', ${dispatched});`,
    { saves: 10 });
  const names = ['one.txt', ...Array.from({ length: 9 }, (_, n) => `one-${n + 1}.txt`)].sort();
  assert.deepEqual(without(outcome), saved(names));
  assert.deepEqual(names.map((n) => readFileSync(file(n), 'utf8')).sort(),
    Array.from({ length: 10 }, (_, n) => `one ${n}`));
});

test('a save that fails shows the failure toast and says why on standard error', async () => {
  const rows = [
    // A blob address nobody made: the web view finds nothing to save.
    [`await window.__ORSEL__.invoke('download_by_web_view',
      { params: { url: 'blob:' + location.origin + '/00000000-0000-0000-0000-000000000000', filename: 'gone.bin' } })
      .catch((e) => report({ rejected: String(e) }));`, /Download of "gone.bin" failed: \S/],
    // The web view downloads only the page's own addresses.
    [`await window.__ORSEL__.invoke('download_by_web_view', { params: { url: location.origin + '/cv', filename: 'x' } })
      .catch((e) => report({ rejected: String(e) }));`,
      /Download of "x" failed: only a blob: or data: address is downloaded by the web view, not http/],
  ];
  for (const [code, reason] of rows) {
    const mark = s.reports.length;
    const outcome = await run(code);
    assert.deepEqual([outcome.added, outcome.started, outcome.saved, outcome.failed], [[], 1, 0, 1]);
    assert.match(outcome.stderr, reason);
    // The page's call is answered with the reason too.
    await waitFor(() => s.reports.slice(mark).some((r) => r.body.rejected), { what: 'the rejection' });
  }
  assert.deepEqual(readdirSync(folder()).filter((n) => n.startsWith('.')), []);
});
