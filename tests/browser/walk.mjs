// Walks the installer's reference page in Debian's chromium as a person would, and checks at
// each step that the page shows what the daemon answered. Screenshots of every step at desktop
// and phone width go to --shots.
//
//   node walk.mjs --url http://127.0.0.1:8080/ --road install --package system.ins --shots DIR
//                 [--bays HDD1,HDD2] [--core 8192] [--reloads] [--auto-install]
//                 [--final-language de-de] [--restart emulated|down]
//   node walk.mjs --url ... --road failing --shots DIR
//   node walk.mjs --url ... --road failures --package good.ins --failing-package bad.ins
//                 --big-package big.ins --not-package x.iso --shots DIR
//   node walk.mjs --url ... --road retry --package system.ins --shots DIR
//   node walk.mjs --url ... --road leftout --left-out HDD2 --shots DIR
//   node walk.mjs --url ... --road inuse --shots DIR
//
// install: the whole road (disks, preparation, the package uploaded in chunks with the first
// attempt of chunk --fail-chunk cut off, status 6, reboot). With --reloads the page is
// reloaded during the preparation, during the upload, during the installation and after it,
// and must open each time where the daemon stands. failing: two disks chosen by keyboard
// alone, the second after confirming its health warning, in the second language; the
// preparation fails and the page says so. failures: a file that is no package, a package larger
// than the system disk's room, a system disk that fills during the upload, a package whose check fails (-1), no disk made bootable (-2), a download that
// fails (-3) and one that installs. retry: after -2 the same package sent again installs.
// leftout: a chosen disk that could not be partitioned is named with its tool's error. inuse:
// a holder of the chosen disks that cannot be released stops the preparation.
//
// Where the walk needs the machine to change (a tool to fail, a hold to end), it prints
// "walk: ask NAME ARGS" and waits for the line "done" on its standard input.
// Exits 0 when every check held; otherwise prints the failed check and exits 1.
import { mkdtempSync, mkdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const { values: opt } = parseArgs({ options: {
  url: { type: 'string' }, road: { type: 'string', default: 'install' },
  package: { type: 'string' }, shots: { type: 'string' },
  'failing-package': { type: 'string' }, 'not-package': { type: 'string' },
  'big-package': { type: 'string' },
  'fail-chunk': { type: 'string', default: '' }, choose: { type: 'string', default: '2' },
  core: { type: 'string', default: '' }, bays: { type: 'string', default: '' },
  language: { type: 'string', default: 'de-de' },
  'final-language': { type: 'string', default: '' },
  'auto-install': { type: 'boolean', default: false },
  reloads: { type: 'boolean', default: false },
  restart: { type: 'string', default: 'emulated' },
  'left-out': { type: 'string', default: '' },
  patience: { type: 'string', default: '600' },
  chromium: { type: 'string', default: process.env.ZAN_CHROMIUM || '' },
} });

const CHUNK_BYTES = 50 * 1024 * 1024; // the page's chunk size
const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 360, height: 740 };
const STEP_MS = 60_000;      // the longest a step may take in the sandbox
// The installation after the upload, the preparation (the virtual appliance is slow).
const INSTALL_MS = Number(opt.patience) * 1000;
const CHROMIUM_FLAGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
// The page's restart follower tries the address every 2 s: this many tries fail before the
// emulated new system answers.
const RESTART_DOWN_POLLS = 2;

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

// The machine side of the walk: the test that started it answers each request with "done".
const replies = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
async function ask(what) {
  console.log(`walk: ask ${what}`);
  const r = await replies.next();
  check(!r.done && r.value.trim() === 'done', `no answer to "${what}"`);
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
  while (!(await cond())) {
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

// The text of an element that a person can see.
async function text(page, sel) {
  check(await page.locator(sel).isVisible(), `${sel} is shown`);
  return page.locator(sel).innerText();
}
const fill = (template, values) => template.replace(/\{(\w+)\}/g, (m, k) => String(values[k] ?? m));
const visibleStep = (page) => page.evaluate(() => document.querySelector('main > section:not([hidden])')?.id);

// After a change of step the focus is on the new step's heading, without a frame around it;
// the step list says where the person is.
async function onStep(page, step, what, focus = `${step}-h`) {
  await page.locator(`#${step}`).waitFor({ state: 'visible', timeout: INSTALL_MS });
  const current = await page.$$eval('.steps li[aria-current="step"]', (els) => els.map((e) => e.dataset.step));
  same(current, [step], `the current step in the step list (${what})`);
  if (focus === null) return;
  await waitUntil(page, async () => (await page.evaluate(() => document.activeElement?.id)) === focus,
    `focus on ${focus} (${what})`);
  const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  if (focus === `${step}-h`) same(outline, 'none', `the heading's focus frame (${what})`);
}

// A reload as a person makes it; the page must open where the daemon stands.
async function reload(page, step, what, focus = undefined) {
  await page.reload();
  await answer(page, '/ZAN/getLanguage');
  await onStep(page, step, `after a reload ${what}`, focus);
}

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
    path: el.dataset.path, keep: el.querySelector('.keep').textContent,
    core: el.querySelector('.detected')?.textContent ?? '' })));
  const sizes = { 8192: '8 GB', 32768: '32 GB' };
  same(rows, want.map((d) => ({ path: d.path,
    keep: lang.data[d.needPartition === 1 ? 'layout.keeps' : 'layout.partitioned'],
    core: sizes[d.detectedCoreSize] ? fill(lang.data['layout.detected'], { size: sizes[d.detectedCoreSize] }) : '' })),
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

// Chooses disks (the bays asked for, or the first n healthy ones) and goes to the layout.
async function chooseDisks(page, lang, disks, n) {
  const bays = opt.bays ? opt.bays.split(',') : [];
  const count = bays.length || n;
  const chosen = bays.length ? bays.map((b) => disks.find((d) => d.name === b)).filter(Boolean)
    : disks.filter((d) => answers.get(`/disk/checkDiskHealthy ${d.path}`).data.status === 1)
      .slice(0, count);
  check(chosen.length === count, `${count} disks to choose: ${bays.join(', ') || 'healthy ones'}`);
  for (const d of chosen) await page.click(`#disk-list [data-path="${d.path}"] label`);
  const unchosen = disks.filter((d) => !chosen.includes(d));
  if (unchosen.length) {
    const note = await text(page, '#disks-unchosen');
    for (const d of unchosen) check(note.includes(d.name), `the note names ${d.name}: ${note}`);
  }
  await screenshots(page, 'chosen');
  answers.delete('/disk/checkDiskPartition');
  await page.click('#disks-next');
  await onStep(page, 'layout', 'the disks chosen');
  await layoutStep(page, lang, chosen);
  return chosen;
}

// Starts the preparation; the focus stays on what reports it.
async function startPreparation(page) {
  await page.click('#layout-confirm');
  await page.click('#layout-next');
  await page.locator('#prepare').waitFor({ state: 'visible' });
  same(await page.evaluate(() => document.activeElement?.id), 'prepare', 'the focus after Prepare');
}

// The package step after a preparation: it names the disks the system goes on.
async function preparedStep(page, lang, inArrays) {
  await onStep(page, 'package', 'the disks prepared');
  const init = answers.get('/disk/initDisk');
  same(init.data, true, 'the preparation');
  // Named in the order of the disk list.
  const listed = answers.get('/disk/diskList').data.map((d) => d.path);
  const names = inArrays.map((d) => d.path).sort((a, b) => listed.indexOf(a) - listed.indexOf(b))
    .map((path) => inArrays.find((d) => d.path === path).name);
  same(await text(page, '#prepared-in'), fill(lang.data['prepared.in'], { disks: names.join(', ') }),
    'the disks of the arrays');
}

async function chooseFile(page, file) {
  await page.setInputFiles('#package-file', file);
}

// The progress step until it shows the status; returns the last progress record.
async function progressUntil(page, lang, status, what) {
  // The focus is on the heading, or on the restart once the installation has ended.
  await onStep(page, 'progress', what, null);
  await page.locator(`#progress-status[data-status="${status}"]`).waitFor({ timeout: INSTALL_MS });
  const p = (await answer(page, '/ZAN/getProgress')).data;
  same(await text(page, '#progress-status'), lang.data[`status.${status}`], `the status text (${what})`);
  return p;
}

// A failed installation: the person's words, the daemon's message as the detail, the tool's
// own words under it, a red bar.
async function failedInstallation(page, lang, status, toolWords, name) {
  const p = await progressUntil(page, lang, status, name);
  same(p.status, status, `the record (${name})`);
  same(await text(page, '#progress-advice'), lang.data[`advice.${status}`], `what to do (${name})`);
  same(await text(page, '#progress-message'), p.message, `the daemon's message (${name})`);
  if (toolWords) {
    const shown = await text(page, '#progress-tool');
    check(shown.includes(toolWords), `the tool's words (${name}): ${shown}`);
  }
  same(await page.getAttribute('#progress-bar', 'data-failed'), 'true', `the failed bar (${name})`);
  await screenshots(page, name);
}

async function installed(page, lang) {
  const p = await progressUntil(page, lang, 6, 'installed');
  same([p.status, p.percent], [6, 100], 'the last progress record');
  same(await text(page, '#progress-percent'), '100 %', 'the percent');
  check(await page.locator('#progress-failure').isHidden(), 'no failure shown');
  await page.locator('#finished').waitFor({ state: 'visible' });
}

// --- the roads ------------------------------------------------------------------------------

async function installRoad(page) {
  let lang = await answer(page, '/ZAN/getLanguage');
  if (opt['auto-install']) {
    // The appliance's mobile boot mode switches it on before the page is used.
    const r = await page.evaluate(() => fetch('/bootImage/setAuto', { method: 'POST' }).then((x) => x.json()));
    same(r.code, true, 'switching automatic installation on');
  }
  const disks = await diskStep(page, lang);
  await screenshots(page, 'disks');
  const chosen = await chooseDisks(page, lang, disks, Number(opt.choose));
  if (opt.core) {
    answers.delete('/disk/checkDiskPartition');
    await page.click(`#core label:has(input[value="${opt.core}"])`);
    const forced = await answer(page, '/disk/setForceCoreSize');
    same([forced.code, forced.msg], [true, ''], 'the forced core size');
    await layoutStep(page, lang, chosen);
  }
  await screenshots(page, 'layout');
  await startPreparation(page);
  await page.locator('#prepare-phase').filter({ hasText: /\S/ }).waitFor({ timeout: STEP_MS });
  await screenshots(page, 'preparing');
  if (opt.reloads) {
    // The arrays are held: the preparation runs on while the page is reloaded.
    await page.locator('#prepare-phase', { hasText: lang.data['phase.arrays'] }).waitFor({ timeout: STEP_MS });
    await reload(page, 'layout', 'during the preparation');
    same(await text(page, '#resume'), lang.data['resume.preparing'], 'the preparation found again');
    check(await page.locator('#prepare').isVisible(), 'the preparation shown');
    await screenshots(page, 'reload-preparing');
    await ask('release arrays');
  }
  await preparedStep(page, lang, chosen);
  check(!(await page.locator('#prepared .left-out').count()), 'no disk left out');
  await screenshots(page, 'prepared');

  // The first attempt of one chunk never reaches the daemon; the page must send it again.
  // The resend waits until the page has told the person, so that the notice is seen. With
  // reloads the resend is held and the page is left while it is on its way: the page asks
  // first, then opens on the package step and says the upload must be sent again.
  const chunks = Math.ceil(statSync(opt.package).size / CHUNK_BYTES);
  let uploads = 0;
  let notice = '';
  let held = null;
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
      if (opt.reloads) {
        held = route;
        return;
      }
      await route.continue();
      await page.unroute('**/ZAN/uploadPackage');
      return;
    }
    await route.continue();
  });
  await chooseFile(page, opt.package);
  await screenshots(page, 'package');
  await page.click('#package-send');
  same(await page.evaluate(() => document.activeElement?.id), 'upload', 'the focus after Upload');
  if (opt.reloads) {
    await waitUntil(page, () => held !== null, 'the resent chunk on its way', INSTALL_MS);
    await page.unroute('**/ZAN/uploadPackage');
    let asked = '';
    page.once('dialog', async (d) => { asked = d.type(); await d.accept(); });
    await reload(page, 'package', 'during the upload');
    same(asked, 'beforeunload', 'the question before leaving during an upload');
    held.abort('connectionreset').catch(() => {});
    same(await text(page, '#resume'), lang.data['resume.upload'], 'the upload found again');
    await screenshots(page, 'reload-upload');
    // Sent again while another client's upload is still active: the daemon refuses it, and
    // the page tries again until that upload has gone quiet.
    await ask('other upload');
    await chooseFile(page, opt.package);
    await page.click('#package-send');
  }
  await onStep(page, 'progress', 'the package sent');
  // How often the page told the person that it waits for another upload.
  const notices = await page.evaluate(() => window.zanNotices || []);
  const waited = notices.filter((n) => n === lang.data['package.busy']).length;
  await screenshots(page, 'installing');
  if (opt.reloads) {
    // The boot loaders are held: the installation runs on while the page is reloaded.
    await page.locator('#progress-status[data-status="4"]').waitFor({ timeout: INSTALL_MS });
    await reload(page, 'progress', 'during the installation');
    await page.locator('#progress-status[data-status="4"]').waitFor({ timeout: STEP_MS });
    await screenshots(page, 'reload-installing');
    await ask('release grub');
  }
  await installed(page, lang);
  await screenshots(page, 'installed');
  if (opt.reloads) {
    // The next thing to do has the focus: the restart.
    await reload(page, 'progress', 'after the installation', 'reboot');
    await page.locator('#finished').waitFor({ state: 'visible' });
    same(await text(page, '#progress-status'), lang.data['status.6'], 'the end found again');
  }
  const shownIn = lang;  // the language of the notice above
  if (opt['final-language']) {
    answers.delete('/ZAN/getLanguage');
    await page.selectOption('#language', opt['final-language']);
    lang = await answer(page, '/ZAN/getLanguage');
    same(await text(page, '#progress-status'), lang.data['status.6'], 'the end in the new language');
  }
  const auto = await answer(page, '/ZAN/getAutoInstall');
  same(auto.data, opt['auto-install'], 'the auto-install flag');
  same(await text(page, '#auto-install'), lang.data[auto.data ? 'reboot.auto.on' : 'reboot.auto.off'],
    'the auto-install text');
  await restartRoad(page, lang);
  check(chunks > failAt, `a package of more than ${failAt + 1} chunks`);
  same(notice, fill(shownIn.data['package.retry'], { chunk: failAt + 1, chunks, attempt: 2,
    error: shownIn.data['cause.network'] }), 'the notice of the resent chunk');
  const sent = trail.filter((l) => /^POST \S+\/ZAN\/uploadPackage$/.test(l)).length;
  console.log(`walk: install road passed; ${sent} upload requests answered, one cut off, `
    + `waited ${waited} times for another upload`);
}

// The restart: the question, then the page follows the appliance until the new system answers.
async function restartRoad(page, lang) {
  await screenshots(page, 'installed-final');
  await page.click('#reboot');
  await page.locator('#confirm').waitFor({ state: 'visible' });
  same(await text(page, '#confirm-text'), lang.data['reboot.confirm'], 'the reboot question');
  await screenshots(page, 'reboot-confirm');
  if (opt.restart === 'emulated') {
    // The installer stops answering once the restart was answered; later the new system
    // answers on the same address with a page of its own.
    let tries = 0;
    await page.route('**/*', async (route) => {
      const url = new URL(route.request().url());
      if (url.pathname === '/ZAN/reboot') return route.continue();
      if (tries++ < RESTART_DOWN_POLLS) return route.abort('connectionrefused');
      return route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>ZAN</title>' });
    });
  }
  await page.click('#confirm button[value="yes"]');
  const reboot = await answer(page, '/ZAN/reboot');
  same(reboot.code, true, 'the reboot');
  await page.locator('#reboot-state').filter({ hasText: /\S/ }).waitFor({ timeout: STEP_MS });
  await screenshots(page, 'rebooting');
  await page.locator('#reboot-state[data-phase="down"]').waitFor({ timeout: STEP_MS });
  same(await text(page, '#reboot-state'), lang.data['reboot.down'], 'the installer gone');
  await screenshots(page, 'restarting');
  if (opt.restart !== 'emulated') return;
  await page.locator('#reboot-state[data-phase="up"]').waitFor({ timeout: STEP_MS });
  const address = new URL('/', opt.url).href;
  same(await text(page, '#reboot-state'), fill(lang.data['reboot.up'], { address }), 'the new system');
  same(await page.getAttribute('#reboot-address', 'href'), address, 'where to go');
  await screenshots(page, 'restarted');
  await page.unroute('**/*');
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
  await page.locator('#confirm').waitFor({ state: 'hidden' });
  await page.locator('#disks-count', { hasText: fill(lang.data['disks.chosen'], { n: 2, max: 4 }) })
    .waitFor({ timeout: STEP_MS });
  await tabTo(page, '#disks-next');
  answers.delete('/disk/checkDiskPartition');
  await page.keyboard.press('Enter');
  await onStep(page, 'layout', 'the disks chosen by keyboard');
  await layoutStep(page, lang, [healthy, risky]);
  // The step list leads back to the disks while nothing is prepared.
  check(await page.locator('.steps li[data-step="disks"] button').isEnabled(), 'the way back to the disks');
  await tabTo(page, '#layout-confirm');
  await page.keyboard.press('Space');
  await tabTo(page, '#layout-next');
  await page.keyboard.press('Enter');
  await page.locator('#layout-failure').waitFor({ state: 'visible', timeout: INSTALL_MS });
  same(await page.evaluate(() => document.activeElement?.id), 'layout-failure', 'the focus after the failure');
  const init = answers.get('/disk/initDisk');
  check(!init.code && init.msg, `the preparation failed: ${JSON.stringify(init)}`);
  same(await text(page, '#layout-error'), lang.data['phase.failed.arrays'], 'the failure in words');
  same(await text(page, '#layout-detail'), init.msg, 'the daemon\'s message as the detail');
  same(await text(page, '#layout-advice'), lang.data['layout.failed'], 'what to do next');
  await screenshots(page, 'preparation-failed');
  console.log(`walk: failing road passed; the page shows "${init.msg}"`);
}

// Prepares the first healthy disk; the roads of the package step begin there.
async function preparedOneDisk(page, lang) {
  const disks = await diskStep(page, lang);
  const chosen = await chooseDisks(page, lang, disks, 1);
  await startPreparation(page);
  await preparedStep(page, lang, chosen);
}

// An upload that fails for good; returns how many requests the page sent for it. before(n) is
// awaited before request n goes on.
async function uploadFails(page, lang, file, sentence, name, before = async () => {}) {
  let requests = 0;
  await page.route('**/ZAN/uploadPackage', async (route) => {
    await before(requests++);
    await route.continue();
  });
  await chooseFile(page, file);
  await page.click('#package-send');
  await page.locator('#package-failure').waitFor({ state: 'visible', timeout: INSTALL_MS });
  const detail = await page.locator('#package-detail').innerText();
  same(await text(page, '#package-error'), fill(lang.data['package.failed'], { error: sentence }),
    `the upload's failure (${name}; the installer reported "${detail}")`);
  check(await page.locator('#upload-retry').isHidden(), `no resend announced (${name})`);
  same(await page.getAttribute('#upload-bar', 'data-failed'), 'true', `the stopped bar (${name})`);
  await screenshots(page, name);
  await page.unroute('**/ZAN/uploadPackage');
  return requests;
}

async function failuresRoad(page) {
  const lang = await answer(page, '/ZAN/getLanguage');
  await preparedOneDisk(page, lang);

  // The file chooser offers package files; a file that is no package is said at once, and
  // nothing is sent.
  same(await page.getAttribute('#package-file', 'accept'), '.ins', 'the files offered');
  const posts = () => trail.filter((l) => /^POST \S+\/ZAN\/uploadPackage/.test(l)).length;
  await chooseFile(page, opt['not-package']);
  await page.locator('#package-failure').waitFor({ state: 'visible' });
  const name = opt['not-package'].split('/').pop();
  same(await text(page, '#package-error'), fill(lang.data['package.failed'], {
    error: fill(lang.data['package.notpackage'], { name }) }), 'a file that is no package');
  check(await page.locator('#package-send').isDisabled(), 'no upload of it');
  same(posts(), 0, 'upload requests for a file that is no package');
  await screenshots(page, 'not-a-package');

  // A package larger than the free space of the system disk: refused at once, no resend.
  await ask('shrink core');
  same(await uploadFails(page, lang, opt.package, lang.data['cause.toolarge'], 'too-large'), 1,
    'requests of an upload larger than the free space');
  same(await text(page, '#package-advice'), lang.data['advice.full'], 'what to do with too little room');
  await ask('empty core');

  // The system disk fills while the upload runs: its first cause in words, no resend of the
  // chunk that found no room; a reload says it too.
  await ask('room core');
  const crowd = async (n) => { if (n === 1) await ask('crowd core'); };
  same(await uploadFails(page, lang, opt['big-package'], lang.data['cause.full'], 'disk-full', crowd), 2,
    'requests of an upload that filled the system disk');
  same(await text(page, '#package-advice'), lang.data['advice.full'], 'what to do with a full disk');
  await reload(page, 'package', 'after the disk was full');
  same(await text(page, '#package-error'), fill(lang.data['package.failed'], { error: lang.data['cause.full'] }),
    'the full disk found again');
  await ask('empty core');

  // The package's own check fails: -1 with the check's words.
  await chooseFile(page, opt['failing-package']);
  await page.click('#package-send');
  await failedInstallation(page, lang, -1, 'CheckSystem: this package is not for this board', 'check-failed');

  // No disk made bootable: -2 with grub's words.
  await ask('fail grub');
  await page.click('#progress-again');
  await onStep(page, 'package', 'choosing the package again');
  await chooseFile(page, opt.package);
  await page.click('#package-send');
  await failedInstallation(page, lang, -2, "disk `hostdisk//dev/sda' not found.", 'grub-failed');
  await ask('mend grub');

  // The download fails, then it installs.
  await page.click('#progress-again');
  await onStep(page, 'package', 'after -2');
  await page.click('#package-download');
  await failedInstallation(page, lang, -3, '', 'download-failed');
  await ask('serve package');
  await page.click('#progress-again');
  await onStep(page, 'package', 'after -3');
  await page.click('#package-download');
  await installed(page, lang);
  await screenshots(page, 'downloaded');
  console.log('walk: failures road passed');
}

async function retryRoad(page) {
  const lang = await answer(page, '/ZAN/getLanguage');
  await preparedOneDisk(page, lang);
  await ask('fail grub');
  await chooseFile(page, opt.package);
  await page.click('#package-send');
  await failedInstallation(page, lang, -2, "disk `hostdisk//dev/sda' not found.", 'grub-failed');
  await ask('mend grub');
  // The same package once more, as the advice says: a new upload that installs.
  await page.click('#progress-again');
  await onStep(page, 'package', 'choosing the package again');
  await chooseFile(page, opt.package);
  await page.click('#package-send');
  await installed(page, lang);
  await screenshots(page, 'retried');
  console.log('walk: retry road passed');
}

async function leftOutRoad(page) {
  const lang = await answer(page, '/ZAN/getLanguage');
  const disks = await diskStep(page, lang);
  const chosen = await chooseDisks(page, lang, disks, 2);
  await startPreparation(page);
  const out = chosen.find((d) => d.name === opt['left-out']);
  check(out, `${opt['left-out']} among the chosen disks`);
  await preparedStep(page, lang, chosen.filter((d) => d !== out));
  const init = answers.get('/disk/initDisk');
  const error = init.msg.split('; ').find((e) => e.startsWith(`${out.name} left out: `))?.slice(`${out.name} left out: `.length);
  check(error, `the answer names ${out.name}: ${init.msg}`);
  same(await page.$$eval('#prepared .left-out', (els) => els.map((e) => e.textContent)),
    [fill(lang.data['prepared.out'], { disk: out.name, error })], 'the disk left out');
  await screenshots(page, 'left-out');
  await reload(page, 'package', 'after a preparation that left a disk out');
  same(await page.$$eval('#prepared .left-out', (els) => els.map((e) => e.textContent)),
    [fill(lang.data['prepared.out'], { disk: out.name, error })], 'the disk left out, found again');
  console.log(`walk: leftout road passed; "${init.msg}"`);
}

// Something holds the chosen disks that the daemon cannot release: nothing is written, and the
// page says so with the daemon's words naming the bay and the holder.
async function inUseRoad(page) {
  const lang = await answer(page, '/ZAN/getLanguage');
  const disks = await diskStep(page, lang);
  await chooseDisks(page, lang, disks, 2);
  await startPreparation(page);
  await page.locator('#layout-failure').waitFor({ state: 'visible', timeout: INSTALL_MS });
  const init = answers.get('/disk/initDisk');
  check(!init.code && / is in use by /.test(init.msg), `the preparation refused: ${JSON.stringify(init)}`);
  same(await text(page, '#layout-error'), lang.data['layout.inuse'], 'the refusal in words');
  same(await text(page, '#layout-advice'), lang.data['layout.failed.inuse'], 'what to do');
  same(await text(page, '#layout-detail'), init.msg, 'the bay and its holder');
  await screenshots(page, 'in-use');
  console.log(`walk: inuse road passed; "${init.msg}"`);
}

const ROADS = { install: installRoad, failing: failingRoad, failures: failuresRoad,
  retry: retryRoad, leftout: leftOutRoad, inuse: inUseRoad };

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
  // Every text the upload's notice showed since the page was loaded.
  await page.addInitScript(() => {
    window.zanNotices = [];
    document.addEventListener('DOMContentLoaded', () => {
      const el = document.getElementById('upload-retry');
      if (!el) return;
      new MutationObserver(() => { if (el.textContent) window.zanNotices.push(el.textContent); })
        .observe(el, { childList: true, characterData: true, subtree: true });
    });
  });
  page.on('console', (m) => trail.push(`console: ${m.text()}`));
  page.on('requestfinished', (r) => trail.push(`${r.method()} ${r.url()}`));
  page.on('requestfailed', (r) => trail.push(`${r.method()} ${r.url()} failed: ${r.failure()?.errorText}`));
  await page.goto(opt.url);
  check(ROADS[opt.road], `a road named ${opt.road}`);
  await ROADS[opt.road](page);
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
