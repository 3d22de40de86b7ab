// The daemon's JSON API. Every route answers HTTP 200 with the envelope {code, msg, data};
// a failure of the transport itself (the daemon gone, a proxy cut off) is thrown.

export async function call(method, path, body) {
  const init = { method, cache: 'no-store' };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  if (!res.ok) throw new Error(`${method} ${path}: HTTP ${res.status}`);
  return res.json();
}

export const get = (path) => call('GET', path);
export const post = (path, body) => call('POST', path, body);

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
