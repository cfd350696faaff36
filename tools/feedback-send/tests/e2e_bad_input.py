"""Pictures that are not what they claim, and service answers that make no sense."""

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
        jpeg = open(self.picture("whole.jpg", 2400, 1600, "photo"), "rb").read()
        png = open(self.picture("whole.png", 2400, 1600, "screen"), "rb").read()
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


class MalformedAnswers(EndToEnd):
    def test_report_answers(self):
        long_reason = "r" * 400
        # (name, plan for /report, exit code, printed outcome)
        cases = [
            ("not json", {"status": 200, "body": "not json"}, 2, {"outcome": "failed"}),
            ("a list", {"status": 200, "json": ["code"]}, 2, {"outcome": "failed"}),
            ("code is a number", {"status": 200, "json": {"code": 5}}, 2, {"outcome": "failed"}),
            ("no code", {"status": 201, "json": {}}, 2, {"outcome": "failed"}),
            ("empty code", {"status": 201, "json": {"code": ""}}, 0,
             {"outcome": "sent", "code": ""}),
            ("server error with a code", {"status": 500, "json": {"code": "X"}}, 2,
             {"outcome": "failed"}),
            ("redirect", {"status": 302, "body": ""}, 2, {"outcome": "failed"}),
            ("refusal with message", {"status": 403, "json": {"refusal": "spam",
                                                             "message": " \n Too many  "}}, 1,
             {"outcome": "refused", "reply": "Too many"}),
            ("refusal with error only", {"status": 403, "json": {"refusal": "x", "message": " ",
                                                                "error": "Blocked"}}, 1,
             {"outcome": "refused", "reply": "Blocked"}),
            ("refusal without reason", {"status": 403, "json": {"refusal": "x"}}, 2,
             {"outcome": "failed"}),
            ("403 without refusal", {"status": 403, "json": {"message": "no"}}, 2,
             {"outcome": "failed"}),
            ("long reason", {"status": 403, "json": {"refusal": "x", "message": long_reason}}, 1,
             {"outcome": "refused", "reply": long_reason[:300]}),
            ("huge garbage", {"status": 200, "body": "{" * 200000}, 2, {"outcome": "failed"}),
            ("closed", {"close": True}, 2, {"outcome": "failed"}),
        ]
        for name, plan, code, printed in cases:
            with self.subTest(name):
                self.service.control("/report", plan)
                kept = len(self.outbox_files())
                outcome = self.send("--intent", "idea", "--message", name)
                self.assertEqual(outcome.code, code, outcome)
                printed = dict(printed, screenshot_note=None)
                self.assertEqual(outcome.json, printed)
                self.assertEqual(len(self.outbox_files()), kept + (code != 0),
                                 "a report that is not confirmed stays in the outbox")


class Usage(EndToEnd):
    def test_usage_errors_are_clear(self):
        pictures = []
        for i in range(7):
            pictures += ["--picture", self.file("p%d.jpg" % i, b"\xff\xd8\xff")]
        cases = [
            ("nothing", []),
            ("unknown intent", ["--intent", "Bug", "--message", "m"]),
            ("no message", ["--intent", "bug"]),
            ("seven pictures", ["--intent", "bug", "--message", "m", *pictures]),
            ("drain with a message", ["--drain", "--message", "m"]),
            ("key on the command line", ["--intent", "bug", "--message", "m", "--ingest-key",
                                         "k"]),
        ]
        for name, arguments in cases:
            with self.subTest(name):
                outcome = self.send(*arguments)
                self.assertEqual(outcome.code, USAGE, outcome)
                self.assertIn("usage", outcome.stderr.lower())
                self.assertEqual(outcome.stdout, "", "a usage error prints no outcome")
        self.assertEqual(self.service.requests(), [])


if __name__ == "__main__":
    unittest.main()
