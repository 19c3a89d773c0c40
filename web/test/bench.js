// SPDX-License-Identifier: GPL-3.0-or-later
// Times the web page's whole-image run in Debian's Chromium, headless:
//   node web/test/bench.js URL IMAGE [REPEAT]
// prints the build the page chose and each run's time as the page reports it
// (from the click to the result, copies in and out of the worker included).
'use strict';

const puppeteer = require('puppeteer-core');

async function main() {
  const [url, image, repeat = '3'] = process.argv.slice(2);
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true, args: ['--no-sandbox', '--disable-dev-shm-usage'],
  });
  try {
    const page = await browser.newPage();
    await page.goto(url);
    await page.waitForFunction(() => document.body.dataset.state === 'ready',
                               {timeout: 0});
    const input = await page.$('#file');
    await input.uploadFile(image);
    await page.waitForFunction(() => document.body.dataset.state === 'opened',
                               {timeout: 0});
    console.log(await page.$eval('#engine', e => e.textContent));
    const times = [];
    for (let i = 0; i < Number(repeat); ++i) {
      await page.evaluate(() => { document.body.dataset.state = 'bench'; });
      await page.click('#go');
      await page.waitForFunction(() => document.body.dataset.state === 'done',
                                 {timeout: 0, polling: 50});
      const text = await page.$eval('#status', e => e.textContent);
      times.push(Number(/Done in ([0-9.]+) s/.exec(text)[1]));
    }
    times.sort((a, b) => a - b);
    console.log('runs (s): ' + times.join(' ') + '; median ' +
                times[times.length >> 1]);
  } finally {
    await browser.close();
  }
}

main().catch(e => { console.error(e); process.exit(1); });
