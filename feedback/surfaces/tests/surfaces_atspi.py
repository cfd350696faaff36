#!/usr/bin/env python3
"""The settings section, the contact row and the idea nudge through the accessibility
interface, in a stand-in embedding app (private Xvfb, session and accessibility buses).

1. "Report a bug", "Share an idea" and "Contact Us" of the section, pressed by their actions,
   each open the composer sheet with that kind selected ("Contact Us": "Send feedback"); the
   composer's Close ends the sheet.
2. The standalone "Contact Us" row does the same for praise.
3. The nudge's prompt appears with "Share an idea" and "Not now"; its "Share an idea" opens the
   composer sheet on idea and the prompt leaves.
"""
import argparse
import sys

from atspi_harness import Desktop, check

CARDS = {"idea": "Share an idea", "bug": "Report a bug", "praise": "Send feedback"}


def selected_card(sheet):
    checked = [c.name for c in sheet.find_all(role="radio button") if "checked" in c.states()]
    return checked[0] if len(checked) == 1 else None


def open_sheet(desktop, app, button, kind):
    button.do("Press")
    sheet = desktop.wait_until(
        lambda: next(iter(app.find_all(role="dialog", name="Send Feedback")), None),
        f"the composer sheet for {kind}")
    desktop.wait_until(lambda: selected_card(sheet) == CARDS[kind], f"{kind} selected")
    sheet.find(role="push button", name="Close").do("Press")
    desktop.wait_until(lambda: not app.find_all(role="dialog", name="Send Feedback"),
                       "Close ends the sheet")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--demo", required=True)
    args = parser.parse_args()
    with Desktop() as desktop:
        desktop.launch([args.demo], {"LOOMSTEAD_FEEDBACK_URL": "https://127.0.0.1:9",
                                     "FEEDBACK_REDUCE_MOTION": "1"})
        app = desktop.application("feedback_surfaces_demo")
        window = desktop.wait_until(lambda: app.find(name="Settings"), "the settings window")
        check(window.find(role="label", name="Feedback"), "the section's header")

        # 1 and 2. Every row by its press action; two rows are called "Contact Us".
        for name, kind in (("Report a bug", "bug"), ("Share an idea", "idea")):
            buttons = [b for b in window.find_all(role="push button", name=name)]
            check(len(buttons) >= 1, f"no {name!r} row")
            open_sheet(desktop, app, buttons[0], kind)
        contacts = window.find_all(role="push button", name="Contact Us")
        check(len(contacts) == 2, f"the section's and the row's Contact Us: {contacts}")
        for contact in contacts:
            open_sheet(desktop, app, contact, "praise")

        # 3. The nudge.
        # In reading order the section's "Share an idea" comes first, the nudge's second.
        shares = desktop.wait_until(
            lambda: (lambda found: found if len(found) == 2 else None)(
                window.find_all(role="push button", name="Share an idea")),
            "the nudge's Share an idea", timeout=15)
        share = shares[1]
        check(window.find(role="push button", name="Not now"), "the nudge's close button")
        check(window.find(role="label", name="Got an idea? It pays."), "the nudge's title")
        open_sheet(desktop, app, share, "idea")
        check(not window.find_all(role="push button", name="Not now"), "the prompt left")
    print("surfaces through AT-SPI: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
