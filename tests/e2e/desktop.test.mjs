// The dialog, notification, clipboard and global shortcut modules of the page API in the real
// program: file and message dialogs answered by keys (a picked file is then readable through the
// file system module although it lies outside the download folder), notifications reaching a
// recording service on the program's session bus, the X clipboard through xclip, and global
// shortcuts pressed with xdotool.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Session, drivenPage, notificationRecorder, sleep, waitFor, xHolder } from './harness.mjs';

const s = await Session.start('desktop');
after(() => s.close());
const page = drivenPage(s);

// Runs the program on the driven page until `body(main)` has run; main: its window's id.
async function withProgram(options, body) {
  const app = s.launch(options);
  try {
    await page.ready(app.started);
    return await body(await s.waitForWindow('Orsel'));
  } finally {
    await app.stop();
  }
}

// The visible window titled `title` once it has the keyboard focus.
async function focusedDialog(title) {
  const id = await waitFor(async () => (await s.findWindows(title, { visible: true }))[0],
    { what: `dialog "${title}"` });
  await waitFor(async () => {
    await s.x('xdotool', ['windowactivate', id]).catch(() => {});
    const active = await s.x('xdotool', ['getactivewindow']).catch(() => '');
    return active.trim() === id;
  }, { what: `focus on "${title}"`, timeout: 10000, interval: 200 });
  return id;
}

// A dialog modal to the program's window: the window manager keeps it over that window and
// lets nothing else in the program take input while it shows.
async function assertModalTo(dialog, main, what) {
  const transient = await s.x('xprop', ['-id', dialog, 'WM_TRANSIENT_FOR']);
  assert.equal(Number(transient.match(/# (0x[0-9a-f]+)/)?.[1]), Number(main), `${what}: ${transient}`);
  assert.match(await s.x('xprop', ['-id', dialog, '_NET_WM_STATE']), /_NET_WM_STATE_MODAL/, what);
}

// Types a path into a file chooser, which must be modal to `main`, and accepts it.
async function choose(title, where, main) {
  await assertModalTo(await focusedDialog(title), main, title);
  await s.key('ctrl+l');
  await s.x('xdotool', ['type', '--delay', '15', where]);
  await sleep(200);  // the entry's completion runs as the text arrives
  await s.key('Return');
}

const gone = (title) => waitFor(async () => (await s.findWindows(title, { visible: true })).length === 0,
  { what: `dialog "${title}" to close` });

test('file dialogs: the picked paths come back and join the file scope; cancel gives null', async () => {
  const outside = path.join(s.dirs.root, 'outside');
  const folder = path.join(outside, 'folder');
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(outside, 'picked.txt'), 'picked text');
  writeFileSync(path.join(outside, 'beside.txt'), 'beside text');
  writeFileSync(path.join(folder, 'inner.txt'), 'inner text');
  const at = (...names) => JSON.stringify(path.join(outside, ...names));
  const refused = (...names) => `path not allowed on the configured scope: ${path.join(outside, ...names)}`;
  await withProgram({}, async (main) => {
    const opened = page.start(`return await __ORSEL__.dialog.open({ title: 'Pick a file',
      defaultPath: ${JSON.stringify(outside)}, filters: [{ name: 'Text', extensions: ['txt'] }] })`);
    await choose('Pick a file', path.join(outside, 'picked.txt'), main);
    assert.deepEqual(await opened, { ok: path.join(outside, 'picked.txt') });
    await gone('Pick a file');
    // Outside the download folder, yet readable once picked; the file beside it is not.
    assert.deepEqual(await page.run(`const fs = __ORSEL__.fs;
      return [await fs.readTextFile(${at('picked.txt')}), await fs.readTextFile(${at('beside.txt')}).catch((e) => e),
              await fs.readTextFile(${at('folder', 'inner.txt')}).catch((e) => e)]`),
    { ok: ['picked text', refused('beside.txt'), refused('folder', 'inner.txt')] });

    const folders = page.start(`return await __ORSEL__.dialog.open({ title: 'Pick folders',
      directory: true, multiple: true, defaultPath: ${JSON.stringify(outside)} })`);
    await choose('Pick folders', folder, main);
    assert.deepEqual(await folders, { ok: [folder] });
    await gone('Pick folders');
    assert.deepEqual(await page.run(`return await __ORSEL__.fs.readTextFile(${at('folder', 'inner.txt')})`),
      { ok: 'inner text' });

    const saved = page.start(`return await __ORSEL__.dialog.save({ title: 'Save a file',
      defaultPath: ${at('new.txt')} })`);
    await focusedDialog('Save a file');
    await s.key('Return');  // the proposed name in the proposed folder
    assert.deepEqual(await saved, { ok: path.join(outside, 'new.txt') });
    await gone('Save a file');
    assert.deepEqual(await page.run(`return await __ORSEL__.fs.writeTextFile(${at('new.txt')}, 'saved')`),
      { ok: null });
    assert.equal(readFileSync(path.join(outside, 'new.txt'), 'utf8'), 'saved');

    const cancelled = page.start(`return await __ORSEL__.dialog.open({ title: 'Cancel me', multiple: true })`);
    await focusedDialog('Cancel me');
    await s.key('Escape');
    assert.deepEqual(await cancelled, { ok: null });

    assert.deepEqual(await page.run(`return await __ORSEL__.dialog.open({ filters: [{ name: 'Bad', extensions: ['a/b'] }] })`),
      { err: 'invalid file filter extension "a/b": an extension names no folder' });
    assert.deepEqual(await page.run(`return await __ORSEL__.dialog.open({ filters: [{ extensions: ['txt'] }] })`),
      { err: 'invalid args for dialog|open: `name` is missing' });
    assert.deepEqual(await page.run(`return await __ORSEL__.dialog.message('x', { kind: 'question' })`),
      { err: 'invalid message kind "question": info, warning or error' });
  });
});

test('message, ask and confirm answer by the button the user takes', async () => {
  await withProgram({}, async (main) => {
    const cases = [
      ['message', 'Return', null],
      ['ask', 'Return', true],
      ['ask', 'Escape', false],
      ['confirm', 'Return', true],
      ['confirm', 'Escape', false],
    ];
    for (const [call, key, answer] of cases) {
      const title = `${call} by ${key}`;
      const asked = page.start(`return await __ORSEL__.dialog.${call}('Go on?', { title: '${title}', kind: 'warning' })`);
      await assertModalTo(await focusedDialog(title), main, title);
      await s.key(key);
      assert.deepEqual(await asked, { ok: answer }, title);
      await gone(title);
    }
  });
});

test('notifications reach the desktop\'s service; without one the permission is denied', async () => {
  const record = path.join(s.dirs.root, 'notifications.jsonl');
  const shown = () => (existsSync(record)
    ? readFileSync(record, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line)) : []);
  await withProgram({ wrap: notificationRecorder(record) }, async () => {
    assert.deepEqual(await page.run(`const n = __ORSEL__.notification;
      return [await n.permission(), await n.requestPermission(),
              await n.send({ title: 'Title', body: 'Body' }), await n.send('Only a title')]`),
      { ok: ['granted', 'granted', null, null] });
    assert.deepEqual(shown(), [
      { app: 'Orsel', icon: '', title: 'Title', body: 'Body' },
      { app: 'Orsel', icon: '', title: 'Only a title', body: '' },
    ]);
    assert.deepEqual(await page.run('return await __ORSEL__.notification.send({ body: "no title" })'),
      { err: 'invalid args for notification|send: `title` is missing' });
  });

  // A silent service holds its answers until the program gives up on it; meanwhile the program
  // answers other calls.
  for (const [what, options, first] of [['no service', {}, undefined], ['a silent service',
    { wrap: notificationRecorder(`${record}.silent`, { silent: true }) }, 'other call']]) {
    await withProgram(options, async () => {
      const r = await page.run(`const n = __ORSEL__.notification;
        const sent = n.send({ title: 't' }).then(() => 'shown', (e) => typeof e);
        const other = __ORSEL__.window.isFullscreen().then(() => 'other call');
        return [await Promise.race([sent, other]), await n.permission(), await sent]`);
      if (first) assert.equal(r.ok?.[0], first, what);
      assert.deepEqual(r.ok?.slice(1), ['denied', 'string'], what);
    });
  }
});

// The X clipboard as xclip sees it.
const xclip = (...args) => s.x('xclip', ['-selection', 'clipboard', ...args]);
function setClipboard(text) {
  // xclip stays to serve the selection until another program takes it.
  const child = spawn('xclip', ['-selection', 'clipboard', '-i'], { env: s.baseEnv(), stdio: ['pipe', 'ignore', 'ignore'] });
  child.stdin.end(text);
  return new Promise((resolve) => child.on('spawn', resolve));
}

test('the clipboard: text written by the page is the desktop\'s; text copied elsewhere is read; an owner that never answers holds nothing up', async () => {
  await withProgram({}, async () => {
    const text = 'from the page: \u00e9t\u00e9 \u{1F600}\nsecond line';
    assert.deepEqual(await page.run(`return await __ORSEL__.clipboard.writeText(${JSON.stringify(text)})`), { ok: null });
    assert.equal(await xclip('-o'), text);
    await setClipboard('copied elsewhere');
    await waitFor(async () => (await xclip('-o').catch(() => '')) === 'copied elsewhere', { what: 'xclip' });
    assert.deepEqual(await page.run('return await __ORSEL__.clipboard.readText()'), { ok: 'copied elsewhere' });
    assert.deepEqual(await page.run('return await __ORSEL__.clipboard.writeText(5)'),
      { err: 'invalid args for clipboard|write_text: `text` must be a string' });

    // The read waits for the owner without holding up the program's other calls, and fails
    // clearly once the program has given up on the owner.
    const holder = await xHolder(s, ['--clipboard']);
    try {
      assert.deepEqual(await page.run(`const read = __ORSEL__.clipboard.readText().then((text) => ({ text }), (e) => e);
        const other = __ORSEL__.window.isFullscreen().then(() => 'other call');
        return [await Promise.race([read, other]), await read]`),
      { ok: ['other call', 'the program that holds the clipboard did not answer within 10 s'] });
    } finally {
      await holder.stop();
    }
  });
});

test('a global shortcut runs the page\'s handler once per press until it is unregistered', async (t) => {
  // Another program holds Ctrl+F10.
  const holder = await xHolder(s, ['--grab', 'F10', '--ctrl']);
  t.after(() => holder.stop());
  await withProgram({}, async () => {
    const presses = () => s.reports.filter((r) => r.body.pressed).map((r) => r.body.pressed);
    assert.deepEqual(await page.run(`const g = __ORSEL__.globalShortcut;
      let n = 0;
      await g.register('Ctrl+F7', (text) => report({ pressed: text + ' ' + (++n) }));
      return [await g.isRegistered('ctrl+f7'), await g.isRegistered('Ctrl+F8'),
              await g.register('Ctrl+Alt+K', () => {}).catch((e) => e),
              await g.register(['Ctrl+F8', 'ctrl+F7'], () => {}).catch((e) => e),
              await g.isRegistered('Ctrl+F8'),
              await g.register('Ctrl+Nothing', () => {}).catch((e) => e),
              await g.register(['Ctrl+F8', 'Ctrl+F10'], () => {}).catch((e) => e),
              await g.isRegistered('Ctrl+F8')]`), {
      ok: [true, false,
        'cannot register shortcut Ctrl+Alt+K: it is the application\'s activation shortcut',
        'cannot register shortcut ctrl+F7: it is registered already',
        false,
        'invalid shortcut Ctrl+Nothing: unknown key Nothing',
        'cannot register shortcut Ctrl+F10: the key combination is taken or cannot be grabbed',
        false],
    });
    await s.key('ctrl+F7');
    await waitFor(() => presses().length === 1, { what: 'the first press' });
    await s.key('ctrl+F7');
    await waitFor(() => presses().length === 2, { what: 'the second press' });
    assert.deepEqual(await page.run(`const g = __ORSEL__.globalShortcut;
      await g.unregister('CTRL+F7');
      return await g.isRegistered('Ctrl+F7')`), { ok: false });
    await s.key('ctrl+F7');
    await sleep(1000);  // a press that still reached the page would have by now
    assert.deepEqual(presses(), ['Ctrl+F7 1', 'Ctrl+F7 2']);

    // A page that goes away lets its shortcuts go.
    assert.deepEqual(await page.run(`await __ORSEL__.globalShortcut.register(['Ctrl+F8', 'Ctrl+F9'], () => {});
      return await __ORSEL__.globalShortcut.isRegistered('Ctrl+F9')`), { ok: true });
    const reloaded = Date.now();
    await page.run('setTimeout(() => location.reload(), 100); return null');
    await page.ready(reloaded);
    assert.deepEqual(await page.run(`return [await __ORSEL__.globalShortcut.isRegistered('Ctrl+F8'),
      await __ORSEL__.globalShortcut.isRegistered('Ctrl+F9')]`), { ok: [false, false] });
  });
});
