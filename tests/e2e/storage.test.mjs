// What a page stores (local storage and cookies) is on disk when the program ends, however soon
// after the write it is ended: by closing the window or by Quit in the tray menu.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { Session, clickTrayItem, reportScript, trayMenu } from './harness.mjs';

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

const ends = [
  { how: 'the window is closed', prepare: async () => null,
    end: () => s.x('wmctrl', ['-c', 'Orsel']) },
  { how: 'Quit is chosen in the tray menu', prepare: (app) => trayMenu(app),
    end: (menu) => clickTrayItem(menu, 'Quit') },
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
      await s.waitForWindow('Orsel');
      const ready = await prepare(app);
      await s.waitForRequest((r) => r.path === '/go' && r.time >= app.started);
      go(value);
      await s.waitForReport((r) => r.body.wrote === value);
      await end(ready);
      const done = await s.waitExit(app, 10000);
      assert.equal(done.code, 0, done.stderr);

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
