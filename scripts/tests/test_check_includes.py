"""The include-direction checker on small trees: one row per rule, each tree a few files."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import check_includes  # noqa: E402

# Every tree holds these public headers; a row adds the file under test.
BASE = {
    "tunnel/base/expected.hpp": "",
    "tunnel/net/net.hpp": '#include "base/expected.hpp"\n',
    "tunnel/net/tcp.hpp": "",
    "tunnel/net/testing/kernel_tun.hpp": "",
    "tunnel/wg/wg.hpp": '#include "net/net.hpp"\n',
    "tunnel/socks/socks.hpp": "",
    "feedback/Loomstead.hpp": '#include "delivery/FeedbackDelivery.hpp"\n',
    "feedback/delivery/FeedbackDelivery.hpp": "",
    "feedback/offers/FeedbackOffers.hpp": "",
    "feedback/testing/local_service.hpp": "",
    "feedback/platform/FeedbackPlatform.hpp": "",
    "feedback/records/records.hpp": "",
}

# (case, file, its text, the findings expected: (line, words the message holds), ...)
ROWS = [
    ("downward to a public header", "tunnel/wg/device.cpp",
     '#include "wg/wg.hpp"\n#include "net/net.hpp"\n#include "base/expected.hpp"\n', []),
    ("own internal header", "tunnel/net/tcp.cpp", '#include "tcp.hpp"\n#include "net/tcp.hpp"\n', []),
    ("module's test includes its internals", "tunnel/net/tests/tcp_test.cpp",
     '#include "net/tcp.hpp"\n#include "net/testing/kernel_tun.hpp"\n', []),
    ("system and generated headers are not the tree's", "tunnel/net/wire.cpp",
     '#include <net/if.h>\n#include "wire.moc"\n', []),
    ("upward", "tunnel/net/dns.cpp", '#include <vector>\n#include "wg/wg.hpp"\n',
     [(2, "tunnel/wg is a higher layer than tunnel/net")]),
    ("upward through a relative path", "feedback/delivery/Report.cpp",
     '#include "../offers/FeedbackOffers.hpp"\n',
     [(1, "feedback/offers is a higher layer than feedback/delivery")]),
    ("sideways in one layer", "tunnel/socks/socks.cpp", '#include "wg/wg.hpp"\n',
     [(1, "tunnel/wg shares the layer of tunnel/socks")]),
    ("another module's internal header", "tunnel/wg/peer.cpp", '#include "net/tcp.hpp"\n',
     [(1, "not a public header of tunnel/net")]),
    ("another module's test support in a test", "tunnel/wg/tests/device_test.cpp",
     '#include "net/testing/kernel_tun.hpp"\n', []),
    ("test support in code that ships", "feedback/records/Store.cpp",
     '#include "testing/local_service.hpp"\n', [(1, "test support in code that ships")]),
    ("test support in a test", "feedback/records/tests/StoreTests.cpp",
     '#include "testing/local_service.hpp"\n#include "records/records.hpp"\n', []),
    ("umbrella counts as its includes", "feedback/platform/Http.cpp",
     '#include "Loomstead.hpp"\n',
     [(1, "feedback/delivery is a higher layer than feedback/platform")]),
    ("umbrella above its includes", "feedback/offers/Banner.cpp", '#include "Loomstead.hpp"\n', []),
    ("another component", "touch/core/text.cpp", '#include "tunnel/net/net.hpp"\n',
     [(1, "another component")]),
    ("tool includes public headers", "tools/records-demo/main.cpp",
     '#include "records/records.hpp"\n#include "Loomstead.hpp"\n', []),
    ("tool includes an internal header", "tools/net-bench/bench.cpp", '#include "net/tcp.hpp"\n',
     [(1, "not a public header")]),
    ("folder in no layer", "feedback/extras/Extra.cpp", "", [(1, "in no layer")]),
]


class CheckIncludesTest(unittest.TestCase):
    def test_rows(self):
        for case, path, text, expected in ROWS:
            with self.subTest(case), tempfile.TemporaryDirectory() as root:
                for rel, content in {**BASE, path: text}.items():
                    os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                    with open(os.path.join(root, rel), "w") as f:
                        f.write(content)
                findings = check_includes.Checker(root).check_tree()
                self.assertEqual(len(findings), len(expected), f"{case}: {findings}")
                for finding, (line, words) in zip(findings, expected):
                    self.assertTrue(finding.startswith(f"{path}:{line}: "), f"{case}: {finding}")
                    self.assertIn(words, finding, case)

    def test_exit_status(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "tunnel/net"))
            self.assertEqual(check_includes.main(["check_includes.py", root]), 0)
            with open(os.path.join(root, "tunnel/net/x.cpp"), "w") as f:
                f.write('#include "wg/wg.hpp"\n')
            os.makedirs(os.path.join(root, "tunnel/wg"))
            open(os.path.join(root, "tunnel/wg/wg.hpp"), "w").close()
            self.assertEqual(check_includes.main(["check_includes.py", root]), 1,
                             "an upward include must fail the check")


if __name__ == "__main__":
    unittest.main()
