// A small single-page application of the kind users wrap, in the real program: a router on
// history.pushState, an editor that keeps Ctrl+[ and Ctrl+= to itself and has its own Ctrl+R,
// and a list whose Delete asks with confirm. Keys and clicks come from xdotool, as a user's do;
// the page reports what it sees to the test server.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { Session, drivenPage, sleep, waitFor } from './harness.mjs';

const s = await Session.start('single_page_app');
after(() => s.close());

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
