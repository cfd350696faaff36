"""Nothing is lost: the outbox around a crash, a drain, an unwritable folder and other apps."""

import json
import os
import resource
import shutil
import signal
import time
import unittest
import subprocess
import uuid

from harness import APP_KEY, INGEST_KEY, SEND, EndToEnd


def new_id():
    return str(uuid.uuid4()).upper()


def stored_report(report_id, app_key, bundle=None):
    document = {"app_key": app_key, "version": "1.0", "platform": "macos", "product": "Other",
                "intent": "idea", "message": "stored " + report_id, "contact": "",
                "screenshot_url": "", "bundle": bundle or {"app_version": "1.0 (1)"},
                "client_report_id": report_id}
    return json.dumps(document, separators=(",", ":")).encode()


class Outbox(EndToEnd):
    def wait_for(self, condition, what, seconds=60):
        deadline = time.monotonic() + seconds
        while not condition():
            if time.monotonic() > deadline:
                self.fail("timed out waiting for " + what)
            time.sleep(0.05)

    def test_killed_during_the_post_the_report_stays_and_the_drain_sends_it_once(self):
        self.service.control("/report", {"delay": 60})
        sender = self.start_send("--intent", "bug", "--message", "kill me")
        self.addCleanup(lambda: sender.poll() is None and sender.kill())
        self.wait_for(lambda: self.service.requests("/report"), "the report to reach the service")

        files = self.outbox_files()
        self.assertEqual(len(files), 1, "the report is on disk while it is being posted")
        first = self.service.requests("/report")[0]
        with open(os.path.join(self.outbox, files[0]), "rb") as f:
            stored = f.read()
        self.assertEqual(stored, first["body"].encode(), "the outbox holds the posted bytes")
        self.assertNotIn(INGEST_KEY.encode(), stored, "the ingest key is never stored")

        os.kill(sender.pid, signal.SIGKILL)
        sender.wait()
        sender.stdout.close()
        sender.stderr.close()
        self.assertEqual(self.outbox_files(), files, "a killed send leaves its report")

        outcome = self.send("--drain")
        self.assertEqual(outcome.code, 0, outcome)
        self.assertEqual(outcome.json, {"outcome": "drained", "delivered": 1})
        second = self.service.requests("/report")[1]
        self.assertEqual(second["headers"]["idempotency-key"], first["headers"]["idempotency-key"])
        self.assertEqual(files[0], first["headers"]["idempotency-key"] + ".json")
        self.assertEqual(second["body"], first["body"], "the drain posts the stored bytes unchanged")
        self.assertEqual(len(self.service.reports()), 1, "the service records one report")
        self.assertEqual(self.outbox_files(), [])

    def test_stopped_during_a_slow_upload_the_words_and_the_picture_are_kept(self):
        picture = self.picture("shot.png", 1200, 800)
        # (name, how the drain's upload of the kept picture is answered, the report's fields)
        cases = [
            ("the drain finishes the upload", [], None),
            ("the drain's upload fails too", [{"status": 500, "times": 2}], "failed: HTTP 500"),
        ]
        for name, drain_plans, upload_field in cases:
            with self.subTest(name):
                message = "words first: " + name
                self.service.reset()
                self.service.control("/screenshot", {"delay": 5})
                sender = self.start_send("--message", message, "--picture", picture)
                self.addCleanup(lambda s=sender: s.poll() is None and s.kill())
                uploads_before = len(self.service.requests("/screenshot"))
                self.wait_for(lambda: len(self.service.requests("/screenshot")) > uploads_before,
                              "the upload to start")
                os.kill(sender.pid, signal.SIGTERM)
                sender.communicate()

                reports = [n for n in self.outbox_files() if n.endswith(".json")]
                self.assertEqual(len(reports), 1, "the words are on disk before the upload")
                report_id = reports[0][:-len(".json")]
                with open(os.path.join(self.outbox, reports[0])) as f:
                    self.assertEqual(json.load(f)["message"], message)
                self.assertEqual(self.outbox_files(), [report_id + ".json",
                                                       report_id + ".pictures"])

                self.service.reset()
                self.service.control("/screenshot", *drain_plans)
                outcome = self.send("--drain")
                self.assertEqual(outcome.json, {"outcome": "drained", "delivered": 1}, outcome)
                document = self.report_with(message)
                self.assertEqual(document["client_report_id"], report_id)
                self.assertEqual(document["bundle"].get("screenshot_upload"), upload_field)
                if upload_field is None:
                    stored = self.service.requests("/screenshot")[-1]
                    self.assertEqual(stored["headers"]["content-type"], "image/jpeg")
                    self.assertTrue(document["screenshot_url"].startswith(
                        self.service.url + "/screenshot/"))
                else:
                    self.assertEqual(document["screenshot_url"], "")
                self.assertEqual(self.outbox_files(), [])

    def test_failed_send_is_kept_and_a_later_drain_delivers_it(self):
        plans = [{"close": True}], [{"status": 503, "body": "busy"}]
        for expected_files, plan in zip((1, 2), plans):
            self.service.reset()
            self.service.control("/report", *plan)
            outcome = self.send("--intent", "idea", "--message", "later")
            self.assertEqual(outcome.code, 2, outcome)
            self.assertEqual(len(self.service.requests("/report")), expected_files,
                             "a dropped connection is not answered by posting again")
            self.assertEqual(outcome.json, {"outcome": "failed", "screenshot_note": None})
            self.assertEqual(len(self.outbox_files()), expected_files)
        kept = self.outbox_files()
        self.service.reset()
        posted_before = len(self.service.requests("/report"))

        outcome = self.send("--drain")
        self.assertEqual(outcome.json, {"outcome": "drained", "delivered": 2})
        drained = self.service.requests("/report")[posted_before:]
        self.assertEqual([e["headers"]["idempotency-key"] + ".json" for e in drained], kept,
                         "pending reports go out in file-name order")
        self.assertEqual(self.outbox_files(), [])

    def test_a_report_the_disk_cannot_hold_is_never_kept_half_written(self):
        # (name, length of the message, file size limit in bytes, whether the report fits)
        cases = [
            ("room for the report", 3000, 64 * 1024, True),
            ("room for a third of a small report", 3000, 1024, False),
            ("room for a third of a large report", 60000, 20 * 1024, False),
        ]
        for name, length, limit, fits in cases:
            message = "full disk " + "w" * length
            with self.subTest(name):
                shutil.rmtree(self.outbox, ignore_errors=True)
                self.service.control("/report", {"status": 503, "body": "busy"})
                before = len(self.service.requests("/report"))

                def small_disk():
                    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

                completed = subprocess.run([SEND, "--message", message], env=self.env,
                                           capture_output=True, text=True, timeout=120,
                                           preexec_fn=small_disk)
                self.assertEqual(completed.returncode, 2, completed.stderr[-2000:])
                posted = self.service.requests("/report")[before:]
                self.assertEqual(len(posted), 1, "the report is posted whether kept or not")
                kept = [n for n in self.outbox_files() if n.endswith(".json")]
                self.assertEqual(self.outbox_files(), kept, "no temporary file is left")
                if fits:
                    self.assertEqual(len(kept), 1)
                    stored = self.read(os.path.join(self.outbox, kept[0]))
                    self.assertEqual(stored, posted[0]["body"].encode())
                    self.assertNotIn("could not be kept", completed.stderr)
                else:
                    self.assertEqual(kept, [], "a report cut short is not kept")
                    self.assertIn("could not be kept", completed.stderr)

    def test_drains_at_once_post_each_report_once(self):
        os.makedirs(self.outbox)
        ids = sorted(new_id() for _ in range(12))
        with_pictures = ids[::4]
        picture = self.read(self.picture("kept.jpg", 640, 480, "screen", 80))
        for report_id in ids:
            with open(os.path.join(self.outbox, report_id + ".json"), "wb") as f:
                f.write(stored_report(report_id, APP_KEY))
            if report_id in with_pictures:
                kept = os.path.join(self.outbox, report_id + ".pictures")
                os.makedirs(kept, mode=0o700)
                with open(os.path.join(kept, "uploads.json"), "w") as f:
                    f.write("[{}]")
                with open(os.path.join(kept, "0.jpg"), "wb") as f:
                    f.write(picture)
        self.service.control("/report", {"delay": 0.15, "times": -1})
        self.service.control("/screenshot", {"delay": 0.3, "times": -1})
        drains = [self.start_send("--drain") for _ in range(4)]
        for drain in drains:
            self.addCleanup(lambda d=drain: d.poll() is None and d.kill())
        delivered = 0
        for drain in drains:
            out, err = drain.communicate(timeout=120)
            self.assertEqual(drain.returncode, 0, err[-2000:])
            line = json.loads(out.splitlines()[-1])
            self.assertEqual(line["outcome"], "drained")
            delivered += line["delivered"]
        posted = [e["headers"]["idempotency-key"] for e in self.service.requests("/report")]
        self.assertEqual(sorted(posted), ids, "every report is posted exactly once")
        self.assertEqual(delivered, len(ids), "the counts add up to what was delivered")
        self.assertEqual(len(self.service.requests("/screenshot")), len(with_pictures),
                         "each kept picture is uploaded once")
        for report_id in with_pictures:
            [document] = [r["document"] for r in self.service.reports()
                          if r["document"]["client_report_id"] == report_id]
            self.assertNotEqual(document["screenshot_url"], "")
        self.assertEqual(self.outbox_files(), [])

    def test_unwritable_outbox_still_posts(self):
        with open(self.outbox, "wb") as f:
            f.write(b"a file where the folder should be")
        outcome = self.send("--intent", "praise", "--message", "still here")
        self.assertEqual(outcome.code, 0, outcome)
        self.assertEqual(outcome.json["outcome"], "sent")
        self.assertEqual(len(self.service.reports()), 1)

    def test_drain_leaves_other_apps_and_unknown_names_alone(self):
        os.makedirs(self.outbox)
        mine, relayed, foreign, expired = new_id(), new_id(), new_id(), new_id()
        files = {
            mine + ".json": stored_report(mine, APP_KEY),
            relayed + ".json": stored_report(relayed, "other-app", {"sent_via": APP_KEY}),
            foreign + ".json": stored_report(foreign, "other-app", {"sent_via": "third-app"}),
            expired + ".json": stored_report(expired, APP_KEY),
            "not-a-uuid.json": stored_report(new_id(), APP_KEY),
            mine + ".txt": stored_report(mine, APP_KEY),
            new_id() + ".json": b"{not json",
        }
        for name, data in files.items():
            with open(os.path.join(self.outbox, name), "wb") as f:
                f.write(data)
        eight_days_ago = time.time() - 8 * 86400
        os.utime(os.path.join(self.outbox, expired + ".json"), (eight_days_ago, eight_days_ago))

        outcome = self.send("--drain")
        self.assertEqual(outcome.code, 0, outcome)
        self.assertEqual(outcome.json, {"outcome": "drained", "delivered": 2})
        posted = [e["headers"]["idempotency-key"] for e in self.service.requests("/report")]
        self.assertEqual(posted, sorted([mine, relayed]))
        left = set(self.outbox_files())
        self.assertEqual(left, set(files) - {mine + ".json", relayed + ".json", expired + ".json"},
                         "only this app's delivered reports and the expired one are gone")
        for name in left:
            with open(os.path.join(self.outbox, name), "rb") as f:
                self.assertEqual(f.read(), files[name], name + " is left untouched")

    def test_drain_with_nothing_to_send_ends(self):
        foreign = new_id()
        # (name, outbox contents before the drain: None for no folder at all)
        cases = [
            ("no outbox folder", None),
            ("empty outbox", {}),
            ("only another app's report",
             {foreign + ".json": stored_report(foreign, "other-app")}),
        ]
        for name, files in cases:
            with self.subTest(name):
                shutil.rmtree(self.outbox, ignore_errors=True)
                if files is not None:
                    os.makedirs(self.outbox)
                    for file_name, data in files.items():
                        with open(os.path.join(self.outbox, file_name), "wb") as f:
                            f.write(data)
                outcome = self.send("--drain", timeout=30)
                self.assertEqual(outcome.code, 0, outcome)
                self.assertEqual(outcome.json, {"outcome": "drained", "delivered": 0})
        self.assertEqual(self.service.requests("/report"), [])

    def test_missing_keys_send_nothing_and_store_nothing(self):
        for missing in ("LOOMSTEAD_APP_KEY", "LOOMSTEAD_INGEST_KEY"):
            with self.subTest(missing):
                env = dict(self.env)
                env[missing] = ""
                outcome = self.send("--intent", "bug", "--message", "no keys", env=env)
                self.assertEqual(outcome.code, 2, outcome)
                self.assertEqual(outcome.json["outcome"], "failed")
                self.assertIn(missing, outcome.stderr, "the error names the missing setting")
        self.assertEqual(self.service.requests(), [])
        self.assertEqual(self.outbox_files(), [])


if __name__ == "__main__":
    unittest.main()
