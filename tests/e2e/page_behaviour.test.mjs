// What the shell adds to every page, in the real program: alert and confirm through the shell's
// dialogs (confirm holding the page's call until it is answered), the Notification constructor
// through the page API, drag regions that move and maximize the window, and pages of another
// host, whose calls are refused and whose replacements stay quiet (a confirm there still asks).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { Session, drivenPage, notificationRecorder, seeAlso, sleep, waitFor } from './harness.mjs';

const PORT = 28910;
const s = await Session.start('page_behaviour');
after(() => s.close());
const page = drivenPage(s, {
  body: `<div id="region" data-orsel-drag-region
           style="position:fixed;left:0;top:0;width:100%;height:300px">drag me</div>
         <div id="inner-host" style="position:fixed;left:0;top:400px;width:100%;height:200px"
           data-orsel-drag-region><div id="inner" style="height:100%">not a region itself</div></div>
         <script>
           window.presses = [];
           for (const id of ['region', 'inner']) {
             document.getElementById(id).addEventListener('mousedown', () => presses.push(id));
           }
         </script>`,
});
const ipPage = drivenPage(s, { path: '/ip' });

async function withProgram(options, body) {
  const app = s.launch(options);
  try {
    await page.ready(app.started);
    const id = await s.waitForWindow('Orsel');
    return await body(id);
  } finally {
    await app.stop();
  }
}

// Dialogs the shell shows are titled with the product's name, like the main window: a dialog is
// a window of that name that is not the main one. `how` is a key to press in it, or 'close' for
// the window manager's close request.
async function answerDialog(main, how) {
  const id = await waitFor(async () => (await s.findWindows('Orsel', { visible: true })).find((w) => w !== main),
    { what: 'the dialog' });
  await waitFor(async () => {
    await s.x('xdotool', ['windowactivate', id]).catch(() => {});
    return (await s.x('xdotool', ['getactivewindow']).catch(() => '')).trim() === id;
  }, { what: 'focus on the dialog', timeout: 10000, interval: 200 });
  if (how === 'close') await s.x('wmctrl', ['-i', '-c', id]);
  else await s.key(how);
  await waitFor(async () => !(await s.findWindows('Orsel', { visible: true })).includes(id),
    { what: 'the dialog to close' });
}

test('alert returns at once; confirm holds the page until the user answers, then gives true or false', async () => {
  await withProgram({}, async (main) => {
    assert.deepEqual(await page.run(`const before = performance.now();
      const value = alert('Hello');
      return [value, typeof window.alert, performance.now() - before < 1000]`),
    { ok: [null, 'function', true] });
    await answerDialog(main, 'Return');
    for (const [how, answer] of [['Return', true], ['Escape', false], ['alt+c', false], ['close', false]]) {
      const asked = page.start(`const answer = confirm('Sure?');
        report({ answered: ${JSON.stringify(how)} });
        return [typeof answer, answer]`);
      await waitFor(async () => (await s.findWindows('Orsel', { visible: true })).length > 1,
        { what: 'the confirm dialog' });
      await sleep(300);
      assert.equal(s.reports.some((r) => r.body.answered === how), false, 'the page waits for the answer');
      await answerDialog(main, how);
      assert.deepEqual(await asked, { ok: ['boolean', answer] }, how);
    }
  });
});

test('new Notification reaches the desktop\'s notification service', async () => {
  const record = path.join(s.dirs.root, 'notifications.jsonl');
  await withProgram({ wrap: notificationRecorder(record) }, async () => {
    assert.deepEqual(await page.run(`const asked = await Notification.requestPermission();
      const n = new Notification('t', { body: 'b' });
      const shown = await new Promise((resolve) => { n.onshow = () => resolve('show'); n.onerror = () => resolve('error'); });
      return [asked, Notification.permission, n.title, n.body, shown]`),
    { ok: ['granted', 'granted', 't', 'b', 'show'] });
    await waitFor(() => existsSync(record), { what: 'the notification' });
    assert.deepEqual(readFileSync(record, 'utf8').trim().split('\n').map((l) => JSON.parse(l)),
      [{ app: 'Orsel', icon: '', title: 't', body: 'b' }]);
  });
});

test('a drag region moves the window; a double click maximizes and restores it', async () => {
  await withProgram({}, async (main) => {
    const start = await s.geometry(main);
    const from = { x: start.x + 400, y: start.y + 100 };
    await s.x('xdotool', ['mousemove', String(from.x), String(from.y), 'mousedown', '1']);
    for (let step = 1; step <= 10; step++) {
      await sleep(30);
      await s.x('xdotool', ['mousemove', String(from.x - 10 * step), String(from.y - 5 * step)]);
    }
    await s.x('xdotool', ['mouseup', '1']);
    const moved = await waitFor(async () => {
      const g = await s.geometry(main);
      return g.x !== start.x ? g : null;
    }, { what: 'the window to follow the drag', timeout: 10000 });
    assert.deepEqual([moved.x - start.x, moved.y - start.y], [-100, -50]);

    const maximized = async (on) => waitFor(async () => {
      const state = await s.x('xprop', ['-id', main, '_NET_WM_STATE']);
      return state.includes('_NET_WM_STATE_MAXIMIZED_HORZ') === on;
    }, { what: on ? 'maximized' : 'restored', timeout: 10000 });
    const at = { x: moved.x + 400, y: moved.y + 100 };
    await s.x('xdotool', ['mousemove', String(at.x), String(at.y), 'click', '--repeat', '2', '--delay', '80', '1']);
    await maximized(true);
    const big = await s.geometry(main);
    await s.x('xdotool', ['mousemove', String(big.x + 400), String(big.y + 100), 'click', '--repeat', '2', '--delay', '80', '1']);
    await maximized(false);

    // The page never saw the region's presses; a press on an element inside a region is the page's.
    const inner = await s.geometry(main);
    await s.x('xdotool', ['mousemove', String(inner.x + 400), String(inner.y + 500), 'click', '1']);
    // xdotool returns once the X server has the click; the page hears of it a moment later.
    const presses = await waitFor(async () => {
      const seen = await page.run('return presses');
      return seen.ok?.length ? seen : null;
    }, { what: 'the press on the inner element', timeout: 10000 });
    assert.deepEqual(presses, { ok: ['inner'] });
  });
});

test('a page of another host is refused every module and its replacements stay quiet', async () => {
  await withProgram({}, async (main) => {
    const ipUrl = `http://127.0.0.1:${PORT}/ip`;
    const loaded = Date.now();
    await page.run(`setTimeout(() => { location.href = ${JSON.stringify(ipUrl)}; }, 100); return null`);
    await ipPage.ready(loaded);
    const r = await ipPage.run(`const refusal = (p) => p.then(() => 'done', (e) => e);
      const o = __ORSEL__;
      let thrown = null;
      let notified;
      try {
        alert('from another host');
        const n = new Notification('t', { body: 'b' });
        notified = new Promise((resolve) => { n.onshow = () => resolve('show'); n.onerror = () => resolve('error'); });
      } catch (e) { thrown = String(e); }
      return {
        thrown,
        permission: await Notification.requestPermission(),
        notification: await notified,
        dialog: await refusal(o.dialog.message('x')),
        notify: await refusal(o.notification.send({ title: 't' })),
        clipboard: await refusal(o.clipboard.readText()),
        shortcut: await refusal(o.globalShortcut.register('Ctrl+F7', () => {})),
      };`);
    const refused = `Scope not defined for URL \`${ipUrl}\`${seeAlso()}`;
    assert.deepEqual(r, { ok: {
      thrown: null, permission: 'denied', notification: 'error',
      dialog: refused, notify: refused, clipboard: refused, shortcut: refused,
    } });
    assert.deepEqual(await s.findWindows('Orsel', { visible: true }), [main], 'no dialog showed');
    // A question still reaches the user, as in a browser: only the user's answer goes back.
    const asked = ipPage.start(`return confirm('Leave?')`);
    await answerDialog(main, 'Return');
    assert.deepEqual(await asked, { ok: true });
  });
});
