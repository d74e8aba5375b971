// What a page stores (local storage and cookies) and the window's size are on disk when the
// program ends, however soon after the write it is ended: by closing the window, by Quit in the
// tray menu, or by a signal (SIGTERM from the session or `kill`, SIGINT from Ctrl+C, SIGHUP when
// its terminal goes away).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import {
  Session, blocksSignal, catchesSignal, clickTrayItem, programPid, reportScript, sleep, trayMenu, waitFor,
} from './harness.mjs';

// The writer waits for the test's word (/go answers with the value to store), so the program is
// ended right after the write, whatever the test had to set up first.
const writer = `<!doctype html><html><head>${reportScript}<script>
  fetch('/go').then((r) => r.text()).then((value) => {
    localStorage.setItem('kept', value);
    document.cookie = 'kept=' + value + '; max-age=3600; path=/';
    report({ wrote: value });
  });
</script></head><body>write</body></html>`;
const reader = `<!doctype html><html><head>${reportScript}<script>
  report({ read: true, local: localStorage.getItem('kept'), cookie: document.cookie });
</script></head><body>read</body></html>`;

let go = null;
const s = await Session.start('storage', {
  pages: {
    '/go': (req, res) => {
      go = (value) => res.end(value);
    },
  },
});
after(() => s.close());

const stateFile = () => path.join(s.dirs.dataHome, 'com.wevo.chat', '.window-state');

// Sends the signal to the program itself, not to the dbus-run-session around it.
const signal = (app, name) => process.kill(programPid(app), name);
const bySignal = (name) => ({
  how: `${name} comes 0.3 s later`, prepare: async (app) => app,
  end: async (app) => {
    await sleep(300);
    signal(app, name);
  },
});

const ends = [
  { how: 'the window is closed', prepare: async () => null,
    end: () => s.x('wmctrl', ['-c', 'Orsel']) },
  { how: 'Quit is chosen in the tray menu', prepare: (app) => trayMenu(app),
    end: (menu) => clickTrayItem(menu, 'Quit') },
  bySignal('SIGTERM'),
  bySignal('SIGINT'),
  bySignal('SIGHUP'),
];
const ROUNDS = 2;

for (const { how, prepare, end } of ends) {
  test(`storage and cookies written just before ${how} survive a restart`, { timeout: 180000 }, async () => {
    for (let round = 0; round < ROUNDS; round += 1) {
      const value = `v${round}-${Date.now()}`;
      s.dirs = s.freshDirs();
      s.pages['/'] = writer;
      go = null;
      let app = s.launch();
      const win = await s.waitForWindow('Orsel');
      const ready = await prepare(app);
      await s.x('xdotool', ['windowsize', win, '640', '480']);
      await waitFor(async () => (await s.geometry(win)).width === 640, { what: 'the resize' });
      await s.waitForRequest((r) => r.path === '/go' && r.time >= app.started);
      go(value);
      await s.waitForReport((r) => r.body.wrote === value);
      await end(ready);
      const done = await s.waitExit(app, 10000);
      assert.equal(done.code, 0, done.stderr);
      const state = readFileSync(stateFile());
      assert.equal(state.length, 56);
      assert.deepEqual([state.readDoubleLE(20), state.readDoubleLE(28)], [640, 480]);

      s.pages['/'] = reader;
      const before = s.reports.length;
      app = s.launch();
      const { body } = await s.waitForReport((r) => r.body.read && s.reports.indexOf(r) >= before);
      assert.deepEqual({ local: body.local, cookie: body.cookie },
        { local: value, cookie: `kept=${value}` }, `round ${round}`);
      await app.stop();
    }
  });
}

test('a second signal while the first is handled ends the program at once, by that signal', async () => {
  s.dirs = s.freshDirs();
  s.pages['/'] = reader;
  const before = s.reports.length;
  const app = s.launch();
  await s.waitForReport((r) => r.body.read && s.reports.indexOf(r) >= before);
  // Two different signals, so that neither is merged into the other however soon they come.
  signal(app, 'SIGTERM');
  signal(app, 'SIGINT');
  const done = await Promise.race([app.ended, sleep(10000).then(() => null)]);
  assert.ok(done && [128 + 15, 128 + 2].includes(done.code), `ended ${JSON.stringify(done)}`);
});

// The X server stopped answering (a display server that hangs at log-out) holds the orderly end
// where it reads the window's place to save it; a second signal then ends the program at once, by
// that signal, though its main loop cannot run.
test('a second signal while the end waits for the display ends the program at once', async () => {
  s.dirs = s.freshDirs();
  s.pages['/'] = reader;
  const before = s.reports.length;
  const app = s.launch();
  await s.waitForReport((r) => r.body.read && s.reports.indexOf(r) >= before);
  process.kill(s.displayPid, 'SIGSTOP');
  try {
    signal(app, 'SIGTERM');
    await sleep(500);
    signal(app, 'SIGINT');
    const done = await Promise.race([app.ended, sleep(1000).then(() => null)]);
    assert.deepEqual(done, { code: 128 + 2, signal: null });
  } finally {
    process.kill(s.displayPid, 'SIGCONT');
  }
});

test('a signal during start-up ends the program in order', async () => {
  s.dirs = s.freshDirs();
  s.pages['/'] = reader;
  const app = s.launch();
  // The handler is installed first thing; from then on start-up takes far longer than this poll.
  const pid = await waitFor(() => {
    const found = programPid(app);
    return found && catchesSignal(found, 'SIGTERM') ? found : null;
  }, { interval: 2, what: 'the program to take SIGTERM' });
  process.kill(pid, 'SIGTERM');
  const sent = Date.now();
  const done = await s.waitExit(app, 10000);
  assert.equal(done.code, 0, done.stderr);
  assert.equal(done.stderr, '');
  assert.ok(!s.requests.some((r) => r.time >= app.started && r.time < sent),
    'the signal came before the page was asked for');
  // Whatever was written is whole: the window's one entry.
  if (existsSync(stateFile())) assert.equal(readFileSync(stateFile()).length, 56);
});

// Before the program's own code runs, the system takes from tens to hundreds of milliseconds to
// load the web engine's libraries into it; a signal in that time still ends the program in order.
// The signal goes once the program has held it back, with no handler yet, for a few milliseconds
// (longer than a library's own brief blocking of every signal while it starts a thread).
for (const name of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  test(`${name} while the program's libraries load ends it in order`, async () => {
    s.dirs = s.freshDirs();
    s.pages['/'] = reader;
    const app = s.launch();
    let heldFor = 0;
    const pid = await waitFor(() => {
      const found = programPid(app);
      if (found && catchesSignal(found, name)) throw new Error(`${name} was first taken by a handler`);
      heldFor = found && blocksSignal(found, name) ? heldFor + 1 : 0;
      return heldFor >= 3 ? found : null;
    }, { interval: 1, timeout: 10000, what: `the program to hold ${name} back` });
    process.kill(pid, name);
    const sent = Date.now();
    const done = await s.waitExit(app, 20000);
    assert.deepEqual({ code: done.code, signal: done.signal, stderr: done.stderr },
      { code: 0, signal: null, stderr: '' });
    assert.ok(!s.requests.some((r) => r.time >= app.started && r.time < sent),
      'the signal came before the page was asked for');
  });
}

test('SIGPIPE does not end the program', async () => {
  s.dirs = s.freshDirs();
  s.pages['/'] = reader;
  const before = s.reports.length;
  const app = s.launch();
  await s.waitForReport((r) => r.body.read && s.reports.indexOf(r) >= before);
  // Had SIGPIPE ended it, it would have died by that signal before SIGTERM came.
  signal(app, 'SIGPIPE');
  signal(app, 'SIGTERM');
  const done = await s.waitExit(app, 10000);
  assert.equal(done.code, 0, done.stderr);
});
