// Debian's Chromium driven through playwright-core. One browser per test file; every test gets a
// context of its own, which starts with empty storage like a new profile.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ARTIFACTS = path.join(here, 'artifacts');
export const CHROMIUM = process.env.KAVOR_CHROMIUM || '/usr/bin/chromium';

// Playwright gives each launch a fresh temporary user-data directory and removes it on close.
// `extra` adds command-line switches (a host resolver rule, say).
export function launch(extra = []) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', ...extra,
    ],
  });
}

// A context with the given window and preferences; `errors` collects what the page throws.
export async function openContext(browser, { width = 1280, height = 800, colorScheme = 'light', reducedMotion = 'no-preference' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme, reducedMotion });
  const errors = [];
  context.on('weberror', (e) => errors.push(String(e.error())));
  return { context, errors, close: () => context.close() };
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, name + '.png') });
}
