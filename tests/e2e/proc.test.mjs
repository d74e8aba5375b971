// Programs and the process from a page of the configured site, in the real program: running a
// program that this build's shell configuration allows (/bin/sh -c <script>, and nothing else),
// the refusals, the programs of a page that went away, and the orderly exit and relaunch.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { Session, programPid, reportScript, sleep, waitFor } from './harness.mjs';

const helpers = `<script>
  const outcome = (p) => Promise.resolve().then(() => p).then((ok) => ({ ok }),
    (e) => ({ err: e instanceof Error ? 'Error: ' + e.message : e }));
  const api = window.__ORSEL__;
</script>`;

const page = (body) => `<!doctype html><html><head>${reportScript}${helpers}<script>
  document.addEventListener('DOMContentLoaded', async () => {
    try { ${body} } catch (e) { report({ failed: String(e && e.stack || e) }); }
  });
</script></head><body><h1>programs</h1></body></html>`;

const s = await Session.start('proc');
after(() => s.close());

const stateFile = () => path.join(s.dirs.dataHome, 'com.wevo.chat', '.window-state');

// Processes of this session whose arguments are exactly `argv`.
function processesRunning(argv) {
  const wanted = argv.join('\0') + '\0';
  const tag = Buffer.from(`ORSEL_E2E_TAG=${s.tag}\0`);
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      if (/\) Z /.test(stat)) continue;  // ended, its parent yet to reap it
      if (readFileSync(`/proc/${entry}/cmdline`, 'utf8') !== wanted) continue;
      if (readFileSync(`/proc/${entry}/environ`).includes(tag)) found.push(Number(entry));
    } catch {
      // gone
    }
  }
  return found;
}

async function visit(html, predicate, options = {}) {
  s.pages['/'] = html;
  const before = s.reports.length;
  const app = s.launch(options);
  const { body } = await s.waitForReport(
    (r) => s.reports.indexOf(r) >= before && (r.body.failed || predicate(r)), { timeout: 60000 });
  assert.equal(body.failed, undefined);
  return { app, body };
}

test('an allowed program runs to its end with its output, exit and this environment', async () => {
  const { app, body } = await visit(page(`
    const run = (script) => outcome(api.shell.execute('/bin/sh', ['-c', script]));
    report({ answers: {
      ended: await run('printf out; printf "two\\nlines" >&2; exit 7'),
      env: await run('printf %s "$PROC_TEST_MARK"'),
      argsVerbatim: await run('printf "%s|" "$0" "x y" "*"'),
      signalled: await run('kill -TERM $$'),
      noInput: await run('cat; echo done'),
      tooMuch: await run('head -c 20000000 /dev/zero'),
      afterTooMuch: await run('echo still here'),
    } });
  `), (r) => r.body.answers, { env: { PROC_TEST_MARK: 'from the environment' } });
  await app.stop();
  const a = body.answers;
  assert.deepEqual(a.ended, { ok: { code: 7, signal: null, stdout: 'out', stderr: 'two\nlines' } });
  assert.deepEqual(a.env.ok.stdout, 'from the environment');
  assert.deepEqual(a.argsVerbatim.ok.stdout, '/bin/sh|x y|*|');
  assert.deepEqual(a.signalled, { ok: { code: null, signal: 15, stdout: '', stderr: '' } });
  assert.deepEqual(a.noInput.ok, { code: 0, signal: null, stdout: 'done\n', stderr: '' });
  assert.match(a.tooMuch.err, /^the output of \/bin\/sh passed 16 MiB, so the program was stopped/);
  assert.deepEqual(a.afterTooMuch.ok.stdout, 'still here\n');
});

test('programs and arguments outside the program scope, and bad input, are refused', async () => {
  const { app, body } = await visit(page(`
    report({ answers: {
      otherProgram: await outcome(api.shell.execute('/bin/bash', ['-c', 'touch /tmp/no'])),
      relative: await outcome(api.shell.execute('sh', ['-c', 'true'])),
      dotted: await outcome(api.shell.execute('/bin/./sh', ['-c', 'true'])),
      otherArguments: await outcome(api.shell.execute('/bin/sh', ['-x', 'true'])),
      noArguments: await outcome(api.shell.execute('/bin/sh')),
      nul: await outcome(api.shell.execute('/bin/sh\\u0000x', [])),
      notText: await outcome(api.shell.execute('/bin/sh', ['-c', 5])),
    } });
  `), (r) => r.body.answers);
  await app.stop();
  const refused = 'program not allowed on the configured shell scope: ';
  const args = 'arguments not allowed on the configured shell scope for ';
  assert.deepEqual(body.answers, {
    otherProgram: { err: refused + '/bin/bash' },
    relative: { err: refused + 'sh' },
    dotted: { err: refused + '/bin/./sh' },
    otherArguments: { err: args + '/bin/sh' },
    noArguments: { err: args + '/bin/sh' },
    nul: { err: 'invalid args for shell|execute: `program` holds a NUL character' },
    notText: { err: 'invalid args for shell|execute: `args` must be a list of strings' },
  });
});

// spawned(script, steps): runs /bin/sh -c script; steps(child, until) drives it once spawned,
// until(done) waiting for what the handlers saw ({out, err}) to pass done. Resolves with that
// and the end {code, signal} once the program has closed, and the child's handle.
const spawnHelper = `
  const spawned = (script, steps = async () => {}) => new Promise((resolve, reject) => {
    const seen = { out: '', err: '' };
    let check = () => {};
    const until = (done) => new Promise((ready) => {
      check = () => { if (done(seen)) ready(); };
      check();
    });
    let child;
    api.shell.spawn('/bin/sh', ['-c', script], {
      onStdout: (text) => { seen.out += text; check(); },
      onStderr: (text) => { seen.err += text; check(); },
      onClose: (end) => resolve({ seen: { ...seen, end }, child }),
    }).then((c) => { child = c; return steps(c, until); }).catch(reject);
  });
`;

test('a spawned program takes input, and its output and end come to its handlers', async () => {
  const { app, body } = await visit(page(`${spawnHelper}
    const bytes = (...b) => new Uint8Array(b);
    // Each write waits for its echo, so a character split between two writes is split between
    // two reads of the program's output too.
    const echoed = await spawned('exec cat', async (child, until) => {
      await child.write(bytes(0x61, 0xe2, 0x82));
      await until((s) => s.out === 'a');
      await child.write(bytes(0xac, 0xff, 0x62));
      await until((s) => s.out.length === 4);
      await child.write('\\u00fc text');
      await child.write(new Uint16Array([0x9ff0]));  // F0 9F, cut short by the end
      await child.closeInput();
    });
    const streams = await spawned('printf out; printf err >&2; exit 3');
    const killed = await spawned('echo started; exec sleep 3031', async (child, until) => {
      await until((s) => s.out === 'started\\n');
      await child.kill();
    });
    const pid = echoed.child.pid;
    report({ answers: {
      handle: { pid: typeof pid, frozen: Object.isFrozen(echoed.child) },
      echoed: echoed.seen, streams: streams.seen, killed: killed.seen,
      afterEnd: [await outcome(echoed.child.write('x')), await outcome(killed.child.kill())],
      unknown: await outcome(api.invoke('shell|kill', { pid: 1 })),
    }, pids: [pid, killed.child.pid] });
  `), (r) => r.body.answers);
  await app.stop();
  const a = body.answers;
  assert.deepEqual(a.handle, { pid: 'number', frozen: true });
  assert.deepEqual(a.echoed,
    { out: 'a\u20ac\ufffdb\u00fc text\ufffd', err: '', end: { code: 0, signal: null } });
  assert.deepEqual(a.streams, { out: 'out', err: 'err', end: { code: 3, signal: null } });
  assert.deepEqual(a.killed, { out: 'started\n', err: '', end: { code: null, signal: 9 } });
  assert.deepEqual(a.afterEnd, body.pids.map((pid) => ({ err: `no running program ${pid}` })));
  assert.deepEqual(a.unknown, { err: 'no running program 1' });
});

test('spawn refuses what the program scope does not allow, and bad input', async () => {
  const { app, body } = await visit(page(`${spawnHelper}
    const closedInput = await spawned('exec sleep 3037', async (child) => {
      await child.closeInput();
      report({ step: await outcome(child.write('late')) });
      await child.kill();
    });
    report({ answers: {
      otherProgram: await outcome(api.shell.spawn('/bin/bash', ['-c', 'true'])),
      otherArguments: await outcome(api.shell.spawn('/bin/sh', ['-x', 'true'])),
      notAHandler: await outcome(api.shell.spawn('/bin/sh', ['-c', 'true'], { onStdout: 'no' })),
      notBytes: await outcome(closedInput.child.write(5)),
      badPid: await outcome(api.invoke('shell|write', { pid: -1, data: 'x' })),
      closedInput: closedInput.seen.end,
    } });
  `), (r) => r.body.answers);
  await app.stop();
  const input = s.reports.find((r) => r.body.step);
  assert.match(input.body.step.err, /^the input of program \d+ is closed$/);
  assert.deepEqual(body.answers, {
    otherProgram: { err: 'program not allowed on the configured shell scope: /bin/bash' },
    otherArguments: { err: 'arguments not allowed on the configured shell scope for /bin/sh' },
    notAHandler: { err: 'Error: onStdout must be a function' },
    notBytes: { err: 'Error: bytes must be a Uint8Array, a typed array or an ArrayBuffer' },
    badPid: { err: 'invalid args for shell|write: `pid` must be a whole number from 1 to 2147483647' },
    closedInput: { code: null, signal: 9 },
  });
});

// A page that stops reading (its script busy) does not lose output: the program waits until the
// page takes what it holds.
test('a spawned program waits for a page that falls behind, and nothing is lost', async () => {
  const { app, body } = await visit(page(`${spawnHelper}
    let stalled = false;
    const run = await new Promise((resolve) => {
      let out = '';
      api.shell.spawn('/bin/sh', ['-c', 'head -c 20000000 /dev/zero | tr "\\\\0" x'], {
        onStdout: (text) => {
          if (!stalled) {  // the first piece: hold the page's script for a while
            stalled = true;
            const until = Date.now() + 2000;
            while (Date.now() < until) {}
          }
          out += text;
        },
        onClose: (end) => resolve({ length: out.length, onlyX: /^x*$/.test(out), end }),
      });
    });
    report({ run });
  `), (r) => r.body.run);
  await app.stop();
  assert.deepEqual(body.run, { length: 20000000, onlyX: true, end: { code: 0, signal: null } });
});

// The page waits for the test's word (/go) before its next step.
let go = null;
s.pages['/go'] = (req, res) => { go = () => res.end('go'); };

test('the programs of a page stop when it goes away', async () => {
  const argv = ['sleep', '3017'];
  go = null;
  const { app } = await visit(page(`
    if (location.search === '') {
      api.shell.execute('/bin/sh', ['-c', 'exec ${argv.join(' ')}']);
      await report({ started: true });
      await fetch('/go');
      location.search = '?next';
    } else {
      report({ next: true });
    }
  `), (r) => r.body.started);
  await waitFor(() => processesRunning(argv).length === 1, { what: 'the program to start' });
  await waitFor(() => go, { what: 'the page to wait' });
  go();
  await s.waitForReport((r) => r.body.next, { timeout: 60000 });
  await waitFor(() => processesRunning(argv).length === 0, { what: 'the program to be stopped' });
  await app.stop();
});

test('process.exit ends the program in order with its code: state saved, storage kept',
  { timeout: 120000 }, async () => {
    s.dirs = s.freshDirs();
    const argv = ['sleep', '3023'];
    const value = `kept-${Date.now()}`;
    go = null;
    const { app, body } = await visit(page(`
      const bad = {
        tooBig: await outcome(api.process.exit(256)),
        negative: await outcome(api.process.exit(-1)),
        fraction: await outcome(api.process.exit(1.5)),
        text: await outcome(api.process.exit('3')),
      };
      api.shell.execute('/bin/sh', ['-c', 'exec ${argv.join(' ')}']);
      report({ bad });
      await fetch('/go');
      // Stored just before the exit: the exit waits until it is written.
      localStorage.setItem('kept', ${JSON.stringify(value)});
      api.process.exit(3);
    `), (r) => r.body.bad);
    const range = 'invalid args for process|exit: `code` must be a whole number from 0 to 255';
    assert.deepEqual(body.bad, {
      tooBig: { err: range }, negative: { err: range }, fraction: { err: range },
      text: { err: 'invalid args for process|exit: `code` must be a number' },
    });
    await waitFor(() => processesRunning(argv).length === 1, { what: 'the program to start' });
    assert.ok(!existsSync(stateFile()), 'nothing saved before the exit');

    await waitFor(() => go, { what: 'the page to wait' });
    go();
    const done = await s.waitExit(app, 20000);
    assert.equal(done.code, 3, done.stderr);
    assert.ok(existsSync(stateFile()), 'the exit event saved the window state');
    assert.equal(processesRunning(argv).length, 0, 'the page\'s program ended with the application');

    const { app: again, body: read } = await visit(page(`
      report({ read: localStorage.getItem('kept') });
    `), (r) => r.body.read !== undefined);
    await again.stop();
    assert.equal(read.read, value);
  });

test('process.relaunch starts the program again with its arguments', { timeout: 120000 },
  async () => {
    s.dirs = s.freshDirs();
    const args = ['--first', 'two words', ''];
    let loads = 0;
    s.pages['/'] = (req, res) => {
      loads += 1;
      res.setHeader('content-type', 'text/html');
      res.end(loads === 1 ? page(`report({ relaunching: true }); api.process.relaunch();`)
        : page(`report({ relaunched: true });`));
    };
    const app = s.launch({ args });
    const first = await waitFor(() => programPid(app), { what: 'the program' });
    await s.waitForReport((r) => r.body.relaunching);
    // The first one ends in order, the window state saved (the new one holds its output open,
    // so its end is that of its dbus-run-session)...
    const done = await Promise.race([app.ended, sleep(20000).then(() => null)]);
    assert.equal(done && done.code, 0, app.stderr);
    assert.ok(existsSync(stateFile()));
    // ...and a new process with the same arguments shows the site again.
    await s.waitForReport((r) => r.body.relaunched, { timeout: 60000 });
    const running = processesRunning([app.program, ...args]);
    assert.equal(running.length, 1, 'one new program with the same arguments');
    assert.notEqual(running[0], first);
    process.kill(running[0], 'SIGTERM');
    await waitFor(() => processesRunning([app.program, ...args]).length === 0, { what: 'its end' });
  });
