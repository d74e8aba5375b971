// The windows module in the real program: a page of the configured site creates a window, finds
// it, queries and changes it through its handle and closes it, as the desktop sees it; the
// refusals of bad labels, unknown windows and bad input; and a created window kept by the window
// state plugin across runs, like the main window.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  Session, drivenPage, programPid, readState, reportScript, seeAlso, waitFor,
} from './harness.mjs';

const s = await Session.start('windows');
after(() => s.close());
const page = drivenPage(s);

// A page for the created windows: it reports what the bridge gave it.
s.pages['/second'] = `<!doctype html><html><head>${reportScript}<script>
  document.addEventListener('DOMContentLoaded', async () => {
    const api = window.__ORSEL__;
    const call = await api.app.getName().then((ok) => ({ ok }), (err) => ({ err }));
    report({ second: { api: typeof api, config: typeof window.wevoConfig, label: api.window.label,
                       toast: typeof window.wevoToast, call } });
  });
</script></head><body>second</body></html>`;

// The program on the driven page, until it has loaded.
async function start() {
  const app = s.launch();
  await s.waitForWindow('Orsel');
  await page.ready(app.started);
  return app;
}

// Runs a script in the page and gives its value; a rejection fails the test with its text.
async function run(code) {
  const outcome = await page.run(code);
  assert.equal(outcome.err, undefined, `${code}: ${outcome.err}`);
  return outcome.ok;
}

// Polls a script in the page until `check` holds for its value.
function until(code, check, what) {
  let last;
  return waitFor(async () => {
    last = await run(code);
    return check(last) ? { value: last } : null;
  }, { what }).then((held) => held.value, (error) => {
    throw new Error(`${error.message}; last read ${JSON.stringify(last)}`);
  });
}

// Ends the program as a log-out does, and waits for its orderly end.
async function endBySignal(app) {
  const pid = await waitFor(() => programPid(app), { what: 'the program process' });
  process.kill(pid, 'SIGTERM');
  return s.waitExit(app);
}

test('a page creates a window, finds it, changes it through its handle and closes it', async () => {
  s.dirs = s.freshDirs();
  const app = await start();
  try {
    const created = await run(`const w = await __ORSEL__.windows.create('second', { url: '/second',
      title: 'Second window', width: 420, height: 300, x: 100, y: 120 });
      return { label: w.label, frozen: Object.isFrozen(w), own: __ORSEL__.window.label };`);
    assert.deepEqual(created, { label: 'second', frozen: true, own: 'wevo' });

    const id = await s.waitForWindow('Second window');
    const built = await waitFor(async () => {
      const g = await s.geometry(id);
      return g.width === 420 && g.height === 300 ? g : null;
    }, { what: 'the built size' });

    // The created window has the page scripts and the bridge of the main window; the access
    // entry names only the main window, so its own calls are refused.
    const { body } = await s.waitForReport((r) => r.body.second);
    assert.deepEqual(body.second, {
      api: 'object', config: 'object', label: 'second', toast: 'function',
      call: { err: `Scope not defined for window \`second\`${seeAlso()}` },
    });

    const found = await run(`const all = await __ORSEL__.windows.getAll();
      const w = await __ORSEL__.windows.get('second');
      return { all: all.map((h) => h.label), got: w.label, size: await w.innerSize(),
        outer: await w.outerSize(), inner: await w.innerPosition(),
        position: await w.outerPosition(), scale: await w.scaleFactor(), title: await w.title(),
        states: [await w.isMaximized(), await w.isMinimized(), await w.isVisible(),
                 await w.isFullscreen(), await w.isDecorated(), await w.isResizable()] };`);
    assert.deepEqual(found.all, ['wevo', 'second']);
    assert.equal(found.got, 'second');
    assert.deepEqual(found.size, { width: 420, height: 300 });
    assert.deepEqual(found.inner, { x: built.x, y: built.y });
    assert.deepEqual(found.position, { x: 100, y: 120 });
    // The frame and title bar that openbox adds lie around the client area.
    assert.ok(found.outer.width >= 420 && found.outer.height > 300, JSON.stringify(found.outer));
    assert.equal(found.scale, 1);
    assert.equal(found.title, 'Second window');
    assert.deepEqual(found.states, [false, false, true, false, true, true]);

    const w = "const w = await __ORSEL__.windows.get('second');";
    await run(`${w} await w.setSize({ width: 500, height: 350 });
      await w.setPosition({ x: 300, y: 200 }); await w.setTitle('Renamed');`);
    await waitFor(async () => {
      const g = await s.geometry(id);
      return g.width === 500 && g.height === 350;
    }, { what: 'the new size' });
    await until(`${w} return await w.outerPosition();`, (p) => p.x === 300 && p.y === 200,
      'the new position');
    assert.equal(await s.title(id), 'Renamed');
    assert.equal(await run(`${w} return await w.title();`), 'Renamed');

    // Each state change, read back through the handle until the desktop has carried it out.
    const changes = [
      ['maximize', 'isMaximized', true], ['unmaximize', 'isMaximized', false],
      ['minimize', 'isMinimized', true], ['unminimize', 'isMinimized', false],
      ['hide', 'isVisible', false], ['show', 'isVisible', true],
      ['setFullscreen(true)', 'isFullscreen', true], ['setFullscreen(false)', 'isFullscreen', false],
      ['setDecorations(false)', 'isDecorated', false], ['setDecorations(true)', 'isDecorated', true],
      ['setResizable(false)', 'isResizable', false], ['setResizable(true)', 'isResizable', true],
      ['setFocus()', 'isFocused', true],
    ];
    for (const [change, query, expected] of changes) {
      const call = change.includes('(') ? change : `${change}()`;
      await run(`${w} await w.${call};`);
      await until(`${w} return await w.${query}();`, (v) => v === expected, `${change}: ${query}`);
    }
    await run(`${w} await w.setAlwaysOnTop(true);`);
    await waitFor(async () => /_NET_WM_STATE_ABOVE/.test(await s.x('xprop', ['-id', id, '_NET_WM_STATE'])),
      { what: 'always on top' });

    await run(`${w} await w.close();`);
    await waitFor(async () => (await s.findWindows('Renamed')).length === 0, { what: 'the close' });
    const after = await page.run(`return (await __ORSEL__.windows.getAll()).map((h) => h.label);`);
    assert.deepEqual(after, { ok: ['wevo'] });
    assert.deepEqual(await page.run(`return await __ORSEL__.windows.get('second');`),
      { err: 'no window labelled `second`' });
  } finally {
    await app.stop();
  }
});

test('bad labels, a label in use, unknown windows and bad input are refused before anything is done', async () => {
  s.dirs = s.freshDirs();
  const app = await start();
  try {
    const outcomes = await run(`const api = window.__ORSEL__;
      const outcome = (p) => p.then((ok) => ({ ok: ok && ok.label !== undefined ? ok.label : ok }),
        (e) => ({ err: e instanceof Error ? 'Error: ' + e.message : e }));
      const create = (label, options) => outcome(api.windows.create(label, options));
      const kept = await create('kept', { url: '/second', title: 'Kept', visible: false });
      return {
        kept,
        spaced: await create('a b'),
        empty: await create(''),
        notAscii: await create('fenêtre'),
        notText: await create(7),
        main: await create('wevo'),
        again: await create('kept'),
        nanSize: await create('x', { width: NaN, height: 300 }),
        hugeSize: await create('x', { width: 1e9, height: 300 }),
        file: await create('x', { url: 'file:///etc/passwd' }),
        own: await create('x', { url: 'orsel://localhost/index.html' }),
        script: await create('x', { url: 'javascript:alert(1)' }),
        unknown: await outcome(api.windows.get('nowhere')),
        unknownHandle: await outcome(api.invoke('windows|set_title', { label: 'nowhere', title: 't' })),
        badSize: await outcome((await api.windows.get('kept')).setSize({ width: 1e9, height: 5 })),
        noSize: await outcome(api.window.setSize()),
        badTitle: await outcome(api.window.setTitle(5)),
        all: (await api.windows.getAll()).map((h) => h.label),
        hiddenKept: await api.windows.get('kept').then((w) => w.isVisible()),
      };`);
    const cannot = (label, why) => ({ err: `cannot create window \`${label}\`: ${why}` });
    const invalid = (op, why) => ({ err: `invalid args for ${op}: ${why}` });
    assert.deepEqual(outcomes, {
      kept: { ok: 'kept' },
      spaced: { err: "invalid window label `a b`: only letters a-z and A-Z, digits, '-', '/', ':' and '_' are allowed" },
      empty: { err: 'a window label cannot be empty' },
      notAscii: { err: "invalid window label `fenêtre`: only letters a-z and A-Z, digits, '-', '/', ':' and '_' are allowed" },
      notText: invalid('windows|create', '`label` must be a string'),
      main: cannot('wevo', 'a window with this label already exists'),
      again: cannot('kept', 'a window with this label already exists'),
      nanSize: invalid('windows|create', '`width` must be a finite number'),
      hugeSize: invalid('windows|create', '`width` must be from 1 to 16384'),
      file: cannot('x', 'a window can only show an http or https address: file:///etc/passwd'),
      own: cannot('x', 'a window can only show an http or https address: orsel://localhost/index.html'),
      script: cannot('x', 'a window can only show an http or https address: javascript:alert(1)'),
      unknown: { err: 'no window labelled `nowhere`' },
      unknownHandle: { err: 'no window labelled `nowhere`' },
      badSize: invalid('windows|set_size', '`width` must be from 1 to 16384'),
      noSize: invalid('window|set_size', '`size` is missing'),
      badTitle: invalid('window|set_title', '`title` must be a string'),
      all: ['wevo', 'kept'],
      hiddenKept: false,
    });
    assert.deepEqual(await s.findWindows('Kept', { visible: true }), []);
    assert.equal(await s.title(await s.waitForWindow('Orsel')), 'Orsel');
  } finally {
    await app.stop();
  }
});

test('a created window is saved at exit and comes back at its size and position', async () => {
  s.dirs = s.freshDirs();
  const create = `const w = await __ORSEL__.windows.create('notes', { url: '/second', title: 'Notes',
    width: 400, height: 260, x: 60, y: 80 });`;
  const first = await start();
  await run(`${create} await w.setSize({ width: 380, height: 250 });
    await w.setPosition({ x: 210, y: 170 });`);
  const id = await s.waitForWindow('Notes');
  await waitFor(async () => {
    const g = await s.geometry(id);
    return g.width === 380 && g.height === 250;
  }, { what: 'the new size' });
  await until(`return await (await __ORSEL__.windows.get('notes')).outerPosition();`,
    (p) => p.x === 210 && p.y === 170, 'the new position');
  const done = await endBySignal(first);
  assert.equal(done.code, 0, done.stderr);

  const saved = readState(path.join(s.dirs.dataHome, 'com.wevo.chat', '.window-state'));
  assert.deepEqual(Object.keys(saved).sort(), ['notes', 'wevo']);
  const { width, height, x, y, maximized, visible } = saved.notes;
  assert.deepEqual({ width, height, x, y, maximized, visible },
    { width: 380, height: 250, x: 210, y: 170, maximized: 0, visible: 1 });

  // The same request at the next start: the saved size and position win over the page's.
  const second = await start();
  try {
    await run(`${create}`);
    const get = "const w = await __ORSEL__.windows.get('notes');";
    // Read back once the desktop has carried out the restore.
    await until(`${get} const { width, height } = await w.innerSize();
      const { x, y } = await w.outerPosition(); return [width, height, x, y];`,
      (v) => v.join() === '380,250,210,170', 'the saved size and position');
    const g = await s.geometry(await s.waitForWindow('Notes'));
    assert.deepEqual([g.width, g.height], [380, 250]);
  } finally {
    await second.stop();
  }
});

// A web view draws all of its size, seen or not: a page's 16384 × 16384 took the program to
// gigabytes. Sizes and positions are held to the screen (here Xvfb's one 1600 × 1000 monitor).
test('window sizes and positions from a page are held to what the screen shows', async () => {
  s.dirs = s.freshDirs();
  const app = await start();
  try {
    await run(`await __ORSEL__.window.setSize({ width: 16384, height: 16384 });
      await __ORSEL__.window.setPosition({ x: -16384, y: 16384 });
      await __ORSEL__.windows.create('huge', { url: '/second', title: 'Huge', width: 16384,
        height: 12000, x: 16000, y: -500 });`);
    const get = (label) => `const w = await __ORSEL__.windows.get('${label}');
      const { width, height } = await w.innerSize(); const { x, y } = await w.outerPosition();
      return [width, height, x, y];`;
    const held = ([width, height, x, y]) => width <= 1600 && height <= 1000 && x >= 0 && x < 1600
      && y >= 0 && y < 1000;
    for (const label of ['wevo', 'huge']) {
      const [width, height, x, y] = await until(get(label), (v) => held(v) && v[0] > 1000,
        `${label} held to the screen`);
      // The size asked for is cut to the screen, not refused or left as it was.
      assert.ok(width > 1500 && height > 900, JSON.stringify({ label, width, height, x, y }));
    }
    const g = await s.geometry(await s.waitForWindow('Huge'));
    assert.ok(g.width <= 1600 && g.height <= 1000, JSON.stringify(g));
  } finally {
    await app.stop();
  }
});
