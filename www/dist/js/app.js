// The installer's road: disks, layout and preparation, package, progress and reboot. One
// section is shown at a time; each step talks to the daemon only through its JSON API.
import { get, post, sleep } from './api.js';
import { LANGUAGES, loadLanguage, preferredLanguage, t } from './i18n.js';
import { uploadPackage } from './upload.js';

const MAX_DISKS = 4;          // the daemon builds its arrays from one to four disks
const POLL_MS = 1000;         // how often a running operation's progress is asked
const STALE_POLLS = 10;       // polls after which an end in the record is taken as this run's
const HEALTHY = 1, WARNING = 2, UNCHECKED = 3, DAMAGED = 4;
const FINISHED = 6;
const FAILURES = [-1, -2, -3, -5];
const CORE_SIZES = { 8192: '8 GB', 32768: '32 GB' };

const $ = (id) => document.getElementById(id);
const state = {
  step: 'disks',
  disks: [],          // the records of /disk/diskList, as the daemon sent them
  health: new Map(),  // path -> status of /disk/checkDiskHealthy (0 while asked)
  chosen: new Set(),  // paths
  layout: [],         // the records of /disk/checkDiskPartition
  forced: 0,          // the core size forced on the daemon (it cannot be taken back)
  version: '',
};

function show(el, text) {
  el.hidden = !text;
  el.textContent = text || '';
}

function bays(paths) {
  const names = state.disks.filter((d) => paths.includes(d.path)).map((d) => d.name);
  return names.join(', ');
}

function capacity(bytes) {
  const n = Number(bytes);
  const [unit, div] = n >= 1e12 ? ['TB', 1e12] : ['GB', 1e9];
  const fmt = new Intl.NumberFormat(t('language.tag'), { maximumFractionDigits: 1 });
  return `${fmt.format(n / div)} ${unit}`;
}

function goTo(step) {
  state.step = step;
  for (const s of document.querySelectorAll('main > section')) s.hidden = s.id !== step;
  for (const li of document.querySelectorAll('.steps li')) {
    if (li.dataset.step === step) li.setAttribute('aria-current', 'step');
    else li.removeAttribute('aria-current');
  }
  $(`${step}-h`).focus();
}

// --- confirmation ---------------------------------------------------------------------------

function confirmed(text) {
  const dialog = $('confirm');
  $('confirm-text').textContent = text;
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'yes'), { once: true });
    dialog.returnValue = '';
    dialog.showModal();
  });
}

// --- step 1: disks --------------------------------------------------------------------------

function renderDisks() {
  const list = $('disk-list');
  list.replaceChildren();
  for (const d of state.disks) {
    const health = state.health.get(d.path) ?? 0;
    const li = document.createElement('li');
    li.className = 'disk';
    li.dataset.path = d.path;
    li.dataset.health = health;
    const label = document.createElement('label');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = state.chosen.has(d.path);
    box.disabled = !box.checked && state.chosen.size >= MAX_DISKS;
    box.addEventListener('change', () => choose(d, box));
    const name = document.createElement('span');
    name.className = 'bay';
    name.textContent = d.name;
    label.append(box, name);
    const model = document.createElement('span');
    model.className = 'model';
    model.textContent = d.serial;
    const size = document.createElement('span');
    size.className = 'size';
    size.textContent = capacity(d.capacity);
    const badge = document.createElement('span');
    badge.className = 'badge';
    badge.dataset.health = health;
    badge.textContent = t(`health.${health}`);
    // A screen reader says the model, size and health with the bay's checkbox.
    const id = `disk-${d.path.split('/').pop()}`;
    [model.id, size.id, badge.id] = [`${id}-model`, `${id}-size`, `${id}-health`];
    box.setAttribute('aria-describedby', `${model.id} ${size.id} ${badge.id}`);
    li.append(label, model, size, badge);
    list.append(li);
  }
  const n = state.chosen.size;
  $('disks-count').textContent = t('disks.chosen', { n, max: MAX_DISKS });
  $('disks-next').disabled = n < 1 || n > MAX_DISKS;
  const others = state.disks.filter((d) => !state.chosen.has(d.path)).map((d) => d.path);
  show($('disks-unchosen'), n && others.length ? t('disks.unchosen', { disks: bays(others) }) : '');
}

async function choose(disk, box) {
  if (box.checked) {
    const health = state.health.get(disk.path) ?? 0;
    if ((health === WARNING || health === DAMAGED)
        && !(await confirmed(t(`disks.risky.${health}`, { disk: disk.name })))) {
      box.checked = false;
      box.focus();
      return;
    }
    state.chosen.add(disk.path);
  } else {
    state.chosen.delete(disk.path);
  }
  renderDisks();
  document.querySelector(`#disk-list [data-path="${disk.path}"] input`)?.focus();
}

async function checkHealth(disk) {
  let status = UNCHECKED;
  try {
    const r = await post('/disk/checkDiskHealthy', { device: disk.path });
    if (r.code && r.data) status = r.data.status;
  } catch { /* the badge says it could not be checked */ }
  state.health.set(disk.path, status);
  renderDisks();
}

async function loadDisks() {
  show($('disks-error'), '');
  $('disks-state').textContent = t('disks.loading');
  try {
    const r = await get('/disk/diskList');
    if (!r.code) throw new Error(r.msg);
    state.disks = r.data || [];
  } catch (e) {
    state.disks = [];
    show($('disks-error'), e.message);
  }
  const paths = new Set(state.disks.map((d) => d.path));
  state.chosen = new Set([...state.chosen].filter((p) => paths.has(p)));
  state.health = new Map();
  $('disks-state').textContent = state.disks.length ? '' : t('disks.none');
  renderDisks();
  await Promise.all(state.disks.map(checkHealth));
}

async function selectDisks() {
  show($('disks-error'), '');
  const diskList = state.disks.filter((d) => state.chosen.has(d.path));
  try {
    const r = await post('/disk/selectDisk', { diskList });
    if (!r.code) throw new Error(r.msg);
  } catch (e) {
    show($('disks-error'), e.message);
    return;
  }
  goTo('layout');
  await checkLayout();
}

// --- step 2: layout and preparation ---------------------------------------------------------

function renderLayout() {
  const list = $('layout-list');
  list.replaceChildren();
  for (const d of state.layout) {
    const li = document.createElement('li');
    li.className = 'disk';
    li.dataset.path = d.path;
    li.dataset.keep = d.needPartition;
    const name = document.createElement('strong');
    name.textContent = d.name;
    const keep = document.createElement('span');
    keep.className = 'keep';
    keep.textContent = t(d.needPartition === 1 ? 'layout.keeps' : 'layout.partitioned');
    const core = document.createElement('span');
    core.className = 'detected';
    core.textContent = t('layout.detected', {
      size: CORE_SIZES[d.detectedCoreSize] || t('layout.detected.none') });
    li.append(name, keep, core);
    list.append(li);
  }
  for (const r of document.querySelectorAll('input[name=core]')) {
    r.checked = Number(r.value) === state.forced;
    r.disabled = state.forced !== 0 && r.value === '0';
  }
  $('core-note').hidden = state.forced === 0;
  const erased = state.layout.filter((d) => d.needPartition !== 1).map((d) => d.path);
  const kept = state.layout.filter((d) => d.needPartition === 1).map((d) => d.path);
  const others = state.disks.filter((d) => !state.chosen.has(d.path)).map((d) => d.path);
  const lines = [];
  if (erased.length) lines.push(t('layout.warning.erase', { disks: bays(erased) }));
  if (kept.length) lines.push(t('layout.warning.keep', { disks: bays(kept) }));
  if (others.length) lines.push(t('layout.warning.others', { disks: bays(others) }));
  $('layout-warning').textContent = lines.join(' ');
  $('layout-next').disabled = !$('layout-confirm').checked || !state.layout.length;
}

async function checkLayout() {
  show($('layout-error'), '');
  try {
    const r = await get('/disk/checkDiskPartition');
    if (!r.code) throw new Error(r.msg);
    state.layout = (r.data && r.data.diskList) || [];
  } catch (e) {
    show($('layout-error'), e.message);
  }
  renderLayout();
}

async function forceCore(size) {
  show($('layout-error'), '');
  const r = await post('/disk/setForceCoreSize', { size });
  if (!r.code) {
    show($('layout-error'), r.msg);
  } else {
    state.forced = size;
  }
  $('layout-confirm').checked = false;
  await checkLayout();
}

async function watchPreparation(running) {
  while (running.on) {
    try {
      const [phase, progress] = await Promise.all([get('/ZAN/status'), get('/ZAN/getProgress')]);
      if (phase.code) $('prepare-phase').textContent = t('layout.phase', { phase: phase.data });
      if (progress.data) $('prepare-bar').value = progress.data.percent;
    } catch { /* the next poll tries again */ }
    await sleep(POLL_MS);
  }
}

async function prepare() {
  show($('layout-error'), '');
  for (const el of document.querySelectorAll('#layout button, #layout input')) el.disabled = true;
  $('prepare').hidden = false;
  const running = { on: true };
  const watching = watchPreparation(running);
  let error = '';
  try {
    let r = await get('/disk/initDisk');
    // A run that failed before is reported once by the next call; the call after it runs anew.
    if (!r.code && r.data === true) r = await get('/disk/initDisk');
    if (!r.code) error = r.msg;
  } catch (e) {
    error = e.message;
  }
  running.on = false;
  await watching;
  const phase = await get('/ZAN/status').catch(() => null);
  if (phase && phase.code) $('prepare-phase').textContent = t('layout.phase', { phase: phase.data });
  for (const el of document.querySelectorAll('#layout button, #layout input')) el.disabled = false;
  $('layout-advice').hidden = !error;
  if (error) {
    show($('layout-error'), error);
    $('layout-next').textContent = t('layout.again');
    renderLayout();
    return;
  }
  $('prepare-bar').value = 100;
  goTo('package');
  await loadVersion();
}

// --- step 3: package ------------------------------------------------------------------------

async function loadVersion() {
  try {
    const r = await get('/ZAN/getVersion');
    state.version = r.code ? r.data : '';
  } catch { state.version = ''; }
  renderVersion();
}

function renderVersion() {
  $('package-version').textContent = t('package.version', { version: state.version || '–' });
}

// The daemon's own failure text as it gave it; the page's own failures in the chosen language.
function uploadFailure(error) {
  return error.kind === 'daemon' ? error.message : t(`package.error.${error.kind || 'network'}`);
}

function megabytes(bytes) {
  return new Intl.NumberFormat(t('language.tag'), { maximumFractionDigits: 1 }).format(bytes / 1e6);
}

function duration(seconds) {
  if (!Number.isFinite(seconds)) return '–';
  const s = Math.ceil(seconds);
  return s >= 60 ? `${Math.floor(s / 60)} min ${s % 60} s` : `${s} s`;
}

async function download() {
  show($('package-error'), '');
  try {
    const r = await get('/ZAN/defaultInstall');
    if (!r.code) throw new Error(r.msg);
  } catch (e) {
    show($('package-error'), e.message);
    return;
  }
  goTo('progress');
  await watchProgress();
}

async function upload() {
  const file = $('package-file').files[0];
  if (!file) return;
  show($('package-error'), '');
  show($('upload-retry'), '');
  $('upload').hidden = false;
  for (const el of document.querySelectorAll('#package button, #package input')) el.disabled = true;
  try {
    await uploadPackage(file, {
      report: ({ sent, total, bytesPerSecond, secondsLeft }) => {
        $('upload-bar').value = total ? (100 * sent) / total : 100;
        $('upload-state').textContent = t('package.sent', {
          sent: megabytes(sent), total: megabytes(total), speed: megabytes(bytesPerSecond),
          left: duration(secondsLeft) });
      },
      retry: ({ chunk, chunks, attempt, error, restart }) => {
        show($('upload-retry'), t(restart ? 'package.restart' : 'package.retry',
          { chunk: chunk + 1, chunks, attempt, error: uploadFailure(error) }));
      },
    });
  } catch (e) {
    show($('package-error'), t('package.failed', { error: uploadFailure(e) }));
    for (const el of document.querySelectorAll('#package button, #package input')) el.disabled = false;
    return;
  }
  goTo('progress');
  await watchProgress();
}

// --- step 4: progress, auto-install, reboot -------------------------------------------------

function renderProgress(p) {
  $('progress-bar').value = Math.max(0, Math.min(100, p.percent));
  $('progress-percent').textContent = `${p.percent} %`;
  $('progress-status').textContent = t(`status.${p.status}`);
  $('progress-status').dataset.status = p.status;
  const failed = FAILURES.includes(p.status);
  // The daemon's own text, exactly as it gave it.
  show($('progress-message'), failed ? p.message : '');
  show($('progress-advice'), failed ? t(`advice.${p.status}`) : '');
  $('progress-again').hidden = !failed;
}

// The record keeps the end of an earlier run until the new run's thread sets its first status,
// so an end counts only after a status of a run under way was seen, or after STALE_POLLS polls.
async function watchProgress() {
  $('finished').hidden = true;
  let under = false;
  for (let polls = 1; ; polls++) {
    let p = null;
    try { p = (await get('/ZAN/getProgress')).data; } catch { /* polled again */ }
    if (p) {
      under ||= p.status >= 1 && p.status < FINISHED;
      const ended = p.status === FINISHED || FAILURES.includes(p.status);
      if (under || !ended || polls >= STALE_POLLS) renderProgress(p);
      if (ended && (under || polls >= STALE_POLLS)) break;
    }
    await sleep(POLL_MS);
  }
  if (Number($('progress-status').dataset.status) === FINISHED) await finished();
}

async function finished() {
  let auto = false;
  try { auto = (await get('/ZAN/getAutoInstall')).data === true; } catch { /* shown as off */ }
  $('auto-install').textContent = t(auto ? 'reboot.auto.on' : 'reboot.auto.off');
  $('auto-install').dataset.auto = auto;
  $('finished').hidden = false;
  $('reboot').focus();
}

async function reboot() {
  if (!(await confirmed(t('reboot.confirm')))) return;
  $('reboot').disabled = true;
  try {
    const r = await get('/ZAN/reboot');
    $('reboot-state').textContent = r.code ? t('reboot.started') : r.msg;
    if (!r.code) $('reboot').disabled = false;
  } catch (e) {
    $('reboot-state').textContent = e.message;
    $('reboot').disabled = false;
  }
}

// --- start ----------------------------------------------------------------------------------

function rerender() {
  renderDisks();
  renderLayout();
  renderVersion();
}

async function changeLanguage(code) {
  try {
    await loadLanguage(code);
    show($('fatal'), '');
  } catch (e) {
    show($('fatal'), e.message);
  }
  const select = $('language');
  select.replaceChildren(...LANGUAGES.map((l) => new Option(t(`language.${l}`), l, false, l === code)));
  rerender();
}

async function main() {
  $('language').addEventListener('change', (e) => changeLanguage(e.target.value));
  $('disks-reload').addEventListener('click', loadDisks);
  $('disks-next').addEventListener('click', selectDisks);
  $('layout-back').addEventListener('click', () => { goTo('disks'); });
  $('layout-confirm').addEventListener('change', renderLayout);
  $('layout-next').addEventListener('click', prepare);
  for (const r of document.querySelectorAll('input[name=core]')) {
    r.addEventListener('change', () => { if (Number(r.value)) forceCore(Number(r.value)); });
  }
  $('package-file').addEventListener('change', () => {
    $('package-send').disabled = !$('package-file').files.length;
  });
  $('package-send').addEventListener('click', upload);
  $('package-download').addEventListener('click', download);
  $('progress-again').addEventListener('click', () => {
    show($('upload-retry'), '');
    $('upload').hidden = true;
    for (const el of document.querySelectorAll('#package button, #package input')) el.disabled = false;
    $('package-send').disabled = !$('package-file').files.length;
    goTo('package');
  });
  $('reboot').addEventListener('click', reboot);
  await changeLanguage(preferredLanguage());
  goTo('disks');
  await loadDisks();
}

main();
