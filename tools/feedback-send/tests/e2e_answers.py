"""Service answers that make no sense, and command lines that make no sense."""

import resource
import unittest

from harness import EndToEnd

USAGE = 64
# feedback-send under the sanitizers stays well below this; a gigabyte answer held in memory
# would not.
MEMORY_CEILING_KB = 512 * 1024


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
            ("closed", {"close": True, "times": -1}, 2, {"outcome": "failed"}),
            ("a gigabyte of answer", {"status": 200, "stream_bytes": 1 << 30}, 2,
             {"outcome": "failed"}),
        ]
        for name, plan, code, printed in cases:
            with self.subTest(name):
                self.service.reset()
                self.service.control("/report", plan)
                kept = len(self.outbox_files())
                posted = len(self.service.requests("/report"))
                outcome = self.send("--intent", "idea", "--message", name)
                self.assertEqual(outcome.code, code, outcome)
                self.assertEqual(len(self.service.requests("/report")), posted + 1,
                                 "a report is posted once; only the outbox drain tries again")
                printed = dict(printed, screenshot_note=None)
                self.assertEqual(outcome.json, printed)
                self.assertEqual(len(self.outbox_files()), kept + (code != 0),
                                 "a report that is not confirmed stays in the outbox")
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        self.assertLess(peak, MEMORY_CEILING_KB, "an answer is never read past its limit")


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
