// Walks the installer's reference page in Debian's chromium as a person would, and checks at
// each step that the page shows what the daemon answered. Screenshots of every step at desktop
// and phone width go to --shots.
//
//   node walk.mjs --url http://127.0.0.1:8080/ --road install --package system.ins --shots DIR
//                 [--bays HDD1,HDD2] [--core 8192]
//   node walk.mjs --url ... --road failing --shots DIR
//
// install: the whole road (two disks, preparation, the package uploaded in chunks with the
// first attempt of chunk --fail-chunk cut off, status 6, reboot). failing: two disks chosen by
// keyboard alone, the second after confirming its health warning, in the second language; the
// preparation fails and the daemon's message must be shown as it was answered.
// Exits 0 when every check held; otherwise prints the failed check and exits 1.
import { mkdtempSync, mkdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';

const { values: opt } = parseArgs({ options: {
  url: { type: 'string' }, road: { type: 'string', default: 'install' },
  package: { type: 'string' }, shots: { type: 'string' },
  'fail-chunk': { type: 'string', default: '' }, choose: { type: 'string', default: '2' },
  core: { type: 'string', default: '' }, bays: { type: 'string', default: '' },
  language: { type: 'string', default: 'de-de' },
  chromium: { type: 'string', default: process.env.ZAN_CHROMIUM || '' },
} });

const CHUNK_BYTES = 50 * 1024 * 1024; // the page's chunk size
const DESKTOP = { width: 1280, height: 900 };
const PHONE = { width: 360, height: 780 };
const STEP_MS = 60_000;      // the longest a step may take in the sandbox
const INSTALL_MS = 600_000;  // the installation after the upload (the virtual appliance is slow)
const CHROMIUM_FLAGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

class CheckFailed extends Error {}
function check(ok, what) {
  if (!ok) throw new CheckFailed(what);
}
function same(got, want, what) {
  check(JSON.stringify(got) === JSON.stringify(want),
    `${what}: the page shows ${JSON.stringify(got)}, expected ${JSON.stringify(want)}`);
}

function chromiumPath() {
  if (opt.chromium) return opt.chromium;
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

// What the page asked and logged, for the report of a failed walk (the last TRAIL entries).
const trail = [];
const TRAIL = 40;

// The daemon's answers as the page received them, by route (the last one of each).
const answers = new Map();
function record(page) {
  page.on('response', async (r) => {
    const path = new URL(r.url()).pathname;
    if (!/^\/(ZAN|disk)\//.test(path)) return;
    const key = path + (path === '/disk/checkDiskHealthy' ? ` ${r.request().postDataJSON().device}` : '');
    try { answers.set(key, await r.json()); } catch { /* not an envelope: no answer */ }
  });
}
async function answer(page, key) {
  await waitUntil(page, () => answers.has(key), `an answer of ${key}`);
  return answers.get(key);
}
async function waitUntil(page, cond, what, ms = STEP_MS) {
  const end = Date.now() + ms;
  while (!cond()) {
    check(Date.now() < end, `no ${what} after ${ms / 1000} s`);
    await page.waitForTimeout(100);
  }
}

let shot = 0;
// Both widths of one step; at phone width the page must not scroll sideways.
async function screenshots(page, name) {
  shot++;
  const stem = join(opt.shots, `${String(shot).padStart(2, '0')}-${name}`);
  for (const [size, kind] of [[PHONE, 'phone'], [DESKTOP, 'desktop']]) {
    await page.setViewportSize(size);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    check(wide <= size.width, `${name}: ${wide} px wide at ${size.width} px`);
    // At desktop width only the page's column is kept (and an open dialog), not the margins.
    const clip = size === PHONE ? undefined : await page.evaluate(() => {
      const body = document.body.getBoundingClientRect();
      const dialog = document.querySelector('dialog[open]')?.getBoundingClientRect();
      const bottom = Math.max(body.bottom, dialog ? dialog.bottom : 0) + 16;
      return { x: body.left, y: 0, width: body.width, height: Math.ceil(bottom) };
    });
    await page.screenshot({ path: `${stem}-${kind}.png`, fullPage: true, clip });
  }
  await unlabelled(page, name);
}

// Every control a person can reach has a name a screen reader can say.
async function unlabelled(page, name) {
  const bare = await page.evaluate(() => [...document.querySelectorAll('input, select, button')]
    .filter((el) => el.offsetParent !== null)
    .filter((el) => !(el.labels && [...el.labels].some((l) => l.textContent.trim()))
      && !el.getAttribute('aria-label') && !el.textContent.trim())
    .map((el) => el.id || el.outerHTML));
  same(bare, [], `${name}: controls without a name`);
}

const text = (page, sel) => page.locator(sel).innerText();
const fill = (template, values) => template.replace(/\{(\w+)\}/g, (m, k) => String(values[k] ?? m));

// --- the steps ------------------------------------------------------------------------------

async function diskStep(page, lang) {
  const list = await answer(page, '/disk/diskList');
  check(list.code, `/disk/diskList failed: ${list.msg}`);
  const disks = list.data;
  for (const d of disks) await answer(page, `/disk/checkDiskHealthy ${d.path}`);
  await page.waitForFunction((n) => document.querySelectorAll('#disk-list .disk').length === n
    && !document.querySelector('#disk-list .disk[data-health="0"]'), disks.length);
  const rows = await page.$$eval('#disk-list .disk', (els) => els.map((el) => ({
    path: el.dataset.path, name: el.querySelector('.bay').textContent,
    serial: el.querySelector('.model').textContent, health: Number(el.dataset.health),
    badge: el.querySelector('.badge').textContent })));
  same(rows.map((r) => [r.path, r.name, r.serial]), disks.map((d) => [d.path, d.name, d.serial]),
    'the disk list');
  for (const r of rows) {
    const h = answers.get(`/disk/checkDiskHealthy ${r.path}`);
    same(r.health, h.data.status, `the health of ${r.name}`);
    same(r.badge, lang.data[`health.${h.data.status}`], `the health text of ${r.name}`);
  }
  return disks;
}

async function layoutStep(page, lang, chosen) {
  const checked = await answer(page, '/disk/checkDiskPartition');
  const want = checked.data.diskList;
  await page.waitForFunction((n) => document.querySelectorAll('#layout-list .disk').length === n,
    want.length);
  const rows = await page.$$eval('#layout-list .disk', (els) => els.map((el) => ({
    path: el.dataset.path, keep: el.querySelector('.keep').textContent })));
  same(rows, want.map((d) => ({ path: d.path,
    keep: lang.data[d.needPartition === 1 ? 'layout.keeps' : 'layout.partitioned'] })),
  'the layout check');
  same(want.map((d) => d.path).sort(), chosen.map((d) => d.path).sort(), 'the disks that were chosen');
  const warning = await text(page, '#layout-warning');
  for (const d of chosen) check(warning.includes(d.name), `the warning names ${d.name}: ${warning}`);
}

// Tab moves the focus until it reaches the element; a keyboard-only person has nothing else.
async function tabTo(page, selector) {
  for (let i = 0; i < 40; i++) {
    if (await page.evaluate((s) => document.activeElement?.matches(s), selector)) return;
    await page.keyboard.press('Tab');
  }
  throw new CheckFailed(`Tab never reached ${selector}`);
}

async function installRoad(page) {
  const lang = await answer(page, '/ZAN/getLanguage');
  const disks = await diskStep(page, lang);
  await screenshots(page, 'disks');
  // The bays asked for, or the first healthy disks of the list.
  const bays = opt.bays ? opt.bays.split(',') : [];
  const n = bays.length || Number(opt.choose);
  const chosen = bays.length ? bays.map((b) => disks.find((d) => d.name === b)).filter(Boolean)
    : disks.filter((d) => answers.get(`/disk/checkDiskHealthy ${d.path}`).data.status === 1)
      .slice(0, n);
  check(chosen.length === n, `${n} disks to choose: ${bays.join(', ') || 'healthy ones'}`);
  for (const d of chosen) await page.click(`#disk-list [data-path="${d.path}"] label`);
  const unchosen = disks.filter((d) => !chosen.includes(d));
  if (unchosen.length) {
    const note = await text(page, '#disks-unchosen');
    for (const d of unchosen) check(note.includes(d.name), `the note names ${d.name}: ${note}`);
  }
  await screenshots(page, 'chosen');
  await page.click('#disks-next');
  await layoutStep(page, lang, chosen);
  if (opt.core) {
    answers.delete('/disk/checkDiskPartition');
    await page.click(`#core label:has(input[value="${opt.core}"])`);
    const forced = await answer(page, '/disk/setForceCoreSize');
    same([forced.code, forced.msg], [true, ''], 'the forced core size');
    await layoutStep(page, lang, chosen);
  }
  await page.click('#layout-confirm');
  await screenshots(page, 'layout');
  await page.click('#layout-next');
  await page.locator('#prepare-phase').filter({ hasText: /\S/ }).waitFor({ timeout: STEP_MS });
  await screenshots(page, 'preparing');
  await page.locator('#package').waitFor({ state: 'visible', timeout: INSTALL_MS });
  const init = answers.get('/disk/initDisk');
  same([init.code, init.msg], [true, ''], 'the preparation');
  const version = await answer(page, '/ZAN/getVersion');
  check((await text(page, '#package-version')).includes(version.data), 'the version is shown');

  // The first attempt of one chunk never reaches the daemon; the page must send it again.
  // The resend waits until the page has told the person, so that the notice is seen.
  let uploads = 0;
  let notice = '';
  const chunks = Math.ceil(statSync(opt.package).size / CHUNK_BYTES);
  const failAt = opt['fail-chunk'] ? Number(opt['fail-chunk']) : Math.min(1, chunks - 1);
  await page.route('**/ZAN/uploadPackage', async (route) => {
    const n = uploads++;
    if (n === failAt) {
      await route.abort('connectionreset');
      return;
    }
    if (n === failAt + 1) {
      await page.locator('#upload-retry').waitFor({ state: 'visible', timeout: STEP_MS });
      notice = await text(page, '#upload-retry');
      await screenshots(page, 'upload-retry');
      await route.continue();
      await page.unroute('**/ZAN/uploadPackage');
      return;
    }
    await route.continue();
  });
  await page.setInputFiles('#package-file', opt.package);
  await screenshots(page, 'package');
  await page.click('#package-send');
  await page.locator('#progress').waitFor({ state: 'visible', timeout: INSTALL_MS });
  await screenshots(page, 'installing');
  await page.locator('#progress-status[data-status="6"]').waitFor({ timeout: INSTALL_MS });
  const p = (await answer(page, '/ZAN/getProgress')).data;
  same([p.status, p.percent], [6, 100], 'the last progress record');
  same(await text(page, '#progress-percent'), '100 %', 'the percent');
  same(await text(page, '#progress-status'), lang.data['status.6'], 'the status text');
  check(await page.locator('#progress-message').isHidden(), 'no failure shown');
  await page.locator('#finished').waitFor({ state: 'visible' });
  const auto = await answer(page, '/ZAN/getAutoInstall');
  same(await text(page, '#auto-install'), lang.data[auto.data ? 'reboot.auto.on' : 'reboot.auto.off'],
    'the auto-install flag');
  await screenshots(page, 'installed');
  await page.click('#reboot');
  await page.locator('#confirm').waitFor({ state: 'visible' });
  same(await text(page, '#confirm-text'), lang.data['reboot.confirm'], 'the reboot question');
  await screenshots(page, 'reboot-confirm');
  await page.click('#confirm button[value="yes"]');
  await page.locator('#reboot-state').filter({ hasText: /\S/ }).waitFor({ timeout: STEP_MS });
  const reboot = await answer(page, '/ZAN/reboot');
  same([reboot.code, await text(page, '#reboot-state')], [true, lang.data['reboot.started']],
    'the reboot');
  await screenshots(page, 'rebooting');
  check(chunks > failAt, `a package of more than ${failAt + 1} chunks`);
  same(notice, fill(lang.data['package.retry'], { chunk: failAt + 1, chunks, attempt: 2,
    error: lang.data['package.error.network'] }), 'the notice of the resent chunk');
  const sent = trail.filter((l) => /^POST \S+\/ZAN\/uploadPackage$/.test(l)).length;
  console.log(`walk: install road passed; ${sent} upload requests answered, one cut off`);
}

async function failingRoad(page) {
  // The page in the second language; every text then comes from its file.
  const first = await answer(page, '/ZAN/getLanguage');
  answers.delete('/ZAN/getLanguage');
  await tabTo(page, '#language');
  await page.selectOption('#language', opt.language);
  const lang = await answer(page, '/ZAN/getLanguage');
  check(JSON.stringify(lang.data) !== JSON.stringify(first.data), 'the language changed');
  same(await text(page, '#disks-h'), lang.data['disks.heading'], 'the heading in the new language');
  const disks = await diskStep(page, lang);
  await screenshots(page, 'disks-language');
  const healthy = disks.find((d) => answers.get(`/disk/checkDiskHealthy ${d.path}`).data.status === 1);
  const risky = disks.find((d) => answers.get(`/disk/checkDiskHealthy ${d.path}`).data.status === 2);
  check(healthy && risky, 'a healthy disk and one with a warning');
  await tabTo(page, `#disk-list [data-path="${healthy.path}"] input`);
  await page.keyboard.press('Space');
  await tabTo(page, `#disk-list [data-path="${risky.path}"] input`);
  await page.keyboard.press('Space');
  await page.locator('#confirm').waitFor({ state: 'visible' });
  same(await text(page, '#confirm-text'), fill(lang.data['disks.risky.2'], { disk: risky.name }),
    'the health question');
  await screenshots(page, 'risky-confirm');
  await tabTo(page, '#confirm button[value="yes"]');
  await page.keyboard.press('Enter');
  await page.waitForFunction((p) => document.querySelector(`#disk-list [data-path="${p}"] input`)
    ?.checked, risky.path);
  await tabTo(page, '#disks-next');
  await page.keyboard.press('Enter');
  await layoutStep(page, lang, [healthy, risky]);
  await tabTo(page, '#layout-confirm');
  await page.keyboard.press('Space');
  await tabTo(page, '#layout-next');
  await page.keyboard.press('Enter');
  await page.locator('#layout-error').waitFor({ state: 'visible', timeout: INSTALL_MS });
  const init = answers.get('/disk/initDisk');
  check(!init.code && init.msg, `the preparation failed: ${JSON.stringify(init)}`);
  same(await text(page, '#layout-error'), init.msg, 'the failure message');
  same(await text(page, '#layout-advice'), lang.data['layout.failed'], 'what to do next');
  await screenshots(page, 'preparation-failed');
  console.log(`walk: failing road passed; the page shows "${init.msg}"`);
}

// --- main -----------------------------------------------------------------------------------

mkdirSync(opt.shots, { recursive: true });
const profile = mkdtempSync(join(tmpdir(), 'zan-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: chromiumPath(), headless: true, args: CHROMIUM_FLAGS, viewport: DESKTOP,
  locale: 'en-US',
});
let status = 0;
try {
  const page = context.pages()[0] || await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  record(page);
  page.on('console', (m) => trail.push(`console: ${m.text()}`));
  page.on('requestfinished', (r) => trail.push(`${r.method()} ${r.url()}`));
  page.on('requestfailed', (r) => trail.push(`${r.method()} ${r.url()} failed: ${r.failure()?.errorText}`));
  await page.goto(opt.url);
  if (opt.road === 'install') await installRoad(page);
  else await failingRoad(page);
  same(errors, [], 'script errors of the page');
} catch (e) {
  console.error(`walk: FAIL (${opt.road} road, after screenshot ${shot}): ${e.message}`);
  console.error(`the page's last requests:\n  ${trail.slice(-TRAIL).join('\n  ')}`);
  status = 1;
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
process.exit(status);
