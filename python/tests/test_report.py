"""velmora.report merge: JUnit reports of several runs (workers, machines) become one."""

import pathlib
import subprocess
import sys
import xml.etree.ElementTree

SCHEMA = pathlib.Path(__file__).resolve().parents[2] / "tests" / "cli" / "schemas" / "junit-10.xsd"


def suite(name, cases, failed=(), skipped=()):
    body = "".join(
        f'<testcase name="{case}" classname="{name}" time="0.010">'
        + ('<failure message="no">no</failure>' if case in failed else "")
        + ('<skipped message="not run"/>' if case in skipped else "")
        + "</testcase>" for case in cases)
    return (f'<testsuite name="{name}" tests="{len(cases)}" failures="{len(failed)}" errors="0" '
            f'skipped="{len(skipped)}" time="1.500">{body}</testsuite>')


def merge(tmp_path, *texts):
    paths = []
    for number, text in enumerate(texts):
        path = tmp_path / f"machine{number}.xml"
        path.write_text(text, encoding="utf-8")
        paths.append(str(path))
    out = tmp_path / "merged.xml"
    run = subprocess.run([sys.executable, "-m", "velmora.report", "merge", "-o", str(out), *paths],
                         capture_output=True, text=True, timeout=60)
    return run, out


def test_reports_of_several_machines_merge_into_one_with_every_testcase(tmp_path):
    first = "<testsuites>" + suite("velmora-cli 127.0.0.1", ["step 1", "step 2", "step 3"], failed=["step 3"]) + "</testsuites>"
    second = suite("velmora-cli 127.0.0.1", ["step 1", "step 2"], skipped=["step 2"])
    third = "<testsuites>" + suite("pytest", ["test_a[dev1]", "test_a[dev2]"]) + "</testsuites>"
    run, out = merge(tmp_path, first, second, third)
    assert run.returncode == 0, run.stderr
    root = xml.etree.ElementTree.parse(out).getroot()
    assert (root.get("tests"), root.get("failures"), root.get("errors"), root.get("time")) == ("7", "1", "0", "4.500")
    # Two runs of one suite stay apart: the second is named after its file.
    assert [s.get("name") for s in root.findall("testsuite")] == [
        "velmora-cli 127.0.0.1", "velmora-cli 127.0.0.1 [machine1]", "pytest"]
    assert [c.get("name") for c in root.iter("testcase")] == [
        "step 1", "step 2", "step 3", "step 1", "step 2", "test_a[dev1]", "test_a[dev2]"]
    valid = subprocess.run(["xmllint", "--noout", "--schema", str(SCHEMA), str(out)], capture_output=True, text=True)
    assert valid.returncode == 0, valid.stderr


def test_a_file_that_is_no_junit_report_is_refused_saying_which(tmp_path):
    run, out = merge(tmp_path, "<html></html>")
    assert run.returncode == 2
    assert run.stderr == f"velmora.report: {tmp_path / 'machine0.xml'}: not a JUnit report (its root is <html>, " \
                         "not <testsuites> or <testsuite>)\n"
    assert not out.exists()
    run, _ = merge(tmp_path, "<testsuites>")
    assert run.returncode == 2 and "machine0.xml: no element found" in run.stderr
