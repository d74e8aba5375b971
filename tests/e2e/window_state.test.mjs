// Window state across runs: the state file written when the main window is closed by its close
// button, the size and position it gives back at the next start, and a clean start whatever
// else stands at the state file's name.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, lstatSync, mkdirSync, readFileSync, symlinkSync, truncateSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Session, readState, reportScript, waitFor } from './harness.mjs';

// The page reports each load, so a test acts on a running application as a user would.
const page = `<html><head>${reportScript}</head><body>state<script>report({ loaded: Date.now() })</script>`;
const s = await Session.start('state', { pages: { '/': page } });
after(() => s.close());

const stateFile = (dirs = s.dirs) => path.join(dirs.dataHome, 'com.wevo.chat', '.window-state');

// Opens the program, waits for its window, and gives both.
async function open() {
  const app = s.launch();
  const win = await s.waitForWindow('Orsel');
  await s.waitForReport((r) => r.body.loaded && r.time >= app.started);
  return { app, win };
}

// The close button, as the window manager sends it; the program must end by itself.
async function closeByButton(app) {
  await s.x('wmctrl', ['-c', 'Orsel']);
  return s.waitExit(app);
}

test('the first run writes one 56-byte entry when the window is closed', async () => {
  s.dirs = s.freshDirs();
  const { app, win } = await open();
  assert.equal(existsSync(stateFile()), false, 'nothing is written before the end');
  const g = await waitFor(async () => {
    const geometry = await s.geometry(win);
    return geometry.width === 900 ? geometry : null;
  }, { what: 'the built size' });
  const done = await closeByButton(app);
  assert.equal(done.code, 0, done.stderr);

  assert.equal(readFileSync(stateFile()).length, 56);
  const { wevo } = readState(stateFile());
  assert.deepEqual(
    { width: wevo.width, height: wevo.height, maximized: wevo.maximized, visible: wevo.visible,
      decorated: wevo.decorated, fullscreen: wevo.fullscreen },
    { width: g.width, height: g.height, maximized: 0, visible: 1, decorated: 1, fullscreen: 0 });
});

test('a moved and resized window comes back at that size and position', async () => {
  s.dirs = s.freshDirs();
  const first = await open();
  await s.x('xdotool', ['windowsize', first.win, '700', '500']);
  await s.x('xdotool', ['windowmove', first.win, '200', '150']);
  const moved = await waitFor(async () => {
    const g = await s.geometry(first.win);
    return g.width === 700 && g.height === 500 && g.x !== 350 ? g : null;
  }, { what: 'the move and resize' });
  const done = await closeByButton(first.app);
  assert.equal(done.code, 0, done.stderr);
  const { wevo } = readState(stateFile());
  assert.equal(wevo.width, 700);
  assert.equal(wevo.height, 500);

  const second = await open();
  const back = await waitFor(async () => {
    const g = await s.geometry(second.win);
    return g.x === moved.x && g.y === moved.y && g.width === 700 ? g : null;
  }, { timeout: 10000, what: `the window back at ${moved.x},${moved.y}` }).catch(async (e) => {
    e.message += `: now ${JSON.stringify(await s.geometry(second.win))}`;
    throw e;
  });
  assert.deepEqual(back, moved);
  assert.equal((await closeByButton(second.app)).code, 0);
});

test('a state folder that cannot be made still ends with 0 and no message', async () => {
  s.dirs = s.freshDirs();
  mkdirSync(s.dirs.dataHome, { recursive: true });
  writeFileSync(path.join(s.dirs.dataHome, 'com.wevo.chat'), 'in the way');
  const { app } = await open();
  const done = await closeByButton(app);
  assert.equal(done.code, 0);
  assert.equal(done.stderr, '');
  assert.equal(readFileSync(path.join(s.dirs.dataHome, 'com.wevo.chat'), 'utf8'), 'in the way');
});

// Whatever stands at the state file's name, the program starts as on a first run (the old ways
// of reading it hung on a FIFO, ate memory on /dev/zero and took 21 s over a 2 GB file), and the
// save at the end puts a regular file there, leaving a link's target as it was.
test('a link, a FIFO, /dev/zero or a 2 GB file at the state file: a clean start', { timeout: 180000 }, async () => {
  const cases = [
    { name: 'link to a file', make: (file, dirs) => {
      const target = path.join(dirs.root, 'target');
      writeFileSync(target, 'not window state');
      symlinkSync(target, file);
      return () => assert.equal(readFileSync(target, 'utf8'), 'not window state', 'the target is untouched');
    } },
    { name: 'FIFO', make: (file) => { execFileSync('mkfifo', [file]); } },
    { name: 'link to /dev/zero', make: (file) => { symlinkSync('/dev/zero', file); } },
    { name: '2 GB sparse file', make: (file) => {
      writeFileSync(file, '');
      truncateSync(file, 2 * 1024 ** 3);
    } },
  ];
  for (const c of cases) {
    s.dirs = s.freshDirs();
    mkdirSync(path.dirname(stateFile()), { recursive: true });
    const check = c.make(stateFile(), s.dirs);
    const app = s.launch();
    await s.waitForWindow('Orsel', { timeout: 10000 });
    await s.waitForReport((r) => r.body.loaded && r.time >= app.started);
    const done = await closeByButton(app);
    assert.equal(done.code, 0, `${c.name}: ${done.stderr}`);
    const saved = lstatSync(stateFile());
    assert.ok(saved.isFile(), `${c.name}: a regular file takes the name`);
    assert.equal(saved.size, 56, c.name);
    check?.();
  }
});
