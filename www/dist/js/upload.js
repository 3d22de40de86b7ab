// The browser's chunked upload of the system package to /ZAN/uploadPackage: numbered chunks,
// one after the other, each sent only after the previous one was answered. The daemon replaces
// a chunk that is sent again, so a chunk that failed for a passing cause is resent; after that
// many failures in a row the upload starts over from chunk 0, and after that many starts it
// gives up. A cause that a resend cannot change ends the upload at once.
import { get, sleep } from './api.js';

export const CHUNK_BYTES = 50 * 1024 * 1024; // as much as the daemon holds in memory per form
export const RESENDS = 3;                   // a failed chunk is sent again up to this often
export const STARTS = 3;                    // whole passes from chunk 0 before giving up
export const UPLOAD_FAILED = -5;             // the progress status of a failed upload request
// While another run's upload is still active the daemon refuses ours with this text; once that
// run has gone quiet (a few seconds after its last chunk) it takes ours.
const OTHER_UPLOAD = 'upload refused: another upload is in progress';
const REFUSED = 'upload refused: ';          // the daemon's refusals that no resend changes
const BUSY_WAIT_MS = 2000;
const BUSY_GIVE_UP_MS = 30_000;
// File errors of the system disk that a resend cannot mend: no space, no quota, read-only.
const LASTING_ERRNOS = new Set([28, 122, 30, 27]);
const TAR_MAGIC_AT = 257;                    // "ustar" in the first header block of a tar archive

// kind: 'network' (no answer), 'http' (an answer that is not the daemon's envelope),
// 'daemon' (the daemon's failure: message is its text, error its record's error object),
// 'busy' (another upload kept the daemon busy for too long), 'package' (no package file).
// lasting: a resend cannot change the cause. first: the first failure of this upload, the
// cause a person is told about (later failures may only be its echoes).
export class UploadError extends Error {
  constructor(kind, message = kind, { error = null, lasting = false } = {}) {
    super(message);
    this.kind = kind;
    this.error = error;
    this.lasting = lasting;
    this.first = this;
  }
}

// A system package is a tar archive: its first header block carries the ustar magic.
export async function looksLikePackage(file) {
  if (file.size < 512) return false;
  const head = new Uint8Array(await file.slice(0, 512).arrayBuffer());
  return new TextDecoder('latin1').decode(head.subarray(TAR_MAGIC_AT, TAR_MAGIC_AT + 5)) === 'ustar';
}

function daemonFailure(message, error) {
  const errno = error && typeof error.Err === 'number' ? error.Err : null;
  const lasting = (message.startsWith(REFUSED) && message !== OTHER_UPLOAD)
    || (errno !== null && LASTING_ERRNOS.has(errno));
  return new UploadError('daemon', message, { error, lasting });
}

// One chunk as one multipart request; resolves when it was answered, rejects on any failure.
// onSent(bytes) reports the bytes of this chunk that have left the browser.
function sendChunk(file, index, chunks, onSent) {
  const form = new FormData();
  form.append('name', file.name);
  form.append('chunks', String(chunks));
  form.append('chunk', String(index));
  const start = index * CHUNK_BYTES;
  form.append('file', file.slice(start, Math.min(file.size, start + CHUNK_BYTES)), file.name);
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/ZAN/uploadPackage');
    xhr.responseType = 'json';
    xhr.upload.onprogress = (e) => onSent(e.loaded);
    xhr.onload = () => {
      const r = xhr.response;
      if (xhr.status !== 200 || !r) reject(new UploadError('http', `HTTP ${xhr.status}`));
      else if (!r.code) reject(daemonFailure(r.msg, null));
      else resolve();
    };
    xhr.onerror = () => reject(new UploadError('network'));
    xhr.onabort = () => reject(new UploadError('network'));
    xhr.send(form);
  });
}

// A chunk the daemon could not store is answered as success; the progress record then shows
// the failure status, with the daemon's message and the cause in its error object.
async function checkStored() {
  const p = (await get('/ZAN/getProgress')).data;
  if (p && p.status === UPLOAD_FAILED) throw daemonFailure(p.message, p.error);
}

// A failure answered with the daemon's text: its cause (a file error's number) is in the
// progress record when the record tells of the same failure.
async function withCause(error) {
  if (error.kind !== 'daemon' || error.error || error.message.startsWith(REFUSED)) return error;
  try {
    const p = (await get('/ZAN/getProgress')).data;
    if (p && p.status === UPLOAD_FAILED && p.message === error.message) {
      return daemonFailure(p.message, p.error);
    }
  } catch { /* the answer's text is all there is */ }
  return error;
}

// One chunk until it is stored: while another upload is active, the same chunk again every
// BUSY_WAIT_MS, for at most BUSY_GIVE_UP_MS.
async function storeChunk(file, index, chunks, show, waiting) {
  const began = performance.now();
  for (;;) {
    try {
      await sendChunk(file, index, chunks, show).catch(async (e) => { throw await withCause(e); });
      await checkStored();
      return;
    } catch (error) {
      if (error.kind !== 'daemon' || error.message !== OTHER_UPLOAD) throw error;
      if (performance.now() - began >= BUSY_GIVE_UP_MS) {
        throw new UploadError('busy', error.message, { lasting: true });
      }
      waiting();
      await sleep(BUSY_WAIT_MS);
    }
  }
}

// report({sent, total, bytesPerSecond, secondsLeft}); retry({chunk, chunks, attempt, error,
// restart}); waiting() while another upload is active.
export async function uploadPackage(file, { report, retry, waiting }) {
  if (!(await looksLikePackage(file))) throw new UploadError('package', file.name, { lasting: true });
  const chunks = Math.max(1, Math.ceil(file.size / CHUNK_BYTES));
  let first = null;
  const fail = (error) => {
    error.first = first || error;
    return error;
  };
  for (let start = 1; start <= STARTS; start++) {
    const began = performance.now();
    let index = 0;
    let failures = 0;
    while (index < chunks) {
      const base = index * CHUNK_BYTES;
      const show = (inChunk) => {
        const sent = Math.min(file.size, base + inChunk);
        const seconds = (performance.now() - began) / 1000;
        const rate = seconds > 0 ? sent / seconds : 0;
        report({ sent, total: file.size, bytesPerSecond: rate,
                 secondsLeft: rate > 0 ? (file.size - sent) / rate : Infinity });
      };
      try {
        await storeChunk(file, index, chunks, show, waiting);
        show(CHUNK_BYTES);
        index++;
        failures = 0;
      } catch (error) {
        first ||= error;
        if (error.lasting) throw fail(error);
        failures++;
        const restart = failures > RESENDS;
        if (restart && start === STARTS) throw fail(error);
        retry({ chunk: index, chunks, attempt: failures + 1, error, restart });
        if (restart) break;
      }
    }
    if (index === chunks) return chunks;
  }
  throw fail(new UploadError('network'));
}
