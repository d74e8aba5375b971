// A page cannot use up the program's file descriptors: under a soft limit of 1024 (set for the
// program by prlimit, so raising the soft limit to the hard one cannot help), a thousand downloads
// from a server that trickles and hundreds of programs that never end leave the program answering
// the page and opening a window; the downloads wait their turn and all of them complete.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { Session, drivenPage, programPid, reportScript, waitFor } from './harness.mjs';

const DOWNLOADS = 1000;
const PROGRAMS = 400;

// Each slow download sends its first byte at once and its second only when the test lets go.
const held = [];
let served = 0;
let open = 0;
let mostOpen = 0;
const s = await Session.start('descriptors', {
  pages: {
    '/extra': `<!doctype html><html><head>${reportScript}</head><body>
      <script>report({ extra: location.pathname })</script></body></html>`,
  },
});
after(() => {
  for (const res of held.splice(0)) res.destroy();
  return s.close();
});
for (let i = 0; i < DOWNLOADS; i++) {
  s.pages[`/slow/${i}`] = (req, res) => {
    served += 1;
    open += 1;
    mostOpen = Math.max(mostOpen, open);
    res.on('close', () => { open -= 1; });
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': '2' });
    res.write('a');
    held.push(res);
  };
}
const page = drivenPage(s, {
  head: `<script>
    const outcome = (p) => Promise.resolve().then(() => p).then((ok) => ({ ok }),
      (e) => ({ err: e instanceof Error ? 'Error: ' + e.message : e }));
  </script>`,
});

let app;
// The value the driven script gives; its failure, or the program's end, fails the test.
async function run(code) {
  const outcome = await Promise.race([page.run(code), app.exited.then((done) => {
    throw new Error(`the program ended (${done.code ?? done.signal}): ${done.stderr.slice(-2000)}`);
  })]);
  if ('err' in outcome) throw new Error(outcome.err);
  return outcome.ok;
}

const descriptors = (pid) => readdirSync(`/proc/${pid}/fd`).length;

test('a thousand slow downloads and hundreds of programs leave the program answering', { timeout: 240000 }, async (t) => {
  app = s.launch({ wrap: ['prlimit', '--nofile=1024:1024'] });
  await page.ready();
  const pid = programPid(app);
  assert.match(readFileSync(`/proc/${pid}/limits`, 'utf8'), /Max open files\s+1024\s+1024/);

  assert.equal(await run(`
    window.downloads = Promise.all(Array.from({ length: ${DOWNLOADS} }, (_, i) => outcome(
      __ORSEL__.invoke('download_file', { params: {
        url: location.origin + '/slow/' + i, filename: 'slow-' + i + '.bin' } }))));
    return 'started';`), 'started');
  // The downloads under way have reached the server; give the rest the time to come too, had
  // nothing held them back.
  await waitFor(() => served >= 64, { timeout: 60000, what: 'the first downloads' });
  let seen = -1;
  await waitFor(() => {
    const settled = served === seen;
    seen = served;
    return settled;
  }, { timeout: 60000, interval: 2000, what: 'the downloads to settle' });
  assert.ok(served < DOWNLOADS, `all ${served} downloads were under way at once`);

  const spawned = await run(`
    const outcomes = await Promise.all(Array.from({ length: ${PROGRAMS} }, () =>
      outcome(__ORSEL__.shell.spawn('/bin/sh', ['-c', 'exec sleep 600']))));
    const refusals = [...new Set(outcomes.filter((o) => o.err).map((o) => o.err))];
    return { started: outcomes.filter((o) => o.ok).length, refusals };`);
  const inUse = descriptors(pid);
  const underWay = served;

  // The program still opens a window and answers its page.
  const created = await run(`
    const w = await __ORSEL__.windows.create('extra', { url: '/extra' });
    return { label: w.label, name: await __ORSEL__.app.getName() };`);
  assert.deepEqual(created, { label: 'extra', name: 'Orsel' });
  await s.waitForReport((r) => r.body.extra === '/extra', { timeout: 60000 });
  assert.ok(spawned.started >= 16, JSON.stringify(spawned));
  assert.ok(spawned.started < PROGRAMS, JSON.stringify(spawned));
  assert.equal(spawned.refusals.length, 1, JSON.stringify(spawned));
  assert.match(spawned.refusals[0], /^cannot run \/bin\/sh: too many programs running/);
  assert.ok(inUse < 900, `${inUse} descriptors in use`);

  // Let go of the downloads under way: the waiting ones follow, and every one completes.
  const release = setInterval(() => {
    for (const res of held.splice(0)) res.end('b');
  }, 50);
  try {
    const outcomes = await run('return await window.downloads;');
    assert.equal(outcomes.filter((o) => o.ok === null).length, DOWNLOADS,
      JSON.stringify(outcomes.find((o) => o.err)));
  } finally {
    clearInterval(release);
  }
  const files = readdirSync(s.dirs.downloadDir).filter((name) => name.startsWith('slow-'));
  assert.equal(files.length, DOWNLOADS);
  assert.equal(served, DOWNLOADS);
  assert.ok(mostOpen <= 64, `${mostOpen} downloads were under way at once`);
  t.diagnostic(`${inUse} descriptors in use with ${underWay} downloads under way and ` +
    `${spawned.started} programs running; at most ${mostOpen} downloads under way at once`);
  await app.stop();
});
