// The browser's chunked upload of the system package to /ZAN/uploadPackage: numbered chunks,
// one after the other, each sent only after the previous one was answered. The daemon replaces
// a chunk that is sent again, so a failed chunk is resent; after that many failures in a row
// the upload starts over from chunk 0, and after that many starts it gives up.
import { get } from './api.js';

export const CHUNK_BYTES = 50 * 1024 * 1024; // as much as the daemon holds in memory per form
export const RESENDS = 3;                   // a failed chunk is sent again up to this often
export const STARTS = 3;                    // whole passes from chunk 0 before giving up
const UPLOAD_FAILED = -5;                    // the progress status of a failed upload request

// kind: 'network' (no answer), 'http' (an answer that is not the daemon's envelope) or
// 'daemon' (the daemon's own failure; message is its text, to be shown as it is).
export class UploadError extends Error {
  constructor(kind, message = kind) {
    super(message);
    this.kind = kind;
  }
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
      else if (!r.code) reject(new UploadError('daemon', r.msg));
      else resolve();
    };
    xhr.onerror = () => reject(new UploadError('network'));
    xhr.onabort = () => reject(new UploadError('network'));
    xhr.send(form);
  });
}

// The daemon answers every upload request with success; a chunk it could not store shows as
// the failure status in the progress record, with the daemon's message.
async function checkStored() {
  const p = (await get('/ZAN/getProgress')).data;
  if (p && p.status === UPLOAD_FAILED) throw new UploadError('daemon', p.message);
}

// report({sent, total, bytesPerSecond, secondsLeft}); retry({chunk, attempt, error, restart}).
export async function uploadPackage(file, { report, retry }) {
  const chunks = Math.max(1, Math.ceil(file.size / CHUNK_BYTES));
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
        await sendChunk(file, index, chunks, show);
        if (index < chunks - 1) await checkStored();
        show(CHUNK_BYTES);
        index++;
        failures = 0;
      } catch (error) {
        failures++;
        const restart = failures > RESENDS;
        if (restart && start === STARTS) throw error;
        retry({ chunk: index, chunks, attempt: failures + 1, error, restart });
        if (restart) break;
      }
    }
    if (index === chunks) return chunks;
  }
  throw new UploadError('network');
}
