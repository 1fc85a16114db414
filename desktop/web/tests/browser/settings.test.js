// The settings view: the host's name, the start-at-login switch, the
// identity, and the state after each failure.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { StandInShell, openPanel, snapshot, useBrowser } from './harness.js';

useBrowser();

const NOW = Date.UTC(2026, 11, 16, 18, 0, 0);
// The stored relay settings when none were ever saved.
const NO_PRIVATE_RELAY = { enabled: false, relay_url: 'https://relay.quorvel.invalid/', has_access_key: false };

async function openSettings(handlers = {}, { colorScheme, snap = snapshot() } = {}) {
  let current = snap;
  const shell = new StandInShell({
    get_snapshot: () => current,
    get_autostart: () => ({ enabled: false }),
    get_network_settings: () => NO_PRIVATE_RELAY,
    ...handlers,
  });
  const panel = await openPanel({ shell, clock: NOW, colorScheme });
  const { page } = panel;
  await page.locator('.status-text').getByText('运行中').waitFor();
  await panel.emit('show-settings');
  await page.getByRole('heading', { name: '设置' }).waitFor();
  return { shell, panel, page, setSnapshot: (s) => { current = s; } };
}

test('the host name: sent trimmed, kept as typed, saved until the next edit, refused when blank or unchanged', async () => {
  const saved = [];
  const { shell, panel, page, setSnapshot } = await openSettings({
    update_settings: ({ settings }) => {
      saved.push(settings);
      setSnapshot(snapshot({ revision: '43', settings: { device_name: settings.device_name } }));
      return null;
    },
  });
  const field = page.getByLabel('主机名称');
  const save = page.locator('.field button');
  assert.equal(await field.inputValue(), 'Quorvel');
  assert.equal(await field.getAttribute('id'), 'device-name');
  assert.equal(await save.textContent(), '保存名称');
  assert.equal(await save.isDisabled(), true, 'equal to the current name');
  await field.fill('   ');
  assert.equal(await save.isDisabled(), true, 'blanks only');
  await field.fill('  Studio Mac  ');
  await save.click();
  await save.getByText('已保存').waitFor();
  assert.deepEqual(saved, [{ device_name: 'Studio Mac' }]);
  assert.equal(await field.inputValue(), '  Studio Mac  ');
  await shell.waitForCall('get_snapshot', 2);
  await field.press('End');
  await field.press('Backspace');
  assert.equal(await save.textContent(), '保存名称');
  await field.fill('Studio Mac');
  assert.equal(await save.isDisabled(), true, 'equal to the name the new snapshot carries');
  // The field takes at most 64 characters.
  await field.fill('');
  await field.pressSequentially('x'.repeat(65));
  assert.equal((await field.inputValue()).length, 64);
  await panel.close();
});

test('a refused name: the daemon message, the name kept, saved cleared', async () => {
  const { page, panel } = await openSettings({
    update_settings: () => {
      throw { code: 'invalid_params', message: 'Name must contain 1 to 80 printable characters.' };
    },
  });
  const field = page.getByLabel('主机名称');
  await field.fill('bad\u0007name');
  await page.locator('.field button').click();
  await page.getByRole('alert').getByText('Name must contain 1 to 80 printable characters.').waitFor();
  assert.equal(await field.inputValue(), 'bad\u0007name');
  assert.equal(await page.locator('.field button').textContent(), '保存名称');
  await panel.close();
});

test('start at login: read once, switched through set_autostart, one command of the view at a time', async () => {
  let enabled = false;
  const { shell, page, panel } = await openSettings({ get_autostart: () => ({ enabled }) });
  const sets = shell.hold('set_autostart');
  const toggle = page.getByRole('switch', { name: '登录时启动' });
  await page.waitForFunction(() => !document.querySelector('[role=switch]').disabled);
  assert.equal(await toggle.getAttribute('aria-checked'), 'false');
  assert.equal(await page.getByText('尚未读取系统登录启动状态').count(), 0);
  await toggle.click();
  await shell.waitForCall('set_autostart');
  assert.deepEqual(shell.argsOf('set_autostart'), [{ enabled: true }]);
  await page.getByLabel('主机名称').fill('Other');
  assert.equal(await page.locator('.field button').isDisabled(), true, 'no save while the switch runs');
  assert.equal(await toggle.isDisabled(), true);
  enabled = true;
  sets[0].resolve({ enabled: true });
  await page.waitForFunction(() => document.querySelector('[role=switch]').getAttribute('aria-checked') === 'true');
  assert.equal(await page.locator('.field button').isEnabled(), true);
  assert.equal(shell.count('get_autostart'), 1);
  await panel.screenshot('settings-light');
  await panel.close();
});

test('start at login failures: at opening, on a change, and when the read-back fails too', async () => {
  const cases = [
    {
      name: 'read fails at opening',
      handlers: { get_autostart: () => { throw { code: 'native_error', message: '无法读取系统登录启动状态。' }; } },
      click: false,
      message: '无法读取系统登录启动状态。',
      checked: 'false',
      unknown: true,
    },
    {
      name: 'change fails, read-back works',
      reads: [{ enabled: false }, { enabled: false }],
      click: true,
      message: '无法修改登录启动，请检查系统设置或查看日志。',
      checked: 'false',
      unknown: false,
    },
    {
      name: 'change fails and the read-back fails',
      reads: [{ enabled: true }, null],
      click: true,
      message: '无法修改登录启动，请检查系统设置或查看日志。',
      checked: 'false',
      unknown: true,
    },
  ];
  for (const c of cases) {
    const reads = c.reads ? [...c.reads] : null;
    const handlers = c.handlers ?? {
      get_autostart: () => {
        const next = reads.shift();
        if (!next) throw { code: 'native_error', message: '无法读取系统登录启动状态。' };
        return next;
      },
      set_autostart: () => {
        throw { code: 'native_error', message: '无法修改登录启动，请检查系统设置或查看日志。' };
      },
    };
    const { shell, page, panel } = await openSettings(handlers);
    const toggle = page.getByRole('switch', { name: '登录时启动' });
    if (c.click) {
      await page.waitForFunction(() => !document.querySelector('[role=switch]').disabled);
      await toggle.click();
      await shell.waitForCall('get_autostart', 2);
    }
    await page.locator('.settings').getByRole('alert').getByText(c.message).waitFor();
    await page.locator('.field button').getByText('保存名称').waitFor();
    assert.equal(await toggle.getAttribute('aria-checked'), c.checked, c.name);
    assert.equal(await toggle.isDisabled(), c.unknown, c.name);
    assert.equal(await page.getByText('尚未读取系统登录启动状态').count(), c.unknown ? 1 : 0, c.name);
    await panel.close();
  }
});

test('identity, later snapshots, version and exit rows; settings without a snapshot', async () => {
  const { page, panel } = await openSettings({}, {
    snap: snapshot({ network: { state: 'starting', endpoint_id: null } }),
  });
  const endpoint = page.locator('.settings code');
  assert.equal(await endpoint.textContent(), '等待网络服务启动');
  await page.getByText('Quorvel 0.1.0').waitFor();
  const id = 'f'.repeat(64);
  await panel.emit('tessel-snapshot', snapshot({ revision: '43', network: { endpoint_id: id }, settings: { device_name: 'Renamed elsewhere' } }));
  await endpoint.getByText(id).waitFor();
  assert.equal(await page.getByLabel('主机名称').inputValue(), 'Quorvel', 'a later snapshot leaves the field alone');
  assert.equal(await page.locator('.field button').isEnabled(), true, 'compared with the new name');
  const width = await endpoint.evaluate((el) => [el.scrollWidth, el.clientWidth]);
  assert.equal(width[0], width[1], 'a long identifier wraps');
  await panel.screenshot('settings-identity-light');
  await page.locator('.settings').getByRole('button', { name: '退出应用' }).click();
  await page.getByRole('dialog', { name: '退出 Quorvel' }).waitFor();
  await panel.close();

  const shell = new StandInShell();
  shell.hold('get_snapshot');
  const bare = await openPanel({ shell, clock: NOW });
  await bare.emit('show-settings');
  await bare.page.getByText('服务启动后可修改设置。').waitFor();
  await bare.page.getByRole('button', { name: '退出应用' }).click();
  await bare.page.getByRole('dialog', { name: '退出 Quorvel' }).waitFor();
  await bare.close();
});

test('the connection row tells what holds: direct only, a private relay, a relay in use', async () => {
  const base = snapshot();
  const direct = snapshot({ devices: [{ ...base.devices[0], path_kind: 'direct' }, base.devices[1]] });
  const cases = [
    // [name, relay settings answer, snapshot, title, note]
    ['no relay', () => NO_PRIVATE_RELAY, direct, '仅直连',
      '设备需能直接连到这台主机（例如在同一网络中）。本版本不提供公共中继，使用移动数据的手机可能无法连接。'],
    ['a private relay', () => ({ enabled: true, relay_url: 'https://relay.example.test/', has_access_key: true }), direct,
      '优先直连 · 私有中继', '直连不可用时通过私有中继 https://relay.example.test/ 连接。'],
    ['a device online through a relay', () => NO_PRIVATE_RELAY, base, '优先直连 · 中继',
      '直连不可用时通过中继连接，已有设备经由中继在线。'],
    ['the relay settings unreadable', () => {
      throw { code: 'credential_error', message: '无法访问系统中继凭据，请解锁钥匙串后重试。' };
    }, direct, '连接方式未知', '无法访问系统中继凭据，请解锁钥匙串后重试。'],
  ];
  for (const [name, answer, snap, title, note] of cases) {
    const { page, panel, shell } = await openSettings({ get_network_settings: answer }, { snap });
    const row = page.locator('.connection');
    await row.locator('.setting-title').getByText(title, { exact: true }).waitFor();
    assert.equal(await row.locator('.setting-note').textContent(), note, name);
    assert.equal(await page.getByText('自动使用中继').count(), 0, `${name}: no promise of a relay`);
    assert.deepEqual(shell.argsOf('get_network_settings'), [{}], name);
    await panel.screenshot(`settings-connection-${name.replaceAll(' ', '-')}-light`);
    await panel.close();
  }
});

test('the settings view in the dark', async () => {
  const { page, panel } = await openSettings({ get_autostart: () => ({ enabled: true }) }, { colorScheme: 'dark' });
  await page.waitForFunction(() => document.querySelector('[role=switch]').getAttribute('aria-checked') === 'true');
  await panel.screenshot('settings-dark');
  await panel.close();
});

test('the connection row tells a stored relay from one the host is registered at, and says why not', async () => {
  const url = 'https://relay.example.test/';
  const item = 'dev.agent-tessel.desktop.relay / private-relay-v1';
  const stored = (state, reason = null, extra = {}) => ({
    enabled: true, relay_url: url, has_access_key: true, relay_state: { state, reason, keyring_item: null }, ...extra,
  });
  const base = snapshot();
  const direct = snapshot({ devices: [{ ...base.devices[0], path_kind: 'direct' }, base.devices[1]] });
  const cases = [
    // [name, get_network_settings answer, title, note]
    ['default', { ...NO_PRIVATE_RELAY, relay_state: { state: 'default', reason: null, keyring_item: null } }, '仅直连',
      '设备需能直接连到这台主机（例如在同一网络中）。本版本不提供公共中继，使用移动数据的手机可能无法连接。'],
    ['registered', stored('registered'), '优先直连 · 私有中继', `直连不可用时通过私有中继 ${url} 连接。`],
    ['configured', stored('configured'), '私有中继尚未启用', `私有中继 ${url} 已保存，重新启动应用后生效；在此之前设备需能直接连到这台主机。`],
    ['connecting', stored('connecting'), '正在连接私有中继', `正在连接私有中继 ${url}，连接成功前设备需能直接连到这台主机。`],
    ['failed', stored('failed', "the relay's certificate is not trusted"), '私有中继不可用',
      `无法连接私有中继 ${url}：the relay's certificate is not trusted。在此期间设备需能直接连到这台主机。`],
    ['invalid', { ...NO_PRIVATE_RELAY, relay_state: { state: 'invalid', reason: 'relay_url must be an https URL with no path', keyring_item: item } },
      '私有中继设置无效',
      `钥匙串项目 ${item} 无法使用：relay_url must be an https URL with no path。主机改用默认设置，设备需能直接连到这台主机。`],
    ['an ill-shaped state reads as before', { enabled: true, relay_url: url, has_access_key: true, relay_state: { state: 'up' } },
      '优先直连 · 私有中继', `直连不可用时通过私有中继 ${url} 连接。`],
  ];
  for (const [name, answer, title, note] of cases) {
    const { page, panel } = await openSettings({ get_network_settings: () => answer }, { snap: direct });
    const row = page.locator('.connection');
    await row.locator('.setting-title').getByText(title, { exact: true }).waitFor();
    assert.equal(await row.locator('.setting-note').textContent(), note, name);
    assert.equal(await page.getByText('请输入有效的 HTTPS 中继地址与访问密钥。').count(), 0, name);
    await panel.screenshot(`settings-relay-${name.replaceAll(' ', '-')}-light`);
    await panel.close();
  }
});

test('the connection row reads the relay state again on every change notice', async () => {
  let answer = { enabled: true, relay_url: 'https://relay.example.test/', has_access_key: true,
    relay_state: { state: 'connecting', reason: null, keyring_item: null } };
  const { page, panel, shell } = await openSettings({ get_network_settings: () => answer }, { colorScheme: 'dark' });
  const title = page.locator('.connection .setting-title');
  await title.getByText('正在连接私有中继', { exact: true }).waitFor();
  answer = { ...answer, relay_state: { state: 'failed', reason: 'the relay is full', keyring_item: null } };
  await panel.emit('tessel-changed');
  await title.getByText('私有中继不可用', { exact: true }).waitFor();
  await page.locator('.connection .setting-note').getByText('the relay is full', { exact: false }).waitFor();
  await panel.screenshot('settings-relay-failed-dark');
  answer = { ...answer, relay_state: { state: 'registered', reason: null, keyring_item: null } };
  await panel.emit('tessel-changed');
  await title.getByText('优先直连 · 私有中继', { exact: true }).waitFor();
  assert.equal(shell.count('get_network_settings'), 3);
  await panel.close();
});
