// SPDX-License-Identifier: GPL-3.0-or-later
// Drives the web page in Debian's Chromium, headless (scripts/test-web.sh):
//   node page-test.js URL BUILD CASES.json WORKDIR [SCREENSHOT.png]
// BUILD is the build the page must choose ('threads' or 'single'). Each case
// of CASES.json is {name, file, settings, expect}: expect is 'bytes' (the
// downloaded PNG, decoded, must equal the file named by 'raw', which holds
// shock-filter's result as raw RGBA), 'stop' (the run must end when Stop is
// pressed after it has begun) or a piece of the message the page must show.
// Last, the page is loaded again offline and runs the last case once more.
'use strict';

const assert = require('node:assert/strict');
const {execFileSync} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

const [url, build, casesFile, work, screenshot] = process.argv.slice(2);
const cases = JSON.parse(fs.readFileSync(casesFile, 'utf8'));
// Only to end a hang; no result depends on the time a step takes.
const PATIENCE = 10 * 60 * 1000;

async function stateIs(page, states) {
  await page.waitForFunction(s => s.includes(document.body.dataset.state),
                             {timeout: PATIENCE, polling: 50}, states);
  return page.evaluate(() => document.body.dataset.state);
}

async function setSettings(page, settings) {
  await page.evaluate(settings => {
    for (const [name, value] of Object.entries(settings)) {
      const input = document.getElementById('setting-' + name);
      if (input.type === 'checkbox') {
        input.checked = value;
        input.dispatchEvent(new Event('change'));
      } else {
        input.value = String(value);
        input.dispatchEvent(new Event('input'));
      }
    }
  }, settings);
}

async function open(page, file) {
  await page.evaluate(() => { document.body.dataset.state = 'test-opening'; });
  const input = await page.$('#file');
  await input.uploadFile(file);
  return stateIs(page, ['opened', 'error']);
}

const status = page => page.$eval('#status', e => e.textContent);

// Downloads go to a fresh folder; the file is read once Chromium says the
// download is complete.
async function download(page, browser, folder) {
  fs.rmSync(folder, {recursive: true, force: true});
  fs.mkdirSync(folder, {recursive: true});
  const session = await browser.target().createCDPSession();
  await session.send('Browser.setDownloadBehavior',
                     {behavior: 'allow', downloadPath: folder, eventsEnabled: true});
  const done = new Promise((resolve, reject) => {
    session.on('Browser.downloadProgress', event => {
      if (event.state === 'completed')
        resolve();
      else if (event.state === 'canceled')
        reject(new Error('the download was canceled'));
    });
  });
  await page.click('#download');
  await done;
  await session.detach();
  const files = fs.readdirSync(folder);
  assert.equal(files.length, 1, 'one downloaded file, got ' + files);
  return path.join(folder, files[0]);
}

async function check(page, browser, c) {
  const opened = await open(page, c.file);
  if (c.expect !== 'bytes' && c.expect !== 'stop') {
    assert.equal(opened, 'error', c.name + ': the page must refuse the file');
    const text = await status(page);
    assert.ok(text.includes(c.expect), c.name + ': message "' + text +
                                       '" lacks "' + c.expect + '"');
    return;
  }
  assert.equal(opened, 'opened', c.name + ': ' + await status(page));
  await setSettings(page, c.settings || {});
  // The preview comes by itself, before the whole image is asked for.
  if (c.expect === 'bytes')
    await page.waitForFunction(
        () => document.getElementById('after-tag').textContent.startsWith('preview'),
        {timeout: PATIENCE, polling: 50});
  await page.click('#go');
  if (c.expect === 'stop') {
    await stateIs(page, ['progressing']);
    await page.click('#stop');
    const end = await stateIs(page, ['stopped', 'done', 'error']);
    assert.equal(end, 'stopped', c.name + ': ' + await status(page));
    assert.ok(await page.$eval('#download', b => b.disabled),
              c.name + ': nothing to download after Stop');
    return;
  }
  const end = await stateIs(page, ['done', 'error', 'stopped']);
  assert.equal(end, 'done', c.name + ': ' + await status(page));
  const png = await download(page, browser, path.join(work, 'download-' + build));
  const raw = path.join(work, c.name + '-' + build + '.raw');
  execFileSync('vips', ['rawsave', png, raw]);
  const got = fs.readFileSync(raw);
  const want = fs.readFileSync(c.raw);
  assert.equal(got.length, want.length, c.name + ': size of the result');
  assert.ok(got.equals(want), c.name + ': the page\'s bytes differ from shock-filter\'s');
}

async function main() {
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // Root in CI has no user namespace sandbox.
    args: ['--no-sandbox', '--disable-dev-shm-usage'],
  });
  try {
    const page = await browser.newPage();
    const problems = [];
    page.on('pageerror', e => problems.push(String(e)));
    await page.setViewport({width: 1100, height: 900});
    await page.goto(url);
    await stateIs(page, ['ready', 'error']);
    assert.equal(await page.evaluate(() => document.body.dataset.state), 'ready',
                 await status(page));
    assert.equal(await page.$eval('#engine', e => e.dataset.build), build,
                 'the build the page chose');
    for (const c of cases) {
      await check(page, browser, c);
      console.log('web: ' + build + ': ' + c.name + ': ok');
    }
    if (screenshot) {
      await page.$eval('#split', s => {
        s.value = 50;
        s.dispatchEvent(new Event('input'));
      });
      await page.screenshot({path: screenshot, fullPage: true});
    }
    // Once loaded, the page starts and filters without the server.
    await page.evaluate(() => navigator.serviceWorker.ready.then(() => {}));
    await page.setOfflineMode(true);
    await page.reload();
    assert.equal(await stateIs(page, ['ready', 'error']), 'ready',
                 'offline: ' + await status(page));
    assert.equal(await page.$eval('#engine', e => e.dataset.build), build,
                 'the build the page chose offline');
    await check(page, browser, cases[cases.length - 1]);
    console.log('web: ' + build + ': offline: ok');
    assert.deepEqual(problems, [], 'errors on the page');
  } finally {
    await browser.close();
  }
}

main().catch(e => {
  console.error('web: ' + build + ': ' + (e.stack || e));
  process.exit(1);
});
