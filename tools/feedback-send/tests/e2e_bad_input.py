"""Pictures that are not what they claim: refused early, or prepared without exhausting memory."""

import os
import resource
import struct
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

    def test_huge_pictures_are_shrunk_without_exhausting_memory(self):
        small = self.read(self.picture("small.jpg", 640, 480, "photo"))
        # (name, bytes, shrunk size, or None when the picture may not be preparable)
        cases = [
            ("rgb-8000x6000.png", huge_png(8000, 6000, 8, 2), (1600, 1200)),
            ("grey-6000x5600.png", huge_png(6000, 5600, 8, 0), (1600, 1493)),
            ("mono-30000x30000.png", huge_png(30000, 30000), (1600, 1600)),
            # A frame header that claims 30000 x 30000 in front of a small picture's data.
            ("claims-huge.jpg", with_jpeg_size(small, 30000, 30000), None),
        ]
        for name, data, shrunk in cases:
            with self.subTest(name):
                path = self.file(name, data)
                uploads_before = len(self.service.requests("/screenshot"))
                outcome = self.send("--intent", "bug", "--message", name, "--picture", path,
                                    timeout=600)
                peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
                self.assertEqual(outcome.code, 0, outcome)
                self.assertLess(peak, MEMORY_CEILING_KB, "the decoder's allocation is capped")
                document = self.report_with(name)
                uploads = self.service.requests("/screenshot")[uploads_before:]
                for upload in uploads:
                    self.assertEqual(upload["headers"]["content-type"], "image/jpeg")
                    self.assertIsNotNone(jpeg_size(uploaded_bytes(upload)),
                                         "only JPEG bytes go out as image/jpeg")
                if shrunk is not None:
                    self.assertEqual(len(uploads), 1, "the picture is prepared and uploaded")
                    self.assertEqual(jpeg_size(uploaded_bytes(uploads[0])), shrunk)
                    self.assertTrue(document["screenshot_url"])
                elif not uploads:
                    self.assertEqual(outcome.json["screenshot_note"],
                                     "Screenshot didn't upload; your words were sent.")
                    self.assertEqual(document["bundle"]["screenshot_upload"],
                                     "failed: the picture could not be prepared")


def with_jpeg_size(data, width, height):
    """The JPEG with its frame header rewritten to claim another size."""
    at = 2
    while at + 4 <= len(data):
        marker = data[at + 1]
        length = struct.unpack(">H", data[at + 2:at + 4])[0]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            patched = struct.pack(">HH", height, width)
            return data[:at + 5] + patched + data[at + 9:]
        at += 2 + length
    raise ValueError("no frame header")


if __name__ == "__main__":
    unittest.main()
