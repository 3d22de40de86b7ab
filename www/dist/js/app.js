// The installer's road: disks, layout and preparation, package, progress and reboot. One
// section is shown at a time; each step talks to the daemon only through its JSON API. On load
// the page asks the daemon where things stand and opens on that step, so a reload loses nothing.
import { get, post, sleep } from './api.js';
import { LANGUAGES, loadLanguage, preferredLanguage, t } from './i18n.js';
import { looksLikePackage, UPLOAD_FAILED, uploadPackage } from './upload.js';

const MAX_DISKS = 4;          // the daemon builds its arrays from one to four disks
const POLL_MS = 1000;         // how often a running operation's progress is asked
const STALE_POLLS = 10;       // polls after which an end in the record is taken as this run's
const HEALTHY = 1, WARNING = 2, UNCHECKED = 3, DAMAGED = 4;
// The progress record's statuses (the daemon names them once; a unit test holds these to them).
const PREPARING = 1;
const RECEIVING = 2;
const FINISHED = 6;
const FAILURES = [-1, -2, -3, -5];
const PREPARED_PERCENT = 20;  // a preparation that succeeded leaves the record at 20 or more
const CORE_SIZES = { 8192: '8 GB', 32768: '32 GB' };
const NO_SPACE = 28;          // ENOSPC in the error object of the progress record
const TOO_LARGE = 'upload refused: the package is larger than the free space of the system disk';
const IN_USE = / is in use by /;  // a holder of a chosen disk that could not be released
const LEFT_OUT = /^(.+?) left out: (.*)$/s;
// After the restart: how often the address is tried, and when the person is told to look.
const RESTART_POLL_MS = 2000;
const RESTART_LATE_MS = 10 * 60_000;

// The phases of the preparation as the daemon writes them, in a person's words.
const PHASES = {
  'InitDisk': 'phase.start', 'Setting Progress': 'phase.start',
  'Disk operations are prohibited': 'phase.wait', 'Erase Disk': 'phase.marks',
  'Disk Clear': 'phase.partition', 'Partition Error': 'phase.arrays',
  'Md8 and Md9 Add': 'phase.arrays', 'Md8 and Md9': 'phase.arrays', 'Mount': 'phase.mount',
  'Rm': 'phase.empty', 'End': 'phase.end',
};
const FAILED_PHASES = {
  'InitDisk-ClearDiskLabel': 'phase.failed.marks', 'InitDisk-PartitionDisk': 'phase.failed.partition',
  'InitDisk-PleaseCheckYourDisk': 'phase.failed.partition', 'InitDisk-MD8AndMD9': 'phase.failed.arrays',
  'InitDisk-Mount': 'phase.failed.mount', 'InitDisk-RMFile': 'phase.failed.mount',
};
const DOWNLOADING = 'DownloadZAN';

const $ = (id) => document.getElementById(id);
const state = {
  step: 'disks',
  disks: [],          // the records of /disk/diskList, as the daemon sent them
  health: new Map(),  // path -> status of /disk/checkDiskHealthy (0 while asked)
  chosen: new Set(),  // paths
  layout: [],         // the records of /disk/checkDiskPartition
  forced: 0,          // the core size forced on the daemon (it cannot be taken back)
  selected: false,    // a selection is stored in the daemon
  prepared: false,    // the disks are prepared: never again in this life of the daemon
  leftOut: [],        // [{bay, error}] of the chosen disks the preparation left out
  busy: false,        // a preparation, an upload or an installation runs from this page
  uploading: false,   // bytes of the package are on their way
  ran: false,         // an installation or a download was started or found
  progress: null,     // the last progress record shown
  auto: null,         // the auto-install flag, once the installation ended
  restart: null,      // [key, values] of what the restart follower says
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

// Which steps a person may go back or on to from where they are.
function reachable(step) {
  if (state.busy) return false;
  switch (step) {
    case 'disks': return !state.prepared;
    case 'layout': return !state.prepared && state.selected;
    case 'package': return state.prepared && state.ran && !installing();
    case 'progress': return state.ran;
    default: return false;
  }
}

function installing() {
  const s = Number($('progress-status').dataset.status);
  return s >= 3 && s <= FINISHED;
}

function renderSteps() {
  const order = [...document.querySelectorAll('.steps li')].map((li) => li.dataset.step);
  const here = order.indexOf(state.step);
  for (const li of document.querySelectorAll('.steps li')) {
    const step = li.dataset.step;
    const button = li.querySelector('button');
    const current = step === state.step;
    if (current) li.setAttribute('aria-current', 'step');
    else li.removeAttribute('aria-current');
    li.dataset.done = String(order.indexOf(step) < here
      || (state.prepared && (step === 'disks' || step === 'layout')));
    button.disabled = current || !reachable(step);
  }
}

function goTo(step) {
  state.step = step;
  for (const s of document.querySelectorAll('main > section')) s.hidden = s.id !== step;
  renderSteps();
  $(`${step}-h`).focus();
}

// A control that had the focus is disabled while its work runs: the focus moves to what
// reports that work, not to the page's body.
function focusWork(el) {
  if (!document.activeElement || document.activeElement === document.body
      || document.activeElement.disabled || el.contains(document.activeElement)) el.focus();
}

function setBusy(busy) {
  state.busy = busy;
  renderSteps();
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
    box.disabled = state.prepared || (!box.checked && state.chosen.size >= MAX_DISKS);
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
  $('disks-next').disabled = state.prepared || n < 1 || n > MAX_DISKS;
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
  renderPrepared();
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
  state.selected = true;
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
    li.append(name, keep);
    // A core found on the disk says what keeping its layout means; none found says nothing.
    if (CORE_SIZES[d.detectedCoreSize]) {
      const core = document.createElement('span');
      core.className = 'detected';
      core.textContent = t('layout.detected', { size: CORE_SIZES[d.detectedCoreSize] });
      li.append(core);
    }
    list.append(li);
  }
  for (const r of document.querySelectorAll('input[name=core]')) {
    r.checked = Number(r.value) === state.forced;
    r.disabled = state.busy || (state.forced !== 0 && r.value === '0');
  }
  $('core-note').hidden = state.forced === 0;
  const erased = state.layout.filter((d) => d.needPartition !== 1).map((d) => d.path);
  const kept = state.layout.filter((d) => d.needPartition === 1).map((d) => d.path);
  const others = state.disks.filter((d) => !state.chosen.has(d.path)).map((d) => d.path);
  const lines = [];
  if (erased.length) lines.push(t('layout.warning.erase', { disks: bays(erased) }));
  if (kept.length) lines.push(t('layout.warning.keep', { disks: bays(kept) }));
  if (others.length) lines.push(t('layout.warning.others', { disks: bays(others) }));
  show($('layout-warning'), lines.join(' '));
  $('layout-next').disabled = state.busy || !$('layout-confirm').checked || !state.layout.length;
}

async function checkLayout() {
  show($('layout-error'), '');
  $('layout-failure').hidden = true;
  try {
    const r = await get('/disk/checkDiskPartition');
    if (!r.code) throw new Error(r.msg);
    state.layout = (r.data && r.data.diskList) || [];
  } catch (e) {
    layoutFailure(t('layout.check.failed'), '', e.message);
  }
  renderLayout();
}

async function forceCore(size) {
  $('layout-failure').hidden = true;
  const r = await post('/disk/setForceCoreSize', { size });
  if (!r.code) {
    layoutFailure(t('layout.core.failed'), '', r.msg);
  } else {
    state.forced = size;
  }
  $('layout-confirm').checked = false;
  await checkLayout();
}

function layoutFailure(sentence, advice, detail) {
  show($('layout-error'), sentence);
  show($('layout-advice'), advice);
  $('layout-detail').textContent = detail;
  $('layout-detail').parentElement.hidden = !detail;
  $('layout-failure').hidden = false;
}

function phaseWords(phase) {
  const key = PHASES[phase] || FAILED_PHASES[phase];
  return key ? t(key) : '';
}

async function watchPreparation(running) {
  while (running.on) {
    try {
      const [phase, progress] = await Promise.all([get('/ZAN/status'), get('/ZAN/getProgress')]);
      if (phase.code && phaseWords(phase.data)) $('prepare-phase').textContent = phaseWords(phase.data);
      if (progress.data) $('prepare-bar').value = progress.data.percent;
    } catch { /* the next poll tries again */ }
    await sleep(POLL_MS);
  }
}

// The chosen disks the preparation left out, from its answer: "<bay> left out: <error>; ...".
function leftOutDisks(msg) {
  return (msg || '').split('; ').map((entry) => entry.match(LEFT_OUT)).filter(Boolean)
    .map(([, bay, error]) => ({ bay, error }));
}

// Runs the preparation, or (waitOnly) waits for the one under way. The daemon answers a call
// after a failed run once with that failure; a call meant to run then calls again.
async function prepare({ waitOnly = false } = {}) {
  $('layout-failure').hidden = true;
  setBusy(true);
  for (const el of document.querySelectorAll('#layout button, #layout input')) el.disabled = true;
  $('prepare').hidden = false;
  $('prepare-bar').dataset.failed = 'false';
  focusWork($('prepare'));
  const running = { on: true };
  const watching = watchPreparation(running);
  let r = null;
  let transport = '';
  for (let calls = 0; calls < 2; calls++) {
    try {
      r = await get('/disk/initDisk');
    } catch (e) {
      transport = e.message;
      break;
    }
    if (r.code || r.data !== true) break;
    // data true with a message: the run ended well with disks left out, or an earlier failure
    // reported once. The phase tells which.
    const phase = await get('/ZAN/status').catch(() => null);
    if (phase && phase.data === 'End') break;
    if (waitOnly) break;
  }
  running.on = false;
  await watching;
  const phase = await get('/ZAN/status').catch(() => null);
  const done = !transport && r && (r.code || (r.data === true && phase && phase.data === 'End'));
  setBusy(false);
  for (const el of document.querySelectorAll('#layout button, #layout input')) el.disabled = false;
  $('prepare-bar').dataset.failed = String(!done);
  if (!done) {
    // The failure below says what went wrong; the last phase would only repeat a step.
    $('prepare-phase').textContent = '';
    const message = transport || (r && r.msg) || '';
    const inUse = IN_USE.test(message);
    const words = inUse ? t('layout.inuse')
      : phase && FAILED_PHASES[phase.data] ? t(FAILED_PHASES[phase.data]) : t('layout.failed.sentence');
    layoutFailure(words, t(inUse ? 'layout.failed.inuse' : 'layout.failed'), message);
    $('layout-next').textContent = t('layout.again');
    renderLayout();
    $('layout-failure').focus();
    return;
  }
  $('prepare-bar').value = 100;
  await prepared(r.code ? [] : leftOutDisks(r.msg));
}

// The disks are prepared: the package step, which says where the system goes.
async function prepared(leftOut) {
  state.prepared = true;
  state.leftOut = leftOut;
  try {
    const r = await get('/disk/checkDiskPartition');
    if (r.code && r.data && r.data.diskList) state.layout = r.data.diskList;
  } catch { /* the summary names what it knows */ }
  renderPrepared();
  renderDisks();
  goTo('package');
}

function renderPrepared() {
  const box = $('prepared');
  box.replaceChildren();
  // In the order of the disk list, not in the order their preparation ended.
  const position = (d) => {
    const i = state.disks.findIndex((x) => x.path === d.path);
    return i < 0 ? Infinity : i;
  };
  const inArrays = [...state.layout].sort((a, b) => position(a) - position(b))
    .map((d) => d.name).filter(Boolean);
  if (inArrays.length) {
    const p = document.createElement('p');
    p.id = 'prepared-in';
    p.textContent = t('prepared.in', { disks: inArrays.join(', ') });
    box.append(p);
  }
  for (const { bay, error } of state.leftOut) {
    const p = document.createElement('p');
    p.className = 'warning left-out';
    p.dataset.bay = bay;
    p.textContent = t('prepared.out', { disk: bay, error });
    box.append(p);
  }
  if (state.leftOut.length) {
    const p = document.createElement('p');
    p.textContent = t('prepared.out.advice');
    box.append(p);
  }
}

// --- step 3: package ------------------------------------------------------------------------

// What went wrong with an upload, in a person's words, with what they can do and the daemon's
// own text as the detail.
function uploadFailure(error) {
  const cause = error.first || error;
  if (cause.kind === 'package') {
    return { sentence: t('package.notpackage', { name: cause.message }), advice: '', detail: '' };
  }
  if (cause.kind === 'busy') {
    return { sentence: t('cause.busy'), advice: t('advice.busy'), detail: cause.message };
  }
  if (cause.kind !== 'daemon') {
    return { sentence: t(`cause.${cause.kind}`), advice: t('advice.-5'), detail: '' };
  }
  const detail = cause.message;
  if (cause.error && cause.error.Err === NO_SPACE) {
    return { sentence: t('cause.full'), advice: t('advice.full'), detail };
  }
  if (detail.startsWith(TOO_LARGE)) {
    return { sentence: t('cause.toolarge'), advice: t('advice.full'), detail };
  }
  if (detail.startsWith('upload refused: ')) {
    return { sentence: t('cause.refused'), advice: t('advice.refused'), detail };
  }
  return { sentence: t('cause.daemon'), advice: t('advice.-5'), detail };
}

// The short cause of a chunk that is being sent again.
function retryCause(error) {
  return error.kind === 'daemon' ? error.message : t(`cause.${error.kind}`);
}

function packageFailure({ sentence, advice, detail }) {
  show($('package-error'), t('package.failed', { error: sentence }));
  show($('package-advice'), advice);
  $('package-detail').textContent = detail;
  $('package-detail-line').hidden = !detail;
  $('package-failure').hidden = false;
}

function megabytes(bytes) {
  return new Intl.NumberFormat(t('language.tag'), { maximumFractionDigits: 1 }).format(bytes / 1e6);
}

function duration(seconds) {
  if (!Number.isFinite(seconds)) return '–';
  const s = Math.ceil(seconds);
  return s >= 60 ? `${Math.floor(s / 60)} min ${s % 60} s` : `${s} s`;
}

function packageControls(enabled) {
  for (const el of document.querySelectorAll('#package button, #package input')) el.disabled = !enabled;
  if (enabled) $('package-send').disabled = !$('package-file').files.length;
}

async function download() {
  $('package-failure').hidden = true;
  try {
    const r = await get('/ZAN/defaultInstall');
    if (!r.code) throw new Error(r.msg);
  } catch (e) {
    packageFailure({ sentence: t('cause.download'), advice: '', detail: e.message });
    return;
  }
  state.ran = true;
  goTo('progress');
  await watchProgress();
}

async function upload() {
  const file = $('package-file').files[0];
  if (!file) return;
  $('package-failure').hidden = true;
  show($('upload-retry'), '');
  show($('resume'), '');
  packageControls(false);
  setBusy(true);
  state.uploading = true;
  $('upload').hidden = false;
  $('upload-bar').value = 0;
  $('upload-bar').dataset.failed = 'false';
  $('upload-state').textContent = '';
  focusWork($('upload'));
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
          { chunk: chunk + 1, chunks, attempt, error: retryCause(error) }));
      },
      waiting: () => show($('upload-retry'), t('package.busy')),
    });
  } catch (e) {
    state.uploading = false;
    setBusy(false);
    show($('upload-retry'), '');
    // What was sent no longer counts: the state and the bar say so instead of freezing.
    $('upload').hidden = e.kind === 'package';
    $('upload-bar').dataset.failed = 'true';
    $('upload-state').textContent = t('package.stopped');
    packageFailure(uploadFailure(e));
    packageControls(true);
    $('package-failure').focus();
    return;
  }
  state.uploading = false;
  setBusy(false);
  state.ran = true;
  goTo('progress');
  await watchProgress();
}

async function fileChosen() {
  const file = $('package-file').files[0];
  $('package-failure').hidden = true;
  $('package-send').disabled = !file;
  if (file && !(await looksLikePackage(file))) {
    packageFailure({ sentence: t('package.notpackage', { name: file.name }), advice: '', detail: '' });
    $('package-send').disabled = true;
  }
}

// --- step 4: progress, auto-install, reboot -------------------------------------------------

// The end of a failed tool's standard error, as the record carries it (base64).
function toolWords(error) {
  if (!error || typeof error.Stderr !== 'string' || !error.Stderr) return '';
  try {
    const bytes = Uint8Array.from(atob(error.Stderr), (c) => c.charCodeAt(0));
    return new TextDecoder().decode(bytes).trim();
  } catch {
    return '';
  }
}

function renderProgress(p) {
  state.progress = p;
  const failed = FAILURES.includes(p.status);
  $('progress-bar').value = Math.max(0, Math.min(100, p.percent));
  $('progress-bar').dataset.failed = String(failed);
  $('progress-percent').textContent = failed ? '' : `${p.percent} %`;
  $('progress-status').textContent = t(`status.${p.status}`);
  $('progress-status').dataset.status = p.status;
  $('progress-failure').hidden = !failed;
  if (failed) {
    const advice = p.status === UPLOAD_FAILED && p.error && p.error.Err === NO_SPACE
      ? t('advice.full') : t(`advice.${p.status}`);
    $('progress-advice').textContent = advice;
    // The daemon's own text, exactly as it gave it, and the tool's own words under it.
    $('progress-message').textContent = p.message;
    show($('progress-tool'), toolWords(p.error));
  }
  $('progress-again').hidden = !failed;
  renderSteps();
}

// The record keeps the end of an earlier run until the new run's thread sets its first status,
// so an end counts only after a status of a run under way was seen, or after STALE_POLLS polls.
async function watchProgress({ current = false } = {}) {
  $('finished').hidden = true;
  setBusy(true);
  let under = current;
  for (let polls = 1; ; polls++) {
    let p = null;
    try { p = (await get('/ZAN/getProgress')).data; } catch { /* polled again */ }
    if (p) {
      under ||= p.status >= RECEIVING && p.status < FINISHED;
      const ended = p.status === FINISHED || FAILURES.includes(p.status);
      if (under || !ended || polls >= STALE_POLLS) renderProgress(p);
      if (ended && (under || polls >= STALE_POLLS)) break;
    }
    await sleep(POLL_MS);
  }
  setBusy(false);
  if (Number($('progress-status').dataset.status) === FINISHED) await finished();
  else $('progress-h').focus();
}

function renderFinished() {
  if (state.auto === null) return;
  $('auto-install').textContent = t(state.auto ? 'reboot.auto.on' : 'reboot.auto.off');
  $('auto-install').dataset.auto = state.auto;
  if (state.restart) $('reboot-state').textContent = t(...state.restart);
}

// What the restart follower says, kept to be said again in another language.
function restartSays(key, values = {}) {
  state.restart = [key, values];
  $('reboot-state').textContent = t(key, values);
}

async function finished() {
  let auto = false;
  try { auto = (await get('/ZAN/getAutoInstall')).data === true; } catch { /* shown as off */ }
  state.auto = auto;
  renderFinished();
  $('finished').hidden = false;
  $('reboot').focus();
}

// Any answer at all from the address, the installer's or another's.
async function answers(path) {
  try {
    const res = await fetch(path, { cache: 'no-store', redirect: 'manual' });
    return res;
  } catch {
    return null;
  }
}

// After the restart was started: the installer stops answering, then whatever the appliance
// started answers on the same address. The installer's own progress route tells it apart from
// the new system.
async function followRestart() {
  const address = `${location.protocol}//${location.host}/`;
  const began = Date.now();
  let down = false;
  let late = false;
  $('reboot-state').dataset.phase = 'restarting';
  for (;;) {
    await sleep(RESTART_POLL_MS);
    const res = await answers(`/ZAN/getProgress?restart=${Date.now()}`);
    if (!res) {
      if (!down) {
        down = true;
        $('reboot-state').dataset.phase = 'down';
        restartSays('reboot.down');
      }
      if (!late && Date.now() - began > RESTART_LATE_MS) {
        late = true;
        $('reboot-state').dataset.phase = 'late';
        restartSays('reboot.late', { address, minutes: Math.round(RESTART_LATE_MS / 60_000) });
      }
      continue;
    }
    if (!down) continue;  // still the installer, before it stopped
    let installer = false;
    try {
      const body = await res.json();
      installer = body && typeof body.code === 'boolean' && body.data && 'status' in body.data;
    } catch { /* not the installer's envelope */ }
    $('reboot-state').dataset.phase = installer ? 'installer' : 'up';
    restartSays(installer ? 'reboot.installer' : 'reboot.up', { address });
    $('reboot-address').href = address;
    $('reboot-address').textContent = address;
    $('reboot-link').hidden = installer;
    return;
  }
}

async function reboot() {
  if (!(await confirmed(t('reboot.confirm')))) return;
  $('reboot').disabled = true;
  try {
    const r = await get('/ZAN/reboot');
    if (!r.code) {
      restartSays('reboot.failed', { error: r.msg });
      $('reboot').disabled = false;
      return;
    }
  } catch (e) {
    restartSays('reboot.failed', { error: e.message });
    $('reboot').disabled = false;
    return;
  }
  restartSays('reboot.started');
  await followRestart();
}

// --- where things stand ---------------------------------------------------------------------

// Opens the page on the step the daemon is at: its progress record, its phase and its stored
// selection say it. The preparation is never started from here, only waited for.
async function resume() {
  let p = null, phase = '', layout = [];
  try {
    const [progress, status, check] = await Promise.all([
      get('/ZAN/getProgress'), get('/ZAN/status').catch(() => null),
      get('/disk/checkDiskPartition').catch(() => null)]);
    p = progress.data;
    phase = status && status.code ? status.data : '';
    layout = (check && check.code && check.data && check.data.diskList) || [];
  } catch {
    return false;  // the disks step shows what it can
  }
  if (!p || p.status === 0) {
    if (layout.length) {
      state.chosen = new Set(layout.map((d) => d.path));
      state.selected = true;
      renderDisks();
    }
    return false;
  }
  state.layout = layout;
  state.chosen = new Set(layout.map((d) => d.path));
  state.selected = layout.length > 0;
  const wasPrepared = p.percent >= PREPARED_PERCENT && (p.status !== PREPARING || phase === 'End');
  if (p.status === PREPARING && !wasPrepared) {
    if (FAILED_PHASES[phase]) {
      goTo('layout');
      renderLayout();
      $('prepare').hidden = true;
      layoutFailure(t(FAILED_PHASES[phase]), t('layout.failed'), '');
      $('layout-next').textContent = t('layout.again');
      return true;
    }
    goTo('layout');
    // Whoever started it confirmed that these disks are written.
    $('layout-confirm').checked = true;
    renderLayout();
    show($('resume'), t('resume.preparing'));
    await prepare({ waitOnly: true });
    show($('resume'), '');
    return true;
  }
  if (!wasPrepared) return false;
  // The run that prepared the disks answers at once with what it left out, writing nothing.
  let leftOut = [];
  try {
    const r = await get('/disk/initDisk');
    if (!r.code && r.data === true) leftOut = leftOutDisks(r.msg);
  } catch { /* the summary names what it knows */ }
  state.prepared = true;
  state.leftOut = leftOut;
  renderPrepared();
  renderDisks();
  const uploadWasOn = p.status === RECEIVING && phase !== DOWNLOADING;
  if (uploadWasOn || p.status === UPLOAD_FAILED || p.status === PREPARING) {
    goTo('package');
    if (uploadWasOn) show($('resume'), t('resume.upload'));
    if (p.status === UPLOAD_FAILED) {
      packageFailure(uploadFailure({ kind: 'daemon', message: p.message, error: p.error }));
    }
    return true;
  }
  state.ran = true;
  goTo('progress');
  renderProgress(p);
  if (p.status === FINISHED) await finished();
  else if (!FAILURES.includes(p.status)) await watchProgress({ current: true });
  return true;
}

// --- start ----------------------------------------------------------------------------------

function rerender() {
  renderDisks();
  renderLayout();
  renderPrepared();
  if (state.progress) renderProgress(state.progress);
  renderFinished();
  renderSteps();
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
  $('layout-next').addEventListener('click', () => prepare());
  for (const r of document.querySelectorAll('input[name=core]')) {
    r.addEventListener('change', () => { if (Number(r.value)) forceCore(Number(r.value)); });
  }
  for (const li of document.querySelectorAll('.steps li')) {
    li.querySelector('button').addEventListener('click', () => goTo(li.dataset.step));
  }
  $('package-file').addEventListener('change', fileChosen);
  $('package-send').addEventListener('click', upload);
  $('package-download').addEventListener('click', download);
  $('progress-again').addEventListener('click', () => {
    show($('upload-retry'), '');
    $('upload').hidden = true;
    $('package-failure').hidden = true;
    packageControls(true);
    goTo('package');
  });
  $('reboot').addEventListener('click', reboot);
  // Leaving the page while bytes of the package are on their way loses that upload.
  window.addEventListener('beforeunload', (e) => {
    if (!state.uploading) return;
    e.preventDefault();
    e.returnValue = '';
  });
  await changeLanguage(preferredLanguage());
  goTo('disks');
  const loading = loadDisks();
  if (await resume()) renderDisks();
  await loading;
}

main();
