#!/usr/bin/env bash
# Demo: node loads the touch add-on, installs touch handling, posts synthetic touches into an
# in-memory host window (a tap on a button, a long press on a view with a menu, a drag over a
# web view) and prints what the add-on wrote to its touch log.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
addon=$PWD/$build/touch/VelloroTouchTesting.node
[ -f "$addon" ] || { echo "the touch add-on is not built (make demo builds it)" >&2; exit 1; }

state=$(mktemp -d /tmp/touch-demo.XXXXXX)
trap 'rm -rf "$state"' EXIT INT TERM

XDG_STATE_HOME=$state VELLORO_TOUCH=$addon node -e '
const fs = require("node:fs");
const touch = require(process.env.VELLORO_TOUCH);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
(async () => {
  touch.install("Demo Host", (inUse) => console.log(`onFinger(${inUse})`));
  console.log(`installed: ${touch.installed()}, keychain: ${touch.keychainState()}`);
  touch.log("demo.start host=node");

  // A window of the host with a button, a view with a menu and a web page.
  const { content } = touch.testing.makeWindow(600, 400, { key: true });
  const button = touch.testing.addView(content, "button", 20, 340, 120, 40);
  const menuView = touch.testing.addView(content, "view", 20, 20, 200, 300, { menu: true });
  const web = touch.testing.addView(content, "web", 240, 20, 340, 300);

  touch.selftestPostTouch(button, 30, 20, 0);           // press
  touch.selftestPostTouch(button, 31, 20, 1);           // release: a tap
  await sleep(200);
  touch.selftestPostTouch(menuView, 50, 50, 0);         // held for 0.5 s: a right click
  await sleep(700);
  touch.selftestPostTouch(menuView, 50, 50, 1);
  touch.selftestPostTouch(web, 100, 200, 0);            // a drag over the page: wheel steps
  touch.selftestPostTouch(web, 100, 150, 2);
  touch.selftestPostTouch(web, 100, 100, 2);
  touch.selftestPostTouch(web, 100, 100, 1);
  await sleep(200);
  console.log(`page root classes: ${touch.testing.rootClasses(web).join(" ")}`);
  touch.log("demo.end");

  const file = touch.testing.flushLog();
  console.log(`-- ${file}`);
  process.stdout.write(fs.readFileSync(file, "utf8"));
})();
'
