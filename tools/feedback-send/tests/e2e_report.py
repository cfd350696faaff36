"""A report's keys, headers and bundle fields as the service receives them."""

import re
import unittest

from harness import APP_KEY, INGEST_KEY, EndToEnd, sha256_of, uploaded_bytes

UUID_UPPER = r"^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"
ISO_8601 = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:?\d\d)$"


class ReportFields(EndToEnd):
    def test_report_without_pictures_carries_exactly_the_documented_fields(self):
        message = "Tabs vanish after sleep \u2014 twice today.\nSecond line  "
        outcome = self.send("--intent", "bug", "--message", message, "--contact",
                            " someone@example.org ", "--product", "Velloro", "--app-version",
                            "3.2.1", "--build", "417")
        self.assertEqual(outcome.code, 0, outcome)
        self.assertEqual(outcome.json["outcome"], "sent")
        self.assertIsNone(outcome.json["screenshot_note"])

        posts = self.service.requests("/report")
        self.assertEqual(len(posts), 1)
        headers = posts[0]["headers"]
        document = self.report()
        self.assertEqual(outcome.json["code"], self.service.reports()[0]["code"])

        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(headers["x-fb-key"], INGEST_KEY)
        self.assertRegex(headers["idempotency-key"], UUID_UPPER)
        self.assertEqual(headers["idempotency-key"], document["client_report_id"])
        self.assertNotIn("authorization", headers, "no account token is configured")

        self.assertEqual(set(document), {"app_key", "version", "platform", "product", "intent",
                                         "message", "contact", "screenshot_url", "bundle",
                                         "client_report_id"})
        self.assertEqual(document["app_key"], APP_KEY)
        self.assertEqual(document["version"], "3.2.1")
        self.assertEqual(document["platform"], "macos")
        self.assertEqual(document["product"], "Velloro")
        self.assertEqual(document["intent"], "bug")
        self.assertEqual(document["message"], message, "the words go out unchanged")
        self.assertEqual(document["contact"], " someone@example.org ")
        self.assertEqual(document["screenshot_url"], "")

        bundle = document["bundle"]
        self.assertEqual(set(bundle), {"app_version", "ts", "os", "thermal", "channel"})
        self.assertEqual(bundle["app_version"], "3.2.1 (417)")
        self.assertRegex(bundle["ts"], ISO_8601)
        self.assertIsInstance(bundle["os"], str)
        self.assertTrue(bundle["os"])
        self.assertIn(bundle["thermal"], (0, 1, 2, 3))
        self.assertEqual(bundle["channel"], "unknown")
        self.assertEqual(self.outbox_files(), [], "a sent report leaves the outbox")

    def test_each_intent_goes_out_by_its_raw_value(self):
        for intent in ("idea", "bug", "praise"):
            with self.subTest(intent=intent):
                outcome = self.send("--intent", intent, "--message", "words")
                self.assertEqual(outcome.code, 0, outcome)
        for stored in self.service.reports():
            self.assertRegex(stored["document"]["bundle"]["app_version"], r"^\S+ \(\S+\)$",
                             "the program's own version and build are filled in")
        sent = [entry["body"] for entry in self.service.requests("/report")]
        self.assertEqual([re.search(r'"intent":"(\w+)"', body).group(1) for body in sent],
                         ["idea", "bug", "praise"])

    def test_one_picture_is_uploaded_with_its_headers_and_addressed_by_its_id(self):
        picture = self.picture("small.jpg", 1200, 800, "screen", 85)
        outcome = self.send("--intent", "idea", "--message", "look", "--picture", picture,
                            "--app-version", "3.2.1", "--build", "417")
        self.assertEqual(outcome.code, 0, outcome)

        uploads = self.service.requests("/screenshot")
        self.assertEqual(len(uploads), 1)
        headers = uploads[0]["headers"]
        self.assertEqual(headers["content-type"], "image/jpeg")
        self.assertEqual(headers["x-app"], APP_KEY)
        self.assertEqual(headers["x-purpose"], "debug")
        self.assertEqual(headers["x-app-version"], "3.2.1 (417)")
        self.assertNotIn("x-fb-key", headers, "pictures travel without the ingest key")
        self.assertNotIn("authorization", headers)

        document = self.report()
        address = document["screenshot_url"]
        self.assertRegex(address, "^" + re.escape(self.service.url) + "/screenshot/[0-9a-f]+$")
        self.assertNotIn("screenshot_urls", document, "one picture gives no list")
        self.assertNotIn("screenshot_count", document["bundle"])
        self.assertNotIn("screenshot_upload", document["bundle"])

        status, kind, body = self.service.get(address[len(self.service.url):])
        self.assertEqual((status, kind), (200, "image/jpeg"))
        self.assertEqual(body, uploaded_bytes(uploads[0]))
        import hashlib
        self.assertEqual(hashlib.sha256(body).hexdigest(), sha256_of(picture),
                         "a small JPEG is sent untouched")


if __name__ == "__main__":
    unittest.main()
