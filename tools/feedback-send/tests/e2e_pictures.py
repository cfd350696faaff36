"""Picture uploads of a report: concurrency with ordered results, retries and the 413 path."""

import hashlib
import os
import unittest

from harness import EndToEnd, jpeg_size, sha256_of, uploaded_bytes

RETRY_PAUSE = 0.7


class Pictures(EndToEnd):
    def small_jpegs(self, count):
        return [self.picture("p%d.jpg" % i, 640 + 16 * i, 480, "screen", 80) for i in range(count)]

    def addresses_for(self, pictures):
        """Each picture's address on the service, found by the stored bytes' hash."""
        folder = os.path.join(self.service.folder, "screenshots")
        by_hash = {}
        for name in os.listdir(folder):
            if not name.endswith(".type"):
                with open(os.path.join(folder, name), "rb") as f:
                    by_hash[hashlib.sha256(f.read()).hexdigest()] = name
        return [self.service.url + "/screenshot/" + by_hash[sha256_of(p)] if sha256_of(p) in by_hash
                else None for p in pictures]

    def test_three_pictures_with_the_second_failing_twice(self):
        pictures = self.small_jpegs(3)
        self.service.control("/screenshot",
                             {"when_sha256": sha256_of(pictures[1]), "status": 500, "times": 2})
        arguments = ["--intent", "bug", "--message", "three"]
        for picture in pictures:
            arguments += ["--picture", picture]
        outcome = self.send(*arguments)
        self.assertEqual(outcome.code, 0, outcome)
        self.assertEqual(outcome.json["screenshot_note"],
                         "1 of 3 pictures didn't upload; your words and the rest were sent.")

        first, second, third = self.addresses_for(pictures)
        self.assertIsNone(second, "the failing picture was never stored")
        document = self.report()
        self.assertEqual(document["screenshot_url"], first)
        self.assertEqual(document["screenshot_urls"], [first, third], "addresses keep picture order")
        self.assertEqual(document["bundle"]["screenshot_count"], 3)
        self.assertEqual(document["bundle"]["screenshot_upload"], "failed: 1 of 3: HTTP 500")

        failing = [e for e in self.service.requests("/screenshot")
                   if e["status"] == 500]
        self.assertEqual(len(failing), 2, "a 5xx is retried exactly once")
        self.assertGreaterEqual(failing[1]["time"] - failing[0]["time"], RETRY_PAUSE - 0.05,
                                "the retry waits its pause")
        self.assertEqual(len(self.service.requests("/screenshot")), 4)

    def test_uploads_run_together_and_keep_picture_order(self):
        pictures = self.small_jpegs(3)
        hold = 3.0
        # The first picture is answered last; its address must still come first.
        self.service.control("/screenshot",
                             {"when_sha256": sha256_of(pictures[0]), "delay": hold * 1.5},
                             {"delay": hold, "times": 2})
        arguments = ["--intent", "idea", "--message", "together"]
        for picture in pictures:
            arguments += ["--picture", picture]
        outcome = self.send(*arguments)
        self.assertEqual(outcome.code, 0, outcome)

        arrivals = [e["time"] for e in self.service.requests("/screenshot")]
        self.assertEqual(len(arrivals), 3)
        self.assertLess(max(arrivals) - min(arrivals), hold,
                        "every upload starts before the first one is answered")
        document = self.report()
        self.assertEqual(document["screenshot_urls"], self.addresses_for(pictures))

    def test_upload_answers_and_their_single_retry(self):
        # (plans for the one picture, requests the service sees, picture attached, upload field)
        cases = [
            ("503 then success", [{"status": 503}], 2, True, None),
            ("404 is not retried", [{"status": 404}], 1, False, "failed: HTTP 404"),
            ("two 503s", [{"status": 503, "times": 2}], 2, False, "failed: HTTP 503"),
            ("empty id, then success", [{"status": 200, "json": {"id": ""}}], 2, True, None),
            ("no id twice", [{"status": 201, "body": "<html>", "times": 2}], 2, False,
             "failed: the hub answered without a screenshot id"),
            # One post and the one retry of the delivery rules; no re-send underneath.
            ("connections closed", [{"close": True, "times": -1}], 2, False, None),
        ]
        picture = self.small_jpegs(1)[0]
        for name, plans, requests, attached, upload_field in cases:
            with self.subTest(name):
                self.service.control("/screenshot", *plans)
                before = len(self.service.requests("/screenshot"))
                outcome = self.send("--intent", "idea", "--message", name, "--picture", picture)
                self.assertEqual(outcome.code, 0, outcome)
                self.service.reset()
                if requests is not None:
                    self.assertEqual(len(self.service.requests("/screenshot")) - before, requests)
                document = self.report_with(name)
                self.assertEqual(bool(document["screenshot_url"]), attached)
                if upload_field is not None or attached:
                    self.assertEqual(document["bundle"].get("screenshot_upload"), upload_field)
                else:
                    self.assertRegex(document["bundle"]["screenshot_upload"],
                                     r"^failed: network error \(.+\)$")
                self.assertEqual(outcome.json["screenshot_note"],
                                 None if attached else
                                 "Screenshot didn't upload; your words were sent.")

    def test_two_pictures_both_failing(self):
        pictures = self.small_jpegs(2)
        self.service.control("/screenshot", {"status": 400, "times": -1})
        outcome = self.send("--intent", "bug", "--message", "both", "--picture", pictures[0],
                            "--picture", pictures[1])
        self.assertEqual(outcome.code, 0, outcome)
        self.assertEqual(outcome.json["screenshot_note"],
                         "The pictures didn't upload; your words were sent.")
        document = self.report()
        self.assertEqual(document["screenshot_url"], "")
        self.assertNotIn("screenshot_urls", document)
        self.assertEqual(document["bundle"]["screenshot_count"], 2)
        self.assertEqual(document["bundle"]["screenshot_upload"], "failed: 2 of 2: HTTP 400")

    def test_too_large_brings_the_smaller_copy(self):
        picture = self.picture("wide.png", 3000, 2000, "photo")
        self.service.control("/screenshot", {"status": 413})
        outcome = self.send("--intent", "bug", "--message", "big", "--picture", picture)
        self.assertEqual(outcome.code, 0, outcome)

        first, second = self.service.requests("/screenshot")
        self.assertEqual((first["status"], second["status"]), (413, 201))
        big, small = uploaded_bytes(first), uploaded_bytes(second)
        self.assertEqual(max(jpeg_size(big)), 1600, "prepared at the default edge limit")
        self.assertLessEqual(max(jpeg_size(small)), 800, "the copy has half the edge limit")
        self.assertLessEqual(len(small), 500000, "the copy has a third of the byte limit")
        self.assertNotEqual(big, small, "a 413 is answered with a smaller copy, not a repeat")
        self.assertTrue(self.report()["screenshot_url"])


if __name__ == "__main__":
    unittest.main()
