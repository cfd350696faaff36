#!/usr/bin/python3
"""The pictures section and the markup editor as assistive technology meets them: the real
helper on a private X display and accessibility bus, worked through AT-SPI press actions, the
keyboard and the X pointer.

1. Keyboard only: Space on Sketch opens the editor, Return uses the blank page.
2. Sketch's press opens the editor as a sheet over a blank page; a pen's toggle selects it; a
   drawing with the pointer and Use's press add a second sketch tile.
3. A tile's press opens the editor; a drag with the pointer draws; Undo's press takes it back;
   Cancel with marks asks "Discard your marks?", "Keep drawing" keeps them, Escape asks again,
   "Discard marks" closes and the picture stays as it was.
4. File's press opens the file dialog, Escape closes it. (The phone's menu is a popup that
   Qt 6.4 does not publish over AT-SPI; its unit test opens it.)
5. Tab walks the add row, then each tile and its remove button, then the e-mail field; Space
   on a remove button gives the keys to the next tile, and the tiles that stay are the same
   accessible objects as before.
6. A large picture another X client holds on the clipboard: Paste's press and Ctrl+V in the
   message box each bring it in as a pasted picture, and the message keeps no text.
7. Real XDND drags from another X client: a picture file dropped on the message box, on the
   e-mail field and on a tile becomes a picture and leaves the text alone; text dropped on the
   message box stays text.
"""
import os
import subprocess
import sys
import tempfile

from atspi_harness import check
from feedback_session import png_bytes, run_checks



def pointer_drag(desktop, canvas, start, end):
    x, y, w, h = canvas.extents()
    points = [(int(x + w * (start[0] + (end[0] - start[0]) * t / 8)),
               int(y + h * (start[1] + (end[1] - start[1]) * t / 8))) for t in range(9)]
    command = ["xdotool", "mousemove", "--sync", str(points[0][0]), str(points[0][1]),
               "mousedown", "1"]
    for px, py in points[1:]:
        command += ["mousemove", "--sync", str(px), str(py)]
    command += ["mouseup", "1"]
    subprocess.run(command, env=desktop.env, check=True, timeout=20)


def editor_open(session, canvas_name):
    return next(iter(session.app.find_all(name=canvas_name)), None)


def sketch_by_press(desktop, session, composer):
    composer.find(role="push button", name="Sketch").do("Press")
    desktop.wait_until(lambda: editor_open(session, "A blank page to draw on"), "the sketch sheet")
    yellow = session.app.find(name="Yellow pen")
    yellow.do("Toggle")
    desktop.wait_until(lambda: "checked" in yellow.states(), "the yellow pen selected")
    check("checked" not in session.app.find(name="Red pen").states(), "one pen at a time")
    check(session.app.find_all(role="push button", name="Use the blank page"),
          "Use names the blank page")
    pointer_drag(desktop, editor_open(session, "A blank page to draw on"), (0.2, 0.2), (0.7, 0.8))
    use = desktop.wait_until(
        lambda: next(iter(session.app.find_all(role="push button", name="Use the marked picture")),
                     None), "the drawing counts as a mark")
    use.do("Press")
    desktop.wait_until(lambda: not editor_open(session, "A blank page to draw on"),
                       "the sheet closes after Use")
    desktop.wait_until(lambda: composer.find_all(name="3 of 6"), "the count says 3 of 6")
    check(len(composer.find_all(name="Sketch picture")) == 2, "two sketch tiles")


def marks_undo_and_cancel(desktop, session, composer):
    composer.find(name="This screen picture").do("Press")
    canvas = desktop.wait_until(lambda: editor_open(session, "The picture you are marking up"),
                                "the markup sheet")
    undo = session.app.find(role="push button", name="Undo the last mark")
    check("enabled" not in undo.states(), "Undo starts unavailable")
    pointer_drag(desktop, canvas, (0.2, 0.3), (0.8, 0.6))
    desktop.wait_until(lambda: "enabled" in undo.states(), "a drag leaves a mark")
    check(session.app.find_all(name="Use the marked picture"), "Use names the marked picture")
    undo.do("Press")
    desktop.wait_until(lambda: "enabled" not in undo.states(), "Undo takes the mark back")
    pointer_drag(desktop, canvas, (0.3, 0.3), (0.6, 0.7))
    desktop.wait_until(lambda: "enabled" in undo.states(), "a second mark")

    session.app.find(role="push button", name="Cancel").do("Press")
    keep = desktop.wait_until(
        lambda: next(iter(session.app.find_all(role="push button", name="Keep drawing")), None),
        "Discard your marks? asked")
    check(session.app.find_all(name=lambda n: n and "Discard your marks?" in n),
          "the question is shown")
    keep.do("Press")
    desktop.wait_until(lambda: not session.app.find_all(name="Keep drawing"), "the question goes")
    check(editor_open(session, "The picture you are marking up"), "Keep drawing keeps the editor")
    check("enabled" in undo.states(), "and the marks")

    desktop.keys("Escape")
    discard = desktop.wait_until(
        lambda: next(iter(session.app.find_all(role="push button", name="Discard marks")), None),
        "Escape asks again")
    discard.do("Press")
    desktop.wait_until(lambda: not editor_open(session, "The picture you are marking up"),
                       "Discard marks closes the editor")
    check(composer.find_all(name="This screen picture"), "the picture stays unmarked")


def keyboard_sketch(desktop, session, composer):
    sketch = composer.find(role="push button", name="Sketch")
    sketch.grab_focus()
    desktop.wait_until(lambda: "focused" in sketch.states(), "Sketch focused")
    desktop.keys("space")
    desktop.wait_until(lambda: editor_open(session, "A blank page to draw on"), "Space opens it")
    desktop.wait_until(lambda: any("active" in n.states()
                                   for n in session.app.find_all(name="Sketch", role="dialog")),
                       "the sheet takes the keys")
    desktop.keys("Return")
    desktop.wait_until(lambda: composer.find_all(name="Sketch picture"), "Return uses the page")
    check(composer.find_all(name="2 of 6"), "the count says 2 of 6")


def file_dialog(desktop, session, composer):
    composer.find(role="push button", name="File").do("Press")
    dialog = desktop.wait_until(
        lambda: next(iter(session.app.find_all(
            name="Choose pictures to send with your feedback")), None), "the file dialog")
    check(dialog.role in ("dialog", "frame", "file chooser"), f"a dialog: {dialog.role}")
    desktop.wait_until(lambda: "active" in dialog.states(), "the file dialog takes the keys")
    desktop.keys("Escape")
    desktop.wait_until(lambda: not session.app.find_all(
        name="Choose pictures to send with your feedback"), "Escape closes the file dialog")


def focused_name(composer):
    names = [n.name for n in composer.find_all() if "focused" in n.states()]
    return names[0] if len(names) == 1 else names


def tab_order_and_removal(desktop, session, composer):
    screen_tile = composer.find(name="This screen picture")
    sketch = composer.find(role="push button", name="Sketch")
    sketch.grab_focus()
    desktop.wait_until(lambda: "focused" in sketch.states(), "Sketch focused")
    expected = ["This screen picture", "Remove the picture of this screen", "Sketch picture",
                "Remove the sketch picture", "Sketch picture", "Remove the sketch picture",
                "Email"]
    for name in expected:
        desktop.keys("Tab")
        desktop.wait_until(lambda: focused_name(composer) == name,
                           f"Tab reaches {name} (focus on {focused_name(composer)})")
    desktop.keys("shift+Tab", "shift+Tab", "shift+Tab")
    desktop.wait_until(lambda: focused_name(composer) == "Remove the sketch picture",
                       "back on the first sketch's remove button")
    desktop.keys("space")
    desktop.wait_until(lambda: composer.find_all(name="2 of 6"), "the sketch is removed")
    desktop.wait_until(lambda: focused_name(composer) == "Sketch picture",
                       f"the keys go to the next tile (focus on {focused_name(composer)})")
    check(screen_tile.name == "This screen picture", "the tile that stayed is the same object")


def noisy_png(width, height, seed):
    """A PNG that compresses badly, like a photo: megabytes, sent over X in pieces."""
    import random
    import struct
    import zlib
    rng = random.Random(seed)
    raw = b"".join(b"\x00" + rng.randbytes(width * 3) for _ in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 1))
            + chunk(b"IEND", b""))


def paste_from_another_client(desktop, session, composer):
    message = composer.find(role="text", name="Message")
    before = message.text
    tiles = lambda: len(composer.find_all(name="Pasted picture"))
    with tempfile.TemporaryDirectory(prefix="clipboard-pictures-") as folder:
        for i, paste in enumerate(("press", "ctrl+v")):
            path = os.path.join(folder, f"copied-{i}.png")
            with open(path, "wb") as out:
                out.write(noisy_png(1600, 1200, i))  # about 6 MB
            owner = desktop.launch([session.drag_source, "--copy-png", path],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                desktop.wait_until(lambda: owner.stdout.readline().strip() == b"ready",
                                   "the clipboard's owner")
                had = tiles()
                if paste == "press":
                    button = composer.find(role="push button", name="Paste")
                    desktop.wait_until(lambda: "enabled" in button.states(), "Paste enabled")
                    button.do("Press")
                else:
                    message.grab_focus()
                    desktop.wait_until(lambda: "focused" in message.states(), "message focused")
                    desktop.keys("ctrl+v")
                desktop.wait_until(lambda: tiles() == had + 1, f"{paste} brings the picture",
                                   timeout=30)
                check(message.text == before, f"nothing pasted as text: {message.text!r}")
            finally:
                owner.kill()
                owner.wait()
                owner.stdout.close()
    while tiles():
        had = tiles()
        composer.find_all(role="push button", name="Remove the pasted picture")[0].do("Press")
        desktop.wait_until(lambda: tiles() == had - 1, "a pasted picture removed")


def centre(node):
    x, y, w, h = node.extents()
    return x + w // 2, y + h // 2


def footer_top(composer):
    """The top of the footer bar: the smallest panel around Send that spans the window."""
    sx, sy, sw, sh = composer.find(role="push button", name="Send").extents()
    wx, wy, ww, wh = composer.extents()
    bars = [n.extents() for n in composer.find_all(role="filler")]
    bars = [(y, h) for x, y, w, h in bars
            if w == ww and h < wh and y <= sy and sy + sh <= y + h]
    check(bars, "a footer bar around Send")
    return min(bars, key=lambda bar: bar[1])[0]


def scroll_clear_of_footer(desktop, composer, node):
    """Turns the wheel over the form until `node` shows above the footer."""
    send_top = footer_top(composer)

    def clear():
        x, y, w, h = node.extents()
        if y + h <= send_top:
            return True
        subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y - 40), "sleep", "0.1",
                        "click", "5"], env=desktop.env, check=True, timeout=10)
        return False
    desktop.wait_until(clear, f"{node!r} scrolled clear of the footer")


def drops_from_another_client(desktop, session, composer):
    message = composer.find(role="text", name="Message")
    email = composer.find(role="text", name="Email")
    before = message.text
    with tempfile.TemporaryDirectory(prefix="xdnd-pictures-") as folder:
        def dropped_file(target, i):
            path = os.path.join(folder, f"dropped-{i}.png")
            with open(path, "wb") as out:
                out.write(png_bytes(300 + i, 200, (20 * i, 120, 60)))
            return desktop.drag([session.drag_source, "--files", path], centre(target))

        count = len(composer.find_all(name=lambda n: n.endswith(" picture")
                                      and not n.startswith("Remove")))
        # The tile is looked up once: it stays the same object while pictures arrive.
        targets = [("the message box", message), ("the e-mail field", email),
                   ("a tile", composer.find(name="This screen picture"))]
        for i, (where, target) in enumerate(targets):
            if where == "the e-mail field":
                scroll_clear_of_footer(desktop, composer, email)
            action = dropped_file(target, i)
            check(action == "copy", f"a file dropped on {where} is taken: {action}")
            count += 1
            desktop.wait_until(lambda: composer.find_all(name=f"{count} of 6"),
                               f"a file dropped on {where} becomes a picture ({count} of 6)")
            check(message.text == before, f"the message keeps its text: {message.text!r}")
            check(not email.text.startswith(("/", "file:")), f"no path in the e-mail: {email.text}")

        action = desktop.drag([session.drag_source, "--text", "words", "dragged"],
                              centre(message))
        check(action == "copy", f"text dropped on the message box is taken: {action}")
        desktop.wait_until(lambda: "words dragged" in message.text, "dropped text stays text")
        check(composer.find_all(name=f"{count} of 6"), "dropped text brings no picture")

        # A file that is no picture: the note says so as an alert, in view above the footer.
        broken = os.path.join(folder, "broken.png")
        with open(broken, "wb") as out:
            out.write(b"\x89PNG not really")
        mx, my = centre(message)
        subprocess.run(["xdotool", "mousemove", str(mx), str(my), "sleep", "0.1", "click",
                        "--repeat", "10", "4"], env=desktop.env, check=True, timeout=10)
        desktop.drag([session.drag_source, "--files", broken], centre(message))
        note = desktop.wait_until(
            lambda: next(iter(composer.find_all(role="alert", name=lambda n: "couldn't be read"
                                                in n)), None), "the note as an alert")
        send_top = footer_top(composer)
        wx, wy, ww, wh = composer.extents()
        x, y, w, h = desktop.wait_until(
            lambda: (lambda e: e if e[1] + e[3] <= send_top else None)(note.extents()),
            "the note in view above the footer")
        check(wx <= x and x + w <= wx + ww and wy <= y, f"the note inside the window: {x, y, w, h}")


def main():
    def checks(desktop, session):
        composer = session.compose(snapshot=png_bytes(640, 400))
        desktop.wait_until(lambda: composer.find_all(name="This screen picture"),
                           "the snapshot tile")
        keyboard_sketch(desktop, session, composer)
        sketch_by_press(desktop, session, composer)
        marks_undo_and_cancel(desktop, session, composer)
        tab_order_and_removal(desktop, session, composer)
        paste_from_another_client(desktop, session, composer)
        file_dialog(desktop, session, composer)
        drops_from_another_client(desktop, session, composer)

    return run_checks(
        checks, "ok: the pictures section and the editor through AT-SPI, the keyboard and the pointer")


if __name__ == "__main__":
    sys.exit(main())
