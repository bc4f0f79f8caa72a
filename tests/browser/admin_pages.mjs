// The admin pages in a real browser: headless Chromium driven by playwright-core against a real
// admin server on free loopback ports. Logs in, checks that Bootstrap styles the dashboard and
// that its icon font loads, adds an exception through its form, flips a settings switch and
// saves, subscribes to a list and to a failing one with a long address and checks that the sources
// table fits the window at 1024 and 1280 px, then blocks a name, asks the DNS server for it and
// sees the dashboard's chart and top list count it, finds a query in the query log, watches the
// live tail add the next one and blocks the name from its row; makes and revokes an API token,
// downloads a backup and restores it through the Backup page; and keeps screenshots of the pages.
//
//   node admin_pages.mjs --server <program> [--args "debug"] --artifacts <dir>
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { createSocket } from 'node:dgram';
import { createServer as createHttpServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const CHROMIUM = '/usr/bin/chromium';
const PASSWORD = 'browser-test-Secret';

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : fallback;
}

// A port that was free a moment ago (bind 0, read it, close).
function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

async function waitForPort(port, child, seconds) {
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) throw new Error(`the server ended early with status ${child.exitCode}`);
    if (await canConnect(port)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`nothing listens on port ${port} after ${seconds}s`);
}

// One A query over UDP to the server under test; resolves with the answer's response code.
function dnsQuery(port, name) {
  const labels = name.split('.').map((l) => Buffer.concat([Buffer.from([l.length]), Buffer.from(l)]));
  const id = Math.floor(Math.random() * 65536);
  const header = Buffer.from([id >> 8, id & 255, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0]);
  const message = Buffer.concat([header, ...labels, Buffer.from([0, 0, 1, 0, 1])]);
  return new Promise((resolve, reject) => {
    const socket = createSocket('udp4');
    const timer = setTimeout(() => { socket.close(); reject(new Error(`no DNS answer for ${name}`)); }, 10000);
    socket.on('message', (answer) => {
      if (answer.readUInt16BE(0) !== id) return;
      clearTimeout(timer);
      socket.close();
      resolve(answer[3] & 15);
    });
    socket.send(message, port, '127.0.0.1');
  });
}

async function main() {
  const program = option('server') && resolve(option('server'));
  const artifacts = option('artifacts');
  const args = (option('args', '') || '').split(' ').filter(Boolean);
  assert.ok(program && artifacts, 'usage: --server <program> --artifacts <dir>');

  const systemDrive = mkdtempSync(join(tmpdir(), 'sorvanta-browser-'));
  const root = join(systemDrive, 'ProgramData', 'Kalnor', 'Sorvanta');
  mkdirSync(root, { recursive: true });
  const [adminPort, dnsPort, blockPort, deadPort] = [await freePort(), await freePort(), await freePort(), await freePort()];
  // Every address is on loopback; the update service is a port where nothing listens.
  writeFileSync(join(root, 'config.properties'), [
    `InitialPassword=${PASSWORD}`,
    `HttpListen=127.0.0.1:${adminPort}`,
    `DnsPort=${dnsPort}`,
    `BlockServerListen=127.0.0.1:${blockPort}`,
    'RelayNameServer=127.0.0.1',
    `RelayNameServerPort=${deadPort}`,
    `UpdateIndexURL=http://127.0.0.1:${deadPort}/index`,
    `UpdateChunkBaseURL=http://127.0.0.1:${deadPort}/chunks/`,
    'BlocklistSources=',
    'log-level=info',
    '',
  ].join('\n'));

  const server = spawn(program, args, {
    cwd: systemDrive,
    env: { ...process.env, SystemDrive: systemDrive },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  server.on('error', (e) => { console.error(`cannot start ${program}: ${e.message}`); });
  let serverOutput = '';
  server.stdout.on('data', (d) => { serverOutput += d; });
  server.stderr.on('data', (d) => { serverOutput += d; });

  let browser;
  try {
    await waitForPort(adminPort, server, 60);
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--no-first-run'],
    });
    const context = await browser.newContext({
      httpCredentials: { username: 'admin', password: PASSWORD },
      viewport: { width: 1280, height: 800 },
    });
    const page = await context.newPage();
    page.setDefaultTimeout(15000);
    const base = `http://127.0.0.1:${adminPort}`;
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));

    // The dashboard, styled by Bootstrap, with its icon font.
    const dashboard = await page.goto(`${base}/`);
    assert.equal(dashboard.status(), 200);
    assert.equal(await page.title(), 'Kalnor Sorvanta');
    await page.locator('h1', { hasText: 'Sorvanta Server' }).waitFor();
    const navbarPosition = await page.$eval('nav.navbar', (n) => getComputedStyle(n).position);
    assert.equal(navbarPosition, 'fixed', 'the navigation bar is fixed at the top');
    const background = await page.$eval('body', (b) => getComputedStyle(b).backgroundColor);
    assert.equal(background, 'rgb(245, 245, 245)', 'the site style sheet is applied');
    await page.evaluate(() => document.fonts.ready);
    const fontLoaded = await page.evaluate(() => document.fonts.check('14px "Glyphicons Halflings"'));
    assert.ok(fontLoaded, 'the Glyphicons Halflings font is loaded');
    assert.equal(await page.locator('.badge').first().textContent(), '0');
    // A red notice for each listener that is not listening (none where the host has IPv6), and no
    // other notice.
    const metrics = await (await page.request.get(`${base}/metrics`)).text();
    const down = (metrics.match(/^sorvanta_listener_up\{listener="[a-z0-9_]+"\} 0$/gm) || []).length;
    assert.equal((metrics.match(/^sorvanta_listener_up\{/gm) || []).length, 6, 'a gauge for each listener');
    assert.equal(await page.locator('.alert.notice').count(), down);
    assert.equal(await page.locator('.alert-danger.notice', { hasText: 'is not listening' }).count(), down);
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: join(artifacts, 'admin-dashboard.png'), fullPage: true });

    // The menus open and lead to the pages.
    await page.click('a.dropdown-toggle:has-text("Manage")');
    await page.locator('a[href="/about"]').click();
    await page.locator('h1', { hasText: 'About' }).waitFor();
    assert.match(await page.locator('dl.about').first().textContent(), /1\.2\.0/);
    await page.screenshot({ path: join(artifacts, 'admin-about.png'), fullPage: true });

    // The domain check answers below its form.
    await page.goto(`${base}/domain/check`);
    await page.fill('#domain', 'ads.example.com');
    await Promise.all([page.waitForURL(/\/domain\/check\?d=/), page.click('button:has-text("Check")')]);
    assert.match(await page.locator('.alert-success').textContent(), /Relayed!/);
    await page.screenshot({ path: join(artifacts, 'admin-domain-check.png'), fullPage: true });

    // Add an exception through its form: the flash and the new row appear.
    await page.goto(`${base}/exceptions/new`);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'domain', 'the form focuses its field');
    await page.fill('#domain', '  Ads.Example.com ');
    await Promise.all([page.waitForURL(`${base}/exceptions`), page.click('button:has-text("Add")')]);
    assert.equal((await page.locator('.alert.flash').textContent()).replace('×', '').trim(),
      'Exception created successfully');
    assert.equal(await page.locator('td .domain-name').allTextContents().then((t) => t.join(',')), 'ads.example.com');
    await page.screenshot({ path: join(artifacts, 'admin-exceptions.png'), fullPage: true });
    // The flash is shown once.
    await page.reload();
    assert.equal(await page.locator('.alert.flash').count(), 0);

    // Flip a settings switch and save: the page comes back with the flash and the new state.
    await page.goto(`${base}/settings/edit`);
    const box = 'input[name="show_request_querystring"]';
    await page.locator('.bootstrap-switch-mini').first().waitFor();
    assert.equal(await page.isChecked(box), false);
    await page.locator('.bootstrap-switch', { has: page.locator(box) }).click();
    assert.equal(await page.isChecked(box), true, 'the switch checks its box');
    await page.fill('#history_limit', '75');
    await Promise.all([page.waitForURL(`${base}/settings/edit`), page.click('button:has-text("Save")')]);
    assert.equal((await page.locator('.alert.flash').textContent()).replace('×', '').trim(), 'Settings saved');
    assert.equal(await page.isChecked(box), true);
    assert.equal(await page.inputValue('#history_limit'), '75');
    await page.screenshot({ path: join(artifacts, 'admin-settings.png'), fullPage: true });

    // Subscribe to a list on a loopback server, run the update, and see what it contributed.
    const lists = createHttpServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end('# browser test list\n0.0.0.0 one.example.com two.example.com\n||three.example.net^\n');
    });
    await new Promise((r) => lists.listen(0, '127.0.0.1', r));
    try {
      const listURL = `http://127.0.0.1:${lists.address().port}/hosts.txt`;
      await page.click('a.dropdown-toggle:has-text("Manage")');
      await page.locator('a[href="/blocklist/sources"]').click();
      await page.locator('h1', { hasText: 'Blocklist sources' }).waitFor();
      // The first update at start-up failed (the update service is down): no success yet.
      assert.match(await page.locator('p', { hasText: 'last successful update' }).textContent(),
        /last successful update: never\./);
      await page.fill('#url', listURL);
      await Promise.all([page.waitForURL(`${base}/blocklist/sources`), page.click('button:has-text("Add Source")')]);
      assert.equal(await page.locator('td.source-url').textContent(), listURL);
      // A source nobody answers, with a long address that has no place to break a line (a query
      // string as list services use them), so a careless table grows wider than the window.
      const longURL = `http://127.0.0.1:${deadPort}/adservers/serverlist.php?hostformat=hosts&showintro=0`
        + '&mimetype=plaintext&useip=0.0.0.0&startdate%5Bday%5D=01&startdate%5Bmonth%5D=01&startdate%5Byear%5D=2024';
      await page.fill('#url', longURL);
      await Promise.all([page.waitForURL(`${base}/blocklist/sources`), page.click('button:has-text("Add Source")')]);
      await Promise.all([page.waitForURL(`${base}/`), page.click('button:has-text("Update Blocklist Now")')]);
      const deadline = Date.now() + 30000;
      let names = '';
      while (Date.now() < deadline) {
        await page.goto(`${base}/blocklist/sources`);
        names = await page.locator('td.source-names').first().textContent();
        if (names === '3') break;
        await new Promise((r) => setTimeout(r, 200));
      }
      assert.equal(names, '3', 'the source contributed its three names');
      assert.match(await page.locator('td.source-error').nth(1).textContent(), /serverlist\.php\?hostformat=hosts/);
      assert.match(await page.locator('p', { hasText: 'last successful update' }).textContent(),
        /last successful update: [A-Z][a-z]{2} \d{1,2}, \d{4} \d{2}:\d{2}:\d{2}/);
      await page.screenshot({ path: join(artifacts, 'admin-blocklist-sources.png'), fullPage: true });
      // The table fits: every Remove button inside the window, nothing wider than the content area.
      for (const width of [1024, 1280]) {
        await page.setViewportSize({ width, height: 800 });
        await page.goto(`${base}/blocklist/sources`);
        await page.screenshot({ path: join(artifacts, `admin-blocklist-sources-${width}.png`), fullPage: true });
        const fit = await page.evaluate(() => {
          const box = (e) => e.getBoundingClientRect();
          return {
            buttons: [...document.querySelectorAll('table.source-list button')].map((b) => [box(b).left, box(b).right]),
            table: box(document.querySelector('table.source-list')).right,
            content: box(document.querySelector('#content')).right,
            page: document.documentElement.scrollWidth,
            window: document.documentElement.clientWidth,
          };
        });
        assert.equal(fit.buttons.length, 2);
        for (const [left, right] of fit.buttons)
          assert.ok(left >= 0 && right <= fit.window, `a Remove button at ${left}..${right} is outside the ${width} px window`);
        assert.ok(fit.table <= fit.content, `at ${width} px the table (${fit.table}) ends past the content area (${fit.content})`);
        assert.ok(fit.page <= fit.window, `at ${width} px the page scrolls sideways (${fit.page} > ${fit.window})`);
      }
      await page.setViewportSize({ width: 1280, height: 800 });
    } finally {
      lists.close();
    }

    // Local names: a record through its form, a hosts file read into the import box, and the
    // private reverse switch.
    await page.click('a.dropdown-toggle:has-text("Manage")');
    await page.locator('a[href="/localnames"]').click();
    await page.locator('h1', { hasText: 'Local names' }).waitFor();
    // The page's script reads the chosen hosts file: it must be running before a file is chosen.
    await page.waitForLoadState('load');
    await page.fill('#record_name', 'NAS.home.arpa');
    await page.selectOption('#record_type', 'A');
    await page.fill('#record_data', '192.168.1.10');
    await Promise.all([page.waitForURL(`${base}/localnames`), page.click('button:has-text("Add Record")')]);
    assert.equal((await page.locator('.alert.flash').textContent()).replace('×', '').trim(), 'Local record added');
    assert.equal(await page.locator('td.record-name').first().textContent(), 'nas.home.arpa');
    await page.setInputFiles('#hosts_file', {
      name: 'hosts', mimeType: 'text/plain', buffer: Buffer.from('# lan\n192.168.1.20 printer.home.arpa\n'),
    });
    await page.waitForFunction(() => document.getElementById('hosts').value.includes('printer.home.arpa'));
    await Promise.all([page.waitForURL(`${base}/localnames`), page.click('button:has-text("Import")')]);
    assert.equal((await page.locator('.alert.flash').textContent()).replace('×', '').trim(), 'Imported 1 records');
    assert.equal(await page.isChecked('#answer_private_reverse'), false);
    await page.check('#answer_private_reverse');
    await Promise.all([page.waitForURL(`${base}/localnames`), page.click('button:has-text("Save Settings")')]);
    assert.equal(await page.isChecked('#answer_private_reverse'), true);
    await page.screenshot({ path: join(artifacts, 'admin-local-names.png'), fullPage: true });
    // The same setting, beside the upstream servers on the settings page, drawn as a switch.
    await page.goto(`${base}/settings/edit`);
    const reverse = '.settings-form input[name="answer_private_reverse"]';
    assert.equal(await page.isChecked(reverse), true);
    await page.locator('.settings-form .bootstrap-switch', { has: page.locator('input[name="answer_private_reverse"]') })
      .click();
    await Promise.all([page.waitForURL(`${base}/settings/edit`), page.click('button:has-text("Save")')]);
    assert.equal(await page.isChecked(reverse), false);
    await page.goto(`${base}/localnames`);
    assert.equal(await page.isChecked('#answer_private_reverse'), false);

    // API tokens: a read-only token's secret is shown once and works with the API; revoked, it
    // does not.
    await page.click('a.dropdown-toggle:has-text("Manage")');
    await page.locator('a[href="/tokens"]').click();
    await page.locator('h1', { hasText: 'API tokens' }).waitFor();
    await page.fill('#token-name', 'home automation');
    await page.selectOption('#token-scope', 'read-only');
    await Promise.all([page.waitForURL(`${base}/tokens/create`), page.click('button:has-text("Create Token")')]);
    const secret = (await page.locator('#new-token-secret').textContent()).trim();
    assert.match(secret, /^svt_[0-9a-f]{64}$/);
    assert.equal(await page.locator('td.token-scope').first().textContent(), 'read-only');
    await page.screenshot({ path: join(artifacts, 'admin-tokens.png'), fullPage: true });
    const api = (headers) => page.request.get(`${base}/api/v1/exceptions`, { headers });
    assert.equal((await api({ Authorization: `Bearer ${secret}` })).status(), 200);
    await page.goto(`${base}/tokens`);
    assert.equal(await page.locator('#new-token-secret').count(), 0, 'the secret is shown once');
    page.once('dialog', (d) => d.accept());
    await Promise.all([page.waitForURL(`${base}/tokens`), page.click('button:has-text("Revoke")')]);
    assert.equal((await page.locator('.alert.flash').textContent()).replace('×', '').trim(), 'Token revoked');
    assert.equal((await api({ Authorization: `Bearer ${secret}` })).status(), 401);

    // Backup: the download is a gzip file, and restoring it through the page's upload reports
    // what it restored.
    await page.click('a.dropdown-toggle:has-text("Manage")');
    await page.locator('a[href="/backup"]').click();
    await page.locator('h1', { hasText: 'Backup' }).waitFor();
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('button:has-text("Download Backup")')]);
    assert.match(download.suggestedFilename(), /^sorvanta-backup-\d{8}T\d{6}Z\.tar\.gz$/);
    const archive = readFileSync(await download.path());
    assert.equal(archive[0], 0x1f, 'gzip');
    assert.equal(archive[1], 0x8b, 'gzip');
    await page.setInputFiles('#backup-file', { name: 'backup.tar.gz', mimeType: 'application/gzip', buffer: archive });
    page.once('dialog', (d) => d.accept());
    await Promise.all([page.waitForURL(`${base}/backup/restore`), page.click('button:has-text("Restore")')]);
    assert.match(await page.locator('.restore-report').textContent(), /Restored\./);
    await page.screenshot({ path: join(artifacts, 'admin-backup.png'), fullPage: true });

    // Block a name, ask for it three times: the dashboard's chart and top lists show it.
    await page.goto(`${base}/blocklist/custom/new`);
    await page.fill('#domain', 'tracker.example');
    await Promise.all([page.waitForURL(`${base}/blocklist/custom`), page.click('button:has-text("Add to Custom Blocklist")')]);
    for (let i = 0; i < 3; i++) assert.equal(await dnsQuery(dnsPort, 'tracker.example'), 0);
    await page.goto(`${base}/`);
    const topBlocked = page.locator('#top-blocked a.list-group-item').first();
    await topBlocked.waitFor();
    assert.equal(await topBlocked.getAttribute('href'), '/domain/check?d=tracker.example');
    assert.equal((await topBlocked.textContent()).trim(), '3tracker.example');
    assert.match(await page.locator('#top-queried').textContent(), /tracker\.example/);
    assert.match(await page.locator('#top-clients').textContent(), /127\.0\.0\.1/);
    assert.match(await page.locator('#blocked-share').textContent(), /% blocked today/);
    const charted = await page.evaluate(() => {
      const chart = Chart.getChart('traffic-chart');
      const sum = (i) => chart.data.datasets[i].data.reduce((a, b) => a + b, 0);
      return { blocked: sum(0), labels: chart.data.labels.length, height: chart.height };
    });
    assert.equal(charted.blocked, 3, 'the chart counts the blocked queries');
    assert.equal(charted.labels, 144, 'ten-minute bars over 24 hours');
    assert.ok(charted.height > 100, 'the chart is drawn');
    assert.equal(await page.locator('a[href="/history/blocked"] .badge').textContent(), '3');
    await page.screenshot({ path: join(artifacts, 'admin-dashboard-traffic.png'), fullPage: true });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: join(artifacts, 'admin-dashboard-phone.png'), fullPage: true });

    // The query log: a query (SERVFAIL: the upstream is down) shows up under a name filter, the
    // live tail adds the next one, Block from its row puts the name on the custom blocklist, and
    // the DNS server then answers it blocked.
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.equal(await dnsQuery(dnsPort, 'video.example'), 2);
    await page.click('a.dropdown-toggle:has-text("Services")');
    await page.locator('a[href="/querylog"]').click();
    await page.locator('h1', { hasText: 'Query log' }).waitFor();
    await page.fill('#ql-name', 'video');
    await Promise.all([page.waitForURL(/\/querylog\?name=video/), page.click('button:has-text("Search")')]);
    const logDeadline = Date.now() + 15000;
    while (await page.locator('td.ql-name').count() === 0 && Date.now() < logDeadline) {
      await new Promise((r) => setTimeout(r, 300));
      await page.reload();
    }
    assert.equal(await page.locator('td.ql-name').count(), 1);
    assert.equal(await page.locator('td.ql-name').first().textContent(), 'video.example');
    assert.match(await page.locator('td.ql-outcome').first().textContent(), /^error/);
    assert.equal(await page.locator('td.ql-client').first().textContent(), '127.0.0.1');
    await page.check('#ql-live');
    assert.equal(await dnsQuery(dnsPort, 'video.example'), 2);
    await page.waitForFunction(() => document.querySelectorAll('td.ql-name').length === 2, null, { timeout: 15000 });
    assert.equal(await page.getAttribute('a:has-text("Why?") >> nth=0', 'href'), '/domain/check?d=video.example&client=127.0.0.1');
    await Promise.all([page.waitForURL(`${base}/querylog?name=video`), page.click('button:has-text("Block") >> nth=0')]);
    assert.equal((await page.locator('.alert.flash').textContent()).replace('×', '').trim(),
      'Custom blocklist domain created successfully');
    assert.equal(await dnsQuery(dnsPort, 'video.example'), 0);
    const blockedDeadline = Date.now() + 15000;
    while (!/^blocked \(list: Custom Blocklist\)$/.test(await page.locator('td.ql-outcome').first().textContent())
      && Date.now() < blockedDeadline) {
      await new Promise((r) => setTimeout(r, 300));
      await page.reload();
    }
    assert.equal(await page.locator('td.ql-outcome').first().textContent(), 'blocked (list: Custom Blocklist)');
    assert.equal(await page.locator('button:has-text("Allow")').count(), 1);
    await page.screenshot({ path: join(artifacts, 'admin-query-log.png'), fullPage: true });

    assert.deepEqual(pageErrors, [], 'no script errors');
    console.log('admin pages: ok');
  } catch (e) {
    console.error(`server output:\n${serverOutput}`);
    throw e;
  } finally {
    if (browser) await browser.close();
    if (server.exitCode === null && server.signalCode === null && server.pid) {
      const ended = new Promise((r) => server.once('exit', r));
      server.kill('SIGTERM');
      const timer = setTimeout(() => server.kill('SIGKILL'), 10000);
      await ended;
      clearTimeout(timer);
    }
    rmSync(systemDrive, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
