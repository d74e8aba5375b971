// The tray menu as a user drives it: through the menu that the tray icon exports on the session
// bus, the way a panel shows it and reports the click.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Session, clickTrayItem as clickItem, reportScript, sleep, trayMenu, waitFor } from './harness.mjs';

// The page reports each load, so a test acts on a running application as a user would.
const page = `<html><head>${reportScript}</head><body>tray<script>report({ loaded: Date.now() })</script>`;
const s = await Session.start('tray', { pages: { '/': page } });
after(() => s.close());

const stateFile = () => path.join(s.dirs.dataHome, 'com.wevo.chat', '.window-state');

async function netWmState(win) {
  return s.x('xprop', ['-id', win, '_NET_WM_STATE']);
}

async function open() {
  const app = s.launch();
  const win = await s.waitForWindow('Orsel');
  await s.waitForReport((r) => r.body.loaded && r.time >= app.started);
  const menu = await trayMenu(app);
  return { app, win, menu };
}

test('the menu holds Show, Hide and Quit in that order', async () => {
  s.dirs = s.freshDirs();
  const { app, menu } = await open();
  assert.deepEqual(Object.keys(menu.items), ['Show', 'Hide', 'Quit']);
  await app.stop();
});

test('Quit saves the window as it is and ends with 0', async () => {
  s.dirs = s.freshDirs();
  const { app, win, menu } = await open();
  await s.x('xdotool', ['windowsize', win, '640', '480']);
  await waitFor(async () => (await s.geometry(win)).width === 640, { what: 'the resize' });
  await clickItem(menu, 'Quit');
  const done = await s.waitExit(app);
  assert.equal(done.code, 0);
  assert.equal(done.stderr, '');
  const file = readFileSync(stateFile());
  assert.equal(file.length, 56);
  // The size is taken from the window at Quit: nothing else records a resize.
  assert.deepEqual([file.readDoubleLE(20), file.readDoubleLE(28)], [640, 480]);
});

test('Quit with a state folder that cannot be made still ends with 0 and no message', async () => {
  s.dirs = s.freshDirs();
  mkdirSync(s.dirs.dataHome, { recursive: true });
  writeFileSync(path.join(s.dirs.dataHome, 'com.wevo.chat'), 'in the way');
  const { app, menu } = await open();
  await clickItem(menu, 'Quit');
  const done = await s.waitExit(app);
  assert.equal(done.code, 0);
  assert.equal(done.stderr, '');
});

test('Hide minimizes; Show afterwards leaves it minimized', async () => {
  s.dirs = s.freshDirs();
  const { app, win, menu } = await open();
  assert.doesNotMatch(await netWmState(win), /_NET_WM_STATE_HIDDEN/);
  await clickItem(menu, 'Hide');
  await waitFor(async () => /_NET_WM_STATE_HIDDEN/.test(await netWmState(win)),
    { what: 'the window minimized' });
  await clickItem(menu, 'Show');
  // Give a wrongly restored window the time to come back before looking.
  await sleep(1000);
  assert.match(await netWmState(win), /_NET_WM_STATE_HIDDEN/);
  await clickItem(menu, 'Quit');
  assert.equal((await s.waitExit(app)).code, 0);
});
