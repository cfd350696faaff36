"""Pictures that are not what they claim: refused early, or prepared without exhausting memory."""

import os
import resource
import unittest

from harness import EndToEnd, huge_png, jpeg_size, uploaded_bytes

# A 30000 x 30000 picture decoded in full takes 3.6 GB; a capped decoder stays far below.
MEMORY_CEILING_KB = 1536 * 1024

USAGE = 64


class BadPictures(EndToEnd):
    def test_unreadable_pictures_are_refused_before_anything_is_sent(self):
        cases = {
            "empty.jpg": b"",
            "text.jpg": b"this is not a picture at all\n" * 40,
            "header-only.png": b"\x89PNG\r\n\x1a\n",
        }
        for name, data in cases.items():
            with self.subTest(name):
                outcome = self.send("--intent", "bug", "--message", "x", "--picture",
                                    self.file(name, data))
                self.assertEqual(outcome.code, USAGE, outcome)
                self.assertIn(name, outcome.stderr, "the error names the picture")
        outcome = self.send("--intent", "bug", "--message", "x", "--picture",
                            os.path.join(self.root, "missing.jpg"))
        self.assertEqual(outcome.code, USAGE, outcome)
        self.assertEqual(self.service.requests(), [], "a bad picture stops the send early")
        self.assertEqual(self.outbox_files(), [])

    def test_truncated_pictures_never_crash_and_the_words_go_out(self):
        jpeg = self.read(self.picture("whole.jpg", 2400, 1600, "photo"))
        png = self.read(self.picture("whole.png", 2400, 1600, "screen"))
        for name, data in (("cut.jpg", jpeg[:len(jpeg) // 3]), ("cut.png", png[:len(png) // 2])):
            with self.subTest(name):
                before = len(self.service.reports())
                outcome = self.send("--intent", "bug", "--message", name, "--picture",
                                    self.file(name, data))
                self.assertEqual(outcome.code, 0, outcome)
                self.assertEqual(len(self.service.reports()), before + 1)

    def test_huge_png_is_handled_without_exhausting_memory(self):
        path = self.file("huge.png", huge_png(30000, 30000))
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        outcome = self.send("--intent", "bug", "--message", "huge", "--picture", path,
                            timeout=600)
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        self.assertEqual(outcome.code, 0, outcome)
        self.assertLess(max(peak, before), MEMORY_CEILING_KB,
                        "the decoder's allocation must be capped")
        self.assertEqual(len(self.service.reports()), 1, "the words go out")
        size = jpeg_size(uploaded_bytes(self.service.requests("/screenshot")[0]))
        self.assertTrue(size is None or max(size) <= 1600,
                        "a huge picture is sent shrunk or as it came, never at full size")


if __name__ == "__main__":
    unittest.main()
