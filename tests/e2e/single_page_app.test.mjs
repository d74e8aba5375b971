// A small single-page application of the kind users wrap, in the real program: a router on
// history.pushState, an editor that keeps Ctrl+[ and Ctrl+= to itself and has its own Ctrl+R,
// a list whose Delete asks with confirm, and windows the page opens to fill itself (a print
// preview, a blank window, a blob it made). Keys and clicks come from xdotool, as a user's do;
// the page reports what it sees to the test server.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { Session, drivenPage, installOpenRecorder, programPid, readState, sleep, waitFor } from './harness.mjs';

const s = await Session.start('single_page_app');
after(() => s.close());
// Whatever the program hands to the system's browser is recorded, never opened.
const openedOutside = await installOpenRecorder(s);

const app = `
  <nav><a href="/" data-route>Home</a> <a href="/items" data-route>Items</a>
    <a href="/editor" data-route>Editor</a></nav>
  <main id="view"></main>
  <script>
    window.items = ['alpha', 'beta'];
    window.editorLog = [];
    window.commands = [];
    const views = {
      '/': () => '<h1>Home</h1>',
      '/items': () => '<ul>' + items.map((i) => '<li>' + i + '</li>').join('') + '</ul>',
      '/editor': () => '<textarea id="editor" rows="10" cols="60"></textarea>',
    };
    window.render = () => {
      if (location.pathname === '/editor' && document.getElementById('editor')) return;
      document.getElementById('view').innerHTML = (views[location.pathname] || views['/'])();
      const editor = document.getElementById('editor');
      if (!editor) return;
      // The editor's own keys: Ctrl+[ outdents, Ctrl+= enlarges its text.
      editor.addEventListener('keydown', (e) => {
        if (!e.ctrlKey) return;
        if (e.key === '[') editorLog.push('outdent');
        else if (e.key === '=') editorLog.push('larger');
        else return;
        e.preventDefault();
      });
    };
    window.go = (path) => { history.pushState({}, '', path); render(); };
    document.addEventListener('click', (e) => {
      const link = e.target.closest && e.target.closest('a[data-route]');
      if (!link) return;
      e.preventDefault();
      go(link.getAttribute('href'));
    });
    addEventListener('popstate', render);
    // The application's own Ctrl+R: refresh the list, never the page.
    document.addEventListener('keydown', (e) => {
      if (e.ctrlKey && e.key === 'r') {
        e.preventDefault();
        commands.push('refresh');
      }
    });
    render();
  </script>`;
const page = drivenPage(s, { body: app });
// A page of another host that the application sends the user to (a sign-in or account page):
// the host refuses its calls. Its links and buttons are large, one below the other, for the
// pointer to hit.
const place = (top) => `position:fixed;left:0;top:${top}px;width:100%;height:80px;display:block`;
const other = drivenPage(s, { path: '/other', body: `
  <a href="http://localhost:${new URL(s.origin).port}/help" target="_blank" style="${place(0)}">help</a>
  <a href="/statement.pdf" style="${place(100)}">statement</a>
  <button style="${place(200)}" onclick="window.open('http://localhost:${new URL(s.origin).port}/terms')">terms</button>` });
s.pages['/statement.pdf'] = { body: '%PDF-1.4 statement', type: 'application/pdf',
  headers: { 'content-disposition': 'attachment; filename="statement.pdf"' } };
// Every route of the application is the same document, as a server of such an application
// answers.
for (const route of ['/items', '/editor']) s.pages[route] = s.pages['/'];

async function withProgram(body) {
  const program = s.launch();
  try {
    await page.ready(program.started);
    const id = await s.waitForWindow('Orsel');
    return await body(id, program);
  } finally {
    await program.stop();
  }
}

// Ctrl held around the key, released after it, as a user presses a combination.
const withCtrl = async (...keys) => {
  for (const key of keys) await s.x('xdotool', ['keydown', 'ctrl', 'key', key, 'keyup', 'ctrl']);
};

async function focusWindow(id) {
  await waitFor(async () => {
    await s.x('xdotool', ['windowactivate', id]).catch(() => {});
    return (await s.x('xdotool', ['getactivewindow']).catch(() => '')).trim() === id;
  }, { what: 'focus on the window', timeout: 10000, interval: 200 });
}

// The documents the program has loaded since `since`: a reload shows as a second one.
const loads = (since) => s.reports.filter((r) => r.body.drivenReady && r.time >= since).length;

// What the page shows now, once the keys pressed so far have been handled: Ctrl+0, which the
// page leaves to the program, stores "100%" after them.
async function settled() {
  await page.run('localStorage.removeItem("htmlZoom"); return null');
  await withCtrl('0');
  await waitFor(async () => (await page.run('return localStorage.getItem("htmlZoom")')).ok === '100%',
    { what: 'the program\'s Ctrl+0' });
  await sleep(300);  // history moves a moment after the key that asks for it
  return (await page.run(`return { route: location.pathname, text: document.getElementById('editor')?.value ?? null,
    editor: editorLog, commands, zoom: document.documentElement.style.zoom }`)).ok;
}

test('keys the page handles are its own; the program\'s keys act on the others', async () => {
  await withProgram(async (main, program) => {
    await page.run('go("/items"); go("/editor"); document.getElementById("editor").focus(); return null');
    await focusWindow(main);
    await s.x('xdotool', ['type', '--delay', '20', 'unsaved words']);
    await withCtrl('bracketleft', 'equal', 'r');
    assert.deepEqual(await settled(), {
      route: '/editor', text: 'unsaved words', editor: ['outdent', 'larger'], commands: ['refresh'],
      zoom: '100%',
    });
    assert.equal(loads(program.started), 1, 'the page was never reloaded');

    // Outside the editor the same keys are the program's: zoom in, and back in history.
    await page.run('document.getElementById("editor").blur(); return null');
    await withCtrl('equal');
    await waitFor(async () => (await page.run('return localStorage.getItem("htmlZoom")')).ok === '110%',
      { what: 'the program\'s zoom' });
    await withCtrl('bracketleft');
    await waitFor(async () => (await page.run('return location.pathname')).ok === '/items',
      { what: 'back to the list' });
  });
});

// Runs `code` inside the user's own click: a cover over the whole page takes a real click of the
// pointer, as the application's button would (the engine lets a page open windows only then).
async function inClick(main, code) {
  const mark = s.reports.length;
  await page.run(`const cover = document.createElement('button');
    cover.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:2147483647;opacity:0';
    cover.addEventListener('click', () => { cover.remove(); ${code} });
    document.body.appendChild(cover);
    return null`);
  const g = await s.geometry(main);
  await s.x('xdotool', ['mousemove', String(g.x + Math.round(g.width / 2)),
    String(g.y + Math.round(g.height / 2)), 'click', '1']);
  return s.waitForReport((r) => r.body.clicked && s.reports.indexOf(r) >= mark);
}

const visibleWindow = (title) => s.waitForWindow(title, { timeout: 15000 });
const gone = (id) => waitFor(async () => !(await s.findWindows(/./, { visible: true })).includes(id),
  { what: 'the window to close' });

test('a print preview opens as a window of the program: the page writes it, prints it and closes it', async () => {
  await withProgram(async (main, program) => {
    await page.run('window.typed = "unsaved"; go("/editor"); return null');
    const { body } = await inClick(main, `
      const w = window.open('', 'preview', 'width=600,height=400');
      window.preview = w;
      w.document.write('<title>Preview</title><p id="total">Total: 42</p>');
      w.document.close();
      report({ clicked: true, opened: w !== null, text: w && w.document.getElementById('total').textContent,
        opener: w && w.opener === window });`);
    assert.deepEqual(body, { clicked: true, opened: true, text: 'Total: 42', opener: true });
    const preview = await visibleWindow('Preview');
    // At the size the page asked for.
    const size = async () => {
      const g = await s.geometry(preview);
      return [g.width, g.height];
    };
    await waitFor(async () => (await size())[0] === 600, { what: 'the preview\'s size', timeout: 5000 })
      .catch(() => {});
    assert.deepEqual(await size(), [600, 400]);

    // print() shows the print dialog and returns once it is left; the preview stays.
    const printed = page.start('preview.print(); return [preview.closed, preview.document.title]');
    const dialog = await visibleWindow(/^Print$/);
    await waitFor(async () => {
      await s.x('xdotool', ['windowactivate', dialog]).catch(() => {});
      return (await s.x('xdotool', ['getactivewindow']).catch(() => '')).trim() === dialog;
    }, { what: 'focus on the print dialog', timeout: 10000, interval: 200 });
    await s.key('Escape');
    assert.deepEqual(await printed, { ok: [false, 'Preview'] });
    await gone(dialog);

    // The opener closes it; the program and its page go on as they were.
    assert.deepEqual(await page.run('preview.close(); await new Promise((r) => setTimeout(r, 200)); return preview.closed'),
      { ok: true });
    await gone(preview);
    assert.deepEqual(await page.run('return [location.pathname, window.typed]'), { ok: ['/editor', 'unsaved'] });
    assert.equal(loads(program.started), 1, 'the page was never reloaded');
    assert.deepEqual(await s.findWindows('Orsel', { visible: true }), [main]);
    assert.deepEqual(openedOutside(), []);
  });
});

test('a blank window, a blob and a data address open in windows of the program; closing one leaves the program running', async () => {
  await withProgram(async (main, program) => {
    const WRITE = 'the page writes it', SAME_ORIGIN = 'of the page\'s origin', OPAQUE = 'of no origin';
    const cases = [
      // what the page opens, the title its window shows, what the page can do with it
      ['window.open("", "_blank")', 'Blank', WRITE],
      ['window.open(URL.createObjectURL(new Blob(["<title>Blob preview</title><p>blob</p>"], { type: "text/html" })))',
        'Blob preview', SAME_ORIGIN],
      ['window.open("data:text/html,<title>Data preview</title><p>data</p>")', 'Data preview', OPAQUE],
    ];
    for (const [open, title, kind] of cases) {
      const write = kind === WRITE;
      const { body } = await inClick(main, `
        const w = ${open};
        window.opened = w;
        ${write ? `w.document.write('<title>${title}</title>'); w.document.close();` : ''}
        report({ clicked: true, opened: w !== null });`);
      assert.equal(body.opened, true, open);
      const id = await visibleWindow(title);
      if (kind === SAME_ORIGIN) {
        // The page scripts and the bridge are there, as in every window of the program.
        assert.deepEqual(await page.run('return [typeof opened.wevoConfig, typeof opened.__ORSEL__]'),
          { ok: ['object', 'object'] }, open);
      }
      // The user closes it with the window manager.
      await s.x('wmctrl', ['-i', '-c', id]);
      await gone(id);
      await waitFor(async () => (await page.run('return opened.closed')).ok === true,
        { what: 'the page to see its window closed' });
    }
    assert.equal(loads(program.started), 1, 'the page was never reloaded');
    assert.deepEqual(await s.findWindows('Orsel', { visible: true }), [main]);
    assert.deepEqual(openedOutside(), []);
  });
  // The page's passing windows are not kept with the window state.
  const state = readState(path.join(s.dirs.dataHome, 'com.wevo.chat', '.window-state'));
  assert.deepEqual(Object.keys(state), ['wevo']);
});

test('on a page of another host, whose calls are refused, links, downloads and new windows still work', async () => {
  await withProgram(async (main) => {
    const otherUrl = `http://127.0.0.1:${new URL(s.origin).port}/other`;
    assert.deepEqual(await page.run('return __ORSEL__.letIn()'), { ok: true });
    const left = Date.now();
    await page.run(`setTimeout(() => { location.href = ${JSON.stringify(otherUrl)}; }, 100); return null`);
    await other.ready(left);
    // The page learns whether it is let in: the site's page is, this one is not.
    assert.deepEqual(await other.run(`return [__ORSEL__.letIn(),
      await __ORSEL__.app.getName().then(() => 'let in', () => 'refused')]`), { ok: [false, 'refused'] });
    const click = async (top) => {
      const g = await s.geometry(main);
      await s.x('xdotool', ['mousemove', String(g.x + 400), String(g.y + top + 40), 'click', '1']);
    };
    const port = new URL(s.origin).port;
    // A new-window link: the system's browser.
    await click(0);
    await waitFor(() => openedOutside().includes(`http://localhost:${port}/help`), { what: 'the help page outside' });
    // A file: the web view downloads it into the download folder.
    await click(100);
    const saved = path.join(s.dirs.downloadDir, 'statement.pdf');
    await waitFor(() => existsSync(saved), { what: 'the statement saved' });
    assert.equal(readFileSync(saved, 'utf8'), '%PDF-1.4 statement');
    // window.open of a web address in the user's click: the system's browser too.
    await click(200);
    await waitFor(() => openedOutside().includes(`http://localhost:${port}/terms`), { what: 'the terms outside' });
    assert.deepEqual(openedOutside(), [`http://localhost:${port}/help`, `http://localhost:${port}/terms`]);
    assert.deepEqual(await other.run('return location.href'), { ok: otherUrl });
  });
});

test('the program ends in order while a print dialog waits for the user', async () => {
  const program = s.launch();
  try {
    await page.ready(program.started);
    const main = await s.waitForWindow('Orsel');
    await inClick(main, `window.preview = window.open('', 'preview', 'width=600,height=400');
      preview.document.write('<title>Preview</title>'); preview.document.close();
      report({ clicked: true });`);
    // The program ends before the page could answer.
    page.start('preview.print(); return null').catch(() => {});
    await visibleWindow(/^Print$/);
    process.kill(programPid(program), 'SIGTERM');
    assert.equal((await s.waitExit(program, 15000)).code, 0);
  } finally {
    await program.stop();
  }
});
