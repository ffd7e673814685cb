# The settings tests/cli/lib.sh writes beside the stand-in converters
# (stub-settings, "export NAME='VALUE'" a line), for those written in
# Python: bboxpdf passes the converter only the environment it needs, so
# a setting of the test's reaches a stand-in only this way, or from the
# environment when the stand-in is run by hand.
import os
import sys


def stub_setting(name):
    here = os.path.dirname(os.path.abspath(sys.argv[0]))
    settings = {}
    try:
        with open(os.path.join(here, "stub-settings")) as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                settings[key.replace("export ", "")] = value.strip("'")
    except OSError:
        pass
    return os.environ.get(name, settings.get(name, ""))
