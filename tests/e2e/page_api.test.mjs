// The page API's modules in the real program, from a page of the configured site: each module's
// main operations and its refusals, the clear rejection of bad input, and the access check in
// front of every module call.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import os from 'node:os';
import path from 'node:path';
import {
  existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, renameSync, rmSync, statSync,
  symlinkSync, truncateSync, writeFileSync,
} from 'node:fs';
import {
  Session, programPid, reportScript, seeAlso, sleep, waitFor, webProcesses,
} from './harness.mjs';

const PORT = 28810;
const SEE_ALSO = seeAlso();

// outcome(promise) → { ok: value } or { err: reason } (an Error as "Error: <message>"); a
// Uint8Array comes back as { bytes: [...] } so that the report shows its type.
const helpers = `<script>
  const plain = (v) => (v instanceof Uint8Array ? { bytes: Array.from(v) } : v);
  const outcome = (p) => Promise.resolve().then(() => p).then((ok) => ({ ok: plain(ok) }),
    (e) => ({ err: e instanceof Error ? 'Error: ' + e.message : e }));
  const api = window.__ORSEL__;
  const invoke = (command, args) => outcome(api.invoke(command, args));
</script>`;

const page = (body) => `<!doctype html><html><head>${reportScript}${helpers}<script>
  document.addEventListener('DOMContentLoaded', async () => {
    try { ${body} } catch (e) { report({ failed: String(e && e.stack || e) }); }
  });
</script></head><body><h1>page api</h1></body></html>`;

const s = await Session.start('pageapi');
after(() => s.close());

// Runs the program on `html` as the site's page until the page reports.
async function visit(html, predicate, env = {}) {
  s.pages['/'] = html;
  const app = s.launch({ env });
  try {
    const { body } = await s.waitForReport((r) => r.body.failed || predicate(r), { timeout: 60000 });
    assert.equal(body.failed, undefined);
    return body;
  } finally {
    await app.stop();
  }
}

test('application and operating system modules answer from the program and its system', async () => {
  const r = await visit(page(`
    report({ answers: {
      name: await outcome(api.app.getName()),
      version: await outcome(api.app.getVersion()),
      shellVersion: await outcome(api.app.getShellVersion()),
      platform: await outcome(api.os.platform()),
      type: await outcome(api.os.type()),
      arch: await outcome(api.os.arch()),
      osVersion: await outcome(api.os.version()),
      tempdir: await outcome(api.os.tempdir()),
      locale: await outcome(api.os.locale()),
      frozen: [api, api.app, api.os].every(Object.isFrozen),
    } });
  `), (report) => report.body.answers, { LANG: 'de_AT.UTF-8', LC_ALL: '', TMPDIR: '/var/tmp' });
  assert.deepEqual(r.answers, {
    name: { ok: 'Orsel' },
    version: { ok: '1.0.0' },
    shellVersion: { ok: '1.0.0' },
    platform: { ok: 'linux' },
    type: { ok: 'Linux' },
    arch: { ok: os.machine() },
    osVersion: { ok: os.release() },
    tempdir: { ok: '/var/tmp' },
    locale: { ok: 'de-AT' },
    frozen: true,
  });
});

// A TMPDIR that is no absolute path names no folder: os.tempdir and path.tempDir both give /tmp,
// as they both give an absolute one.
test('os.tempdir and path.tempDir follow one rule for TMPDIR', async () => {
  const answers = async (tmpdir) => (await visit(page(`
    report({ tmpdir: '${tmpdir}',
      temp: [await outcome(api.os.tempdir()), await outcome(api.path.tempDir())] });
  `), (report) => report.body.tmpdir === tmpdir, { TMPDIR: tmpdir })).temp;
  assert.deepEqual(await answers('relative/tmp'), [{ ok: '/tmp' }, { ok: '/tmp' }]);
  assert.deepEqual(await answers('/var/tmp'), [{ ok: '/var/tmp' }, { ok: '/var/tmp' }]);
});

test('bad input is refused with a clear text and the program keeps answering', async () => {
  const r = await visit(page(`
    const bad = {
      unknownOperation: await invoke('app|get_nothing', {}),
      unknownModule: await invoke('nomodule|x', {}),
      notAnObject: await invoke('app|get_name', 5),
      list: await invoke('app|get_name', [1]),
      missing: await invoke('window|set_fullscreen', {}),
      wrongType: await invoke('window|set_fullscreen', { fullscreen: 'yes' }),
      nullMember: await invoke('window|set_fullscreen', { fullscreen: null }),
      bigArgument: await invoke('shell|open', { url: 5, pad: 'x'.repeat(20 * 1024 * 1024) }),
    };
    report({ bad, after: await outcome(api.app.getName()) });
  `), (report) => report.body.bad);
  const invalid = (op, why) => ({ err: `invalid args for ${op}: ${why}` });
  assert.deepEqual(r.bad, {
    unknownOperation: { err: 'unknown operation app|get_nothing' },
    unknownModule: { err: 'unknown operation nomodule|x' },
    notAnObject: invalid('app|get_name', 'the arguments must be an object'),
    list: invalid('app|get_name', 'the arguments must be an object'),
    missing: invalid('window|set_fullscreen', '`fullscreen` is missing'),
    wrongType: invalid('window|set_fullscreen', '`fullscreen` must be true or false'),
    nullMember: invalid('window|set_fullscreen', '`fullscreen` is missing'),
    bigArgument: invalid('shell|open', '`url` must be a string'),
  });
  assert.deepEqual(r.after, { ok: 'Orsel' });
});

test('a page of another host gets the scope refusal for a module call', async () => {
  const ipUrl = `http://127.0.0.1:${PORT}/ip`;
  s.pages['/ip'] = page(`report({ ip: { name: await outcome(api.app.getName()),
    platform: await outcome(api.os.platform()) } });`);
  const r = await visit(page(`location.href = ${JSON.stringify(ipUrl)};`), (report) => report.body.ip);
  const refused = { err: `Scope not defined for URL \`${ipUrl}\`${SEE_ALSO}` };
  assert.deepEqual(r.ip, { name: refused, platform: refused });
});

test('paths and files: the main operations in the download folder, refusals outside it', async () => {
  const r = await visit(page(`
    const dl = await api.path.downloadDir();
    const at = (name) => api.path.join(dl, name);
    const bytes = new Uint8Array(300).map((_, i) => (i * 7) & 255);
    const steps = {
      join: await outcome(api.path.join('/a', 'b', '../c')),
      basename: await outcome(api.path.basename('/a/b.txt', '.txt')),
      writeText: await outcome(api.fs.writeTextFile(await at('t.txt'), 'héllo')),
      append: await outcome(api.fs.writeTextFile(await at('t.txt'), '!', { append: true })),
      readText: await outcome(api.fs.readTextFile(await at('t.txt'))),
      writeBytes: await outcome(api.fs.writeFile(await at('b.bin'), bytes)),
      readBytes: await outcome(api.fs.readFile(await at('b.bin'))),
      mkdir: await outcome(api.fs.createDir(await at('x/y/z'), { recursive: true })),
      mkdirNoParent: await outcome(api.fs.createDir(await at('p/q'))),
      copy: await outcome(api.fs.copyFile(await at('t.txt'), await at('x/y/z/c.txt'))),
      rename: await outcome(api.fs.rename(await at('b.bin'), await at('x/b.bin'))),
      exists: [await outcome(api.fs.exists(await at('b.bin'))),
               await outcome(api.fs.exists(await at('x/b.bin')))],
      list: await outcome(api.fs.readDir(dl)),
      removeFile: await outcome(api.fs.removeFile(await at('t.txt'))),
      removeDirNotEmpty: (await outcome(api.fs.removeDir(await at('x')))).err !== undefined,
      removeDir: await outcome(api.fs.removeDir(await at('x'), { recursive: true })),
      after: await outcome(api.fs.readDir(dl)),
      outside: await outcome(api.fs.readTextFile('/etc/hostname')),
      dotdot: await outcome(api.fs.writeTextFile(dl + '/../escape.txt', 'x')),
      removeRoot: await outcome(api.fs.removeDir(dl, { recursive: true })),
      nul: await outcome(api.fs.exists(dl + '/a\\u0000b')),
      notBytes: await outcome(api.fs.writeFile(await at('n.bin'), 'text')),
      missing: await outcome(api.fs.readFile(await at('none.bin'))),
    };
    report({ dl, steps });
  `), (report) => report.body.steps);
  const dl = s.dirs.downloadDir;
  const st = r.steps;
  assert.equal(r.dl, dl);
  assert.deepEqual([st.join, st.basename], [{ ok: '/a/c' }, { ok: 'b' }]);
  for (const step of ['writeText', 'append', 'writeBytes', 'mkdir', 'copy', 'rename', 'removeFile', 'removeDir'])
    assert.deepEqual(st[step], { ok: null }, step);
  assert.deepEqual(st.readText, { ok: 'héllo!' });
  assert.deepEqual(st.readBytes, { ok: { bytes: Array.from({ length: 300 }, (_, i) => (i * 7) & 255) } });
  assert.deepEqual(st.mkdirNoParent, { err: `${dl}/p/q: No such file or directory` });
  assert.deepEqual(st.exists, [{ ok: false }, { ok: true }]);
  const names = (list) => list.ok.map((e) => [e.name, e.isDirectory, e.isFile, e.isSymlink]).sort();
  assert.deepEqual(names(st.list), [['t.txt', false, true, false], ['x', true, false, false]]);
  assert.equal(st.removeDirNotEmpty, true);
  assert.deepEqual(st.after, { ok: [] });
  const refused = (p) => ({ err: `path not allowed on the configured scope: ${p}` });
  assert.deepEqual(st.outside, refused('/etc/hostname'));
  assert.deepEqual(st.dotdot, refused(`${dl}/../escape.txt`));
  assert.deepEqual(st.removeRoot, refused(dl));
  assert.deepEqual(st.nul, { err: 'invalid args for fs|exists: `path` holds a NUL character' });
  assert.deepEqual(st.notBytes,
    { err: 'Error: bytes must be a Uint8Array, a typed array or an ArrayBuffer' });
  assert.deepEqual(st.missing, { err: `${dl}/none.bin: No such file or directory` });
  assert.equal(existsSync(path.join(dl, '..', 'escape.txt')), false);
  assert.deepEqual(readdirSync(dl), []);
});

// xdg-user-dirs-update writes XDG_DOWNLOAD_DIR="$HOME/" once ~/Downloads is gone: taken as the
// download folder, "$DOWNLOAD/*" would hand a page the whole home folder.
test('a user-dirs entry that names the home folder leaves the page ~/Downloads, not the home', async (t) => {
  const before = s.dirs;
  t.after(() => { s.dirs = before; });
  s.dirs = s.freshDirs();
  const home = s.dirs.home;
  writeFileSync(path.join(s.dirs.configHome, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/"\n');
  writeFileSync(path.join(home, '.bashrc'), 'original\n');
  const r = await visit(page(`
    const dl = await api.path.downloadDir();
    const home = await api.path.homeDir();
    report({ dl, homeSteps: {
      append: await outcome(api.fs.writeTextFile(home + '/.bashrc', 'evil\\n', { append: true })),
      list: await outcome(api.fs.readDir(home)),
      saved: await invoke('download_file_by_binary', { params: { filename: 'saved.txt', binary: [104, 105] } }),
      write: await outcome(api.fs.writeTextFile(dl + '/more.txt', 'kept')),
    } });
  `), (report) => report.body.homeSteps, { XDG_DOWNLOAD_DIR: undefined });
  const refused = (p) => ({ err: `path not allowed on the configured scope: ${p}` });
  assert.equal(r.dl, path.join(home, 'Downloads'));
  assert.deepEqual(r.homeSteps, {
    append: refused(`${home}/.bashrc`), list: refused(home), saved: { ok: null }, write: { ok: null },
  });
  assert.equal(readFileSync(path.join(home, '.bashrc'), 'utf8'), 'original\n');
  assert.equal(readFileSync(path.join(home, 'Downloads', 'saved.txt'), 'utf8'), 'hi');
  assert.equal(readFileSync(path.join(home, 'Downloads', 'more.txt'), 'utf8'), 'kept');
});

test('with the built-in empty address scope every HTTP request is refused, none sent', async () => {
  const site = `http://localhost:${PORT}`;
  const r = await visit(page(`
    const client = await api.http.createClient();
    report({ http: {
      own: await outcome(api.http.fetch(${JSON.stringify(site)} + '/data')),
      other: await outcome(api.http.fetch('https://example.com/')),
      client: await outcome(client.request({ url: ${JSON.stringify(site)} + '/data', method: 'POST', body: 'x' })),
      frozen: [api.http, client].every(Object.isFrozen),
    } });
  `), (report) => report.body.http);
  const refused = (url) => ({ err: `url not allowed on the configured scope: ${url}` });
  assert.deepEqual(r.http, {
    own: refused(`${site}/data`),
    other: refused('https://example.com/'),
    client: refused(`${site}/data`),
    frozen: true,
  });
  assert.equal(s.server.requests.some((req) => req.path === '/data'), false);
});

test('with the built-in program scope, which is empty, every program is refused', async () => {
  const r = await visit(page(`
    report({ programs: {
      sh: await outcome(api.shell.execute('/bin/sh', ['-c', 'true'])),
      bare: await outcome(api.shell.execute('/bin/true')),
    } });
  `), (report) => report.body.programs);
  assert.deepEqual(r.programs, {
    sh: { err: 'program not allowed on the configured shell scope: /bin/sh' },
    bare: { err: 'program not allowed on the configured shell scope: /bin/true' },
  });
});

// Several megabytes cross in pieces both ways: the bytes and the text come back exactly, with
// characters of every UTF-8 width where the pieces are cut.
test('files of several megabytes are written and read back whole', async () => {
  const r = await visit(page(`
    const dl = await api.path.downloadDir();
    const bytes = new Uint8Array(3 * 1024 * 1024 + 5);
    let x = 7;
    for (let i = 0; i < bytes.length; i++) { x = (x * 1103515245 + 12345) >>> 0; bytes[i] = x >>> 24; }
    const text = 'aé😀\\u0000"\\\\'.repeat(300000);
    const write = await outcome(api.fs.writeFile(dl + '/big.bin', bytes));
    const back = await api.fs.readFile(dl + '/big.bin');
    const writeText = await outcome(api.fs.writeTextFile(dl + '/big.txt', text));
    const textBack = await api.fs.readTextFile(dl + '/big.txt');
    let differ = -1;
    for (let i = 0; i < bytes.length && differ < 0; i++) if (back[i] !== bytes[i]) differ = i;
    report({ big: { write, writeText, length: back.length, differ, type: back.constructor.name,
      textSame: textBack === text, textLength: textBack.length } });
  `), (report) => report.body.big);
  assert.deepEqual(r.big, { write: { ok: null }, writeText: { ok: null }, length: 3 * 1024 * 1024 + 5,
    differ: -1, type: 'Uint8Array', textSame: true, textLength: 7 * 300000 });
});

// The same bytes as the page makes with `lcg` below: `length` of them from `seed`.
const lcgScript = `<script>
  const lcg = (length, seed) => {
    const bytes = new Uint8Array(length);
    let x = seed;
    for (let i = 0; i < length; i++) { x = (Math.imul(x, 1103515245) + 12345) >>> 0; bytes[i] = x >>> 24; }
    return bytes;
  };
</script>`;
function lcg(length, seed) {
  const bytes = Buffer.alloc(length);
  let x = seed;
  for (let i = 0; i < length; i++) { x = (Math.imul(x, 1103515245) + 12345) >>> 0; bytes[i] = x >>> 24; }
  return bytes;
}
const emptyFolder = (folder) => {
  for (const name of readdirSync(folder)) rmSync(path.join(folder, name), { recursive: true, force: true });
};
const hiddenFiles = (folder) => readdirSync(folder).filter((name) => name.startsWith('.orsel-'));

// Starts the program on a page of `body` that reports the phases of its long write;
// reported(phase) finds this run's report of one.
function startWriting(body) {
  s.pages['/'] = page(body).replace('<script>', `${lcgScript}<script>`);
  const from = s.reports.length;
  const reported = (phase) => s.reports.slice(from).find((r) => r.body.failed || r.body.phase === phase);
  return { app: s.launch(), reported };
}

// Long bytes are written while they arrive, to a hidden file beside the target, which takes the
// target's place only once complete: watched from outside while the page writes.
test('a long write replaces its target only when complete; refused paths create nothing', async () => {
  const dl = s.dirs.downloadDir;
  const total = 48 * 1024 * 1024;
  emptyFolder(dl);
  writeFileSync(path.join(dl, 'big.bin'), 'old content', { mode: 0o600 });
  writeFileSync(path.join(dl, 'log.bin'), 'head');
  const { app, reported } = startWriting(`
    const dl = await api.path.downloadDir();
    const bytes = lcg(${total}, 7);
    const small = lcg(1024 * 1024, 9);
    await report({ phase: 'writing' });
    const write = await outcome(api.fs.writeFile(dl + '/big.bin', bytes));
    report({ phase: 'written', write,
      escape: await outcome(api.fs.writeFile(dl + '/../escape.bin', small)),
      outside: await outcome(api.fs.writeFile('/etc/orsel-e2e.bin', small)),
      append: await outcome(api.fs.writeFile(dl + '/log.bin', small, { append: true })),
    });
  `);
  try {
    await waitFor(() => reported('writing'), { timeout: 60000, what: 'the write' });
    const seen = [];
    while (!reported('written')) {
      const hidden = hiddenFiles(dl).map((name) => {
        try { return statSync(path.join(dl, name)).size; } catch { return undefined; }
      });
      seen.push({ target: statSync(path.join(dl, 'big.bin')).size, hidden });
      await sleep(5);
    }
    const { body } = reported('written');
    assert.equal(body.failed, undefined);
    assert.deepEqual(body.write, { ok: null });
    assert.ok(seen.every((o) => o.target === 11 || o.target === total),
      'the target is never seen half written');
    assert.ok(seen.some((o) => o.target === 11 && o.hidden.some((size) => size > 0 && size < total)),
      'while the bytes arrive they go to a hidden file and the target stays as it was');
    assert.ok(readFileSync(path.join(dl, 'big.bin')).equals(lcg(total, 7)), 'the exact bytes');
    assert.equal(statSync(path.join(dl, 'big.bin')).mode & 0o777, 0o600, 'its permissions kept');
    const refused = (p) => ({ err: `path not allowed on the configured scope: ${p}` });
    assert.deepEqual(body.escape, refused(`${dl}/../escape.bin`));
    assert.deepEqual(body.outside, refused('/etc/orsel-e2e.bin'));
    assert.equal(existsSync(path.join(dl, '..', 'escape.bin')), false);
    assert.equal(existsSync('/etc/orsel-e2e.bin'), false);
    assert.deepEqual(body.append, { ok: null });
    assert.ok(readFileSync(path.join(dl, 'log.bin')).equals(
      Buffer.concat([Buffer.from('head'), lcg(1024 * 1024, 9)])), 'appended whole');
    assert.deepEqual(hiddenFiles(dl), []);
  } finally {
    await app.stop();
    emptyFolder(dl);
  }
});

// The folder of a long write moved out of the download folder while the bytes arrive, a link to
// it put in its place: the finished file must not go out with the folder.
test('a long write whose folder leaves the download folder fails and leaves nothing', async () => {
  const dl = s.dirs.downloadDir;
  const moved = path.join(s.dirs.root, 'moved');
  mkdirSync(path.join(dl, 'sub'));
  const { app, reported } = startWriting(`
    const dl = await api.path.downloadDir();
    const bytes = lcg(${48 * 1024 * 1024}, 3);
    await report({ phase: 'writing' });
    report({ phase: 'written', write: await outcome(api.fs.writeFile(dl + '/sub/big.bin', bytes)) });
  `);
  try {
    await waitFor(() => reported('writing'), { timeout: 60000, what: 'the write' });
    const sub = path.join(dl, 'sub');
    await waitFor(() => hiddenFiles(sub).some((name) => {
      try { return statSync(path.join(sub, name)).size > 0; } catch { return false; }
    }), { interval: 2, what: 'the first bytes' });
    renameSync(sub, moved);
    symlinkSync(moved, sub);
    const { body } = await waitFor(() => reported('written'), { timeout: 60000, what: 'the end' });
    assert.deepEqual(body.write,
      { err: `${dl}/sub/big.bin: its folder was moved or replaced while the file was written` });
    assert.deepEqual(readdirSync(moved), []);
  } finally {
    await app.stop();
    emptyFolder(dl);
    rmSync(moved, { recursive: true, force: true });
  }
});

// A name longer than the file system takes (255 bytes) is no question of the scope.
test('a file name too long for the file system is refused as such', async () => {
  const long = 'n'.repeat(300);
  const r = await visit(page(`
    const dl = await api.path.downloadDir();
    report({ tooLong: {
      file: await outcome(api.fs.writeTextFile(dl + '/${long}', 'x')),
      folder: await outcome(api.fs.createDir(dl + '/${long}/x', { recursive: true })),
      read: await outcome(api.fs.readTextFile(dl + '/${long}')),
      outside: await outcome(api.fs.writeTextFile('/tmp/${long}', 'x')),
    } });
  `), (report) => report.body.tooLong);
  const dl = s.dirs.downloadDir;
  const tooLong = (p) => ({ err: `${p}: File name too long` });
  assert.deepEqual(r.tooLong, {
    file: tooLong(`${dl}/${long}`),
    folder: tooLong(`${dl}/${long}/x`),
    read: tooLong(`${dl}/${long}`),
    outside: { err: `path not allowed on the configured scope: /tmp/${long}` },
  });
  assert.deepEqual(readdirSync(dl), []);
});

test('a page that goes away in the middle of a long write leaves the target as it was', async () => {
  const dl = s.dirs.downloadDir;
  s.pages['/after'] = page(`report({ phase: 'after' });`);
  // How the page goes, 200 ms into a write of about a second, and the report that tells it went.
  const cases = [
    { name: 'it navigates', leave: `location.href = '/after';`, gone: (r) => r.body.phase === 'after' },
    { name: 'its window closes', leave: 'api.window.close();', gone: (r) => r.body.phase === 'closing' },
  ];
  for (const c of cases) {
    emptyFolder(dl);
    writeFileSync(path.join(dl, 'big.bin'), 'old content');
    s.pages['/'] = page(`
      const dl = await api.path.downloadDir();
      const bytes = lcg(64 * 1024 * 1024, 7);
      api.fs.writeFile(dl + '/big.bin', bytes);
      setTimeout(async () => { await report({ phase: 'closing' }); ${c.leave} }, 200);
    `).replace('<script>', `${lcgScript}<script>`);
    const from = s.reports.length;
    const app = s.launch();
    try {
      const { body } = await waitFor(() => s.reports.slice(from).find((r) => r.body.failed || c.gone(r)),
        { timeout: 60000, what: c.name });
      assert.equal(body.failed, undefined, c.name);
      await waitFor(() => hiddenFiles(dl).length === 0, { timeout: 10000, what: 'the hidden file to go' });
      assert.equal(readFileSync(path.join(dl, 'big.bin'), 'utf8'), 'old content', c.name);
      assert.deepEqual(readdirSync(dl), ['big.bin'], c.name);
    } finally {
      await app.stop();
      emptyFolder(dl);
    }
  }
});

// How many of the process's descriptors are open on `file`.
const openOn = (pid, file) => readdirSync(`/proc/${pid}/fd`).filter((fd) => {
  try {
    return readlinkSync(`/proc/${pid}/fd/${fd}`) === file;
  } catch {
    return false;
  }
}).length;

// A long file is read as the page takes its pieces, from the file that the call opened. The page
// calls fs.readFile and then blocks in a synchronous request, which the test answers only once
// the program holds the file open, after `during(file)`; then `then` runs in the page, with
// `reading` the outcome of the read to come. Gives the page's report once the program's
// descriptors on the file are all closed.
async function readWhileHeld({ size, during = () => {}, then, predicate }) {
  const file = path.join(s.dirs.downloadDir, 'held.bin');
  writeFileSync(file, Buffer.alloc(size, 7));
  let app;
  s.pages['/hold'] = async (req, res) => {
    let held = false;
    try {
      await waitFor(() => openOn(programPid(app), file) > 0,
        { timeout: 30000, interval: 20, what: 'the program to open the file' });
      await sleep(300);  // past the size check that follows the opening
      during(file);
      held = true;
    } finally {
      res.writeHead(held ? 204 : 500);
      res.end();
    }
  };
  s.pages['/'] = page(`
    const dl = await api.path.downloadDir();
    const reading = api.fs.readFile(dl + '/held.bin').then((b) => ({ ok: b.length }), (e) => ({ err: e }));
    const hold = new XMLHttpRequest();
    hold.open('GET', '/hold', false);
    hold.send();
    if (hold.status !== 204) throw new Error('the program never opened the file');
    ${then}`);
  const from = s.reports.length;
  app = s.launch();
  try {
    const { body } = await waitFor(() => s.reports.slice(from).find((r) => r.body.failed || predicate(r)),
      { timeout: 60000, what: 'the report' });
    assert.equal(body.failed, undefined);
    const pid = programPid(app);
    await waitFor(() => openOn(pid, file) === 0,
      { timeout: 10000, what: 'the program to close the file' });
    return body;
  } finally {
    await app.stop();
    rmSync(file, { force: true });
  }
}

test('a file that shrinks while the page reads it fails the call, and is closed', async () => {
  const r = await readWhileHeld({
    size: 8 << 20,
    during: (file) => truncateSync(file, 1 << 20),
    then: 'report({ truncated: await reading });',
    predicate: (report) => report.body.truncated,
  });
  const file = path.join(s.dirs.downloadDir, 'held.bin');
  assert.deepEqual(r.truncated, { err: `${file}: the file changed while it was read` });
});

test('a page that goes away while it reads a file leaves it closed', async () => {
  s.pages['/after'] = page('report({ wentAway: true });');
  const r = await readWhileHeld({
    size: 64 << 20,
    then: "location.href = '/after';",
    predicate: (report) => report.body.wentAway,
  });
  assert.equal(r.wentAway, true);
});

// A web process killed in the middle of a long transfer takes the transfer with it: the hidden
// file of a write goes and its target stays as it was, the file of a read is closed, and the
// program keeps running and loads the page again. The page starts the transfer and then blocks
// in a request that the site leaves unanswered, so that the transfer is still under way when its
// process is killed.
test('a web process killed in the middle of a long transfer leaves no file half written or open', async () => {
  const dl = s.dirs.downloadDir;
  const cases = [
    {
      name: 'a write',
      start: `api.fs.writeFile(dl + '/big.bin', lcg(64 * 1024 * 1024, 7));`,
      underWay: () => hiddenFiles(dl).length > 0,
      done: async () => {
        await waitFor(() => hiddenFiles(dl).length === 0, { timeout: 10000, what: 'the hidden file to go' });
        assert.equal(readFileSync(path.join(dl, 'big.bin'), 'utf8'), 'old content');
      },
    },
    {
      name: 'a read',
      start: `api.fs.readFile(dl + '/held.bin');`,
      underWay: (pid) => openOn(pid, path.join(dl, 'held.bin')) > 0,
      done: (pid) => waitFor(() => openOn(pid, path.join(dl, 'held.bin')) === 0,
        { timeout: 10000, what: 'the program to close the file' }),
    },
  ];
  const held = [];
  s.pages['/hold'] = (req, res) => { held.push(res); };
  for (const c of cases) {
    emptyFolder(dl);
    writeFileSync(path.join(dl, 'big.bin'), 'old content');
    writeFileSync(path.join(dl, 'held.bin'), Buffer.alloc(64 << 20, 7));
    s.pages['/'] = page(`
      const dl = await api.path.downloadDir();
      ${c.start}
      setTimeout(() => {
        const hold = new XMLHttpRequest();
        hold.open('GET', '/hold', false);
        hold.send();
      }, 200);
    `).replace('<script>', `${lcgScript}<script>`);
    const from = s.reports.length;
    const app = s.launch();
    try {
      const pid = await waitFor(() => programPid(app), { timeout: 30000, what: 'the program' });
      await waitFor(() => c.underWay(pid), { timeout: 60000, interval: 20, what: `${c.name} under way` });
      // The page asked again is held back until the transfer is seen gone: it goes because its
      // process ended, not because another document took the window.
      let reload;
      s.pages['/'] = (req, res) => { reload = res; };
      const killed = webProcesses(pid);
      assert.notDeepEqual(killed, [], c.name);
      for (const web of killed) process.kill(web, 'SIGKILL');
      await c.done(pid);
      assert.deepEqual(readdirSync(dl).sort(), ['big.bin', 'held.bin'], c.name);
      await waitFor(() => reload, { timeout: 60000, what: 'the page asked again' });
      reload.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
      reload.end(page('report({ reloaded: await outcome(api.app.getName()) });'));
      const { body } = await waitFor(() => s.reports.slice(from).find((r) => r.body.failed || r.body.reloaded),
        { timeout: 60000, what: 'the page loaded again' });
      assert.deepEqual(body, { reloaded: { ok: 'Orsel' } }, c.name);
      assert.equal(programPid(app), pid, `${c.name}: the same program still runs`);
    } finally {
      for (const res of held.splice(0)) res.end();
      await app.stop();
      emptyFolder(dl);
    }
  }
});
