"""The test SoC knows the test namespace by the namespace itself, not by the
processes that started the run."""

import subprocess
import sys
import time
from pathlib import Path

import soc

HERE = Path(__file__).resolve().parent


def test_a_process_whose_starters_are_gone_is_still_in_the_test_namespace(tmp_path):
    # As under `setsid scripts/test` or a service manager: the process that
    # asks has no parent of the run left.
    answer = tmp_path / "answer"
    subprocess.run(["setsid", "-f", sys.executable, "-c",
                    f"import os, sys; sys.path.insert(0, {str(HERE)!r}); import soc; "
                    f"open({str(answer)!r} + '.part', 'w').write(str(soc._in_test_namespace())); "
                    f"os.rename({str(answer)!r} + '.part', {str(answer)!r})"], check=True)
    deadline = time.monotonic() + 20
    while not answer.exists():
        assert time.monotonic() < deadline, "no answer"
        time.sleep(0.05)
    assert answer.read_text() == "True"


def test_a_run_directory_without_this_namespaces_mark_is_refused(tmp_path, monkeypatch):
    monkeypatch.setenv("ROVIAL_TEST_RUN_DIR", str(tmp_path))
    mark = tmp_path / soc.NAMESPACE_MARK
    for text in (None, "mnt:[1]"):  # no mark, another namespace's mark
        if text is None:
            mark.unlink(missing_ok=True)
        else:
            mark.write_text(text + "\n")
        assert not soc._in_test_namespace(), text
    monkeypatch.delenv("ROVIAL_TEST_RUN_DIR")
    assert not soc._in_test_namespace()
