// A web process that ends without being asked: the window loads its page again, and when it ends
// again soon after, the window shows the shell's own page, whose Try again reloads the site.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { Session, reportScript, sleep, waitFor, webProcesses } from './harness.mjs';

const page = `<!doctype html><html><head>${reportScript}</head><body><h1>site</h1>
  <script>report({ loaded: Date.now() })</script></body></html>`;
const s = await Session.start('recovery', { pages: { '/': page } });
after(() => s.close());

const loadsSince = (time) => s.reports.filter((r) => r.body.loaded && r.time >= time);

// The page's text as a user would copy it: select all and copy, read from the X clipboard.
async function copiedText() {
  await s.key('ctrl+a', 'ctrl+c');
  return s.x('xclip', ['-o', '-selection', 'clipboard']).catch(() => '');
}

test('a killed web process is replaced; killed again soon, the shell\'s page offers to try again', { timeout: 120000 }, async () => {
  const app = s.launch();
  await s.waitForWindow('Orsel');
  await s.waitForReport((r) => r.body.loaded && r.time >= app.started);

  const [first] = await waitFor(() => webProcesses(app.pid).length && webProcesses(app.pid),
    { what: 'the web process' });
  const firstKill = Date.now();
  process.kill(first, 'SIGKILL');
  await s.waitForReport((r) => r.body.loaded && r.time >= firstKill);
  const second = await waitFor(() => webProcesses(app.pid).find((pid) => pid !== first),
    { what: 'a new web process' });

  const secondKill = Date.now();
  process.kill(second, 'SIGKILL');
  const text = await waitFor(async () => {
    const copied = await copiedText();
    return copied.includes('Try again') ? copied : null;
  }, { timeout: 30000, what: 'the shell\'s page' });
  assert.match(text, /The page stopped unexpectedly/);
  assert.match(text, /It stopped twice in a short time, so it was not loaded again on its own\./);
  // Not loading in a loop: the site was not asked again.
  await sleep(1000);
  assert.deepEqual(loadsSince(secondKill), []);
  assert.deepEqual(s.requests.filter((r) => r.path === '/' && r.time >= secondKill), []);

  // The button has the focus: Enter presses it, and the site loads again.
  const retry = Date.now();
  await s.key('Return');
  await s.waitForReport((r) => r.body.loaded && r.time >= retry);
  // The copy may still see the old page while the new one takes the focus: ask until it settles.
  await waitFor(async () => (await copiedText()).includes('site'), { timeout: 30000, what: 'the site again' });

  await app.stop();
});
