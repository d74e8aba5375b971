// The installed program: `cmake --install` into a fresh prefix gives the program, a desktop entry
// that passes desktop-file-validate, the icon at every size of the hicolor theme and the README
// that the refusal texts point to; and the entry's StartupWMClass is the class of the windows the
// program opens, so a desktop groups them under the entry.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { accessSync, constants, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Session, buildDir, buildName, seeAlso } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const SIZES = [16, 22, 24, 32, 48, 64, 128, 256, 512];

const prefix = mkdtempSync(path.join(os.tmpdir(), 'orsel-install-'));
after(() => rmSync(prefix, { recursive: true, force: true }));

// Width and height from a PNG's header chunk.
function pngSize(file) {
  const bytes = readFileSync(file);
  assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG', `${file} is no PNG`);
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

function desktopEntry(text) {
  const entry = {};
  for (const line of text.split('\n')) {
    const m = /^([A-Za-z]+)=(.*)$/.exec(line);
    if (m) entry[m[1]] = m[2];
  }
  return entry;
}

test('an install holds the program, a valid desktop entry, the icons and the README', () => {
  // Built as scripts/run.sh builds it: the program alone, then installed.
  rmSync(path.join(buildDir, 'icons'), { recursive: true, force: true });
  execFileSync('cmake', ['--build', buildDir, '--target', 'orsel'], { stdio: 'pipe' });
  execFileSync('cmake', ['--install', buildDir, '--prefix', prefix], { stdio: 'pipe' });

  // The launcher, and the program it starts.
  accessSync(path.join(prefix, 'bin', 'orsel'), constants.X_OK);
  accessSync(path.join(prefix, 'libexec', 'orsel', 'orsel-program'), constants.X_OK);
  // The installed launcher finds the installed program, which then stops for want of a display.
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const started = spawnSync(path.join(prefix, 'bin', 'orsel'), [], { env, encoding: 'utf8' });
  assert.deepEqual([started.status, started.stderr],
    [101, 'Failed to run application: cannot open the display\n']);

  const entryFile = path.join(prefix, 'share', 'applications', 'orsel.desktop');
  execFileSync('desktop-file-validate', [entryFile], { stdio: 'pipe' });  // throws on any error
  const entry = desktopEntry(readFileSync(entryFile, 'utf8'));
  assert.equal(entry.Type, 'Application');
  assert.equal(entry.Name, 'Orsel');
  assert.equal(entry.Exec, 'orsel');
  assert.equal(entry.Icon, 'orsel');
  assert.equal(entry.StartupWMClass, 'Orsel');
  assert.match(entry.Categories, /;$/);

  for (const size of SIZES) {
    const icon = path.join(prefix, 'share', 'icons', 'hicolor', `${size}x${size}`, 'apps', 'orsel.png');
    assert.deepEqual(pngSize(icon), [size, size], icon);
  }

  // The README is installed where the installed program looks for it, with the sections the
  // refusal texts name.
  const readmeFile = path.join(prefix, 'share', 'doc', 'orsel', 'README.md');
  assert.equal(path.resolve(prefix, 'libexec', 'orsel', buildName('installed_documentation')),
    readmeFile);
  const readme = readFileSync(readmeFile, 'utf8');
  for (const section of ['Remote pages', 'Remote access']) {
    assert.match(readme, new RegExp(`^### ${section}$`, 'm'));
  }
  // The built program, never installed, points to the README of its source.
  assert.equal(seeAlso(), `. See file://${path.resolve(here, '..', '..', 'README.md')}#remote-pages and ` +
    `file://${path.resolve(here, '..', '..', 'README.md')}#remote-access`);
});

test('the program\'s windows carry the class the desktop entry names', { timeout: 90000 }, async () => {
  const s = await Session.start('install', { pages: { '/': '<html><body>installed</body></html>' } });
  try {
    const app = s.launch();
    const win = await s.waitForWindow('Orsel');
    const wmClass = await s.x('xprop', ['-id', String(win), 'WM_CLASS']);
    assert.match(wmClass, /WM_CLASS\(STRING\) = "orsel", "Orsel"/);
    await app.stop();
  } finally {
    await s.close();
  }
});
