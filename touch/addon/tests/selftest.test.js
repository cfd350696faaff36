'use strict';
// Synthetic touches posted from JavaScript travel the whole path: the event queue on the
// host's loop, the gesture handling, the window's views and the touch log.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testing, tempDir, childEnv, runInChild } = require('./helpers');

// Runs `gesture(addon, kit, content, windowNumber)` after install in a child of its own
// (busy log lines are thinned per second, so gestures do not share a log).
function perform(t, gesture) {
  return runInChild(new Function('addon', 'kit', `return (async () => {
    addon.install('Selftest App', () => {});
    const { content, number } = addon.testing.makeWindow(400, 300, { key: true });
    return (${gesture.toString()})(addon, kit, content, number);
  })();`), { addon: testing, env: childEnv(tempDir(t, 'touch-selftest-')) });
}

// Kinds: 0 press, 1 release, 7 (any other value) drag.
test('a tap on a button delivers one press and one release', (t) => {
  const result = perform(t, async (addon, kit, content) => {
    const button = addon.testing.addView(content, 'button', 10, 10, 100, 40);
    addon.selftestPostTouch(button, 20, 20, 0);
    addon.selftestPostTouch(button, 21, 20, 1);
    const line = await kit.logged(addon, 'touch.tap ');
    return { line, types: addon.testing.viewEvents(button).map((e) => e.type) };
  });
  assert.equal(result.line, 'touch.tap view=NSButton window=key clicks=1');
  assert.deepEqual(result.types, [1, 2], 'left mouse down then up, once each');
});

test('a long press on a view with a menu becomes a right click', (t) => {
  const result = perform(t, async (addon, kit, content, number) => {
    const view = addon.testing.addView(content, 'view', 0, 0, 200, 200, { menu: true });
    addon.selftestPostTouch(view, 50, 50, 0);
    const line = await kit.logged(addon, 'touch.longpress ');
    addon.selftestPostTouch(view, 50, 50, 1);
    await kit.sleep(100);
    return { line, menus: addon.testing.openedMenus(number),
      types: addon.testing.viewEvents(view).map((e) => e.type) };
  });
  assert.equal(result.line, 'touch.longpress view=NSView -> rightMouseDown');
  assert.deepEqual(result.menus, ['Context']);
  assert.ok(!result.types.includes(1) && !result.types.includes(2),
    'the held left press and the release are never delivered');
});

test('a finger drag scrolls a scroll view with the content', (t) => {
  const result = perform(t, async (addon, kit, content) => {
    const scroll = addon.testing.addView(content, 'scroll', 0, 0, 200, 200,
      { documentWidth: 200, documentHeight: 1000, flipped: true });
    addon.selftestPostTouch(scroll, 50, 150, 0);
    addon.selftestPostTouch(scroll, 50, 100, 7);
    addon.selftestPostTouch(scroll, 50, 50, 7);
    addon.selftestPostTouch(scroll, 50, 50, 1);
    const line = await kit.logged(addon, 'touch.scroll ');
    await kit.until(() => (addon.testing.scrollOrigin(scroll)[1] === 100 ? true : undefined),
      'the scroll view to move');
    return { line, origin: addon.testing.scrollOrigin(scroll) };
  });
  assert.match(result.line, /^touch\.scroll view=\S+$/);
  assert.deepEqual(result.origin, [0, 100], 'moving the finger up 100 points shows 100 more');
});

test('a finger drag over a web view sends wheel steps began, changed, ended', (t) => {
  const result = perform(t, async (addon, kit, content) => {
    const web = addon.testing.addView(content, 'web', 0, 0, 300, 300);
    addon.selftestPostTouch(web, 100, 200, 0);
    addon.selftestPostTouch(web, 100, 150, 7);
    addon.selftestPostTouch(web, 100, 120, 7);
    addon.selftestPostTouch(web, 100, 120, 1);
    const line = await kit.logged(addon, 'touch.scroll ');
    const phases = await kit.until(() => {
      const seen = addon.testing.viewEvents(web).map((e) => e.phase);
      return seen.length >= 3 ? seen : undefined;
    }, 'three wheel steps');
    return { line, phases, classes: addon.testing.rootClasses(web) };
  });
  assert.equal(result.line, 'touch.scroll view=WKWebView');
  assert.deepEqual(result.phases, [1, 2, 4]);
  assert.ok(result.classes.includes('touch-ready'), 'the page is told a finger is in use');
});

test('a finger drag elsewhere is delivered as a mouse drag, also when posted at once', (t) => {
  const result = perform(t, async (addon, kit, content) => {
    const view = addon.testing.addView(content, 'view', 0, 0, 200, 200);
    // One turn of the loop sees the whole gesture: the held press must still come first.
    addon.selftestPostTouch(view, 50, 50, 0);
    addon.selftestPostTouch(view, 80, 50, 7);
    addon.selftestPostTouch(view, 90, 50, 7);
    addon.selftestPostTouch(view, 90, 50, 1);
    const line = await kit.logged(addon, 'touch.drag ');
    await kit.until(() => (addon.testing.viewEvents(view).length >= 4 ? true : undefined),
      'the whole gesture');
    await kit.sleep(50);
    return { line, types: addon.testing.viewEvents(view).map((e) => e.type) };
  });
  assert.equal(result.line, 'touch.drag view=NSView window=key');
  assert.deepEqual(result.types, [1, 6, 6, 2], 'press, two drags (kind 7), release');
});
