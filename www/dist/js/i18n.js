// Every visible text comes from the daemon's language file (/ZAN/getLanguage): elements name
// their text with data-t (and data-t-aria for an accessible name); code asks t(key, values).
import { get } from './api.js';

// The language files the page ships; each file names every language in its own words.
export const LANGUAGES = ['en-us', 'de-de'];
export const DEFAULT_LANGUAGE = 'en-us';
const STORE = 'zan.language';

let texts = {};

// A missing key shows as the key itself, so a gap in a language file is seen, not hidden.
export function t(key, values = {}) {
  const text = Object.hasOwn(texts, key) ? texts[key] : key;
  return text.replace(/\{(\w+)\}/g, (m, name) => (name in values ? String(values[name]) : m));
}

export function preferredLanguage() {
  const stored = localStorage.getItem(STORE);
  if (LANGUAGES.includes(stored)) return stored;
  for (const tag of navigator.languages || []) {
    const code = tag.toLowerCase();
    const found = LANGUAGES.find((l) => l === code || l.split('-')[0] === code.split('-')[0]);
    if (found) return found;
  }
  return DEFAULT_LANGUAGE;
}

// Loads the texts of a language; the daemon also remembers the code for the installed system.
export async function loadLanguage(code) {
  const r = await get(`/ZAN/getLanguage?lang=${encodeURIComponent(code)}`);
  if (!r.code) throw new Error(r.msg);
  texts = r.data || {};
  localStorage.setItem(STORE, code);
  document.documentElement.lang = t('language.tag');
  document.title = t('title');
  for (const el of document.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  for (const el of document.querySelectorAll('[data-t-aria]')) {
    el.setAttribute('aria-label', t(el.dataset.tAria));
  }
}
