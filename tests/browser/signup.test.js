// Signs up through the example sign-up page in headless chromium over HTTPS,
// checks the success page, keeps screenshots, then signs in from a game
// client with the new account. Started by run.sh (ctest BrowserSignup).
'use strict';
const { chromium } = require('playwright-core');
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const env = (name) => {
  if (!process.env[name]) throw new Error(`${name} is not set`);
  return process.env[name];
};
const serverBinary = env('ZUN_SERVER_BINARY');
const signinBinary = env('ZUN_GAME_SIGNIN');
const sourceDir = env('ZUN_SOURCE_DIR');
const artifacts = env('ZUN_ARTIFACTS');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

class Server {
  constructor(folder) {
    this.output = '';
    this.process = spawn(serverBinary, [], { cwd: folder, stdio: ['pipe', 'pipe', 'pipe'] });
    this.process.stdout.on('data', (data) => { this.output += data.toString(); });
    this.process.stderr.on('data', (data) => { this.output += data.toString(); });
    this.exited = new Promise((resolve) => this.process.on('exit', resolve));
  }
  plain() { return this.output.replace(/\x1b\[[0-9;]*m/g, ''); }
  async waitFor(text, ms = 15000) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (this.plain().includes(text)) return;
      await sleep(50);
    }
    throw new Error(`server never printed ${JSON.stringify(text)}; output:\n${this.plain()}`);
  }
  async stop() {
    if (this.process.exitCode !== null) return;
    this.process.stdin.write('quit\n');
    const timer = setTimeout(() => this.process.kill('SIGKILL'), 10000);
    await this.exited;
    clearTimeout(timer);
  }
}

async function main() {
  fs.mkdirSync(artifacts, { recursive: true });
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zun-browser-'));
  let server = null;
  let browser = null;
  try {
    fs.cpSync(path.join(sourceDir, 'example/html'), path.join(folder, 'html'), { recursive: true });
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
      '-nodes', '-days', '2', '-subj', '/CN=localhost', '-keyout', path.join(folder, 'key.pem'),
      '-out', path.join(folder, 'cert.pem')], { stdio: 'ignore' });
    const gamePort = await freePort();
    const webPort = await freePort();
    fs.writeFileSync(path.join(folder, 'zunconfig.ini'), [
      'config_version 5', 'server_players: 4', 'server_ip: 127.0.0.1', `server_port: ${gamePort}`,
      'ssl_cert: cert.pem', 'ssl_key: key.pem', `signup_port: ${webPort}`,
      'max_account_per_ip: 3', 'max_account_per_reset: 10', 'console_logging: false', ''].join('\n'));

    server = new Server(folder);
    await server.waitFor("quolt's script server: version 12");
    for (let i = 0; i < 200 && !(await portOpen(webPort)); i++) await sleep(25);

    browser = await chromium.launchPersistentContext(path.join(folder, 'profile'), {
      executablePath: chromiumPath,
      headless: true,
      ignoreHTTPSErrors: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      timeout: 60000,
    });
    const page = browser.pages()[0] || await browser.newPage();
    const form = await page.goto(`https://127.0.0.1:${webPort}/`, { timeout: 30000 });
    if (form.status() !== 200) throw new Error(`sign-up page answered ${form.status()}`);
    await page.screenshot({ path: path.join(artifacts, 'signup-form.png'), fullPage: true });

    const name = 'Browser_1';
    const password = 'a secret & more';
    await page.fill('#username', name);
    await page.fill('#password', password);
    await page.fill('#confirm', password);
    const [answer] = await Promise.all([
      page.waitForNavigation({ timeout: 30000 }),
      page.click('button[type=submit]'),
    ]);
    await page.screenshot({ path: path.join(artifacts, 'signup-done.png'), fullPage: true });
    if (answer.status() !== 200) throw new Error(`sign-up answered ${answer.status()}`);
    const heading = await page.textContent('h1');
    if (heading.trim() !== 'Account created') throw new Error(`success page shows ${JSON.stringify(heading)}`);
    const styled = await page.evaluate(() => getComputedStyle(document.querySelector('main')).maxWidth);
    if (styled !== '26em' && !styled.endsWith('px')) throw new Error(`style sheet not applied (${styled})`);
    await server.waitFor(`(web_server) created account: "${name}"`);

    // The game client signs in with the account at once, in another letter case.
    // The whole join must go through, and the server names the player by
    // the account's own spelling.
    let signin = '';
    try {
      signin = execFileSync(signinBinary, [String(gamePort), name.toLowerCase(), password], { timeout: 30000 })
        .toString();
    } catch (error) {
      throw new Error(`game sign-in failed: ${(error.stdout || '').toString().trim() || error.message}`);
    }
    console.log(signin.trim());
    if (!signin.includes(`account name: ${name}\n`)) throw new Error(`no account name ${name} in: ${signin}`);
    if (!signin.includes('joined: yes')) throw new Error(`the join did not go through: ${signin}`);
    await server.waitFor(`{${name}} connected to the server`);
    console.log('browser sign-up: 1 passed, 0 failed');
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (server) await server.stop();
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error.stack || String(error));
  console.log('browser sign-up: 0 passed, 1 failed');
  process.exit(1);
});
