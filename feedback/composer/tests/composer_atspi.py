#!/usr/bin/python3
"""The composer as assistive technology meets it: the real helper on a private X display and
accessibility bus, worked only through AT-SPI (actions, editable text, states) and the keyboard,
against the local feedback service.

1. Every control of the form is there with its role and name, and its press or toggle action
   does what a click does: an intent card toggled selects that intent (and the report carries
   it), the picture's remove button and the restore button work, the message box grows with a
   long text, a refusal shows in view and Send retries, Send sends, the code can be copied and
   Done closes the window.
2. Keyboard only: Tab walks the visible controls in order, the arrow keys move the intent,
   typing fills the fields, Space presses Send and Done.
3. Close through its action closes the composer; end of input still exits 0.
"""
import sys
import time

from atspi_harness import check
from feedback_session import png_bytes, run_checks

CARDS = {"idea": "Share an idea", "bug": "Report a bug", "praise": "Send feedback"}



def steady(desktop, read, what):
    """The value once two readings a quarter of a second apart agree."""
    seen = []

    def same_twice():
        seen.append(read())
        time.sleep(0.25)
        return len(seen) > 1 and seen[-1] == seen[-2]

    desktop.wait_until(same_twice, what)
    return seen[-1]

def selected_card(composer):
    checked = [c.name for c in composer.find_all(role="radio button") if "checked" in c.states()]
    check(len(checked) == 1, f"exactly one intent card checked: {checked}")
    return checked[0]


def through_accessibility(desktop, session):
    picture = png_bytes(320, 200)
    composer = session.compose(snapshot=picture)
    cards = {c.name: c for c in composer.find_all(role="radio button")}
    check(sorted(cards) == sorted(CARDS.values()), f"intent cards: {sorted(cards)}")
    check(selected_card(composer) == CARDS["idea"], "the composer opens on idea")

    # Toggling a card selects its intent; toggling the selected card keeps it selected.
    cards[CARDS["praise"]].do("Toggle")
    desktop.wait_until(lambda: selected_card(composer) == CARDS["praise"], "praise selected")
    message = composer.find(role="text", name="Message")
    desktop.wait_until(lambda: not composer.find_all(name=lambda n: "$10" in n),
                       "the reward line leaves with praise")
    cards[CARDS["bug"]].do("Toggle")
    cards[CARDS["bug"]].do("Toggle")
    desktop.wait_until(lambda: selected_card(composer) == CARDS["bug"], "bug stays selected")
    check(composer.find_all(name=lambda n: "$10" in n), "the reward line is back for bug")

    # The picture: remove it, bring it back, all through press actions.
    composer.find(role="push button", name="Remove the picture of this screen").do("Press")
    restore = desktop.wait_until(
        lambda: next(iter(composer.find_all(role="push button", name="This screen")), None),
        "the restore button")
    check(not composer.find_all(name="This screen picture"), "the tile is gone")
    restore.do("Press")
    desktop.wait_until(lambda: composer.find_all(name="This screen picture"), "the tile is back")

    # Send is unavailable until there is a message; then its press sends the report.
    send = composer.find(role="push button", name="Send")
    check("enabled" not in send.states() and not send.action_names(), "Send starts unavailable")
    check(composer.find_all(role="label", name=lambda n: n.startswith("Send is unavailable.")),
          "the hint says why")
    # The message box grows with a long text, up to the visible part of the form. Its resting
    # height is the one it takes with a short text, once the footer's hint has gone.
    message.set_text("The tab strip jumps.")
    desktop.wait_until(lambda: "enabled" in send.states(), "Send enabled by the words")
    resting = steady(desktop, lambda: message.extents()[3], "the box comes to rest")
    message.set_text("\n".join(f"line {i}" for i in range(12)))
    desktop.wait_until(lambda: message.extents()[3] > resting + 60, "the box grows with its text")
    message.set_text("The tab strip jumps.")
    desktop.wait_until(lambda: message.extents()[3] == resting, "the box back at its minimum")

    composer.find(role="text", name="Email").set_text(" sam@example.org ")
    desktop.wait_until(lambda: "enabled" in send.states(), "Send enabled by the message")
    check(message.text == "The tab strip jumps.", f"message text: {message.text!r}")

    # A refusal shows the service's words in view above the footer; Send again retries.
    session.plan("/report", [{"status": 403, "json": {"refusal": "rate",
                                                      "message": "Too many reports today."}}])
    send.do("Press")
    banner = desktop.wait_until(
        lambda: next(iter(composer.find_all(name="Too many reports today.")), None),
        "the refusal in the error banner")
    _, window_y, _, window_height = composer.extents()
    _, send_y, _, _ = send.extents()
    _, banner_y, _, banner_height = banner.extents()
    check(window_y < banner_y and banner_y + banner_height <= send_y,
          f"the banner is in view above the footer: {banner.extents()} vs Send {send.extents()}")
    check(not session.reports(), "a refused report is not stored")
    desktop.wait_until(lambda: "enabled" in send.states(), "Send enabled after the refusal")
    send.do("Press")
    code = desktop.wait_until(
        lambda: next(iter(composer.find_all(role="push button",
                                            name=lambda n: n.startswith("Copy reference code "))),
                     None), "the success view")
    reports = session.reports()
    check(len(reports) == 1, f"one report stored: {len(reports)}")
    document = reports[0]
    check(document.get("intent") == "bug", f"the report carries the intent shown: {document}")
    check(document.get("message") == "The tab strip jumps.", "message sent")
    check(document.get("contact") == "sam@example.org", "contact trimmed and sent")
    check(document.get("screenshot_url") and "screenshot_urls" not in document,
          f"the one picture went with it: {document.get('screenshot_url')!r}")
    check(code.name.endswith(session.stored_codes()[0]), f"the code shown: {code.name}")

    code.do("Press")
    composer.find(role="push button", name="Done").do("Press")
    desktop.wait_until(session.composer_closed, "Done closes the composer")


def keyboard_only(desktop, session):
    composer = session.compose(snapshot=None)
    desktop.wait_until(lambda: "active" in composer.states(), "the composer active")

    def focused():
        found = [n for n in composer.walk() if "focused" in n.states()]
        return found[0] if found else None

    # Tab walks the controls a person sees, in reading order, and comes round again.
    order = []
    for _ in range(12):
        desktop.keys("Tab")
        node = desktop.wait_until(focused, "a focused control")
        order.append((node.role, node.name))
        if len(order) > 1 and order[-1] == order[0]:
            break
    # The pictures section's add buttons sit between the message and the address; Paste is
    # skipped while the clipboard holds no picture.
    expected_start = [("radio button", CARDS["idea"]), ("text", "Message"),
                      ("push button", "Photos"),
                      ("push button", "Add a photo, scan or sketch from your iPhone or iPad"),
                      ("push button", "File"), ("push button", "Sketch"), ("text", "Email")]
    check(order[:7] == expected_start, f"Tab order: {order}")
    check(("push button", "Close") in order, f"Close is reachable by Tab: {order}")
    check(not any(role in ("filler", "scroll pane") for role, _ in order),
          f"Tab stops only at controls: {order}")

    # Back to the cards: the arrow keys move the selection.
    while focused().role != "radio button":
        desktop.keys("Tab")
    desktop.keys("Right")
    desktop.wait_until(lambda: selected_card(composer) == CARDS["bug"], "Right selects bug")
    desktop.keys("Right")
    desktop.wait_until(lambda: selected_card(composer) == CARDS["praise"], "Right selects praise")
    desktop.keys("Left")
    desktop.wait_until(lambda: selected_card(composer) == CARDS["bug"], "Left selects bug")

    desktop.keys("Tab")
    desktop.wait_until(lambda: focused().name == "Message", "Tab reaches the message")
    desktop.type("Typed by keys")
    while focused().name != "Email":
        desktop.keys("Tab")
    desktop.type("kim@example.org")
    while focused().name != "Send":
        desktop.keys("Tab")
    desktop.keys("space")
    done = desktop.wait_until(
        lambda: next(iter(composer.find_all(role="push button", name="Done")), None),
        "the success view after Space on Send")
    document = session.reports()[-1]
    check((document.get("intent"), document.get("message"), document.get("contact"))
          == ("bug", "Typed by keys", "kim@example.org"), f"keyboard report: {document}")
    done.grab_focus()
    desktop.wait_until(lambda: "focused" in done.states(), "Done focused")
    desktop.keys("space")
    desktop.wait_until(session.composer_closed, "Space on Done closes the composer")


def close_action(desktop, session):
    composer = session.compose(snapshot=png_bytes(64, 48))
    composer.find(role="push button", name="Close").do("Press")
    desktop.wait_until(session.composer_closed, "Close closes the composer")
    check(session.end_input() == 0, "the helper exits 0 at the end of input")


def main():
    def checks(desktop, session):
        through_accessibility(desktop, session)
        keyboard_only(desktop, session)
        close_action(desktop, session)

    return run_checks(checks, "ok: the composer through AT-SPI and the keyboard")


if __name__ == "__main__":
    sys.exit(main())
