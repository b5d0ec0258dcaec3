import { buildAndPreview, launchChromium, startDevService } from './env.mjs';
import { installFakeHost } from './fakeHost.mjs';
const service = await startDevService();
const site = await buildAndPreview();
const browser = await launchChromium();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on('pageerror', (e) => console.log('pageerror', e.message));
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') console.log('console', m.text()); });
  await installFakeHost(page, service.info);
  await page.goto(site.url + 'agent/chat');
  await page.waitForTimeout(2500);
  await page.screenshot({ path: '/tmp/cp/home.png' });
  await page.getByRole('button', { name: 'Repository or environment' }).click();
  await page.waitForTimeout(800);
  await page.screenshot({ path: '/tmp/cp/target.png' });
  await page.keyboard.type('web');
  await page.waitForTimeout(800);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForTimeout(800);
  await page.keyboard.press('Escape');
  await page.waitForTimeout(800);
  await page.screenshot({ path: '/tmp/cp/chosen.png' });
  await page.getByRole('button', { name: /^Model:/ }).click();
  await page.waitForTimeout(500);
  await page.screenshot({ path: '/tmp/cp/models.png' });
  await page.keyboard.press('Escape');
  await page.getByLabel('Message Vantorelle').fill('SCRIPT:hello please say hi');
  await page.keyboard.press('Enter');
  await page.waitForTimeout(4000);
  await page.screenshot({ path: '/tmp/cp/started.png' });
} finally {
  await browser.close(); await site.close(); service.stop();
}
