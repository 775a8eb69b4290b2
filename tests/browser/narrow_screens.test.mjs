// The page on a phone's screen (360 and 390 px wide) and on a desktop's: every toolbar action in
// reach, the sidebar out of the way until asked for, the search box whole, the details below the
// list; and a context menu opened from the keyboard starts on its first item.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { addTorrents, launchBrowser, login, openPage, screenshot, startStack } from './support/harness.mjs';

let stack;
let browser;

before(async () => {
    stack = await startStack({ torrents: [{ name: 'phone.bin' }] });
    await addTorrents(stack);
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await stack?.stop();
});

async function openAt(width, height) {
    const page = await openPage(browser, stack, '', {
        viewport: { width, height },
        isMobile: width < 700,
        hasTouch: width < 700,
    });
    await login(page, stack);
    await page.waitForFunction(() => window.Ostrel?.app?.connected === true);
    await page.getByTestId('grid-row').first().waitFor();
    return page;
}

// Whether the element is shown and lies wholly inside the page's width.
async function withinWidth(locator, width) {
    const box = await locator.boundingBox();
    return box !== null && box.width > 0 && box.x >= 0 && box.x + box.width <= width + 0.5;
}

const toolbarButtons = (page) => page.getByTestId('main-window').locator('.ostrel-toolbar button:visible');
const menuItem = (page, text) =>
    page
        .getByTestId('toolbar-more-menu')
        .locator('[role^="menuitem"]')
        .filter({ hasText: new RegExp(`^${text}$`) });

describe('a phone', () => {
    for (const [width, height] of [
        [360, 740],
        [390, 844],
    ]) {
        test(`at ${width}x${height} every part of the page is in reach`, async () => {
            const page = await openAt(width, height);
            // Laid out for the device's width, not a desktop's shrunk.
            assert.equal(await page.evaluate(() => window.innerWidth), width);
            assert.ok(
                await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
                'nothing wider than the screen'
            );

            const buttons = await toolbarButtons(page).all();
            assert.ok(buttons.length >= 4, 'the toolbar shows its main buttons');
            for (const button of buttons) {
                const name = await button.getAttribute('data-testid');
                assert.ok(await withinWidth(button, width), `${name} lies within the screen`);
            }
            assert.ok(await withinWidth(page.getByTestId('search-box'), width), 'the search box is whole');

            // The sidebar starts closed and opens over the list.
            const sidebar = page.getByTestId('sidebar');
            assert.equal(await sidebar.isVisible(), false, 'the sidebar starts closed');
            await page.getByTestId('toolbar-sidebar').click();
            await sidebar.waitFor({ state: 'visible' });
            assert.ok(await withinWidth(sidebar, width), 'the open sidebar fits the screen');
            await screenshot(page, `narrow-${width}-sidebar`);
            await page.getByTestId('toolbar-sidebar').click();
            await sidebar.waitFor({ state: 'hidden' });
            // Choosing a filter closes it again.
            await page.getByTestId('toolbar-sidebar').click();
            await sidebar.locator('[data-id="state:Seeding"] .ui-tree-row').click();
            await sidebar.waitFor({ state: 'hidden' });
            await page.getByTestId('toolbar-sidebar').click();
            await sidebar.locator('[data-id="state:All"] .ui-tree-row').click();
            await sidebar.waitFor({ state: 'hidden' });
            await page.getByTestId('grid-row').first().waitFor();

            // The details lie below the list, across the width.
            const grid = await page.getByTestId('torrent-grid').boundingBox();
            const details = await page.getByTestId('details-panel').boundingBox();
            assert.ok(details.y >= grid.y + grid.height - 1, 'the details below the list');
            assert.ok(details.width >= width - 2, 'the details as wide as the screen');
            await screenshot(page, `narrow-${width}`);
            await page.getByTestId('grid-row').first().click();
            await screenshot(page, `narrow-${width}-details`);

            // The actions that no longer fit are in the More menu, and work from there.
            await page.getByTestId('toolbar-more').click();
            for (const text of ['Preferences', 'Connection Manager', 'Log out'])
                assert.ok(await withinWidth(menuItem(page, text), width), `${text} in reach`);
            await screenshot(page, `narrow-${width}-more`);
            await menuItem(page, 'Preferences').click();
            await page.getByTestId('preferences-window').waitFor({ state: 'visible' });
            await page.getByTestId('preferences-cancel').click();
            await page.getByTestId('toolbar-more').click();
            await menuItem(page, 'Log out').click();
            await page.getByTestId('login-window').waitFor({ state: 'visible' });
            assert.deepEqual(page.errors, []);
            await page.context().close();
        });
    }
});

describe('a desktop', () => {
    test('keeps its layout: every button in the toolbar, the sidebar beside the list', async () => {
        const page = await openAt(1280, 800);
        for (const id of ['toolbar-preferences', 'toolbar-connection-manager', 'toolbar-logout', 'toolbar-queue-up'])
            assert.ok(await page.getByTestId(id).isVisible(), `${id} shown`);
        for (const id of ['toolbar-more', 'toolbar-sidebar'])
            assert.equal(await page.getByTestId(id).isVisible(), false, `${id} only on narrow screens`);
        const sidebar = await page.getByTestId('sidebar').boundingBox();
        const grid = await page.getByTestId('torrent-grid').boundingBox();
        assert.ok(sidebar && sidebar.x + sidebar.width <= grid.x + 1, 'the sidebar beside the list');
        assert.deepEqual(page.errors, []);
        await page.context().close();
    });

    test('a context menu opened with Shift+F10 starts on its first item', async () => {
        const page = await openAt(1280, 800);
        await page.getByTestId('grid-row').first().click();
        await page.keyboard.press('Shift+F10');
        const menu = page.getByTestId('torrent-menu');
        await menu.waitFor({ state: 'visible' });
        await page.waitForFunction(() =>
            document.activeElement?.closest?.('[data-testid="torrent-menu"]')?.matches('.ui-menu')
        );
        const focused = await page.evaluate(() => document.activeElement.textContent.trim());
        assert.equal(focused, 'Pause');
        // The arrow keys go on from there.
        await page.keyboard.press('ArrowDown');
        assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Resume');
        await page.keyboard.press('Escape');
        await menu.waitFor({ state: 'detached' });
        assert.deepEqual(page.errors, []);
        await page.context().close();
    });
});
