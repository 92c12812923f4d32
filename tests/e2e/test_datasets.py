import json


def test_redaction_samples_are_gathered_once_and_split(cli, project):
    rows = [json.dumps({"text": f"mail {n} to <EMAIL>", "spans": [{"type": "EMAIL"}]}) for n in range(10)]
    samples = project / ".qorvane/redact_samples.jsonl"
    samples.parent.mkdir()
    samples.write_text("\n".join([*rows, rows[0], "", '{"text": "cut', '{"text": "", "spans": []}']))

    result = cli.run_tool("qorvane-datasets", "redact", ".", str(samples), "missing", "--out=out")

    lines = result.stdout.splitlines()
    assert lines[1:5] == [
        "scanned files : 1",
        "rows read     : 13  (dup 1, bad 2)",
        "unique        : 10",
        "train / val   : 9 / 1",
    ]
    assert lines[6] == "  EMAIL            10  " + "█" * 40
    written = (project / "out/redact_train.jsonl").read_text() + (project / "out/redact_val.jsonl").read_text()
    assert sorted(written.splitlines()) == rows
    assert cli.run_tool("qorvane-datasets", "redact", "--val-frac", "2").returncode == 2
