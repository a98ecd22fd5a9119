"""The examples of the README and of docs/ work as written: every adcread
command of their shell blocks runs on the simulated card (the variable
MORVANTEPORTIO_LIBRARY names its library, so that an example written for
the real card runs too) and is accepted: done, or still recording after a
few seconds and then stopped by Ctrl-C, never refused. Each runs in a folder
of its own, given the files that earlier examples of its page made and that
it names (a recording to replay). Every Python block compiles; one that
reads a recording and needs neither the card nor the package (NumPy, say)
runs, on recordings adcread made under the names it reads.

Environment: ADCREAD, SIMULATED_LIBRARY."""
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
ADCREAD = os.environ["ADCREAD"]
RUNS_AT_LEAST = 3.0  # seconds an example that records for longer is left to run


def shell_commands(page):
    """The adcread commands of the page's shell blocks, each as (its
    variables, its arguments), in order."""
    for block in re.findall(r"```(?:sh|bash)\n(.*?)```", page.read_text(), re.S):
        for line in block.replace("\\\n", " ").splitlines():
            command = line.split(" #")[0].strip()
            if command.startswith("#"):
                continue
            command = command.split("&&")[-1].strip()  # the last of a chain: the earlier ones set up
            words = shlex.split(command)
            variables = {}
            while words and re.fullmatch(r"[A-Z_][A-Z0-9_]*=.*", words[0]):
                name, value = words.pop(0).split("=", 1)
                variables[name] = value
            if words and Path(words[0]).name == "adcread":
                yield variables, words[1:]


def examples():
    for page in PAGES:
        commands = list(shell_commands(page))
        if commands:
            yield pytest.param(page, commands, id=str(page.relative_to(ROOT)))


@pytest.mark.parametrize("page, commands", examples())
def test_every_adcread_example_runs_on_the_simulated_card(page, commands, tmp_path):
    made = {}  # file name -> where an earlier example of the page made it
    for number, (variables, args) in enumerate(commands):
        folder = tmp_path / f"example-{number}"
        folder.mkdir()
        benches = re.findall(r"```toml\n(.*?)```", page.read_text(), re.S)
        if benches:  # the page's bench file, as its examples name it
            (folder / "bench.toml").write_text(benches[0])
        outputs = {args[i + 1] for i, word in enumerate(args[:-1]) if word in ("-o", "--output")}
        for name, path in made.items():
            if name not in outputs and any(name in word for word in args) or any(name in v for v in variables.values()):
                shutil.copy(path, folder / name)
        env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_SIM_")}
        env.update(variables, MORVANTEPORTIO_LIBRARY=os.environ["SIMULATED_LIBRARY"])
        process = subprocess.Popen([ADCREAD, *args], cwd=folder, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        try:
            out, err = process.communicate(timeout=RUNS_AT_LEAST)
        except subprocess.TimeoutExpired:
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=60)
        said = f"{page.name}: adcread {' '.join(args)}\n{err[-2000:]}"
        assert process.returncode in (0, 128 + signal.SIGINT), said
        if process.returncode:
            assert "stopped by Ctrl-C" in err, said
        assert re.search(r"SIMULATED|simulated: YES", out + err), said  # the simulated card answered, and said so
        for path in folder.iterdir():
            made.setdefault(path.name, path)


def python_blocks():
    for page in PAGES:
        for number, block in enumerate(re.findall(r"```python\n(.*?)```", page.read_text(), re.S)):
            yield pytest.param(block, id=f"{page.relative_to(ROOT)} #{number + 1}")


@pytest.mark.parametrize("block", python_blocks())
def test_every_python_example_compiles(block):
    compile(block, "<example>", "exec")


RECORDING_NAME = re.compile(r"""["']([\w.-]+\.(csv|jsonl))["']""")
NEEDS_MORE = re.compile(r"\b(morvanteportio|pyvisa|Card)\b")  # a card, the package, a server: not run here


def simulated_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANTE_SIM_")}
    env.update(MORVANTE_SIM_CONVERSION_US="0", MORVANTEPORTIO_LIBRARY=os.environ["SIMULATED_LIBRARY"])
    return env


def record(folder, name, form, bench=None):
    """A recording of the simulated card, as adcread writes it, under `name`."""
    config = ["--config", str(bench)] if bench else []
    done = subprocess.run([ADCREAD, "--simulate", "--readings", "5", "--interval", "0.01", "--format", form,
                           "-o", name, *config], cwd=folder, env=simulated_env(), capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr


def recording_readers():
    for page in PAGES:
        text = page.read_text()
        benches = re.findall(r"```toml\n(.*?)```", text, re.S)
        for number, block in enumerate(re.findall(r"```python\n(.*?)```", text, re.S)):
            names = dict(RECORDING_NAME.findall(block))
            if names and not NEEDS_MORE.search(block):
                yield pytest.param(block, names, benches[0] if benches else None,
                                   id=f"{page.relative_to(ROOT)} #{number + 1}")


@pytest.mark.parametrize("block, names, bench", recording_readers())
def test_a_python_example_that_reads_a_recording_reads_one_adcread_wrote(block, names, bench, tmp_path):
    """As the page shows it, on the page's bench file where it has one: the
    columns, comment lines and header of a real recording."""
    if bench is not None:
        (tmp_path / "bench.toml").write_text(bench)
    for name, form in names.items():
        record(tmp_path, name, form, "bench.toml" if bench is not None else None)
    ran = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert ran.returncode == 0, f"{block}\n{ran.stderr[-2000:]}"


def test_some_python_example_reads_a_recording():
    """The test above has something to run: the recordings' page shows NumPy reading one."""
    assert any("recording-format.md" in p.id for p in recording_readers())


def masked(line):
    """A line with its numbers and its runs of blanks made one of each."""
    return re.sub(r"\d+", "9", " ".join(line.split()))


def table_row(line):
    """A row of adcread's table: its time and elapsed time masked, its volts as they are."""
    time, elapsed, *volts = line.split()
    return [masked(time), masked(elapsed), *volts]


def test_the_readmes_sample_output_is_what_the_main_job_prints():
    """The README shows the main job's table (adcread --simulate): its header,
    rows and closing line are those of a real run, the simulated card named
    where adcread names it, the volts those of the simulated card's bench."""
    text = (ROOT / "README.md").read_text()
    sample = re.search(r"The main job prints.*?```\n(.*?)```", text, re.S).group(1).splitlines()
    header, *rows, summary = [line for line in sample if line != "..."]
    run = subprocess.run([ADCREAD, "--simulate", "--readings", "3", "--interval", "0.01"], env=simulated_env(),
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    real_header, *real_rows = run.stdout.splitlines()
    assert header.split() == real_header.split()
    assert rows and [table_row(row) for row in rows] == [table_row(row) for row in real_rows[:len(rows)]]
    assert masked(summary) == masked(run.stderr.splitlines()[-1])
